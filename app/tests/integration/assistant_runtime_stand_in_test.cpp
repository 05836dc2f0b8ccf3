// The whole runtime as the app builds it, signed in against the local service stand-in with the
// secrets in an in-memory credential channel: a damaged stored share list, what the heartbeat
// advertises, and a publication under way when the runtime is disposed.
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QTimer>

#include "application/assistant_runtime.h"
#include "application/inbox/device_inbox.h"
#include "application/pool/shared_delete_receiver.h"
#include "application/pool/shared_export_source.h"
#include "application/pool/shared_pool_controller.h"
#include "application/pool/shared_pool_copy.h"
#include "application/pool/shared_pool_export.h"
#include "application/remote_desktop/remote_host_session_controller.h"
#include "application/remote_files/incoming_upload_coordinator.h"
#include "application/remote_files/native_media_preview.h"
#include "application/remote_files/remote_file_transfer_coordinator.h"
#include "application/remote_files/remote_pool_preview.h"
#include "application/remote_files/remote_preview_cache.h"
#include "application/remote_files/remote_transfer_queue.h"
#include "application/session/assistant_session_controller.h"
#include "application/sharing/catalog_sync_coordinator.h"
#include "application/sharing/computer_heartbeat.h"
#include "application/thumbnails/shared_thumbnail_source.h"
#include "application/thumbnails/thumbnail_cache_setting.h"
#include "channels/method_channel.h"
#include "common/temp_dir.h"
#include "core/async.h"
#include "data/sharing/local_folder_catalog.h"
#include "data/storage/preferences_store.h"
#include "data/thumbnails/shared_thumbnail_cache.h"
#include "files/remote_files_failure.h"
#include "memory_credentials.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/no_share_picker.h"

namespace velmora {
namespace {

using nlohmann::ordered_json;
using stand_in::ScriptedReply;
using stand_in::ServiceStandIn;
using testing_support::awaitTask;
using testing_support::spinUntil;
using testing_support::TempDir;
using testing_support::writeFile;

using test_support::NoSharePicker;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(standIn.start(0, &error)) << error.toStdString();
    standIn.addAccount({"13800000000", "pw", "token-a", ordered_json{{"id", 7}, {"nickname", "A"}}});
    config = ServiceConfig(standIn.apiBase(), standIn.caCertificates());
  }
  void TearDown() override {
    if (runtime) awaitTask(runtime->dispose(), 20000);
  }
  void start() {
    runtime = AssistantRuntime::create(*prefs, messenger.appSide(), config, picker);
    awaitTask(runtime->initialize(), 20000);
  }
  void stop() {
    awaitTask(runtime->dispose(), 20000);
    runtime.reset();
  }
  void signIn() {
    awaitTask(runtime->session().login("pw", "13800000000"), 20000);
    ASSERT_TRUE(runtime->session().loggedIn()) << runtime->session().state().statusMessage.toStdString();
  }
  std::vector<QString> shareIds() const {
    std::vector<QString> ids;
    for (const auto& share : runtime->catalog().folders()) ids.push_back(share.localId);
    return ids;
  }
  std::size_t requestsTo(const char* path) const { return standIn.requestsTo(path).size(); }

  ServiceStandIn standIn;
  ServiceConfig config;
  TempDir dir;
  std::unique_ptr<PreferencesStore> prefs = PreferencesStore::open(QString::fromStdString((dir / "p.json").string()));
  channels::InProcessMessenger messenger;
  testing_support::MemoryCredentials credentials{messenger.hostSide()};
  NoSharePicker picker;
  std::unique_ptr<AssistantRuntime> runtime;
};

TEST_F(RuntimeTest, AnUnreadableShareRecordNeitherLocksTheAccountOutNorIsRewrittenAway) {
  start();
  signIn();
  const std::string listKey = LocalFolderCatalog::listKey(runtime->session().scope());
  stop();
  const std::string stored = "[" + ordered_json{{"local_id", "g1"}, {"name", "one"}, {"path", "/srv/one"}}.dump() +
                             "," + ordered_json{{"local_id", "bad"}, {"path", 42}}.dump() + "," +
                             ordered_json{{"local_id", "g2"}, {"name", "two"}, {"path", "/srv/two"}}.dump() + "]";
  prefs->setString(listKey, stored);

  // The stored session is restored with the readable shares, and so is a new sign-in.
  start();
  ASSERT_TRUE(runtime->session().loggedIn()) << runtime->session().state().statusMessage.toStdString();
  EXPECT_EQ(shareIds(), (std::vector<QString>{"g1", "g2"}));
  awaitTask(runtime->session().logout(), 20000);
  EXPECT_TRUE(shareIds().empty());
  signIn();
  EXPECT_EQ(shareIds(), (std::vector<QString>{"g1", "g2"}));
  EXPECT_EQ(prefs->getString(listKey), stored);
}

