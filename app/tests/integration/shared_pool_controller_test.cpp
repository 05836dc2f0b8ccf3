// The shared pool page's state against the local service stand-in: computers A and B of one
// account publish their shares through their own catalogues, A's pool shows both lanes, walks
// into B's folders (the service's listing of B's manifest) and its own (straight from disk),
// searches, follows the catalogue and the account socket, and drops whatever a closed pool or
// a superseded listing still brings. Timers run on a hand-moved clock.
#include "application/pool/shared_pool_controller.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "application/session/assistant_realtime_gateway.h"
#include "application/sharing/catalog_sync_coordinator.h"
#include "common/temp_dir.h"
#include "core/async.h"
#include "core/clock.h"
#include "data/sharing/assistant_api_sharing.h"
#include "data/sharing/local_folder_catalog.h"
#include "data/sharing/shared_folder_bookmark_store.h"
#include "data/storage/preferences_store.h"
#include "files/remote_files_failure.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/no_share_picker.h"
#include "tests/support/pool_computers.h"
#include "tests/support/receiving_computer.h"
#include "tests/support/signed_in_api.h"
#include "tests/support/unscripted_gateway.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test_pool::HeldGateway;
using test_pool::PoolComputer;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using stand_in::ScriptedReply;
using stand_in::ServiceStandIn;
using testing_support::awaitTask;
using testing_support::spinUntil;
using testing_support::TempDir;
using testing_support::writeFile;

const QString kSharedItems = QStringLiteral("/warehouse/computers/shared-items");

std::vector<QString> namesOf(const std::vector<SharedPoolItem>& items) {
  std::vector<QString> names;
  for (const auto& item : items) names.push_back(item.name());
  return names;
}

class SharedPoolTest : public ::testing::Test, protected test_pool::TwoComputers {
 protected:
  void SetUp() override {
    start();
    makeController();
  }
  void TearDown() override {
    controller.reset();
    realtime->dispose();
  }
  void makeController() {
    controller = makePool();
    QObject::connect(controller.get(), &SharedPoolController::changed, [this] { ++notices; });
  }

  // Waits until the pool has made `calls` listing requests and nothing runs any more.
  void settle(int calls) {
    ASSERT_TRUE(spinUntil([&] {
      return gateway->sharedCalls >= calls && !controller->refreshing() && !controller->listing() &&
             !controller->loading();
    }));
    EXPECT_EQ(gateway->sharedCalls, calls);
  }
  void openPool() {
    const int before = gateway->sharedCalls;
    controller->open();
    settle(before + 1);
  }
  const SharedPoolGroup* lane(const std::vector<SharedPoolGroup>& groups, const char* deviceId) {
    for (const auto& g : groups)
      if (g.device.deviceId == deviceId) return &g;
    return nullptr;
  }
  SharedPoolItem itemNamed(const std::vector<SharedPoolItem>& items, const QString& name) {
    for (const auto& item : items)
      if (item.name() == name) return item;
    ADD_FAILURE() << "no item " << name.toStdString();
    return {};
  }
  // Publishes A's "Photos" and B's "Docs" (with a subfolder) as the tests below start.
  void publishBoth() {
    writeFile(dir / "a/Photos/Beach.JPG", "jpg");
    writeFile(dir / "a/Photos/trip/Notes.txt", "n");
    writeFile(dir / "b/Docs/Report.PDF", "pdf");
    writeFile(dir / "b/Docs/Summer/beach-house.png", "png");
    writeFile(dir / "b/Docs/Summer/z.txt", "z");
    a->share(dir / "a/Photos");
    b->share(dir / "b/Docs");
  }

  std::unique_ptr<SharedPoolController> controller;
  int notices = 0;
};

