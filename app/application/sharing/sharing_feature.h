#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QMetaObject>
#include <QString>

#include "application/sharing/sharing_service.h"
#include "data/service/service_config.h"
#include "domain/sharing/shared_folder.h"

namespace velmora {

class AssistantApi;
class AssistantRealtimeGateway;
class CatalogSyncCoordinator;
class DeviceInbox;
class FileRequestApi;
class InboxAutoShare;
class LocalFolderCatalog;
class RemoteRequestCoordinator;
class SessionRequests;
class SharingApi;
class SignedInAccount;
class TransferObserver;

// This computer's shares at the service: the service API every feature calls through, the
// catalogue's sync with it, the phone file requests answered over the relay, and the receive
// folder's arrivals shared on their own.
class SharingFeature {
 public:
  struct Inputs {
    ServiceConfig config;
    const SignedInAccount* account = nullptr;
    SessionRequests* session = nullptr;
    LocalFolderCatalog* folders = nullptr;
    DeviceInbox* inbox = nullptr;
    // Ends every transfer of a share that stopped being shared.
    std::function<void(QString localId)> cancelFolderTransfers;
    // The shares every road serves, read at each request.
    std::function<std::vector<SharedFolder>()> servedFolders;
    TransferObserver* observer = nullptr;
    AssistantRealtimeGateway* realtime = nullptr;
    // Each object's name as it is built, in order.
    std::function<void(const char*)> built;
  };

  static std::unique_ptr<SharingFeature> create(Inputs inputs);
  ~SharingFeature();
  // The receive folder stops following the catalogue's changes.
  void unlisten();

  AssistantApi& api() { return *api_; }
  SharingApi& sharingApi() { return *sharingApi_; }
  CatalogSyncCoordinator& catalog() { return *catalog_; }
  RemoteRequestCoordinator& requests() { return *requests_; }
  InboxAutoShare& autoShare() { return *autoShare_; }
  // Their parts of a sharing run.
  SharingService& catalogService();
  SharingService& autoShareService();
  SharingService& requestsService();

 private:
  class CatalogService;

  SharingFeature() = default;
  void buildCatalog(Inputs& in);
  void buildRequests(Inputs& in);

  std::unique_ptr<AssistantApi> api_;
  std::unique_ptr<SharingApi> sharingApi_;
  std::unique_ptr<CatalogSyncCoordinator> catalog_;
  std::unique_ptr<CatalogService> catalogService_;
  std::unique_ptr<FileRequestApi> fileRequests_;
  std::unique_ptr<RemoteRequestCoordinator> requests_;
  std::unique_ptr<InboxAutoShare> autoShare_;
  std::unique_ptr<CallingSharingService> autoShareService_;
  QMetaObject::Connection inboxListener_;
};

}  // namespace velmora
