#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "platform/login_sessions.h"
#include "platform/seqpacket.h"
#include "remote_service/service_config.h"
#include "remote_service/service_log.h"
#include "service_common/peer_process.h"

namespace orvane::remote {

using velmora::platform::LogindDirectory;
using velmora::platform::LoginSession;
using velmora::platform::SessionDirectory;

// The console session when its id is a decimal one ("c1" and the like count as none).
struct ConsoleSession {
  uint32_t id = 0;
  LoginSession session;
};
std::optional<ConsoleSession> decimalConsoleSession(SessionDirectory& directory);

struct ClientCheck {
  bool accepted = false;
  uint32_t code = 0;         // the failing check's code, as logged with "unauthorized_client"
  std::optional<uid_t> uid;  // the peer's, when it could be read
  std::optional<ConsoleSession> console;
  // The accepted client's XAUTHORITY as its program started with it (empty when none): the
  // console session's X authority, for the host.
  std::string xauthority;
  // The log events of a refusal, with their codes, for the caller to write or count.
  std::vector<std::pair<std::string, uint32_t>> events;
  // The accepted process, pinned by a pidfd from its connection's accept on: what comes over
  // the connection counts as its own only while it is unchanged and holds its end alone.
  std::optional<service::PeerProcess> peer;
};

// Checks the connected process: its uid is the console user's, it runs in the console session
// or another active session of that user, and its program is exactly the accepted client file
// in the service's own folder (the same file, not a replaced one), which root alone may change.
// The value of `name` in the environment process `pid` was started with, read from its memory
// (CAP_SYS_PTRACE is enough; /proc/<pid>/environ would also take CAP_DAC_READ_SEARCH).
std::optional<std::string> startingEnvironmentValue(pid_t pid, std::string_view name);

ClientCheck verifyPipeClient(const velmora::platform::SeqpacketSocket& client, const ServiceConfig& config,
                             SessionDirectory& directory);

}  // namespace orvane::remote