TEST_F(SharedPoolTest, ASeesItsOwnLaneAndBsAndWalksIntoBothFolders) {
  publishBoth();
  openPool();
  EXPECT_EQ(controller->error(), std::nullopt);
  const auto groups = controller->groups();
  ASSERT_EQ(groups.size(), 2u);
  // This computer first, with the service's record of it and of its share.
  EXPECT_TRUE(groups[0].local);
  EXPECT_EQ(groups[0].device.deviceId, "dev-a");
  EXPECT_EQ(groups[0].device.computerId, standIn.computerIdOf("dev-a"));
  ASSERT_EQ(groups[0].items.size(), 1u);
  const SharedPoolItem photos = groups[0].items[0];
  EXPECT_EQ(photos.name(), "Photos");
  EXPECT_TRUE(photos.local());
  EXPECT_NE(photos.folder.folderId, 0);
  EXPECT_FALSE(groups[1].local);
  EXPECT_EQ(groups[1].device.deviceId, "dev-b");
  EXPECT_EQ(groups[1].device.name, "B 电脑");
  ASSERT_EQ(groups[1].items.size(), 1u);
  const SharedPoolItem docs = groups[1].items[0];
  EXPECT_EQ(docs.name(), "Docs");
  EXPECT_FALSE(docs.local());
  EXPECT_TRUE(controller->inboxQuickDevices().empty());

  // B's share, then a folder inside it: the service lists B's manifest.
  awaitTask(controller->enter(docs));
  EXPECT_EQ(controller->current()->key(), docs.key());
  EXPECT_EQ(namesOf(controller->children()), (std::vector<QString>{"Report.PDF", "Summer"}));
  const SharedPoolItem summer = itemNamed(controller->children(), "Summer");
  EXPECT_TRUE(summer.directory());
  EXPECT_EQ(summer.key(), "dev-b:" + docs.folder.localId + ":Summer");
  awaitTask(controller->enter(summer));
  EXPECT_EQ(controller->path().size(), 2u);
  EXPECT_EQ(namesOf(controller->children()), (std::vector<QString>{"beach-house.png", "z.txt"}));
  EXPECT_EQ(controller->children()[0].entry->relativePath, "Summer/beach-house.png");
  // A file is not entered; the breadcrumb goes back up.
  awaitTask(controller->enter(controller->children()[1]));
  EXPECT_EQ(controller->path().size(), 2u);
  awaitTask(controller->goTo(1));
  EXPECT_EQ(namesOf(controller->children()), (std::vector<QString>{"Report.PDF", "Summer"}));
  for (int outside : {-1, 2}) {
    awaitTask(controller->goTo(outside));
    EXPECT_EQ(controller->path().size(), 1u) << outside;
  }
  awaitTask(controller->goTo(0));
  EXPECT_FALSE(controller->current());
  EXPECT_TRUE(controller->children().empty());

  // A's own share is read from disk, folders first.
  awaitTask(controller->enter(photos));
  const auto local = controller->children();
  ASSERT_EQ(namesOf(local), (std::vector<QString>{"trip", "Beach.JPG"}));
  EXPECT_TRUE(local[0].local());
  EXPECT_EQ(local[0].device.deviceId, "dev-a");
  EXPECT_EQ(local[1].entry->size, 3);
  EXPECT_EQ(local[1].entry->folderId, photos.folder.folderId);
  EXPECT_TRUE(local[1].entry->modifiedAt.has_value());
  awaitTask(controller->enter(local[0]));
  EXPECT_EQ(namesOf(controller->children()), (std::vector<QString>{"Notes.txt"}));
  EXPECT_EQ(controller->children()[0].entry->relativePath, "trip/Notes.txt");
  EXPECT_EQ(controller->children()[0].entry->parentPath, "trip");
  EXPECT_EQ(controller->error(), std::nullopt);
}