TEST_F(RuntimeTest, TheHeartbeatAdvertisesOnlyTheRoadsThisBuildServes) {
  start();
  signIn();
  const auto beats = standIn.requestsTo("/warehouse/computers/heartbeat");
  ASSERT_FALSE(beats.empty());
  const ordered_json body = beats.front().json();
  // Pull copies, folder archives over peer-to-peer, the receive folder's word as it was
  // inspected, the thumbnails (LAN route and relay), delete tasks of moves out of its shares,
  // media ranges over peer-to-peer, and the LAN server's archives when this machine has a LAN
  // address.
  std::vector<std::string> expected{"shared_file_pull_v1", "p2p_archive_v1"};
  if (runtime->deviceInbox().availability() == InboxAvailability::available) expected.push_back("device_inbox_v1");
  if (runtime->deviceInbox().availability() == InboxAvailability::overlap) {
    expected.push_back("device_inbox_overlap_v1");
  }
  expected.push_back("file_thumbnail_v1");
  expected.push_back("remote_delete_entry_v1");
  expected.push_back("p2p_range_v1");
  if (!body["lan_base_url"].get<std::string>().empty()) expected.push_back("lan_archive_v1");
  EXPECT_EQ(body["remote_capabilities"].get<std::vector<std::string>>(), expected);
}

