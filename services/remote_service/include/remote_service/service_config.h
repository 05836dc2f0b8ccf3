#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::remote {

namespace fs = std::filesystem;

inline constexpr const char* kServiceName = "OrvaneRemoteService";
inline constexpr const char* kSocketName = "OrvaneRemoteServiceV1";
inline constexpr const char* kServiceProgramName = "orvane_remote_service";
inline constexpr const char* kTestConfigVariable = "ORVANE_REMOTE_SERVICE_TEST_CONFIG";

// Where the service lives and whom it serves. Production builds use the fixed values below;
// test builds read their folders from the file named by ORVANE_REMOTE_SERVICE_TEST_CONFIG.
struct ServiceConfig {
  fs::path programFolder;  // the folder of the running program (empty when unreadable)
  fs::path socketFolder = "/run/OrvaneRemoteService";
  fs::path stateFolder = "/var/lib/OrvaneRemoteService";
  fs::path unitFolder = "/etc/systemd/system";
  fs::path systemctl = "/bin/systemctl";
  // systemctl is only run on a system booted with systemd; nullopt: ask sd_booted().
  std::optional<bool> underSystemd;
  std::string hostProgram = "orvane_native_rtc_host";
  std::string acceptedClient = "velmora_desktop_assistant";
  // The production and the development signalling host.
  std::vector<std::string> signallingHosts = {"signal.velmora.com", "signal-dev.velmora.com"};

  fs::path socketPath() const { return socketFolder / kSocketName; }
  fs::path hostPath() const { return programFolder / hostProgram; }
  fs::path unitPath() const { return unitFolder / (std::string(kServiceName) + ".service"); }
};

// Lines "key=value" ('#' comments and blank lines allowed) over `base`; nullopt with a reason
// for anything it does not know. Folders and programs must be absolute paths.
std::optional<ServiceConfig> parseTestConfig(std::string_view text, ServiceConfig base, std::string* error);

// The folder of the running program, from /proc/self/exe.
fs::path runningProgramFolder();

// The configuration of this process: fixed, or in a test build the test file's.
std::optional<ServiceConfig> loadServiceConfig(bool testBuild, std::string* error);

}  // namespace orvane::remote
