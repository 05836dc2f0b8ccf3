// Phone file requests served over the relay, against the stand-in on 127.0.0.1 over HTTPS: the
// requests arrive by realtime event or the pending list, at most two uploads run at once, the
// file is checked against the request (size, time to the microsecond) and sent from the one
// descriptor that was checked, and each outcome reaches the service and the transfer observer.
#include "application/transfers/remote_request_coordinator.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

#include <QTimer>

#include "application/session/assistant_realtime_gateway.h"
#include "application/transfers/transfer_observer.h"
#include "common/temp_dir.h"
#include "core/app_log.h"
#include "core/clock.h"
#include "data/transfers/assistant_api_transfers.h"
#include "domain/sharing/computer_manifest.h"
#include "qt_test_support.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::spinUntil;

constexpr const char* kDevice = "device-1";

class RemoteRequestCoordinatorTest : public ::testing::Test {
 public:
  void SetUp() override {
    previousSink = AppLog::setSink([this](const LogRecord& record) {
      if (record.message.rfind("file request ", 0) == 0) endings.push_back(record.message);
    });
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    files = std::make_unique<FileRequestApi>(api->httpClientProvider());
    gateway = std::make_unique<AssistantRealtimeGateway>([] { return QString::fromUtf8(test_api::kToken); },
                                                         ServiceConfig(standIn.apiBase(), standIn.caCertificates()));
    // Connected before the coordinator listens: no reconcile of a late "connected" crosses a test.
    bool connected = false;
    auto states = gateway->connectionStates().listen([&](const RealtimeConnectionState& state) {
      connected = connected || state == RealtimeConnectionState::connected;
    });
    gateway->connect();
    ASSERT_TRUE(spinUntil([&] { return connected && standIn.socketCount(test_api::kToken) == 1; }));
    fs::create_directories(dir / "share");
    share.localId = "share-1";
    share.name = "share";
    share.path = QString::fromStdString((dir / "share").string());
    share.entryKind = SharedEntryKind::folder;
    served = {share};
    SensitiveLocations places;
    places.home = dir / "home";
    RemoteRequestCoordinator::Collaborators calls;
    calls.api = files.get();
    calls.deviceId = [] { return QString::fromUtf8(kDevice); };
    calls.servedFolders = [this] { return served; };
    calls.observer = &observer;
    calls.gateway = gateway.get();
    calls.resolver = SharedFileResolver(places);
    calls.clock = &clock;
    calls.checked = [this](std::int64_t id) {
      if (onChecked) onChecked(id);
    };
    coordinator = std::make_unique<RemoteRequestCoordinator>(std::move(calls));
  }
  void TearDown() override {
    coordinator->dispose();
    gateway->dispose();
    AppLog::setSink(previousSink);
  }