TEST_F(RuntimeTest, ThumbnailsOfSharedFilesForTheSignedInAccount) {
  start();
  EXPECT_TRUE(runtime->thumbnails().scopeKey().isEmpty());
  signIn();
  EXPECT_EQ(runtime->thumbnails().scopeKey().toStdString(), runtime->session().scope().storageKey());
  // No window host here: the picture comes from the app's own fallback.
  QImage picture(QSize(480, 320), QImage::Format_RGB32);
  picture.fill(Qt::darkGreen);
  std::filesystem::create_directories(dir / "pictures");
  ASSERT_TRUE(picture.save(QString::fromStdString((dir / "pictures/p.png").string()), "png"));
  awaitTask(runtime->catalog().addPaths({QString::fromStdString((dir / "pictures").string())}), 20000);
  ASSERT_EQ(shareIds().size(), 1u);
  const auto jpeg = awaitTask(runtime->thumbnails().resolve(shareIds()[0], "p.png"), 20000);
  ASSERT_TRUE(jpeg);
  EXPECT_TRUE(validFileThumbnail(*jpeg));

  // The settings action empties this account's cache and says so once it has.
  const auto folder =
      SharedThumbnailCache::defaultRoot() / SharedThumbnailCache::accountFolderName(runtime->thumbnails().scopeKey());
  ASSERT_TRUE(spinUntil([&] { return std::filesystem::exists(folder) && !std::filesystem::is_empty(folder); }));
  ThumbnailCacheClearer& clearing = runtime->thumbnailClearing();
  clearing.clear();
  EXPECT_TRUE(clearing.clearing());
  EXPECT_TRUE(clearing.statusMessage().isEmpty());
  ASSERT_TRUE(spinUntil([&] { return !clearing.clearing(); }));
  EXPECT_EQ(clearing.statusMessage(), QStringLiteral("已清除文件缩略图缓存"));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// Pulls stop with their share and with the sharing run: removing one share ends only the pull
// into it, signing out ends the rest.
TEST_F(RuntimeTest, RemovingAShareOrSigningOutStopsItsPulls) {
  start();
  signIn();
  std::filesystem::create_directories(dir / "one");
  std::filesystem::create_directories(dir / "two");
  awaitTask(runtime->catalog().addPaths(
                {QString::fromStdString((dir / "one").string()), QString::fromStdString((dir / "two").string())}),
            20000);
  ASSERT_EQ(shareIds().size(), 2u);
  int waiting = 0;
  // A road that waits until the pull is cancelled; the service still has the task pending.
  PullDownload waitForCancel = [&waiting](RemoteComputerFileEntry, std::filesystem::path target, QString,
                                          std::shared_ptr<RemoteFileCancellation> token) -> QCoro::Task<void> {
    writeFile(target, "par");
    ++waiting;
    Completer<> cancelled;
    const auto listener = token->addListener(
        [cancelled]() mutable { QTimer::singleShot(0, [cancelled]() mutable { cancelled.complete(); }); });
    co_await cancelled;
    token->removeListener(listener);
    token->throwIfCancelled();
  };
  PullStatus pending = [](std::int64_t id, std::shared_ptr<RemoteFileCancellation>) -> QCoro::Task<ShareUploadIntent> {
    ShareUploadIntent task;
    task.id = id;
    task.status = QStringLiteral("pending");
    co_return task;
  };
  auto task = [&](std::int64_t id, const QString& share) {
    ShareUploadIntent t;
    t.id = id;
    t.transport = QStringLiteral("pull");
    t.folderLocalId = share;
    t.fileName = QStringLiteral("a.txt");
    t.fileSize = 5;
    t.status = QStringLiteral("pending");
    RemoteComputerFileEntry source;
    source.size = 5;
    source.name = QStringLiteral("a.txt");
    t.source = source;
    return t;
  };
  const std::vector<QString> ids = shareIds();
  QCoro::Task<void> first = runtime->incomingUploads().pull(task(801, ids[0]), waitForCancel, pending);
  QCoro::Task<void> second = runtime->incomingUploads().pull(task(802, ids[1]), waitForCancel, pending);
  ASSERT_TRUE(spinUntil([&] { return waiting == 2; }, 20000));
  awaitTask(runtime->catalog().removeFolder(runtime->catalog().folders()[0]), 20000);
  awaitTask(std::move(first), 20000);
  EXPECT_EQ(standIn.uploadTask(801)->failed, QStringLiteral("复制已取消"));
  EXPECT_EQ(runtime->incomingUploads().runningPulls(), 1u);

  awaitTask(runtime->session().logout(), 20000);
  awaitTask(std::move(second), 20000);
  EXPECT_EQ(runtime->incomingUploads().runningPulls(), 0u);
  for (const char* folder : {"one", "two"}) {
    for (const auto& entry : std::filesystem::directory_iterator(dir / folder)) {
      ADD_FAILURE() << "left in " << folder << ": " << entry.path().filename().string();
    }
  }
}

// The pool as the runtime wires it: this computer's lane from the catalogue while its heartbeat
// is answered, another computer of the account beside it, a local copy through the pool copy
// into a folder of the share, and everything shown forgotten at sign-out.
TEST_F(RuntimeTest, TheSharedPoolShowsThisComputerBesideTheOthersAndForgetsThemAtSignOut) {
  start();
  signIn();
  writeFile(dir / "photos" / "trip.jpg", "jpeg bytes");
  std::filesystem::create_directories(dir / "photos" / "album");
  awaitTask(runtime->catalog().addPaths({QString::fromStdString((dir / "photos").string())}), 20000);
  ASSERT_EQ(shareIds().size(), 1u);
  ASSERT_TRUE(spinUntil([&] { return runtime->session().heartbeat().online(); }, 20000));
  EXPECT_EQ(runtime->thisDevice().status, QStringLiteral("online"));
  EXPECT_EQ(runtime->thisDevice().deviceId, runtime->session().state().deviceId);
  // A second computer of the account, online and sharing nothing.
  AssistantApi other([] {}, [] { return QStringLiteral("token-a"); }, config);
  other.bindSession(QStringLiteral("token-a"));
  awaitTask(other.heartbeat(QStringLiteral("dev-b"), QStringLiteral("key"), QString(), QStringLiteral("B 电脑"), {},
                            QString(), QStringLiteral("unavailable"), QString()),
            20000);

  SharedPoolController& pool = runtime->sharedPool();
  pool.open();
  ASSERT_TRUE(spinUntil([&] { return !pool.refreshing() && pool.groups().size() == 2; }, 20000))
      << pool.groups().size() << " lanes of " << pool.devices().size() << " devices; "
      << pool.error().value_or(QString()).toStdString();
  const auto groups = pool.groups();
  EXPECT_TRUE(groups[0].local);
  ASSERT_EQ(groups[0].items.size(), 1u);
  EXPECT_EQ(groups[0].items[0].name(), QStringLiteral("photos"));
  EXPECT_GE(groups[0].items[0].folder.folderId, 1);  // published, so the service's record
  EXPECT_FALSE(groups[1].local);
  EXPECT_EQ(groups[1].device.deviceId, QStringLiteral("dev-b"));
  EXPECT_TRUE(groups[1].items.empty());

  awaitTask(pool.enter(groups[0].items[0]), 20000);
  const auto children = pool.children();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].name(), QStringLiteral("album"));  // folders first
  EXPECT_EQ(children[1].name(), QStringLiteral("trip.jpg"));
  const auto into = children[0].destination();
  ASSERT_TRUE(into);
  EXPECT_EQ(awaitTask(runtime->poolCopy().copy(children[1], *into, pool.policy()), 20000),
            QStringLiteral("已复制「trip.jpg」到「photos」"));
  EXPECT_EQ(testing_support::readFile(dir / "photos" / "album" / "trip.jpg"), "jpeg bytes");

  awaitTask(runtime->session().logout(), 20000);
  EXPECT_FALSE(pool.opened());
  EXPECT_TRUE(pool.path().empty());
  EXPECT_TRUE(pool.devices().empty());
  EXPECT_TRUE(pool.groups().empty());  // signed out: not online, so no lane of this computer
}

