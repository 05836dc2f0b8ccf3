#include "common/unit_rights.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>

#include "common/child_process.h"

namespace testing_support {
namespace {

// The capabilities of this kernel's headers by systemd's names.
const std::set<std::string>& knownCapabilities() {
  static const std::set<std::string> names = {"CAP_CHOWN",
                                              "CAP_DAC_OVERRIDE",
                                              "CAP_DAC_READ_SEARCH",
                                              "CAP_FOWNER",
                                              "CAP_FSETID",
                                              "CAP_KILL",
                                              "CAP_SETGID",
                                              "CAP_SETUID",
                                              "CAP_SETPCAP",
                                              "CAP_LINUX_IMMUTABLE",
                                              "CAP_NET_BIND_SERVICE",
                                              "CAP_NET_BROADCAST",
                                              "CAP_NET_ADMIN",
                                              "CAP_NET_RAW",
                                              "CAP_IPC_LOCK",
                                              "CAP_IPC_OWNER",
                                              "CAP_SYS_MODULE",
                                              "CAP_SYS_RAWIO",
                                              "CAP_SYS_CHROOT",
                                              "CAP_SYS_PTRACE",
                                              "CAP_SYS_PACCT",
                                              "CAP_SYS_ADMIN",
                                              "CAP_SYS_BOOT",
                                              "CAP_SYS_NICE",
                                              "CAP_SYS_RESOURCE",
                                              "CAP_SYS_TIME",
                                              "CAP_SYS_TTY_CONFIG",
                                              "CAP_MKNOD",
                                              "CAP_LEASE",
                                              "CAP_AUDIT_WRITE",
                                              "CAP_AUDIT_CONTROL",
                                              "CAP_SETFCAP",
                                              "CAP_MAC_OVERRIDE",
                                              "CAP_MAC_ADMIN",
                                              "CAP_SYSLOG",
                                              "CAP_WAKE_ALARM",
                                              "CAP_BLOCK_SUSPEND",
                                              "CAP_AUDIT_READ",
                                              "CAP_PERFMON",
                                              "CAP_BPF",
                                              "CAP_CHECKPOINT_RESTORE"};
  return names;
}

std::string setprivName(const std::string& name) {
  std::string lower = name.substr(4);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

}  // namespace

std::vector<std::string> UnitRights::command(const std::vector<std::string>& argv) const {
  if (!boundingSet && !noNewPrivileges) return argv;
  std::vector<std::string> full = {"/usr/bin/setpriv"};
  if (boundingSet) {
    std::string set = "-all";
    for (const auto& name : *boundingSet) set += ",+" + name;
    full.push_back("--bounding-set=" + set);
  }
  if (noNewPrivileges) full.push_back("--no-new-privs");
  full.push_back("--");
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

std::optional<UnitRights> unitRights(const std::string& unitText, std::string* error) {
  UnitRights rights;
  std::optional<std::set<std::string>> bounding;
  std::istringstream lines(unitText);
  std::string section;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    if (section != "[Service]") continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    if (key == "NoNewPrivileges") {
      rights.noNewPrivileges = value == "yes" || value == "true" || value == "1" || value == "on";
      continue;
    }
    if (key != "CapabilityBoundingSet") continue;
    if (value.empty()) {
      bounding = std::set<std::string>{};
      continue;
    }
    const bool inverted = value[0] == '~';
    if (inverted) value.erase(0, 1);
    std::set<std::string> listed;
    std::istringstream words(value);
    for (std::string word; words >> word;) {
      if (!knownCapabilities().contains(word)) {
        if (error) *error = "unknown capability " + word;
        return std::nullopt;
      }
      listed.insert(word);
    }
    if (!bounding) bounding = inverted ? knownCapabilities() : std::set<std::string>{};
    for (const auto& name : listed) {
      if (inverted)
        bounding->erase(name);
      else
        bounding->insert(name);
    }
  }
  if (bounding) {
    rights.boundingSet.emplace();
    for (const auto& name : *bounding) rights.boundingSet->push_back(setprivName(name));
  }
  return rights;
}

std::optional<double> offlineSecurityExposure(const std::string& unitPath, std::string* why) {
  const char* tool = "/usr/bin/systemd-analyze";
  if (!std::filesystem::exists(tool)) {
    *why = "no systemd-analyze here";
    return std::nullopt;
  }
  ChildProcess analyze(
      {tool, "security", "--offline=yes", "--no-pager", unitPath},
      ChildProcess::Options{
          .env = {{"SYSTEMD_COLORS", "0"}}, .unsetEnv = {}, .pipeStdin = false, .captureStderr = true});
  const std::string out = analyze.readAll(std::chrono::seconds(60));
  analyze.wait(std::chrono::seconds(60));
  const std::string err = analyze.stderrText();
  const std::string marker = "Overall exposure level for ";
  const std::size_t at = out.find(marker);
  if (at == std::string::npos) {
    if (err.find("--offline") != std::string::npos || err.find("unrecognized option") != std::string::npos) {
      *why = "this systemd-analyze has no --offline analysis: " + err.substr(0, err.find('\n'));
      return std::nullopt;
    }
    *why = "no exposure level in: " + out + err;
    return std::nullopt;
  }
  const std::size_t colon = out.find(": ", at);
  if (colon == std::string::npos) {
    *why = "unreadable exposure line";
    return std::nullopt;
  }
  return std::stod(out.substr(colon + 2));
}

}  // namespace testing_support