TEST_F(SharedPoolTest, SearchFindsMixedCaseNamesInEveryLaneAndTheOpenFolderUntilNavigation) {
  publishBoth();
  writeFile(dir / "b/beach.txt", "x");
  b->share(dir / "b/beach.txt");
  openPool();
  controller->search(QStringLiteral("  BEACH "));
  auto groups = controller->groups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_TRUE(groups[0].items.empty());  // the lane stays, without items
  EXPECT_EQ(namesOf(groups[1].items), (std::vector<QString>{"beach.txt"}));
  EXPECT_EQ(controller->allGroups()[1].items.size(), 2u);
  controller->search(QStringLiteral("   "));
  EXPECT_EQ(controller->groups()[1].items.size(), 2u);

  // Entering clears the search; inside, it filters the open folder.
  controller->search(QStringLiteral("photos"));
  EXPECT_EQ(namesOf(controller->groups()[0].items), (std::vector<QString>{"Photos"}));
  awaitTask(controller->enter(controller->groups()[0].items[0]));
  EXPECT_EQ(controller->query(), "");
  controller->search(QStringLiteral("bEaCh"));
  EXPECT_EQ(namesOf(controller->children()), (std::vector<QString>{"Beach.JPG"}));
  awaitTask(controller->goTo(0));
  EXPECT_EQ(controller->query(), "");
  awaitTask(controller->enter(itemNamed(controller->groups()[1].items, "Docs")));
  awaitTask(controller->enter(itemNamed(controller->children(), "Summer")));
  controller->search(QStringLiteral("BEACH-"));
  EXPECT_EQ(namesOf(controller->children()), (std::vector<QString>{"beach-house.png"}));
  awaitTask(controller->goTo(2));  // listing the open folder again also clears it
  EXPECT_EQ(controller->query(), "");
  EXPECT_EQ(controller->children().size(), 2u);
}

TEST_F(SharedPoolTest, ARemovedOpenShareReturnsToTheDeviceList) {
  publishBoth();
  openPool();
  // This computer's share: at once, on the catalogue's change, without a refresh.
  awaitTask(controller->enter(controller->groups()[0].items[0]));
  ASSERT_EQ(controller->children().size(), 2u);
  const int calls = gateway->sharedCalls;
  awaitTask(a->coordinator->removeFolder(a->named("Photos")));
  ASSERT_TRUE(spinUntil([&] { return controller->path().empty(); }));
  EXPECT_TRUE(controller->children().empty());
  EXPECT_TRUE(controller->groups()[0].items.empty());
  EXPECT_EQ(gateway->sharedCalls, calls);

  // A catalogue change elsewhere only redraws.
  awaitTask(controller->enter(itemNamed(controller->groups()[1].items, "Docs")));
  const int before = notices;
  writeFile(dir / "a/Other/x", "x");
  a->share(dir / "a/Other");
  EXPECT_GT(notices, before);
  EXPECT_EQ(controller->path().size(), 1u);
  EXPECT_EQ(gateway->sharedCalls, calls);

  // B's share: at the next refresh.
  awaitTask(b->coordinator->removeFolder(b->named("Docs")));
  EXPECT_EQ(controller->path().size(), 1u);
  clock.advance(SharedPoolController::kPeriodicRefresh);
  settle(calls + 1);
  EXPECT_TRUE(controller->path().empty());
  EXPECT_EQ(controller->error(), std::nullopt);
}

TEST_F(SharedPoolTest, RequestsDuringARefreshGiveOneSilentRefresh300MsLater) {
  publishBoth();
  openPool();
  gateway->holdShared = Completer<>();
  detach(controller->refresh());
  ASSERT_TRUE(controller->loading());
  EXPECT_EQ(gateway->sharedCalls, 2);
  detach(controller->refresh());
  detach(controller->refresh(true));
  EXPECT_EQ(gateway->sharedCalls, 2);
  Completer<> gate = *gateway->holdShared;
  gateway->holdShared.reset();
  gate.complete();
  settle(2);
  // One more, silent, 300 ms after the first ended.
  clock.advance(299ms);
  EXPECT_EQ(gateway->sharedCalls, 2);
  int loadingNotices = 0;
  auto watch = QObject::connect(controller.get(), &SharedPoolController::changed, [&] {
    if (controller->loading()) ++loadingNotices;
  });
  clock.advance(1ms);
  settle(3);
  QObject::disconnect(watch);
  EXPECT_EQ(loadingNotices, 0);
  clock.advance(SharedPoolController::kDebounce * 2);
  EXPECT_EQ(gateway->sharedCalls, 3);
}