// The pool's actions as the runtime wires them: files dropped from outside onto a folder of this
// computer's share are copied by the pool copy, and an item dragged out of the window is written
// by the pool export; each outcome is the pool's message line. Delete tasks another computer
// makes for this one's share are taken up while signed in.
TEST_F(RuntimeTest, ThePoolsActionsAndDeleteTasksRunThroughTheRuntimesServices) {
  start();
  signIn();
  writeFile(dir / "photos" / "trip.jpg", "jpeg bytes");
  std::filesystem::create_directories(dir / "photos" / "album");
  writeFile(dir / "outside" / "dropped.txt", "dropped");
  std::filesystem::create_directories(dir / "desktop");
  awaitTask(runtime->catalog().addPaths({QString::fromStdString((dir / "photos").string())}), 20000);
  ASSERT_TRUE(spinUntil([&] { return runtime->session().heartbeat().online(); }, 20000));
  SharedPoolController& pool = runtime->sharedPool();
  pool.open();
  ASSERT_TRUE(spinUntil([&] { return !pool.refreshing() && !pool.groups().empty(); }, 20000));
  awaitTask(pool.enter(pool.groups()[0].items[0]), 20000);
  const auto children = pool.children();
  ASSERT_EQ(children.size(), 2u);

  awaitTask(
      pool.applyPaths({QString::fromStdString((dir / "outside" / "dropped.txt").string())}, children[0].destination()),
      20000);
  EXPECT_EQ(pool.message(), QStringLiteral("已复制 1 项到「photos」"));
  EXPECT_EQ(testing_support::readFile(dir / "photos" / "album" / "dropped.txt"), "dropped");

  const auto target = SharedExportTarget::inspect(QString::fromStdString((dir / "desktop" / "trip.jpg").string()));
  ASSERT_TRUE(target);
  EXPECT_EQ(awaitTask(pool.exportItem(children[1], *target, std::make_shared<RemoteFileCancellation>(),
                                      MoveDisposition::trash, QStringLiteral("trip.jpg"), SharedExportAction::copy),
                      20000),
            SharedExportResult::written);
  EXPECT_EQ(pool.message(), QStringLiteral("已复制「trip.jpg」"));
  EXPECT_EQ(testing_support::readFile(dir / "desktop" / "trip.jpg"), "jpeg bytes");
  EXPECT_EQ(testing_support::readFile(dir / "photos" / "trip.jpg"), "jpeg bytes");

  // Another computer moves the file away: this one proves what it shares, and stops listening at
  // sign-out.
  EXPECT_TRUE(runtime->deleteReceiver().started());
  standIn.addDeleteTask(QStringLiteral("move-1"), runtime->session().state().deviceId, QStringLiteral("token-a"),
                        {{"folder_local_id", shareIds()[0].toStdString()},
                         {"relative_path", "trip.jpg"},
                         {"directory", false},
                         {"disposition", "trash"}});
  ASSERT_TRUE(spinUntil(
      [&] {
        return standIn.deleteTask(QStringLiteral("move-1")).value_or(ordered_json{}).value("status", "") == "prepared";
      },
      20000));
  awaitTask(runtime->session().logout(), 20000);
  EXPECT_FALSE(runtime->deleteReceiver().started());
  EXPECT_EQ(testing_support::readFile(dir / "photos" / "trip.jpg"), "jpeg bytes");
}

