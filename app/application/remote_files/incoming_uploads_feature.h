#pragma once

#include <functional>
#include <memory>

#include "application/sharing/sharing_service.h"
#include "data/service/assistant_api.h"

namespace velmora {

class CatalogSyncCoordinator;
class DeviceInbox;
class IncomingUploadCoordinator;
class IncomingUploadTasks;
class InboxAutoShare;
class PreferencesStore;
class SharedPreferencesIncomingUploadReceiptStore;
class SignedInAccount;
class TransferApi;
class TransferObserver;

// Files other devices send here, pushed over the LAN or pulled through upload tasks, with the
// account's receipts that are resent after a restart.
class IncomingUploadsFeature {
 public:
  struct Inputs {
    // Only its current HTTP client is used.
    AssistantHttpClientProvider httpClient;
    PreferencesStore* preferences = nullptr;
    // The shares written into, re-published after each write.
    CatalogSyncCoordinator* catalog = nullptr;
    DeviceInbox* inbox = nullptr;
    // Shares the receive folder's arrivals.
    InboxAutoShare* autoShare = nullptr;
    TransferObserver* observer = nullptr;
    const SignedInAccount* account = nullptr;
    // Each object's name as it is built, in order.
    std::function<void(const char*)> built;
  };

  static std::unique_ptr<IncomingUploadsFeature> create(Inputs inputs);
  ~IncomingUploadsFeature();

  // The service's transfer calls, which the peer-to-peer sessions use as well.
  TransferApi& transferApi() { return *transferApi_; }
  IncomingUploadCoordinator& coordinator() { return *coordinator_; }
  // Its part of a sharing run.
  SharingService& service();

 private:
  class Service;

  IncomingUploadsFeature() = default;

  std::unique_ptr<TransferApi> transferApi_;
  std::unique_ptr<IncomingUploadTasks> tasks_;
  std::unique_ptr<SharedPreferencesIncomingUploadReceiptStore> receipts_;
  std::unique_ptr<IncomingUploadCoordinator> coordinator_;
  std::unique_ptr<Service> service_;
};

}  // namespace velmora
