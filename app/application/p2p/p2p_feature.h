#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "domain/sharing/shared_folder.h"

namespace velmora {

class AssistantRealtimeGateway;
class P2PTransferCoordinator;
class SessionRequests;
class SharedThumbnailSource;
class SignedInAccount;
class TransferApi;
class TransferObserver;

// The peer-to-peer sessions the account's other devices open here, answered from the served
// shares: file ranges, folder archives and thumbnail batches.
class P2PFeature {
 public:
  struct Inputs {
    TransferApi* transferApi = nullptr;
    // The account socket the sessions are offered on.
    AssistantRealtimeGateway* realtime = nullptr;
    TransferObserver* observer = nullptr;
    SharedThumbnailSource* thumbnails = nullptr;
    const SignedInAccount* account = nullptr;
    // Shows how a session went on the status line.
    SessionRequests* session = nullptr;
    // The shares every road serves, read at each session.
    std::function<std::vector<SharedFolder>()> servedFolders;
    // Each object's name as it is built, in order.
    std::function<void(const char*)> built;
  };

  static std::unique_ptr<P2PFeature> create(Inputs inputs);
  ~P2PFeature();

  // Also its part of a sharing run.
  P2PTransferCoordinator& coordinator() { return *coordinator_; }

 private:
  P2PFeature() = default;

  std::unique_ptr<P2PTransferCoordinator> coordinator_;
};

}  // namespace velmora
