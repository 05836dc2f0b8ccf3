#include "command_line.h"

#include <filesystem>
#include <map>
#include <optional>

#include "file_checks.h"
#include "updater_error.h"

namespace orvane {

Mode selectMode(const std::vector<std::string>& a) {
  if (a.size() == 1 && a[0] == "--service-verifier-configured") return VerifierConfiguredMode{};
  if (a.size() == 4 && a[0] == "--verify-service-signature") return VerifySignatureMode{a[1], a[2], a[3]};
  if (a.size() == 5 && a[0] == "--verify-service-package") return VerifyPackageMode{a[1], a[2], a[3], a[4]};
  return UpdateModeArguments{a};
}

namespace {

std::optional<std::uint32_t> parsePid(const std::string& text) {
  std::size_t i = 0;
  if (!text.empty() && text[0] == '+') i = 1;
  if (i == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 0xFFFFFFFFULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

UpdateOptions parseUpdateOptions(const std::vector<std::string>& a, std::uint32_t ownPid) {
  static const char* const kOptions[] = {"--wait-for-pid", "--staging", "--target-dir", "--relaunch", "--mode"};
  std::map<std::string, std::string> values;
  for (std::size_t i = 0; i < a.size(); i += 2) {
    bool known = false;
    for (const char* option : kOptions) known = known || a[i] == option;
    if (!known) throw UpdateError("unknown argument");
    if (values.count(a[i])) throw UpdateError("duplicate argument");
    if (i + 1 >= a.size()) throw UpdateError("missing argument value");
    values[a[i]] = a[i + 1];
  }
  UpdateOptions options;
  auto pid = values.count("--wait-for-pid") ? parsePid(values["--wait-for-pid"]) : std::nullopt;
  if (!pid || *pid == 0 || *pid == ownPid) throw UpdateError("invalid parent PID");
  options.waitForPid = *pid;
  for (const char* name : {"--staging", "--target-dir", "--relaunch"}) {
    auto it = values.find(name);
    if (it == values.end() || !fs::path(it->second).is_absolute()) throw UpdateError("expected absolute path");
  }
  options.staging = values["--staging"];
  options.targetDir = values["--target-dir"];
  options.relaunch = values["--relaunch"];
  // Component by component, so doubled separators do not matter; names compare byte for byte.
  auto components = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p)
      if (!part.empty()) out.push_back(part.string());
    return out;
  };
  if (components(fs::path(options.targetDir) / kAssistantName) != components(fs::path(options.relaunch)))
    throw UpdateError("relaunch must be the assistant inside the target");
  auto mode = values.find("--mode");
  if (mode == values.end() || (mode->second != "full" && mode->second != "patch"))
    throw UpdateError("invalid update mode");
  options.mode = mode->second;
  return options;
}

}  // namespace orvane
