#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "domain/sharing/shared_folder.h"

namespace velmora {

class IncomingUploadCoordinator;
class LanFileServer;
class LanInterfaceSelector;
class SharedThumbnailSource;
class SignedInAccount;
class TransferObserver;

// The LAN file server and the choice of the address it is published on.
class LanFeature {
 public:
  struct Inputs {
    const SignedInAccount* account = nullptr;
    // The shares every road serves, read at each request.
    std::function<std::vector<SharedFolder>()> servedFolders;
    TransferObserver* observer = nullptr;
    SharedThumbnailSource* thumbnails = nullptr;
    // Built after the server; only called for an upload.
    std::function<IncomingUploadCoordinator&()> uploads;
    // Each object's name as it is built, in order.
    std::function<void(const char*)> built;
  };

  static std::unique_ptr<LanFeature> create(Inputs inputs);
  ~LanFeature();

  LanFileServer& server() { return *server_; }

 private:
  LanFeature() = default;

  std::unique_ptr<LanInterfaceSelector> selector_;
  std::unique_ptr<LanFileServer> server_;
};

}  // namespace velmora