  // Starts serving and waits for the first reconcile to end.
  void begin() {
    coordinator->begin();
    ASSERT_TRUE(spinUntil([&] { return !coordinator->reconciling(); }));
  }
  // A file of the share whose modification time has microseconds (and nanoseconds beyond them);
  // its manifest time as the scanner publishes it.
  std::string write(const std::string& name, std::int64_t size, char fill = 'f') {
    const fs::path path = dir / "share" / name;
    testing_support::writeFile(path, std::string(static_cast<std::size_t>(size), fill));
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'780'000'000, 123'956'789}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    struct stat info {};
    ::stat(path.c_str(), &info);
    return utcIsoText(static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000 + info.st_mtim.tv_nsec / 1000);
  }
  // A phone's request for a file of the share, announced to the account.
  std::int64_t open(const std::string& relative, std::int64_t size, std::optional<std::string> modified = {},
                    ordered_json extra = ordered_json::object(), bool announce = true) {
    ordered_json record = {{"folder_id", 9},
                           {"folder_local_id", "share-1"},
                           {"relative_path", relative},
                           {"file_name", fs::path(relative).filename().string()},
                           {"file_size", size},
                           {"status", "pending"}};
    if (modified) record["source_modified_at"] = *modified;
    for (auto& [key, value] : extra.items()) record[key] = value;
    return standIn.openComputerFileRequest(QString::fromUtf8(test_api::kToken), QString::fromUtf8(kDevice), record,
                                           announce);
  }
  std::string status(std::int64_t id) { return standIn.computerFileRequest(id)->value("status", ""); }
  std::string error(std::int64_t id) { return standIn.computerFileRequest(id)->value("error_message", ""); }
  bool ended(std::int64_t id) {
    const std::string s = status(id);
    return s != "pending" && s != "uploading";
  }
  std::size_t failPosts(std::int64_t id) {
    return standIn.requestsTo("/warehouse/computers/file-requests/" + QString::number(id) + "/fail").size();
  }
  std::optional<TransferObservation> finished(std::int64_t id) {
    const QString key = RemoteRequestCoordinator::observationId(id);
    for (const auto& o : observer.completed())
      if (o.id == key) return o;
    return std::nullopt;
  }
  bool observationEnded(std::int64_t id) {
    return spinUntil([&] { return finished(id).has_value(); }, 20000);
  }
  std::string ending(std::int64_t id) {
    const std::string prefix = "file request " + std::to_string(id) + " ";
    for (const auto& e : endings)
      if (e.rfind(prefix, 0) == 0) return e.substr(prefix.size());
    return {};
  }
  std::optional<ComputerFileRequest> recent(std::int64_t id) {
    for (const auto& r : coordinator->recentRequests())
      if (r.id == id) return r;
    return std::nullopt;
  }
  // Counts the file-request events that reached the test. Its listener comes after the
  // coordinator's, which decides on an event before any wait, so by then it has decided.
  void watchEvents() {
    seenSubscription = gateway->events().listen([this](const RealtimeEvent& event) {
      if (event.payload.is_object() && event.payload.contains("payload") && event.payload["payload"].is_object())
        ++seen[event.payload["payload"].value("id", std::int64_t{0})];
      else
        ++seen[0];
    });
  }
  bool eventSeen(std::int64_t id) {
    return spinUntil([&] { return seen[id] > 0; }, 10000);
  }
  // The attempt's end has run (any report to the service was answered before it).
  bool settled() {
    return spinUntil([&] { return coordinator->runningCount() == 0; }, 20000);
  }
  // Runs `action` once, from the event loop, when the request's upload has sent its first bytes.
  void whenTransferring(std::int64_t id, std::function<void()> action) {
    const QString key = RemoteRequestCoordinator::observationId(id);
    watch = observer.listen([this, key, action = std::move(action)] {
      if (fired) return;
      for (const auto& o : observer.active()) {
        if (o.id == key && o.phase == TransferPhase::transferring) {
          fired = true;
          QTimer::singleShot(0, action);
        }
      }
    });
  }

  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<FileRequestApi> files;
  std::unique_ptr<AssistantRealtimeGateway> gateway;
  TransferObserver observer;
  ManualClock clock;
  testing_support::TempDir dir;
  SharedFolder share;
  std::vector<SharedFolder> served;
  std::function<void(std::int64_t)> onChecked;
  std::unique_ptr<RemoteRequestCoordinator> coordinator;
  std::vector<std::string> endings;
  AppLog::Sink previousSink;
  std::optional<Broadcast<int>::Subscription> watch;
  std::map<std::int64_t, int> seen;
  std::optional<Broadcast<RealtimeEvent>::Subscription> seenSubscription;
  bool fired = false;
};

