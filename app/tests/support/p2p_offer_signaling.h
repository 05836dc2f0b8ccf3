#pragma once

// The offering connection's service calls through the remote-files client on the signed-in HTTP
// client, counted so that tests see what was asked.
#include <memory>

#include "application/p2p/remote_files_p2p_signaling.h"
#include "data/remote_files/remote_files_api.h"
#include "data/service/assistant_api.h"

namespace test_api {

class StandInP2PSignaling : public velmora::RemoteP2PSignaling {
 public:
  using Token = std::shared_ptr<velmora::RemoteFileCancellation>;
  explicit StandInP2PSignaling(velmora::AssistantHttpClientProvider client)
      : inner_(
            std::make_shared<velmora::RemoteFilesP2PSignaling>(std::make_shared<velmora::RemoteFilesApi>(client()))) {}

  int creations = 0;
  int polls = 0;
  std::vector<QStringList> candidatePosts;

  QCoro::Task<velmora::WebRtcPeerConfig> iceConfiguration(Token cancellation) override {
    return inner_->iceConfiguration(std::move(cancellation));
  }
  QCoro::Task<velmora::ComputerP2PSession> createP2PSession(velmora::RemoteP2PTarget target, QString sdp) override {
    ++creations;
    return inner_->createP2PSession(std::move(target), std::move(sdp));
  }
  QCoro::Task<velmora::ComputerP2PSession> createP2PArchive(velmora::RemoteP2PTarget target, QString sdp) override {
    ++creations;
    return inner_->createP2PArchive(std::move(target), std::move(sdp));
  }
  QCoro::Task<velmora::ComputerP2PSession> createP2PThumbnail(velmora::RemoteP2PTarget target, QString sdp) override {
    ++creations;
    return inner_->createP2PThumbnail(std::move(target), std::move(sdp));
  }
  QCoro::Task<velmora::ComputerP2PSession> createP2PRange(velmora::RemoteP2PTarget target, QString sdp,
                                                          Token cancellation) override {
    ++creations;
    return inner_->createP2PRange(std::move(target), std::move(sdp), std::move(cancellation));
  }
  QCoro::Task<velmora::ComputerP2PSession> p2pSession(std::int64_t id, Token cancellation) override {
    ++polls;
    return inner_->p2pSession(id, std::move(cancellation));
  }
  QCoro::Task<void> sendP2PCandidates(std::int64_t id, QStringList candidates, Token cancellation) override {
    candidatePosts.push_back(candidates);
    return inner_->sendP2PCandidates(id, std::move(candidates), std::move(cancellation));
  }
  QCoro::Task<void> finishP2PSession(std::int64_t id, QString status, QString errorMessage) override {
    return inner_->finishP2PSession(id, std::move(status), std::move(errorMessage));
  }

 private:
  std::shared_ptr<velmora::RemoteP2PSignaling> inner_;
};

}  // namespace test_api
