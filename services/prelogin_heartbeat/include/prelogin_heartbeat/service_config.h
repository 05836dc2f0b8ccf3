#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "service_common/service_program.h"

namespace orvane::prelogin {

namespace fs = std::filesystem;

inline constexpr const char* kServiceName = "OrvanePreloginHeartbeat";
inline constexpr const char* kServiceProgramName = "orvane_prelogin_heartbeat";
inline constexpr const char* kSocketName = "OrvanePreloginHeartbeat.v1";
inline constexpr const char* kTestConfigVariable = "ORVANE_PRELOGIN_HEARTBEAT_TEST_CONFIG";
inline constexpr const char* kHeartbeatPath = "/api/v1/warehouse/computers/prelogin-heartbeat";

// Where the service lives, whom it answers and where heartbeats go. Production builds use the
// fixed values; test builds read them from the file ORVANE_PRELOGIN_HEARTBEAT_TEST_CONFIG names.
struct PreloginConfig : service::ServiceFolders {
  PreloginConfig() : ServiceFolders("/run/OrvanePreloginHeartbeat", "/var/lib/OrvanePreloginHeartbeat") {}
  std::string heartbeatUrl = std::string("https://api.velmora.com") + kHeartbeatPath;
  fs::path caFile;                         // none: the system's authorities
  std::chrono::milliseconds second{1000};  // one second of the heartbeat loop's pauses

  fs::path socketPath() const { return socketFolder / kSocketName; }
};

// Lines "key=value" ('#' comments and blank lines allowed) over `base`; nullopt with a reason
// for anything it does not know.
std::optional<PreloginConfig> parsePreloginTestConfig(std::string_view text, PreloginConfig base, std::string* error);
std::optional<PreloginConfig> loadPreloginConfig(bool testBuild, std::string* error);

}  // namespace orvane::prelogin
