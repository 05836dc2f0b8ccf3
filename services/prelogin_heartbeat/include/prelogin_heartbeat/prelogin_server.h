#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/login_sessions.h"
#include "platform/seqpacket.h"
#include "prelogin_heartbeat/prelogin_state.h"
#include "prelogin_heartbeat/service_config.h"

namespace orvane::prelogin {

// The caller's uid in decimal when it is the accepted program of the user in seat0's active
// session: not root, the same uid in every /proc slot, its program exactly the service folder's
// accepted client (the same file), and that folder, its parent and the file root's alone. Empty
// when refused.
std::string verifyPreloginClient(const velmora::platform::SeqpacketSocket& client, const PreloginConfig& config,
                                 velmora::platform::SessionDirectory& directory);

// The command socket: one client at a time, one command and one reply each.
class PreloginServer {
 public:
  PreloginServer(PreloginConfig config, PreloginState& state,
                 std::unique_ptr<velmora::platform::SessionDirectory> directory, int stopFd,
                 std::function<void()> onActivated);
  // Serves until `stopFd` is readable; false when the socket cannot be made. `ready` runs once
  // the socket takes clients, or when it cannot be made.
  bool run(const std::function<void()>& ready = {});

 private:
  void serve(velmora::platform::SeqpacketSocket& client);

  PreloginConfig config_;
  PreloginState& state_;
  std::unique_ptr<velmora::platform::SessionDirectory> directory_;
  int stopFd_;
  std::function<void()> onActivated_;
};

}  // namespace orvane::prelogin