TEST_F(SharedPoolTest, TheSocketsChangeNoticesAndReconnectsRefreshOnceAfter300Ms) {
  publishBoth();
  standIn.setAnnounceShareChanges(true);
  openPool();
  QStringList seen;  // types and ids of the events that reached the gateway
  auto listening = realtime->events().listen([&](const RealtimeEvent& e) { seen << e.type << e.eventId; });
  bool connected = false;
  auto states = realtime->connectionStates().listen(
      [&](const RealtimeConnectionState& s) { connected = connected || s == RealtimeConnectionState::connected; });
  realtime->connect();
  ASSERT_TRUE(spinUntil([&] { return connected; }));
  // Reaching the connected state schedules one.
  clock.advance(SharedPoolController::kDebounce);
  settle(2);

  // Other events do nothing; B's new share is announced, twice within 300 ms: one refresh.
  standIn.pushEvent(test_api::kToken, QStringLiteral("warehouse_computer_upload.updated"), ordered_json::object());
  writeFile(dir / "b/Music/song.mp3", "mp3");
  b->share(dir / "b/Music");
  const QString last =
      standIn.pushEvent(test_api::kToken, QStringLiteral("warehouse_shared_changed"), ordered_json::object());
  ASSERT_TRUE(spinUntil([&] { return seen.contains(last); }));
  EXPECT_GE(seen.count(QStringLiteral("warehouse_shared_changed")), 3);  // publication, manifest, ours
  clock.advance(200ms);
  EXPECT_EQ(gateway->sharedCalls, 2);
  clock.advance(100ms);
  settle(3);
  EXPECT_EQ(lane(controller->groups(), "dev-b")->items.size(), 2u);
  clock.advance(SharedPoolController::kDebounce);
  EXPECT_EQ(gateway->sharedCalls, 3);

  // The periodic refresh, silent, every 10 s; none once closed.
  clock.advance(SharedPoolController::kPeriodicRefresh - SharedPoolController::kDebounce * 2);
  settle(4);
  controller->close();
  standIn.pushEvent(test_api::kToken, QStringLiteral("warehouse_shared_changed"), ordered_json::object());
  clock.advance(SharedPoolController::kPeriodicRefresh * 2);
  EXPECT_EQ(gateway->sharedCalls, 4);
}

