#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace velmora::platform {

// The main process of a system unit (e.g. "OrvanePreloginHeartbeat.service") while its sub-state
// is "running", asked of systemd on the system bus (sd-bus, which follows
// DBUS_SYSTEM_BUS_ADDRESS); nothing when the unit is unknown, not running, or has no main process.
// Blocks for at most about two seconds; callable from any thread.
std::optional<pid_t> runningServiceMainPid(const std::string& unit);

}  // namespace velmora::platform
