#include "application/p2p/p2p_feature.h"

#include "application/p2p/p2p_transfer_coordinator.h"
#include "application/session/assistant_realtime_gateway.h"
#include "application/session/signed_in_account.h"

namespace velmora {

P2PFeature::~P2PFeature() = default;

std::unique_ptr<P2PFeature> P2PFeature::create(Inputs in) {
  std::unique_ptr<P2PFeature> feature(new P2PFeature());
  const SignedInAccount* account = in.account;
  SessionRequests* session = in.session;
  P2PTransferCoordinator::Collaborators calls;
  calls.api = in.transferApi;
  calls.gateway = in.realtime;
  calls.observer = in.observer;
  calls.thumbnails = in.thumbnails;
  calls.deviceId = [account] { return account->storedDeviceId(); };
  calls.servedFolders = std::move(in.servedFolders);
  calls.status = [session](QString text) { session->setStatusLine(std::move(text)); };
  feature->coordinator_ = std::make_unique<P2PTransferCoordinator>(std::move(calls));
  in.built("P2PTransferCoordinator");
  return feature;
}

}  // namespace velmora