TEST_F(SharedPoolTest, FailuresSayWhatFailedAndKeepWhatWasShown) {
  publishBoth();
  openPool();
  struct Case {
    const char* name;
    std::optional<ScriptedReply> reply;  // none: signed out, no client
    QString error;
  };
  const Case cases[] = {
      {"service error", ScriptedReply::json(503, {{"message", "busy"}}), remote_files_text::kUnreachable},
      {"reply of the wrong shape", ScriptedReply::json(200, {{"data", {{"computers", "x"}}}}),
       SharedPoolController::kLoadFailed},
      {"no client", std::nullopt, SharedPoolController::kLoadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) standIn.script("GET", kSharedItems, *c.reply);
    signedOut = !c.reply;
    const int calls = gateway->sharedCalls;
    awaitTask(controller->refresh());
    EXPECT_EQ(gateway->sharedCalls, calls + (c.reply ? 1 : 0));
    EXPECT_EQ(controller->error(), c.error);
    EXPECT_FALSE(controller->loading());
    EXPECT_EQ(controller->groups().size(), 2u);  // the last listing stays
    signedOut = false;
    standIn.clearScripts();
    awaitTask(controller->refresh());
    EXPECT_EQ(controller->error(), std::nullopt);
  }

  // A folder that cannot be listed: the listing's own text, whatever the cause.
  const SharedPoolItem docs = itemNamed(controller->groups()[1].items, "Docs");
  const QString files =
      QStringLiteral("/warehouse/computers/%1/folders/%2/files").arg(docs.device.computerId).arg(docs.folder.folderId);
  standIn.script("GET", files, ScriptedReply::json(500, {{"message", "boom"}}));
  awaitTask(controller->enter(docs));
  EXPECT_EQ(controller->error(), SharedPoolController::kFolderFailed);
  EXPECT_TRUE(controller->children().empty());
  // A refresh lists the open folder again and clears it.
  standIn.clearScripts();
  awaitTask(controller->refresh());
  EXPECT_EQ(controller->error(), std::nullopt);
  EXPECT_EQ(controller->children().size(), 2u);

  // A local share whose folder is gone.
  awaitTask(controller->goTo(0));
  awaitTask(controller->enter(controller->groups()[0].items[0]));
  const SharedPoolItem trip = itemNamed(controller->children(), "trip");
  fs::remove_all(dir / "a/Photos/trip");
  awaitTask(controller->enter(trip));
  EXPECT_EQ(controller->error(), SharedPoolController::kFolderFailed);
  EXPECT_EQ(controller->path().size(), 2u);
}

TEST_F(SharedPoolTest, OnlyTheLatestListingIsShownAndLeavingOneLeavesNoError) {
  publishBoth();
  openPool();
  const SharedPoolItem docs = itemNamed(controller->groups()[1].items, "Docs");
  const QString files =
      QStringLiteral("/warehouse/computers/%1/folders/%2/files").arg(docs.device.computerId).arg(docs.folder.folderId);
  // Back to the device list while B's listing runs, then it fails: no error.
  standIn.script("GET", files, ScriptedReply::json(500, {{"message", "boom"}}));
  gateway->holdFiles = Completer<>();
  Completer<> gate = *gateway->holdFiles;
  detach(controller->enter(docs));
  ASSERT_TRUE(controller->listing());
  awaitTask(controller->goTo(0));
  gateway->holdFiles.reset();
  gate.complete();
  EXPECT_EQ(controller->error(), std::nullopt);
  EXPECT_TRUE(controller->children().empty());
  standIn.clearScripts();

  // A listing overtaken by a newer one: the newer one's entries stay.
  gateway->holdFiles = Completer<>();
  gate = *gateway->holdFiles;
  detach(controller->enter(docs));
  awaitTask(controller->goTo(0));
  awaitTask(controller->enter(controller->groups()[0].items[0]));
  EXPECT_EQ(namesOf(controller->children()), (std::vector<QString>{"trip", "Beach.JPG"}));
  gateway->holdFiles.reset();
  gate.complete();
  EXPECT_EQ(namesOf(controller->children()), (std::vector<QString>{"trip", "Beach.JPG"}));
  EXPECT_EQ(controller->error(), std::nullopt);
}

