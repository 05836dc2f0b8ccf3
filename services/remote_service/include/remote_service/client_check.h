#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/seqpacket.h"
#include "remote_service/service_config.h"
#include "remote_service/service_log.h"

namespace orvane::remote {

// One logind session as the checks read it.
struct LoginSession {
  std::string id;
  std::string state;  // "active", "online", "closing"
  uid_t user = 0;
  std::string display;
};

// The logind facts the service needs; the production one asks systemd-logind on the system bus.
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

// The console session when its id is a decimal one ("c1" and the like count as none).
struct ConsoleSession {
  uint32_t id = 0;
  LoginSession session;
};
std::optional<ConsoleSession> decimalConsoleSession(SessionDirectory& directory);

struct ClientCheck {
  bool accepted = false;
  uint32_t code = 0;  // the failing check's code, as logged with "unauthorized_client"
  std::optional<ConsoleSession> console;
};

// Checks the connected process: its uid is the console user's, it runs in the console session
// or another active session of that user, and its program is exactly the accepted client file
// in the service's own folder (the same file, not a replaced one). Each failure logs its event.
ClientCheck verifyPipeClient(const velmora::platform::SeqpacketSocket& client, const ServiceConfig& config,
                             SessionDirectory& directory, const ServiceLog& log);

}  // namespace orvane::remote