TEST_F(RemoteRequestCoordinatorTest, ServesARequestWithTheFileItsManifestTimeNamesToTheMicrosecond) {
  const std::string modified = write("docs/report.pdf", 300'000);
  ASSERT_NE(modified.find(".123956Z"), std::string::npos) << modified;
  begin();
  const auto id = open("docs/report.pdf", 300'000, modified);
  ASSERT_TRUE(spinUntil([&] { return ended(id); }, 20000));
  EXPECT_EQ(status(id), "completed");
  ASSERT_TRUE(standIn.lastFileUpload());
  EXPECT_EQ(standIn.lastFileUpload()->requestId, QString::number(id));
  EXPECT_EQ(standIn.lastFileUpload()->fileName, "report.pdf");
  EXPECT_EQ(standIn.lastFileUpload()->content, QByteArray(300'000, 'f'));
  ASSERT_TRUE(observationEnded(id));
  EXPECT_EQ(finished(id)->phase, TransferPhase::ready);
  EXPECT_EQ(finished(id)->path, TransferPath::cloud);
  EXPECT_EQ(finished(id)->totalBytes, 300'000);
  EXPECT_EQ(finished(id)->transferredBytes, 300'000);
  ASSERT_TRUE(spinUntil([&] { return recent(id) && recent(id)->status == "completed"; }));
  EXPECT_EQ(coordinator->runningCount(), 0u);

  // One microsecond off, within the same millisecond: not the file the phone saw.
  std::string shifted = modified;
  shifted.replace(shifted.find(".123956Z"), 8, ".123957Z");
  const auto other = open("docs/report.pdf", 300'000, shifted);
  ASSERT_TRUE(spinUntil([&] { return ended(other); }, 20000));
  EXPECT_EQ(status(other), "failed");
  EXPECT_EQ(error(other), RemoteRequestCoordinator::kFileChanged);
  EXPECT_EQ(standIn.computerFileUploads(other), 0);
}

TEST_F(RemoteRequestCoordinatorTest, AThirdRequestWaitsForTheNextReconcile) {
  std::vector<std::string> times;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) times.push_back(write(name, 8 << 20));
  begin();
  watchEvents();
  const auto first = open("a.bin", 8 << 20, times[0]);
  const auto second = open("b.bin", 8 << 20, times[1]);
  const auto third = open("c.bin", 8 << 20, times[2]);
  ASSERT_TRUE(spinUntil([&] { return ended(first) && ended(second); }, 30000));
  EXPECT_EQ(status(first), "completed");
  EXPECT_EQ(status(second), "completed");
  ASSERT_TRUE(eventSeen(third));
  ASSERT_TRUE(settled());
  EXPECT_EQ(status(third), "pending");
  EXPECT_EQ(standIn.computerFileUploads(third), 0);
  EXPECT_FALSE(finished(third));
  // The 20-s poll takes it up.
  clock.advance(RemoteRequestCoordinator::kPollInterval);
  ASSERT_TRUE(spinUntil([&] { return ended(third); }, 30000));
  EXPECT_EQ(status(third), "completed");
  EXPECT_EQ(standIn.computerFileUploads(third), 1);
}

TEST_F(RemoteRequestCoordinatorTest, EventsOfAnotherDeviceOrWithoutARecordAreIgnored) {
  write("a.txt", 5);
  begin();
  watchEvents();
  standIn.pushEvent(QString::fromUtf8(test_api::kToken), "warehouse_file_request.created",
                    {{"device_id", "device-2"},
                     {"payload", {{"id", 901}, {"folder_local_id", "share-1"}, {"relative_path", "a.txt"}}}});
  standIn.pushEvent(QString::fromUtf8(test_api::kToken), "warehouse_file_request.created",
                    {{"device_id", kDevice}, {"payload", "not an object"}});
  ASSERT_TRUE(eventSeen(901));
  ASSERT_TRUE(eventSeen(0));
  EXPECT_TRUE(coordinator->recentRequests().empty());
  EXPECT_TRUE(observer.active().empty());
  EXPECT_TRUE(observer.completed().empty());
}

TEST_F(RemoteRequestCoordinatorTest, AnExpiredRequestCancelsItsUploadAndPostsNothing) {
  const std::string modified = write("big.bin", 48 << 20);
  begin();
  onChecked = [this](std::int64_t id) { standIn.setComputerFileRequestStatus(id, "expired"); };
  const auto id = open("big.bin", 48 << 20, modified);
  ASSERT_TRUE(observationEnded(id));
  EXPECT_EQ(finished(id)->phase, TransferPhase::cancelled);
  EXPECT_EQ(ending(id), "cancelled: 传输已取消");
  ASSERT_TRUE(settled());
  EXPECT_EQ(status(id), "expired");
  EXPECT_EQ(failPosts(id), 0u);
  EXPECT_FALSE(standIn.lastFileUpload());
}

TEST_F(RemoteRequestCoordinatorTest, AFileWhoseSizeDiffersIsNotUploaded) {
  const std::string modified = write("a.txt", 10);
  begin();
  const auto id = open("a.txt", 11, modified);
  ASSERT_TRUE(spinUntil([&] { return ended(id); }, 20000));
  EXPECT_EQ(status(id), "failed");
  EXPECT_EQ(error(id), "文件已变化或上传失败，请重新同步后重试");
  EXPECT_EQ(standIn.computerFileUploads(id), 0);
  ASSERT_TRUE(observationEnded(id));
  EXPECT_EQ(finished(id)->phase, TransferPhase::failed);
  EXPECT_EQ(finished(id)->message, "文件已变化或上传失败，请重新同步后重试");
}

TEST_F(RemoteRequestCoordinatorTest, TheRelaySwitchedOffRefusesNewRequestsAndCancelsARunningOne) {
  const std::string small = write("a.txt", 10);
  const std::string big = write("big.bin", 48 << 20);
  begin();
  coordinator->setCloudRelay(false);
  const auto refused = open("a.txt", 10, small);
  ASSERT_TRUE(spinUntil([&] { return ended(refused); }, 20000));
  EXPECT_EQ(status(refused), "failed");
  EXPECT_EQ(error(refused), "电脑已关闭临时云端中转，请使用局域网或 P2P");
  ASSERT_TRUE(observationEnded(refused));
  EXPECT_EQ(finished(refused)->phase, TransferPhase::failed);
  EXPECT_EQ(finished(refused)->message, "云端中转已关闭");
  EXPECT_EQ(standIn.computerFileUploads(refused), 0);

  coordinator->setCloudRelay(true);
  const auto running = open("big.bin", 48 << 20, big, ordered_json::object(), false);
  whenTransferring(running, [this] { coordinator->setCloudRelay(false); });
  clock.advance(RemoteRequestCoordinator::kPollInterval);
  ASSERT_TRUE(observationEnded(running));
  EXPECT_EQ(finished(running)->phase, TransferPhase::cancelled);
  EXPECT_EQ(ending(running), "cancelled: 云端中转已关闭");
  ASSERT_TRUE(settled());
  EXPECT_EQ(status(running), "pending");
  EXPECT_EQ(failPosts(running), 0u);
  EXPECT_FALSE(standIn.lastFileUpload());
}

TEST_F(RemoteRequestCoordinatorTest, PathsLeavingTheShareLinksAndFifosAreNotFiles) {
  write("inside.txt", 4);
  testing_support::writeFile(dir / "outside.txt", "nope");
  fs::create_symlink(dir / "outside.txt", dir / "share" / "link.txt");
  fs::create_symlink(dir / "share" / "inside.txt", dir / "share" / "inner-link.txt");
  ASSERT_EQ(::mkfifo((dir / "share" / "pipe").c_str(), 0600), 0);
  begin();
  std::vector<std::int64_t> ids;
  for (const char* path : {"../outside.txt", "link.txt", "inner-link.txt", "pipe"}) {
    ids.push_back(open(path, 4));
    ASSERT_TRUE(spinUntil([&] { return ended(ids.back()); }, 20000)) << path;
    ASSERT_TRUE(settled());
  }
  for (auto id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(status(id), "failed");
    EXPECT_EQ(error(id), "本地文件不存在或已移出共享文件夹");
    EXPECT_EQ(standIn.computerFileUploads(id), 0);
    ASSERT_TRUE(observationEnded(id));
    EXPECT_EQ(finished(id)->message, "本地文件不存在或已移出共享文件夹");
  }
}

TEST_F(RemoteRequestCoordinatorTest, AFileRenamedOverThePathAfterTheCheckIsNotSent) {
  const std::string modified = write("doc.bin", 1 << 20, 'o');
  // The impostor has the same size and time: only the descriptor tells them apart.
  const fs::path impostor = dir / "impostor.bin";
  testing_support::writeFile(impostor, std::string(1 << 20, 'X'));
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'780'000'000, 123'956'789}};
  ::utimensat(AT_FDCWD, impostor.c_str(), times, 0);
  begin();
  bool renamed = false;
  onChecked = [&](std::int64_t) {
    fs::rename(impostor, dir / "share" / "doc.bin");
    renamed = true;
  };
  const auto id = open("doc.bin", 1 << 20, modified);
  ASSERT_TRUE(spinUntil([&] { return ended(id); }, 20000));
  EXPECT_TRUE(renamed);
  ASSERT_TRUE(standIn.lastFileUpload());
  EXPECT_EQ(standIn.lastFileUpload()->content, QByteArray(1 << 20, 'o'));
  EXPECT_FALSE(standIn.lastFileUpload()->content.contains('X'));
}

TEST_F(RemoteRequestCoordinatorTest, AWithdrawnRequestIsCancelledWithoutAReport) {
  const std::string modified = write("a.txt", 10);
  begin();
  const auto id = open("a.txt", 10, modified);
  // Withdrawn at the service before the upload arrives; its event is lost.
  standIn.setComputerFileRequestStatus(id, "cancelled", false);
  ASSERT_TRUE(observationEnded(id));
  EXPECT_EQ(standIn.computerFileUploads(id), 1);
  EXPECT_EQ(finished(id)->phase, TransferPhase::cancelled);
  EXPECT_EQ(ending(id), "cancelled: 手机已取消请求式传输");
  ASSERT_TRUE(recent(id));
  EXPECT_EQ(recent(id)->status, "cancelled");
  EXPECT_EQ(recent(id)->errorMessage, "手机已取消请求式传输");
  ASSERT_TRUE(settled());
  EXPECT_EQ(failPosts(id), 0u);
  EXPECT_EQ(status(id), "cancelled");
}

TEST_F(RemoteRequestCoordinatorTest, AServerFailureIsReportedWithItsStatus) {
  const std::string modified = write("a.txt", 10);
  begin();
  // The event reaches the app only once the loop runs again: the script is there before it.
  const auto id = open("a.txt", 10, modified);
  standIn.script("POST", "/warehouse/computers/file-requests/" + QString::number(id) + "/upload",
                 stand_in::ScriptedReply::json(500, {{"code", "internal"}}));
  ASSERT_TRUE(spinUntil([&] { return ended(id); }, 20000));
  EXPECT_EQ(status(id), "failed");
  EXPECT_EQ(error(id), "电脑助手上传失败（HTTP 500）");
  ASSERT_TRUE(observationEnded(id));
  EXPECT_EQ(finished(id)->phase, TransferPhase::failed);
  EXPECT_EQ(finished(id)->message, "电脑助手上传失败（HTTP 500）");
}

TEST_F(RemoteRequestCoordinatorTest, TheUserCancelsAnUploadInTheTransferViews) {
  const std::string modified = write("big.bin", 48 << 20);
  begin();
  const auto id = open("big.bin", 48 << 20, modified, ordered_json::object(), false);
  whenTransferring(id, [this, id] { observer.requestCancel(RemoteRequestCoordinator::observationId(id)); });
  clock.advance(RemoteRequestCoordinator::kPollInterval);
  ASSERT_TRUE(observationEnded(id));
  EXPECT_EQ(finished(id)->phase, TransferPhase::cancelled);
  ASSERT_TRUE(spinUntil([&] { return ended(id); }, 20000));
  EXPECT_EQ(status(id), "failed");
  EXPECT_EQ(error(id), "电脑已取消传输");
  EXPECT_FALSE(standIn.lastFileUpload());
}

TEST_F(RemoteRequestCoordinatorTest, AShareThatStopsBeingSharedCancelsItsUploadOnly) {
  const std::string modified = write("big.bin", 48 << 20);
  begin();
  coordinator->cancelFolder("share-1");  // nothing runs: nothing happens
  const auto id = open("big.bin", 48 << 20, modified, ordered_json::object(), false);
  whenTransferring(id, [this] {
    coordinator->cancelFolder("share-2");
    coordinator->cancelFolder("share-1");
  });
  clock.advance(RemoteRequestCoordinator::kPollInterval);
  ASSERT_TRUE(observationEnded(id));
  EXPECT_EQ(finished(id)->phase, TransferPhase::cancelled);
  EXPECT_EQ(ending(id), "cancelled: 传输已取消");
  ASSERT_TRUE(settled());
  EXPECT_EQ(failPosts(id), 0u);
  EXPECT_EQ(status(id), "pending");
}

TEST_F(RemoteRequestCoordinatorTest, AStoppedRunForgetsWhatArrivesLate) {
  const std::string modified = write("big.bin", 48 << 20);
  begin();
  const auto id = open("big.bin", 48 << 20, modified);
  whenTransferring(id, [this] { coordinator->halt(); });
  ASSERT_TRUE(observationEnded(id));
  EXPECT_EQ(finished(id)->phase, TransferPhase::cancelled);
  EXPECT_EQ(ending(id), "cancelled: 共享已停止");
  EXPECT_TRUE(coordinator->recentRequests().empty());
  EXPECT_EQ(coordinator->runningCount(), 0u);
  EXPECT_EQ(status(id), "pending");
  // A new run after the phone withdrew it: what the aborted attempt does on its way out touches
  // nothing of the new run's state.
  standIn.setComputerFileRequestStatus(id, "cancelled", false);
  begin();
  ASSERT_TRUE(recent(id));
  EXPECT_EQ(recent(id)->status, "cancelled");
  EXPECT_EQ(coordinator->runningCount(), 0u);
  EXPECT_EQ(observer.completed().size(), 1u);
  EXPECT_TRUE(observer.active().empty());
  EXPECT_EQ(failPosts(id), 0u);
}

TEST_F(RemoteRequestCoordinatorTest, AReconcileDoesNotSendAgainWhatTheRecentListShowsEnded) {
  const std::string modified = write("a.txt", 10);
  begin();
  // Served already (the service's record says so), yet a pending list read a moment earlier
  // still names it.
  const auto id = open("a.txt", 10, modified, {{"status", "completed"}}, false);
  ordered_json stale = *standIn.computerFileRequest(id);
  stale["status"] = "pending";
  standIn.script("GET", "/warehouse/computers/file-requests/pending",
                 stand_in::ScriptedReply::json(200, {{"data", {{"requests", ordered_json::array({stale})}}}}));
  clock.advance(RemoteRequestCoordinator::kPollInterval);
  ASSERT_TRUE(coordinator->reconciling());
  ASSERT_TRUE(spinUntil([&] { return !coordinator->reconciling(); }));
  ASSERT_TRUE(recent(id));
  EXPECT_EQ(recent(id)->status, "completed");
  EXPECT_EQ(standIn.computerFileUploads(id), 0);
  EXPECT_TRUE(observer.completed().empty());
}

}  // namespace
}  // namespace velmora
