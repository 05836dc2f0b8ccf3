#include "application/sharing/sharing_feature.h"

#include "application/inbox/device_inbox.h"
#include "application/inbox/inbox_auto_share.h"
#include "application/session/assistant_realtime_gateway.h"
#include "application/session/signed_in_account.h"
#include "application/sharing/catalog_sync_coordinator.h"
#include "application/transfers/remote_request_coordinator.h"
#include "data/service/assistant_api.h"
#include "data/sharing/assistant_api_sharing.h"
#include "data/sharing/local_folder_catalog.h"
#include "data/transfers/assistant_api_transfers.h"

namespace velmora {

class SharingFeature::CatalogService : public SharingService {
 public:
  explicit CatalogService(CatalogSyncCoordinator& catalog) : catalog_(catalog) {}
  QCoro::Task<void> start(AssistantScope scope) override { return catalog_.initialize(std::move(scope)); }
  QCoro::Task<void> stop() override { return catalog_.stop(); }

 private:
  CatalogSyncCoordinator& catalog_;
};

SharingFeature::~SharingFeature() = default;

SharingService& SharingFeature::catalogService() { return *catalogService_; }
SharingService& SharingFeature::autoShareService() { return *autoShareService_; }
SharingService& SharingFeature::requestsService() { return *requests_; }

void SharingFeature::unlisten() { QObject::disconnect(inboxListener_); }

std::unique_ptr<SharingFeature> SharingFeature::create(Inputs in) {
  std::unique_ptr<SharingFeature> feature(new SharingFeature());
  SessionRequests* session = in.session;
  const SignedInAccount* account = in.account;
  feature->api_ = std::make_unique<AssistantApi>([session] { session->signOut(); },
                                                 [account] { return account->token(); }, in.config);
  in.built("AssistantApi");
  feature->buildCatalog(in);
  feature->buildRequests(in);
  // The receive folder's checks are read again whenever the catalogue changes.
  feature->inboxListener_ =
      QObject::connect(feature->catalog_.get(), &CatalogSyncCoordinator::changed, in.inbox, &DeviceInbox::refresh);
  feature->autoShare_ = std::make_unique<InboxAutoShare>(*feature->catalog_);
  InboxAutoShare* autoShare = feature->autoShare_.get();
  feature->autoShareService_ =
      std::make_unique<CallingSharingService>([autoShare] { autoShare->start(); }, [autoShare] { autoShare->stop(); });
  in.built("InboxAutoShare");
  return feature;
}

void SharingFeature::buildCatalog(Inputs& in) {
  sharingApi_ = std::make_unique<SharingApi>(api_->httpClientProvider());
  SessionRequests* session = in.session;
  DeviceInbox* inbox = in.inbox;
  CatalogSyncCoordinator::Collaborators calls;
  calls.folders = sharingApi_.get();
  calls.heartbeat = [session] { return session->heartbeat(); };
  calls.manifests = sharingApi_.get();
  calls.catalog = in.folders;
  calls.cancelFolderTransfers = std::move(in.cancelFolderTransfers);
  calls.permitsPublicShare = [inbox](const SharedFolder& share) {
    return inbox->permitsPublicShare(share.path, share.entryKind);
  };
  calls.acceptsArrival = [inbox](const InboxItem& item) { return inbox->acceptsArrival(item); };
  catalog_ = std::make_unique<CatalogSyncCoordinator>(std::move(calls));
  catalogService_ = std::make_unique<CatalogService>(*catalog_);
  in.built("CatalogSyncCoordinator");
}

// Phone file requests over the relay, answered from the served shares.
void SharingFeature::buildRequests(Inputs& in) {
  fileRequests_ = std::make_unique<FileRequestApi>(api_->httpClientProvider());
  in.built("FileRequestApi");
  const SignedInAccount* account = in.account;
  RemoteRequestCoordinator::Collaborators calls;
  calls.api = fileRequests_.get();
  calls.deviceId = [account] { return account->storedDeviceId(); };
  calls.servedFolders = std::move(in.servedFolders);
  calls.observer = in.observer;
  calls.gateway = in.realtime;
  requests_ = std::make_unique<RemoteRequestCoordinator>(std::move(calls));
  in.built("RemoteRequestCoordinator");
}

}  // namespace velmora
