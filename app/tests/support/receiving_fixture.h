#pragma once

// The receiving end of upload and pull tasks as the integration tests build it: signed in on its
// own service stand-in, the upload-task calls through the REST client, preferences and receipts
// in a temporary folder, the inbox receiving into `receive` over `folders`, and the upload
// coordinator reporting arrivals and written shares. A fixture derives from it, sets up its
// shares and `folders`, then calls `buildReceiving` and adds its own roads and servers.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <QString>

#include "application/inbox/device_inbox.h"
#include "application/remote_files/incoming_upload_coordinator.h"
#include "application/transfers/transfer_observer.h"
#include "common/temp_dir.h"
#include "core/clock.h"
#include "data/remote_files/incoming_upload_receipt_store.h"
#include "data/service/assistant_api.h"
#include "data/storage/preferences_store.h"
#include "data/transfers/assistant_api_transfers.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/receiving_computer.h"
#include "tests/support/signed_in_api.h"

namespace velmora::test_receiving {

struct ReceivingComputer {
  // False, with the failure reported, when the stand-in did not start or sign in.
  bool buildReceiving() {
    api = test_api::signedInApi(standIn);
    if (!api) return false;
    transfers = std::make_unique<TransferApi>(api->httpClientProvider());
    tasks = std::make_unique<TransferApiUploadTasks>(*transfers);
    std::filesystem::create_directories(receive);
    store = PreferencesStore::open(QString::fromStdString((dir / "prefs.json").string()));
    receipts = std::make_unique<SharedPreferencesIncomingUploadReceiptStore>(*store);
    inbox = test_receiving::inbox(*store, receive, [this] { return folders; });
    auto c = uploads(
        tasks.get(), [this] { return folders; }, inbox.get(), &observer, receipts.get(), [this] { return scope; },
        &clock);
    c.onInboxArrival = [this](InboxItem item) { arrivals.push_back(item.path); };
    c.onShareWritten = [this](const SharedFolder& folder) { writtenShares.push_back(folder.localId); };
    coordinator = std::make_unique<IncomingUploadCoordinator>(std::move(c));
    return true;
  }

  // The transfer `id` as the observer has it, running or ended.
  std::optional<TransferObservation> observed(const QString& id) const {
    for (const auto& o : observer.active())
      if (o.id == id) return o;
    for (const auto& o : observer.completed())
      if (o.id == id) return o;
    return std::nullopt;
  }

  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<TransferApi> transfers;
  std::unique_ptr<TransferApiUploadTasks> tasks;
  testing_support::TempDir dir;
  std::filesystem::path receive = dir / "inbox";
  std::unique_ptr<PreferencesStore> store;
  std::unique_ptr<SharedPreferencesIncomingUploadReceiptStore> receipts;
  std::vector<SharedFolder> folders;
  std::unique_ptr<DeviceInbox> inbox;
  ManualClock clock;
  TransferObserver observer{&clock};
  QString scope = QStringLiteral("prod:7:dev-1");
  std::vector<QString> arrivals;
  std::vector<QString> writtenShares;
  std::unique_ptr<IncomingUploadCoordinator> coordinator;
};

}  // namespace velmora::test_receiving
