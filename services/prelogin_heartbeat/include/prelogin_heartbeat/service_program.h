#pragma once

#include <string>

#include "prelogin_heartbeat/service_config.h"

namespace orvane::prelogin {

// Service mode without systemd (no NOTIFY_SOCKET) and without --console.
inline constexpr int kExitNotAService = 1;
// The state folder is missing or unusable (the counterpart of a service-specific 1066).
inline constexpr int kExitCannotWork = 66;

// The unit --install writes.
std::string preloginUnitText(const PreloginConfig& config);
// Writes the unit and the root-only state folder; errno-style result, 0 on success.
int installPreloginService(const PreloginConfig& config);
int uninstallPreloginService(const PreloginConfig& config);

// The whole program: "--install", "--uninstall", "--console", else service mode.
int runPreloginProgram(int argc, char** argv, bool testBuild);

}  // namespace orvane::prelogin
