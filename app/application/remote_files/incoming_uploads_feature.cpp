#include "application/remote_files/incoming_uploads_feature.h"

#include "application/inbox/inbox_auto_share.h"
#include "application/remote_files/incoming_upload_coordinator.h"
#include "application/session/signed_in_account.h"
#include "application/sharing/catalog_sync_coordinator.h"
#include "core/app_log.h"
#include "data/remote_files/incoming_upload_receipt_store.h"
#include "data/transfers/assistant_api_transfers.h"

namespace velmora {

// In a sharing run the account's receipts are loaded and resent once; when the run stops
// (sign-out, sharing stopped) the running pulls stop with it.
class IncomingUploadsFeature::Service : public SharingService {
 public:
  explicit Service(IncomingUploadCoordinator& uploads) : uploads_(uploads) {}
  QCoro::Task<void> start(AssistantScope) override {
    try {
      co_await uploads_.initialize();
      co_await uploads_.reconcile();
    } catch (const std::exception& failure) {
      AppLog::info(log_category::kLan, std::string("upload receipts were not resent: ") + failure.what());
    }
  }
  QCoro::Task<void> stop() override {
    uploads_.cancelPulls();
    co_return;
  }

 private:
  IncomingUploadCoordinator& uploads_;
};

IncomingUploadsFeature::~IncomingUploadsFeature() = default;

SharingService& IncomingUploadsFeature::service() { return *service_; }

std::unique_ptr<IncomingUploadsFeature> IncomingUploadsFeature::create(Inputs in) {
  std::unique_ptr<IncomingUploadsFeature> feature(new IncomingUploadsFeature());
  IncomingUploadsFeature& f = *feature;
  f.transferApi_ = std::make_unique<TransferApi>(in.httpClient);
  f.tasks_ = std::make_unique<TransferApiUploadTasks>(*f.transferApi_);
  f.receipts_ = std::make_unique<SharedPreferencesIncomingUploadReceiptStore>(*in.preferences);
  CatalogSyncCoordinator* catalog = in.catalog;
  InboxAutoShare* autoShare = in.autoShare;
  const SignedInAccount* account = in.account;
  IncomingUploadCoordinator::Collaborators calls;
  calls.api = f.tasks_.get();
  calls.folders = [catalog] { return catalog->folders(); };
  calls.inbox = in.inbox;
  calls.observer = in.observer;
  calls.onInboxArrival = [autoShare](InboxItem item) { autoShare->receive(std::move(item)); };
  calls.onShareWritten = [catalog](const SharedFolder& share) { catalog->syncAfterUpload(share); };
  calls.receiptStore = f.receipts_.get();
  calls.scopeKey = [account] { return account->scopeKey(); };
  f.coordinator_ = std::make_unique<IncomingUploadCoordinator>(std::move(calls));
  f.service_ = std::make_unique<Service>(*f.coordinator_);
  in.built("IncomingUploadCoordinator");
  return feature;
}

}  // namespace velmora
