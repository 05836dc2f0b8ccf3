#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service_common/service_program.h"

namespace orvane::remote {

namespace fs = std::filesystem;

inline constexpr const char* kServiceName = "OrvaneRemoteService";
inline constexpr const char* kSocketName = "OrvaneRemoteServiceV1";
inline constexpr const char* kServiceProgramName = "orvane_remote_service";
inline constexpr const char* kTestConfigVariable = "ORVANE_REMOTE_SERVICE_TEST_CONFIG";

// Where the service lives and whom it serves. Production builds use the fixed values below;
// test builds read their folders from the file named by ORVANE_REMOTE_SERVICE_TEST_CONFIG.
struct ServiceConfig : service::ServiceFolders {
  ServiceConfig() : ServiceFolders("/run/OrvaneRemoteService", "/var/lib/OrvaneRemoteService") {}
  std::string hostProgram = "orvane_native_rtc_host";
  // The production and the development signalling host.
  std::vector<std::string> signallingHosts = {"signal.velmora.com", "signal-dev.velmora.com"};
  // Refused connections of one uid within this long are logged once in full and then summed up.
  std::chrono::milliseconds refusalLogInterval{60000};
  // Tests only: the service stops itself (SIGSTOP) once it has checked the host program, so a
  // test can change the file before it runs.
  bool stopAfterHostCheck = false;

  fs::path socketPath() const { return socketFolder / kSocketName; }
  fs::path hostPath() const { return programFolder / hostProgram; }
};

// Lines "key=value" ('#' comments and blank lines allowed) over `base`; nullopt with a reason
// for anything it does not know. Folders and programs must be absolute paths.
std::optional<ServiceConfig> parseTestConfig(std::string_view text, ServiceConfig base, std::string* error);

// The configuration of this process: fixed, or in a test build the test file's.
std::optional<ServiceConfig> loadServiceConfig(bool testBuild, std::string* error);

}  // namespace orvane::remote