TEST_F(RuntimeTest, APhoneRequestReachesTheHostSessionOnceTheSocketIsUpAndSignOutForgetsIt) {
  start();
  signIn();
  const QString device = runtime->session().state().deviceId;
  ASSERT_TRUE(spinUntil([&] { return standIn.socketCount() > 0; }));
  stand_in::StandInRemoteSession asked;
  asked.controllerDeviceId = "phone-1";
  const std::int64_t id = standIn.requestRemoteSession("token-a", device, asked);
  RemoteHostSessionController& host = runtime->remoteHostSession();
  ASSERT_TRUE(spinUntil([&] { return host.session().has_value(); }));
  EXPECT_EQ(host.session()->id, id);
  // No window host answers the capability reading here: the gateway's start check fails, and
  // the service is told so.
  awaitTask(host.approve());
  EXPECT_EQ(host.session()->status, RemoteHostSessionStatus::failed);
  EXPECT_EQ(host.session()->failureCode, QString("permission_bridge_unavailable"));
  ASSERT_TRUE(spinUntil([&] { return standIn.remoteSession(id)->statusPosts.size() == 3; }));
  EXPECT_EQ(standIn.remoteSession(id)->statusPosts, (QStringList{"approved", "starting", "failed"}));
  EXPECT_EQ(standIn.remoteSession(id)->failureCode, "permission_bridge_unavailable");
  awaitTask(runtime->session().logout(), 20000);
  EXPECT_FALSE(host.session());
  EXPECT_TRUE(host.history("PC").empty());
}

// The runtime goes while a phone's request awaits the user: its stop posts "closed", which the
// service never answers; the session's end cancels that post, whose end comes in a later turn,
// once the runtime has gone, and neither it nor its heartbeat reaches anything of the runtime.
TEST_F(RuntimeTest, TheRuntimeGoesWhileTheHostSessionsClosingPostIsUnderWay) {
  start();
  signIn();
  const QString device = runtime->session().state().deviceId;
  ASSERT_TRUE(spinUntil([&] { return standIn.socketCount() > 0; }));
  stand_in::StandInRemoteSession asked;
  asked.controllerDeviceId = "phone-1";
  const std::int64_t id = standIn.requestRemoteSession("token-a", device, asked);
  ASSERT_TRUE(spinUntil([&] { return runtime->remoteHostSession().session().has_value(); }));
  ScriptedReply unanswered;
  unanswered.hang = true;
  standIn.script("POST", QStringLiteral("/warehouse/computers/remote-sessions/%1/status/closed").arg(id), unanswered);

  // As the app lets it go: the runtime is deleted the moment it has wound down.
  auto windDown = [](std::unique_ptr<AssistantRuntime> owned) -> QCoro::Task<void> {
    co_await owned->dispose();
    owned.reset();
  };
  awaitTask(windDown(std::move(runtime)), 20000);
  // The cancelled post resumes through a call queued before the runtime went: one queued now
  // runs after it.
  bool turned = false;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [&] { turned = true; }, Qt::QueuedConnection);
  ASSERT_TRUE(spinUntil([&] { return turned; }));
}

// A phone's file request for a file of this computer's share, served over the relay as the
// runtime wires it (started with the sharing run), and refused once the account's relay switch
// is off.
TEST_F(RuntimeTest, APhonesFileRequestIsServedOverTheRelayWhileTheSwitchIsOn) {
  start();
  signIn();
  std::filesystem::create_directories(dir / "docs");
  writeFile(dir / "docs" / "a.txt", "hello");
  awaitTask(runtime->catalog().addPaths({QString::fromStdString((dir / "docs").string())}), 20000);
  ASSERT_EQ(shareIds().size(), 1u);
  const QString device = runtime->session().state().deviceId;
  auto open = [&] {
    return standIn.openComputerFileRequest(QStringLiteral("token-a"), device,
                                           {{"folder_local_id", shareIds()[0].toStdString()},
                                            {"relative_path", "a.txt"},
                                            {"file_name", "a.txt"},
                                            {"file_size", 5}});
  };
  auto status = [&](std::int64_t id) { return standIn.computerFileRequest(id)->value("status", ""); };
  const auto served = open();
  ASSERT_TRUE(spinUntil([&] { return status(served) == "completed"; }, 20000)) << status(served);
  EXPECT_EQ(standIn.lastFileUpload()->content, "hello");

  awaitTask(runtime->session().setCloudRelay(false), 20000);
  const auto refused = open();
  ASSERT_TRUE(spinUntil([&] { return status(refused) == "failed"; }, 20000)) << status(refused);
  EXPECT_EQ(standIn.computerFileRequest(refused)->value("error_message", ""),
            "电脑已关闭临时云端中转，请使用局域网或 P2P");
}

