#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>

#include <QObject>
#include <QSocketNotifier>

#include "channels/binary_messenger.h"
#include "channels/method_channel.h"

namespace velmora::host {

inline constexpr const char* kPreloginHeartbeatChannel = "com.velmora.desktop/prelogin_heartbeat";
inline constexpr const char* kPreloginSocket = "/run/OrvanePreloginHeartbeat/OrvanePreloginHeartbeat.v1";
inline constexpr const char* kPreloginUnit = "OrvanePreloginHeartbeat.service";

struct WinPreloginOptions {
  std::string socketPath = kPreloginSocket;
  // The process the running service unit has as its main one; the default asks systemd.
  std::function<std::optional<pid_t>()> servicePid;
  std::chrono::milliseconds writeLimit{2000};
  std::chrono::milliseconds replyLimit{2000};
};

// One exchange with the pre-login service: the command, then its one reply, or a text of the
// host's own ("invalid", "pipe_access_denied", "pipe_unavailable", "pipe_server_unverified",
// "pipe_mode_failed", "pipe_write_failed", "pipe_reply_unavailable"). Blocks up to about 4 s.
std::string sendPreloginCommand(const std::string& command, const WinPreloginOptions& options);

// `command` on com.velmora.desktop/prelogin_heartbeat: one exchange at a time on a thread of its
// own, answered on the UI thread; a second command meanwhile fails with "busy".
class WinPreloginBridge : public QObject {
  Q_OBJECT
 public:
  explicit WinPreloginBridge(channels::BinaryMessenger& messenger, WinPreloginOptions options = {});
  // Waits for an exchange under way; its call is dropped unanswered.
  ~WinPreloginBridge() override;

 private:
  void handle(const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result);
  void complete();

  WinPreloginOptions options_;
  channels::MethodChannel channel_;
  std::unique_ptr<channels::MethodResult> pending_;  // UI thread only
  std::thread worker_;
  std::string reply_;  // written by the worker before it signals, read after the join
  // The worker's "done": an eventfd the UI thread watches, a hand-off the thread checker sees.
  int done_ = -1;
  std::unique_ptr<QSocketNotifier> doneNotifier_;
};

}  // namespace velmora::host
