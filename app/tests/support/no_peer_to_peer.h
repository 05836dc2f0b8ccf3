#pragma once

// A peer-to-peer connector that never connects, for tests in which every remote file comes
// over the LAN.
#include <memory>

#include "application/p2p/remote_p2p_connection.h"
#include "files/remote_files_failure.h"

namespace velmora::test_support {

class NoPeerToPeer final : public RemoteP2PConnector {
 public:
  QCoro::Task<std::shared_ptr<RemoteP2PChannel>> connect(std::shared_ptr<RemoteP2PSignaling>, RemoteP2PTarget,
                                                         std::shared_ptr<RemoteFileCancellation>) override {
    throw RemoteP2PUnavailable("no peer-to-peer road here");
    co_return std::shared_ptr<RemoteP2PChannel>();
  }
  QCoro::Task<std::shared_ptr<RemoteP2PChannel>> connectArchive(std::shared_ptr<RemoteP2PSignaling>, RemoteP2PTarget,
                                                                std::shared_ptr<RemoteFileCancellation>) override {
    throw RemoteP2PUnavailable("no peer-to-peer road here");
    co_return std::shared_ptr<RemoteP2PChannel>();
  }
};

}  // namespace velmora::test_support