TEST_F(RuntimeTest, DisposeAbortsAManifestUploadUnderWay) {
  // 451 entries: three batches, each answered slowly, so the upload is still under way when
  // the runtime goes.
  for (int i = 0; i < 450; ++i) writeFile(dir / "big" / ("f" + std::to_string(i)), "x");
  start();
  signIn();
  ScriptedReply slow = ScriptedReply::json(200, {{"data", ordered_json::object()}});
  slow.delay = std::chrono::milliseconds(200);
  standIn.script("POST", "/warehouse/computers/files/manifests/batch", slow);
  auto adding = runtime->catalog().addPaths({QString::fromStdString((dir / "big").string())});
  ASSERT_TRUE(spinUntil([&] { return requestsTo("/warehouse/computers/files/manifests/batch") == 1; }, 20000));
  ASSERT_EQ(shareIds().size(), 1u);
  const QString localId = shareIds()[0];

  awaitTask(runtime->dispose(), 20000);
  EXPECT_EQ(requestsTo("/warehouse/computers/files/manifests/abort"), 1u);
  EXPECT_EQ(requestsTo("/warehouse/computers/files/manifests/commit"), 0u);
  EXPECT_FALSE(standIn.committedManifest(localId).has_value());
  EXPECT_EQ(standIn.abortedManifests(), 1);
  awaitTask(std::move(adding), 20000);  // the add that started the upload ends with it
  runtime.reset();
}

// Signing out ends the remote files: a download still waiting for its ticket ends with the
// session, leaving nothing running; the next account's download asks with that account's token,
// though nothing of the remote files was rebuilt.
TEST_F(RuntimeTest, SignOutEndsTheRemoteFilesAndTheNextAccountsCallsCarryItsToken) {
  standIn.addAccount({"13900000000", "pw", "token-b", ordered_json{{"id", 8}, {"nickname", "B"}}});
  start();
  signIn();
  ScriptedReply silent = ScriptedReply::json(200, {});
  silent.hang = true;
  const char* ticket = "/warehouse/computers/5/folders/9/files/ticket";
  standIn.script("POST", ticket, silent);
  RemoteComputerFileDevice device;
  device.computerId = 5;
  device.deviceId = QStringLiteral("pc-5");
  device.name = QStringLiteral("书房");
  device.status = QStringLiteral("online");
  RemoteComputerFileEntry entry;
  entry.computerId = 5;
  entry.folderId = 9;
  entry.size = 4;
  entry.relativePath = QStringLiteral("a.txt");
  entry.name = QStringLiteral("a.txt");
  const QString target = QString::fromStdString((dir / "a.txt").string());

  QCoro::Task<std::optional<QString>> first = runtime->fileTransfers().download(device, entry, false, target);
  const QByteArray firstToken = "Bearer " + runtime->session().state().token.toUtf8();
  ASSERT_TRUE(spinUntil([&] { return requestsTo(ticket) == 1; }, 20000));
  ASSERT_EQ(runtime->transfers().active().size(), 1u);
  awaitTask(runtime->session().logout(), 20000);
  EXPECT_EQ(awaitTask(std::move(first), 20000), std::nullopt);
  EXPECT_TRUE(runtime->transfers().active().empty());
  EXPECT_EQ(runtime->fileTransfers().queue().running(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "a.txt"));

  awaitTask(runtime->session().login("pw", "13900000000"), 20000);
  ASSERT_TRUE(runtime->session().loggedIn());
  QCoro::Task<std::optional<QString>> second = runtime->fileTransfers().download(device, entry, false, target);
  ASSERT_TRUE(spinUntil([&] { return requestsTo(ticket) == 2; }, 20000));
  const QByteArray secondToken = "Bearer " + runtime->session().state().token.toUtf8();
  EXPECT_EQ(standIn.requestsTo(ticket)[1].header("authorization"), secondToken);
  EXPECT_EQ(standIn.requestsTo(ticket)[0].header("authorization"), firstToken);
  EXPECT_NE(firstToken, secondToken);
  awaitTask(runtime->session().logout(), 20000);
  EXPECT_EQ(awaitTask(std::move(second), 20000), std::nullopt);
}