TEST_F(SharedPoolTest, ThisComputerHasALaneOnlyWhileOnlineAndUnpublishedSharesShowWithFolderZero) {
  publishBoth();
  me.status = QStringLiteral("offline");
  openPool();
  auto groups = controller->groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].device.deviceId, "dev-b");

  // Online, but the service does not list this computer's share (yet).
  me.status = QStringLiteral("online");
  const ordered_json none = ordered_json::array();
  const ordered_json listing = {
      {{"computer_id", standIn.computerIdOf("dev-a")}, {"device_id", "dev-a"}, {"items", none}},
      {{"computer_id", standIn.computerIdOf("dev-b")}, {"device_id", "dev-b"}, {"items", none}},
      {{"computer_id", 9}, {"device_id", "dev-c"}, {"items", {{{"id", 90}, {"local_id", "c1"}, {"name", "C 的"}}}}}};
  standIn.setSharedItems(test_api::kToken, listing);
  awaitTask(controller->refresh());
  groups = controller->groups();
  ASSERT_EQ(groups.size(), 3u);
  ASSERT_TRUE(groups[0].local);
  EXPECT_EQ(groups[0].device.computerId, standIn.computerIdOf("dev-a"));  // the service's record of it
  ASSERT_EQ(groups[0].items.size(), 1u);
  const SharedPoolItem photos = groups[0].items[0];
  EXPECT_EQ(photos.folder.folderId, 0);
  EXPECT_EQ(photos.folder.computerId, 0);
  EXPECT_EQ(photos.name(), "Photos");
  EXPECT_EQ(photos.folder.localId, a->named("Photos").localId);
  EXPECT_TRUE(groups[1].items.empty());
  // Online devices that share nothing, other than this computer, are quick receivers.
  const auto quick = controller->inboxQuickDevices();
  ASSERT_EQ(quick.size(), 1u);
  EXPECT_EQ(quick[0].deviceId, "dev-b");
  // Its folder is still read from disk.
  awaitTask(controller->enter(photos));
  EXPECT_EQ(controller->children().size(), 2u);
  EXPECT_EQ(controller->children()[0].entry->folderId, 0);
}

TEST_F(SharedPoolTest, ALocalFolderListsOnlyAcceptedNamesFoldersFirstInAnyCase) {
  const fs::path root = dir / "a/Mixed";
  for (const char* name : {"b.txt", "A.txt", "C.txt", "CON.txt", "bad:name", "trailing.", "a.TXT"})
    writeFile(root / name, "x");
  for (const char* name : {"zeta", "Beta", "alpha", "node_modules"}) fs::create_directories(root / name);
  fs::create_symlink(root / "b.txt", root / "link.txt");
  fs::create_directory_symlink(root / "alpha", root / "linkdir");
  fs::create_symlink(dir / "nowhere", root / "dangling");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  a->share(root);
  openPool();
  awaitTask(controller->enter(controller->groups()[0].items[0]));
  EXPECT_EQ(namesOf(controller->children()),
            (std::vector<QString>{"alpha", "Beta", "zeta", "A.txt", "a.TXT", "b.txt", "C.txt"}));
  EXPECT_EQ(controller->error(), std::nullopt);

  // The share's own path turned into a link: refused.
  awaitTask(controller->goTo(0));
  fs::rename(root, dir / "a/Moved");
  fs::create_directory_symlink(dir / "a/Moved", root);
  awaitTask(controller->enter(controller->groups()[0].items[0]));
  EXPECT_EQ(controller->error(), SharedPoolController::kFolderFailed);
  EXPECT_TRUE(controller->children().empty());
}

