#pragma once

// The offering connection's service calls through the remote-files client.
#include <memory>

#include "application/p2p/remote_p2p_connection.h"
#include "data/remote_files/remote_files_api.h"

namespace velmora {

class RemoteFilesP2PSignaling : public RemoteP2PSignaling {
 public:
  explicit RemoteFilesP2PSignaling(std::shared_ptr<RemoteFilesGateway> gateway) : gateway_(std::move(gateway)) {}

  QCoro::Task<WebRtcPeerConfig> iceConfiguration(std::shared_ptr<RemoteFileCancellation> cancellation) override;
  QCoro::Task<ComputerP2PSession> createP2PSession(RemoteP2PTarget target, QString offerSdp) override;
  QCoro::Task<ComputerP2PSession> createP2PArchive(RemoteP2PTarget target, QString offerSdp) override;
  QCoro::Task<ComputerP2PSession> createP2PThumbnail(RemoteP2PTarget target, QString offerSdp) override;
  QCoro::Task<ComputerP2PSession> createP2PRange(RemoteP2PTarget target, QString offerSdp,
                                                 std::shared_ptr<RemoteFileCancellation> cancellation) override;
  QCoro::Task<ComputerP2PSession> p2pSession(std::int64_t id,
                                             std::shared_ptr<RemoteFileCancellation> cancellation) override;
  QCoro::Task<void> sendP2PCandidates(std::int64_t id, QStringList candidates,
                                      std::shared_ptr<RemoteFileCancellation> cancellation) override;
  QCoro::Task<void> finishP2PSession(std::int64_t id, QString status, QString errorMessage) override;

 private:
  std::shared_ptr<RemoteFilesGateway> gateway_;
};

}  // namespace velmora