// The window host's media preview as it answers the app: every window opens; the calls are kept.
struct PreviewWindows {
  explicit PreviewWindows(channels::BinaryMessenger& host) : channel(host, NativeMediaPreview::kChannel) {
    channel.setMethodCallHandler(
        [this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
          methods.push_back(call.method);
          if (call.method == "open" || call.method == "attachPlayerJob") {
            result->success(channels::EncodableValue(true));
          } else {
            result->success();
          }
        });
  }
  std::size_t count(const std::string& method) const { return std::count(methods.begin(), methods.end(), method); }
  channels::MethodChannel channel;
  std::vector<std::string> methods;
};

// A video another computer of the account shares.
SharedPoolItem remoteVideo() {
  SharedPoolItem item;
  item.device.deviceId = QStringLiteral("dev-b");
  item.device.computerId = 5;
  item.device.name = QStringLiteral("书房");
  item.device.status = QStringLiteral("online");
  item.folder.localId = QStringLiteral("share-9");
  item.folder.entryKind = SharedEntryKind::folder;
  RemoteComputerFileEntry entry;
  entry.computerId = 5;
  entry.folderId = 9;
  entry.name = QStringLiteral("clip.mp4");
  entry.relativePath = entry.name;
  entry.size = 10'000;
  entry.modifiedAt = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
  item.entry = entry;
  return item;
}

// The previews the pool opens belong to the session: signing out closes their windows and deletes
// their copies; the next session previews again.
TEST_F(RuntimeTest, SignOutClosesThePreviewWindowsAndDeletesTheirCopies) {
  qputenv("XDG_CACHE_HOME", QByteArray::fromStdString((dir / "cache").string()));
  PreviewWindows windows(messenger.hostSide());
  start();
  signIn();
  RemotePoolPreview& preview = runtime->poolPreview();
  EXPECT_TRUE(awaitTask(preview.play(remoteVideo(), {}), 20000));
  EXPECT_EQ(preview.playbacks(), 1u);
  EXPECT_EQ(windows.count("open"), 1u);
  const QString scratch = awaitTask(preview.cache().scratch(std::make_shared<RemoteFileCancellation>()), 20000);
  const std::filesystem::path root = std::filesystem::path(scratch.toStdString()).parent_path();
  ASSERT_TRUE(std::filesystem::is_directory(root));
  EXPECT_EQ(root.parent_path(), dir / "cache" / "OrvaneAssistant");

  awaitTask(runtime->session().logout(), 20000);
  EXPECT_EQ(preview.playbacks(), 0u);
  EXPECT_EQ(windows.count("close"), 1u);
  EXPECT_TRUE(spinUntil([&] { return !std::filesystem::exists(root); }, 20000));

  // Signed out, nothing opens; signed in again, previews work.
  EXPECT_THROW(awaitTask(preview.play(remoteVideo(), {}), 20000), RemoteFilesFailure);
  signIn();
  EXPECT_TRUE(awaitTask(preview.play(remoteVideo(), {}), 20000));
  EXPECT_EQ(windows.count("open"), 2u);
  qunsetenv("XDG_CACHE_HOME");
}

// Disposing the runtime while a preview plays closes the window and leaves nothing running.
TEST_F(RuntimeTest, DisposeWhileAPreviewPlays) {
  qputenv("XDG_CACHE_HOME", QByteArray::fromStdString((dir / "cache").string()));
  PreviewWindows windows(messenger.hostSide());
  start();
  signIn();
  EXPECT_TRUE(awaitTask(runtime->poolPreview().play(remoteVideo(), {}), 20000));
  stop();
  EXPECT_TRUE(spinUntil([&] { return windows.count("close") == 1; }, 20000));
  qunsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace velmora
