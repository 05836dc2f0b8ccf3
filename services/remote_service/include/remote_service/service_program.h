#pragma once

#include <string>

#include "remote_service/service_config.h"

namespace orvane::remote {

// Exit codes are errno values: 0, EEXIST (17) when the unit exists, ENOENT (2) when there is
// none to remove; 64 when service mode has no NOTIFY_SOCKET (not started by systemd).
inline constexpr int kExitNotUnderServiceManager = 64;

// The unit --install writes.
std::string serviceUnitText(const ServiceConfig& config);
int installRemoteService(const ServiceConfig& config);
int uninstallRemoteService(const ServiceConfig& config);

// The whole program: "--install", "--uninstall", "--console", else service mode.
int runServiceProgram(int argc, char** argv, bool testBuild);

}  // namespace orvane::remote
