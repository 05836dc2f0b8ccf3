#include "win_install_mode.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/path_security.h"

namespace velmora::host {

std::optional<fs::path> canonicalForm(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

bool liesWithin(const fs::path& path, const fs::path& base) {
  if (base.empty()) return false;
  auto p = path.lexically_normal(), b = base.lexically_normal();
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi) {
    if (bi->empty()) continue;
    while (pi != p.end() && pi->empty()) ++pi;
    if (pi == p.end() || *pi != *bi) return false;
    ++pi;
  }
  return true;
}

bool isExistingEntry(const fs::path& path, bool directory) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  return directory ? S_ISDIR(st.st_mode) : !S_ISDIR(st.st_mode);
}

bool IsPlainDirectoryChain(const fs::path& path) {
  if (!path.is_absolute()) return false;
  fs::path current = path.lexically_normal();
  if (!current.has_filename() && current != current.root_path()) current = current.parent_path();
  for (;;) {
    if (!isExistingEntry(current, true)) return false;
    fs::path parent = current.parent_path();
    if (parent == current) return true;
    if (parent.empty()) return false;
    current = parent;
  }
}

std::optional<fs::path> InstallProbe::serviceProgram(const std::string& serviceName) const {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  for (const auto& folder : folders_.unitFolders) {
    fs::path unit = folder / (serviceName + ".service");
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(unit, ec))) continue;
    std::ifstream in(unit);
    if (!in) return fs::path();
    std::string line;
    while (std::getline(in, line)) {
      // systemd allows blanks around the '='.
      std::size_t at = 0;
      while (at < line.size() && blank(line[at])) ++at;
      if (line.compare(at, 9, "ExecStart") != 0) continue;
      at += 9;
      while (at < line.size() && blank(line[at])) ++at;
      if (at == line.size() || line[at] != '=') continue;
      ++at;
      while (at < line.size() && blank(line[at])) ++at;
      std::string value = line.substr(at);
      while (!value.empty() &&
             (value[0] == '-' || value[0] == '@' || value[0] == ':' || value[0] == '+' || value[0] == '!'))
        value.erase(0, 1);
      if (value.empty()) continue;  // an empty assignment resets the list; a later one counts
      if (value[0] == '"') {
        auto end = value.find('"', 1);
        if (end == std::string::npos) return fs::path();
        return fs::path(value.substr(1, end - 1));
      }
      return fs::path(value.substr(0, value.find_first_of(" \t")));
    }
    return fs::path();
  }
  return std::nullopt;
}

bool InstallProbe::isProtectedPath(const fs::path& path) const { return platform::isProtectedPath(path); }

bool InstallProbe::canModify(const fs::path& folder) const { return ::access(folder.c_str(), W_OK | X_OK) == 0; }

ServiceInstall FindServiceInstall(const fs::path& installDir, const InstallProbe& probe) {
  bool unreadable = false;
  for (const char* name : kServiceNames) {
    auto program = probe.serviceProgram(name);
    if (!program) continue;
    if (program->empty() || !program->is_absolute()) {
      unreadable = true;
      continue;
    }
    std::error_code ec;
    fs::path weak = fs::weakly_canonical(*program, ec);
    if (ec) {
      unreadable = true;
      continue;
    }
    if (liesWithin(weak, installDir)) return ServiceInstall::found;
  }
  return unreadable ? ServiceInstall::unreadable : ServiceInstall::none;
}

bool IsProtectedServiceInstall(const fs::path& installDir, const InstallProbe& probe) {
  fs::path base = probe.programFilesRoot() / "OrvaneAssistant";
  if (installDir.parent_path() != base) return false;
  if (installDir.filename().string().rfind("prod-native-rtc-", 0) != 0) return false;
  if (!probe.isProtectedPath(base) || !probe.isProtectedPath(installDir)) return false;
  for (const char* relative : kProtectedServiceFiles) {
    fs::path file = installDir / relative;
    if (!isExistingEntry(file, false) || !probe.isProtectedPath(file)) return false;
    for (fs::path folder = file.parent_path(); folder != installDir; folder = folder.parent_path()) {
      if (!isExistingEntry(folder, true) || !probe.isProtectedPath(folder)) return false;
      if (folder == folder.parent_path()) return false;
    }
  }
  return true;
}

InstallMode DetectInstallMode(const fs::path& programPath, const InstallProbe& probe) {
  fs::path installDir = programPath.parent_path();
  if (installDir.empty()) return InstallMode::protectedInstall;
  if (!IsPlainDirectoryChain(installDir)) return InstallMode::protectedInstall;
  if (!isExistingEntry(programPath, false)) return InstallMode::protectedInstall;
  auto canonical = canonicalForm(installDir);
  if (!canonical || *canonical != installDir.lexically_normal()) return InstallMode::protectedInstall;
  ServiceInstall service = FindServiceInstall(*canonical, probe);
  if (service == ServiceInstall::found && IsProtectedServiceInstall(*canonical, probe))
    return InstallMode::elevatedService;
  bool isProtected = liesWithin(*canonical, probe.programFilesRoot());
  for (const auto& root : probe.systemRoots()) isProtected = isProtected || liesWithin(*canonical, root);
  isProtected = isProtected || service != ServiceInstall::none || !probe.canModify(*canonical) ||
                !probe.canModify(canonical->parent_path());
  if (isProtected) return InstallMode::protectedInstall;
  return isExistingEntry(*canonical / kUpdaterProgramName, false) ? InstallMode::standard : InstallMode::updaterMissing;
}

}  // namespace velmora::host
