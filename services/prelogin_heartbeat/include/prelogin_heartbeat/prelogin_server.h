#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/login_sessions.h"
#include "platform/seqpacket.h"
#include "prelogin_heartbeat/prelogin_state.h"
#include "prelogin_heartbeat/service_config.h"
#include "service_common/peer_process.h"

namespace orvane::prelogin {

// The caller's uid in decimal when the process that connected is the accepted program of the
// user in seat0's active session: not root, the same uid in every /proc slot, its program
// exactly the service folder's accepted client (the same file), and that file and every folder
// above it root's alone. Empty when refused.
std::string verifyPreloginClient(const service::PeerProcess& peer, const PreloginConfig& config,
                                 velmora::platform::SessionDirectory& directory);

// The command socket: one command and one reply per connection. The caller is checked when its
// connection is accepted, so another user's connections are closed at once; a connection that
// passed waits at most 2 s for its command, and several are served side by side, so no idle
// peer holds up another. A command counts only while the same process still runs the same
// program and holds its end of the connection as its own (not across an exec).
class PreloginServer {
 public:
  PreloginServer(PreloginConfig config, PreloginState& state,
                 std::unique_ptr<velmora::platform::SessionDirectory> directory, int stopFd,
                 std::function<void()> onActivated);
  ~PreloginServer();
  // Serves until `stopFd` is readable; false when the socket cannot be made. `ready` runs once
  // the socket takes clients, or when it cannot be made.
  bool run(const std::function<void()>& ready = {});

 private:
  struct Connection;
  void admit(velmora::platform::SeqpacketSocket client);
  std::size_t served() const;
  // Reads the command or the client's end; false when the connection is done.
  bool serve(Connection& connection);

  PreloginConfig config_;
  PreloginState& state_;
  std::unique_ptr<velmora::platform::SessionDirectory> directory_;
  int stopFd_;
  std::function<void()> onActivated_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace orvane::prelogin
