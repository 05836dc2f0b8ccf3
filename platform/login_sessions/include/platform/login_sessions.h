#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace velmora::platform {

// One logind session as the services' client checks read it.
struct LoginSession {
  std::string id;
  std::string state;  // "active", "online", "closing"
  uid_t user = 0;
  std::string display;
};

// The logind facts the services need; the production one asks systemd-logind on the system bus.
class SessionDirectory {
 public:
  virtual ~SessionDirectory() = default;
  // The session that process `pid` belongs to; nullopt with errno-style `error` when none.
  virtual std::optional<LoginSession> sessionOfProcess(pid_t pid, int* error) = 0;
  // seat0's active session; nullopt when there is none.
  virtual std::optional<LoginSession> consoleSession() = 0;
};

// systemd-logind through sd-bus (which follows DBUS_SYSTEM_BUS_ADDRESS).
class LogindDirectory : public SessionDirectory {
 public:
  std::optional<LoginSession> sessionOfProcess(pid_t pid, int* error) override;
  std::optional<LoginSession> consoleSession() override;
};

}  // namespace velmora::platform