TEST_F(SharedPoolTest, ClosingOrDestroyingWithWorkUnderWayChangesNothingLater) {
  publishBoth();
  openPool();
  const SharedPoolItem docs = itemNamed(controller->groups()[1].items, "Docs");
  awaitTask(controller->enter(docs));

  // Close with a refresh (which lists the open folder) and a listing held.
  gateway->holdShared = Completer<>();
  Completer<> shared = *gateway->holdShared;
  detach(controller->refresh());
  gateway->holdFiles = Completer<>();
  Completer<> files = *gateway->holdFiles;
  detach(controller->goTo(1));
  standIn.script("GET", kSharedItems, ScriptedReply::json(503, {{"message", "busy"}}));
  const int before = notices;
  const int generation = controller->generation();
  controller->close();
  EXPECT_FALSE(controller->loading());
  EXPECT_FALSE(controller->refreshing());
  EXPECT_FALSE(controller->listing());
  EXPECT_EQ(controller->generation(), generation + 1);
  gateway->holdShared.reset();
  gateway->holdFiles.reset();
  shared.complete();
  files.complete();
  EXPECT_EQ(notices, before);
  EXPECT_EQ(controller->error(), std::nullopt);
  EXPECT_EQ(controller->path().size(), 1u);  // a page shown again starts where it left off
  awaitTask(controller->refresh());          // closed: nothing
  clock.advance(SharedPoolController::kPeriodicRefresh);
  EXPECT_EQ(gateway->sharedCalls, 2);
  standIn.clearScripts();

  // Reset, then open: the device list with an empty search.
  controller->search(QStringLiteral("x"));
  controller->reset();
  EXPECT_TRUE(controller->path().empty());
  EXPECT_TRUE(controller->devices().empty());
  EXPECT_EQ(controller->query(), "");
  openPool();
  EXPECT_EQ(controller->groups().size(), 2u);
  EXPECT_TRUE(controller->path().empty());

  // Disposed: no notices from then on.
  controller->dispose();
  const int disposedAt = notices;
  controller->search(QStringLiteral("y"));
  EXPECT_EQ(notices, disposedAt);

  // Destroyed with a refresh and a local listing running.
  makeController();
  openPool();
  awaitTask(controller->enter(controller->groups()[0].items[0]));
  gateway->holdShared = Completer<>();
  shared = *gateway->holdShared;
  detach(controller->refresh());
  detach(controller->goTo(1));
  controller.reset();
  gateway->holdShared.reset();
  shared.complete();
  ASSERT_TRUE(spinUntil([&] { return gateway->sharedCalls == 5; }));
}

TEST_F(SharedPoolTest, ImagesToPageThroughAreTheOtherDevicesImagesOfThePlaceShown) {
  publishBoth();
  for (const char* name : {"b/one.jpg", "b/two.HEIC", "b/three.txt"}) {
    writeFile(dir / name, "x");
    b->share(dir / name);
  }
  openPool();
  const auto laneB = lane(controller->allGroups(), "dev-b")->items;
  const SharedPoolItem one = itemNamed(laneB, "one.jpg");
  EXPECT_EQ(controller->mediaKind(one), SharedMediaKind::image);
  EXPECT_EQ(controller->mediaKind(itemNamed(laneB, "three.txt")), SharedMediaKind::document);
  auto pages = controller->adjacentImages(one);
  EXPECT_EQ(namesOf(pages).size(), 2u);
  for (const auto& p : pages) EXPECT_EQ(controller->mediaKind(p), SharedMediaKind::image);
  // Not among them (a refresh removed it, or it lies on this computer): itself alone.
  SharedPoolItem gone = one;
  gone.folder.localId = QStringLiteral("gone");
  EXPECT_EQ(controller->adjacentImages(gone).size(), 1u);
  awaitTask(controller->enter(controller->groups()[0].items[0]));
  const SharedPoolItem beach = itemNamed(controller->children(), "Beach.JPG");
  EXPECT_EQ(namesOf(controller->adjacentImages(beach)), (std::vector<QString>{"Beach.JPG"}));
  awaitTask(controller->goTo(0));
  awaitTask(controller->enter(itemNamed(controller->groups()[1].items, "Docs")));
  awaitTask(controller->enter(itemNamed(controller->children(), "Summer")));
  EXPECT_EQ(namesOf(controller->adjacentImages(controller->children()[0])), (std::vector<QString>{"beach-house.png"}));

  // The page's settings.
  EXPECT_TRUE(controller->grid());
  EXPECT_EQ(controller->policy(), RemoteTransferConflictPolicy::rename);
  const int before = notices;
  controller->setGrid(false);
  controller->setPolicy(RemoteTransferConflictPolicy::ask);
  EXPECT_EQ(notices, before + 2);
  EXPECT_FALSE(controller->grid());
  EXPECT_EQ(controller->policy(), RemoteTransferConflictPolicy::ask);
  EXPECT_EQ(controller->moveDisposition(), MoveDisposition::permanent);
  EXPECT_EQ(controller->copy(), nullptr);
}

}  // namespace
}  // namespace velmora
