#include "application/p2p/remote_files_p2p_signaling.h"

namespace velmora {

namespace {

RemoteComputerFileEntry entryOf(const RemoteP2PTarget& target) {
  RemoteComputerFileEntry entry;
  entry.computerId = target.computerId;
  entry.folderId = target.folderId;
  entry.relativePath = target.relativePath;
  return entry;
}

}  // namespace

QCoro::Task<WebRtcPeerConfig> RemoteFilesP2PSignaling::iceConfiguration(
    std::shared_ptr<RemoteFileCancellation> cancellation) {
  IceConfiguration ice = co_await gateway_->iceConfiguration(cancellation);
  WebRtcPeerConfig config;
  config.iceServers = ice.iceServers.is_array() ? ice.iceServers : nlohmann::ordered_json::array();
  config.transportPolicy = ice.iceTransportPolicy;
  co_return config;
}

QCoro::Task<ComputerP2PSession> RemoteFilesP2PSignaling::createP2PSession(RemoteP2PTarget target, QString offerSdp) {
  return gateway_->createP2PSession(entryOf(target), std::move(offerSdp));
}

QCoro::Task<ComputerP2PSession> RemoteFilesP2PSignaling::createP2PArchive(RemoteP2PTarget target, QString offerSdp) {
  return gateway_->createP2PArchive(target.computerId, target.folderId, target.relativePath, std::move(offerSdp));
}

QCoro::Task<ComputerP2PSession> RemoteFilesP2PSignaling::createP2PThumbnail(RemoteP2PTarget target, QString offerSdp) {
  return gateway_->createP2PThumbnail(target.computerId, target.folderId, target.relativePath, std::move(offerSdp));
}

QCoro::Task<ComputerP2PSession> RemoteFilesP2PSignaling::createP2PRange(
    RemoteP2PTarget target, QString offerSdp, std::shared_ptr<RemoteFileCancellation> cancellation) {
  return gateway_->createP2PRange(entryOf(target), std::move(offerSdp), std::move(cancellation));
}

QCoro::Task<ComputerP2PSession> RemoteFilesP2PSignaling::p2pSession(
    std::int64_t id, std::shared_ptr<RemoteFileCancellation> cancellation) {
  return gateway_->p2pSession(id, std::move(cancellation));
}

QCoro::Task<void> RemoteFilesP2PSignaling::sendP2PCandidates(std::int64_t id, QStringList candidates,
                                                             std::shared_ptr<RemoteFileCancellation> cancellation) {
  return gateway_->sendP2PCandidates(id, std::move(candidates), std::move(cancellation));
}

QCoro::Task<void> RemoteFilesP2PSignaling::finishP2PSession(std::int64_t id, QString status, QString errorMessage) {
  return gateway_->finishP2PSession(id, std::move(status), std::move(errorMessage));
}

}  // namespace velmora
