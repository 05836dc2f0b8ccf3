#pragma once

// Computers of one account on the service stand-in for the shared pool's tests: each publishes
// its shares through its own catalogue; the remote-files client can hold its calls.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "application/pool/shared_pool_controller.h"
#include "application/session/assistant_realtime_gateway.h"
#include "application/sharing/catalog_sync_coordinator.h"
#include "common/temp_dir.h"
#include "core/async.h"
#include "core/clock.h"
#include "data/remote_files/remote_files_api.h"
#include "data/service/assistant_api.h"
#include "data/sharing/assistant_api_sharing.h"
#include "data/sharing/local_folder_catalog.h"
#include "data/sharing/shared_folder_bookmark_store.h"
#include "data/storage/preferences_store.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/no_share_picker.h"
#include "tests/support/receiving_computer.h"
#include "tests/support/signed_in_api.h"
#include "tests/support/unscripted_gateway.h"

namespace test_pool {

using namespace velmora;
namespace fs = std::filesystem;
using testing_support::awaitTask;

inline QString text(const fs::path& path) { return QString::fromStdString(path.string()); }

// One computer of the account: its catalogue publishing to the stand-in under its device id.
struct PoolComputer {
  PoolComputer(AssistantApi& api, const std::string& deviceId, const fs::path& dir, Clock& clock)
      : scope("prod", "7", deviceId) {
    sharing = std::make_unique<SharingApi>(api.httpClientProvider(), test_receiving::resolver());
    prefs = PreferencesStore::open(QString::fromStdString((dir / (deviceId + "-prefs.json")).string()));
    catalog = std::make_unique<LocalFolderCatalog>(*prefs, bookmarks, picker, test_receiving::resolver());
    CatalogSyncCoordinator::Collaborators c;
    c.folders = sharing.get();
    c.manifests = sharing.get();
    c.heartbeat = []() -> QCoro::Task<void> { co_return; };
    c.catalog = catalog.get();
    c.resolver = test_receiving::resolver();
    c.clock = &clock;
    // Never the desktop's file manager: what the catalogue would show is noted.
    c.reveal = [this](const QString& path, bool) {
      revealed.push_back(path);
      return true;
    };
    coordinator = std::make_unique<CatalogSyncCoordinator>(std::move(c));
    awaitTask(coordinator->initialize(scope));
  }
  ~PoolComputer() { awaitTask(coordinator->stop()); }

  void share(const fs::path& path) { awaitTask(coordinator->addPaths({QString::fromStdString(path.string())})); }
  SharedFolder named(const QString& name) const {
    for (const auto& share : coordinator->folders())
      if (share.name == name) return share;
    ADD_FAILURE() << "no share " << name.toStdString();
    return {};
  }

  AssistantScope scope;
  std::unique_ptr<SharingApi> sharing;
  std::unique_ptr<PreferencesStore> prefs;
  SharedFolderBookmarkStore bookmarks;
  test_support::NoSharePicker picker;
  std::unique_ptr<LocalFolderCatalog> catalog;
  std::unique_ptr<CatalogSyncCoordinator> coordinator;
  std::vector<QString> revealed;
};

// The real remote-files client, with calls the test can hold until it lets them go. A held call
// goes out once released, unless its cancellation fired meanwhile.
class HeldGateway : public test_support::UnscriptedGateway {
 public:
  explicit HeldGateway(std::shared_ptr<RemoteFilesApi> real) : real_(std::move(real)) {}

  QCoro::Task<std::vector<SharedDeviceFiles>> sharedItems(RemoteFileToken cancel) override {
    ++sharedCalls;
    if (holdShared) {
      Completer<> gate = *holdShared;
      co_await gate;
      if (cancel) cancel->check();
    }
    std::vector<SharedDeviceFiles> listed = co_await real_->sharedItems(cancel);
    co_return listed;
  }
  QCoro::Task<std::vector<RemoteComputerFileEntry>> files(std::int64_t computer, std::int64_t folder, QString parent,
                                                          RemoteFileToken cancel) override {
    ++filesCalls;
    if (holdFiles) {
      Completer<> gate = *holdFiles;
      co_await gate;
      if (cancel) cancel->check();
    }
    std::vector<RemoteComputerFileEntry> listed = co_await real_->files(computer, folder, parent, cancel);
    co_return listed;
  }

  int sharedCalls = 0;
  int filesCalls = 0;
  std::optional<Completer<>> holdShared;
  std::optional<Completer<>> holdFiles;

 private:
  std::shared_ptr<RemoteFilesApi> real_;
};

// Computers A (this one, "A 电脑") and B ("B 电脑") of the signed-in account, both beating, and
// A's view of the service: its remote-files client and its account socket on a hand-moved clock.
struct TwoComputers {
  void start() {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    for (const auto& [id, name] : {std::pair{"dev-a", "A 电脑"}, std::pair{"dev-b", "B 电脑"}}) {
      awaitTask(api->heartbeat(id, "key", QString(), name, {}, QString(), QStringLiteral("unavailable"), QString()));
    }
    a = std::make_unique<PoolComputer>(*api, "dev-a", dir.path(), clock);
    b = std::make_unique<PoolComputer>(*api, "dev-b", dir.path(), clock);
    gateway = std::make_shared<HeldGateway>(std::make_shared<RemoteFilesApi>(api->httpClient()));
    realtime =
        std::make_unique<AssistantRealtimeGateway>([] { return QString::fromUtf8(test_api::kToken); },
                                                   ServiceConfig(standIn.apiBase(), standIn.caCertificates()), clock);
    me.deviceId = QStringLiteral("dev-a");
    me.name = QStringLiteral("A 电脑");
  }
  // A's pool, its copies made by `copy` when given; the listing fails while `signedOut`.
  std::unique_ptr<SharedPoolController> makePool(SharedPoolCopy* copy = nullptr) {
    return std::make_unique<SharedPoolController>(
        *a->coordinator, copy,
        [this]() -> std::shared_ptr<RemoteFilesGateway> { return signedOut ? nullptr : gateway; },
        [this] { return me; }, [] { return MoveDisposition::permanent; }, *realtime, clock, test_receiving::resolver());
  }

  stand_in::ServiceStandIn standIn;
  testing_support::TempDir dir;
  ManualClock clock;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<PoolComputer> a;
  std::unique_ptr<PoolComputer> b;
  std::shared_ptr<HeldGateway> gateway;
  std::unique_ptr<AssistantRealtimeGateway> realtime;
  RemoteComputerFileDevice me;
  bool signedOut = false;
};

// The item of that name among the pool's lanes, else in its open folder; none when there is
// no such item.
inline std::optional<SharedPoolItem> poolItemNamed(const SharedPoolController& pool, const QString& name) {
  for (const auto& group : pool.groups())
    for (const auto& item : group.items)
      if (item.name() == name) return item;
  for (const auto& item : pool.children())
    if (item.name() == name) return item;
  return std::nullopt;
}

}  // namespace test_pool
