#pragma once

#include <functional>
#include <memory>

#include "platform/seqpacket.h"
#include "remote_service/client_check.h"
#include "remote_service/host_session.h"
#include "remote_service/service_config.h"
#include "remote_service/service_log.h"

namespace orvane::remote {

// The socket server: one client at a time on one thread, each wait a poll of the client, the
// listener (a second client is told "service_busy" and closed), the stop descriptor and, while
// a host runs, its pidfd.
class RemoteServiceServer {
 public:
  RemoteServiceServer(ServiceConfig config, std::unique_ptr<SessionDirectory> directory, int stopFd);
  ~RemoteServiceServer();

  // Serves until `stopFd` becomes readable or the socket cannot be made; false in the latter
  // case. `ready` runs once the socket takes clients, or when it cannot be made.
  bool run(const std::function<void()>& ready = {});

 private:
  void serveClient(velmora::platform::SeqpacketSocket& client);
  void relay(velmora::platform::SeqpacketSocket& client);
  // A receive that answers busy clients meanwhile; `withHost` also wakes when the host ends.
  velmora::platform::SeqpacketOutcome receive(const velmora::platform::SeqpacketSocket& client, std::string& message,
                                              std::size_t limit, velmora::platform::SeqpacketWait wait, bool withHost);
  void refuseBusy();
  void writeRefusalSummaries(bool all);
  bool stopRequested() const;

  ServiceConfig config_;
  ServiceLog log_;
  RefusalLog refusals_;
  std::unique_ptr<SessionDirectory> directory_;
  int stopFd_;
  velmora::platform::SeqpacketListener listener_;
  HostSession host_;
};

}  // namespace orvane::remote
