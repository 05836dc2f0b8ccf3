// A file sent into another computer's receive folder over real HTTP on 127.0.0.1: B's LAN
// server with its incoming-upload receiver and device inbox, the service stand-in for B's
// claims and reports, A's sender with the service's upload tasks and the pull road scripted.
#include "application/inbox/inbox_file_sender.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QUrl>

#include "application/inbox/device_inbox.h"
#include "application/lan/lan_file_server.h"
#include "application/lan/lan_reachability_cache.h"
#include "application/remote_files/incoming_upload_coordinator.h"
#include "application/transfers/transfer_observer.h"
#include "common/closed_port.h"
#include "common/temp_dir.h"
#include "data/storage/preferences_store.h"
#include "data/transfers/assistant_api_transfers.h"
#include "files/lan_sha256.h"
#include "files/linux_archive_file.h"
#include "files/remote_files_failure.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/folder_digests.h"
#include "tests/support/lan_ticket_minter.h"
#include "tests/support/receiving_computer.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::sha256;
using testing_support::awaitTask;
using testing_support::closedPort;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

using test_tickets::kKey;

using test_tickets::q;

std::string failureOfAction(const std::function<void()>& action) {
  try {
    action();
  } catch (const RemoteFileCancelled&) {
    return "cancelled";
  } catch (const std::exception& failure) {
    return failure.what();
  }
  return "no failure";
}

// The service's upload tasks as A's side sees them: a LAN task carries an upload address that
// B's server takes (minted with B's LAN key, as the service does).
struct ScriptedTasks final : InboxUploadTasks {
  struct Started {
    QString sha256;
    QString fileName;
    std::int64_t size = 0;
    QString mime;
    std::optional<std::int64_t> sourceFolder;
  };
  std::function<InboxUploadTask(const Started&, std::int64_t id)> answer;
  std::vector<Started> started;
  std::vector<std::int64_t> cancelled;
  std::int64_t nextId = 100;

  QCoro::Task<InboxUploadTask> startInboxUpload(InboxPeer, QString sha, QString fileName, RemoteTransferConflictPolicy,
                                                std::int64_t size, QString mime,
                                                std::optional<std::int64_t> sourceFolder) override {
    started.push_back({sha, fileName, size, mime, sourceFolder});
    InboxUploadTask task = answer(started.back(), nextId++);
    co_return task;
  }
  QCoro::Task<void> cancelUpload(std::int64_t id) override {
    cancelled.push_back(id);
    co_return;
  }
};

// The pull road: creates its task for a temporary share and reports the receiver's name.
struct ScriptedPull final : InboxPullRoad {
  std::vector<QString> offered;
  QCoro::Task<QString> pull(QString localPath, InboxPeer, std::shared_ptr<RemoteFileCancellation>,
                            std::function<QCoro::Task<InboxUploadTask>(std::int64_t)> body) override {
    offered.push_back(localPath);
    QCoro::Task<InboxUploadTask> creating = body(77);
    co_await creating;
    co_return QStringLiteral("pulled.txt");
  }
};

class InboxFileSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    transferApi = std::make_unique<TransferApi>(api->httpClientProvider());
    uploadTasks = std::make_unique<TransferApiUploadTasks>(*transferApi);
    receive = dirB / "inbox";
    fs::create_directories(receive);
    store = PreferencesStore::open(QString::fromStdString((dirB / "prefs.json").string()));
    receipts = std::make_unique<SharedPreferencesIncomingUploadReceiptStore>(*store);
    inbox = test_receiving::inbox(*store, receive, [] { return std::vector<SharedFolder>{}; });
    auto c = test_receiving::uploads(
        uploadTasks.get(), [] { return std::vector<SharedFolder>{}; }, inbox.get(), &observerB, receipts.get(),
        [] { return QStringLiteral("scope"); }, &clock);
    uploads = std::make_unique<IncomingUploadCoordinator>(std::move(c));
    auto s = test_receiving::lanServer([] { return std::vector<SharedFolder>{}; }, &observerB, kKey, &clock);
    s.uploads = [this](HttpRequest& request, HttpResponse& response, LanUploadTicketClaims claims) {
      return uploads->handle(request, response, std::move(claims));
    };
    server = std::make_unique<LanFileServer>(std::move(s));
    awaitTask(server->start());
    baseB = QStringLiteral("http://127.0.0.1:%1").arg(server->port());
    // By default the service answers a LAN task with B's upload address.
    tasks.answer = [this](const ScriptedTasks::Started& started, std::int64_t id) {
      if (started.sourceFolder) return InboxUploadTask{id, {}, true};
      const std::string ticket = test_tickets::mint({{"task_id", id},
                                                     {"folder_local_id", ""},
                                                     {"destination_path", ""},
                                                     {"file_name", started.fileName.toStdString()},
                                                     {"file_size", started.size},
                                                     {"sha256", started.sha256.toStdString()},
                                                     {"conflict_policy", "rename"},
                                                     {"exp", clock.now().toMSecsSinceEpoch() + 600'000},
                                                     {"inbox", true},
                                                     {"sender_name", "A"}},
                                                    kKey);
      return InboxUploadTask{id, baseB + QString::fromStdString("/uploads?ticket=" + q(ticket)), true};
    };
    observerA.start("file", [] {}, TransferPath::lan, "s1", {.role = TransferRole::upload});
  }
  void TearDown() override { awaitTask(server->dispose(), 10'000); }

  InboxPeer peerB() const { return InboxPeer{2, baseB, true, true}; }
  std::string send(InboxPeer peer, const fs::path& file, QString* stored = nullptr) {
    return failureOfAction([&] {
      const QString name =
          awaitTask(sender.send("s1", tasks, peer, QString::fromStdString(file.string()),
                                RemoteTransferConflictPolicy::rename, std::make_shared<RemoteFileCancellation>()),
                    15'000);
      if (stored) *stored = name;
    });
  }
  TransferObservation observedA() const {
    for (const auto& o : observerA.active())
      if (o.id == "s1") return o;
    return {};
  }

  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<TransferApi> transferApi;
  std::unique_ptr<TransferApiUploadTasks> uploadTasks;
  TempDir dirB;
  TempDir dirA;
  fs::path receive;
  std::unique_ptr<PreferencesStore> store;
  std::unique_ptr<SharedPreferencesIncomingUploadReceiptStore> receipts;
  std::unique_ptr<DeviceInbox> inbox;
  ManualClock clock;
  TransferObserver observerB{&clock};
  TransferObserver observerA;
  std::unique_ptr<IncomingUploadCoordinator> uploads;
  std::unique_ptr<LanFileServer> server;
  QString baseB;
  LanReachabilityCache reachability{[]() -> QCoro::Task<std::optional<QString>> {
    std::optional<QString> network = QStringLiteral("eth0:192.168.1.20");
    co_return network;
  }};
  ScriptedTasks tasks;
  ScriptedPull pulls;
  InboxFileSender sender{pulls, reachability, observerA};
};

TEST_F(InboxFileSenderTest, AFileArrivesInBsReceiveFolderWithTheSameDigest) {
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  writeFile(dirA / "report.txt", bytes);
  QString stored;
  EXPECT_EQ(send(peerB(), dirA / "report.txt", &stored), "no failure");
  EXPECT_EQ(stored, QStringLiteral("report.txt"));
  EXPECT_EQ(sha256(readFile(receive / "report.txt")), sha256(bytes));
  ASSERT_EQ(tasks.started.size(), 1u);
  EXPECT_EQ(tasks.started[0].sha256.toStdString(), sha256(bytes));
  EXPECT_EQ(tasks.started[0].mime, QStringLiteral("text/plain"));
  EXPECT_FALSE(tasks.started[0].sourceFolder);
  EXPECT_TRUE(tasks.cancelled.empty());
  EXPECT_TRUE(pulls.offered.empty());
  EXPECT_EQ(observedA().transferredBytes, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(observedA().path, TransferPath::lan);
}

TEST_F(InboxFileSenderTest, FilesThatMayNotGoAreRefusedBeforeAnyHashing) {
  const std::string refused = "文件名无效或文件超过单次接收上限";
  writeFile(dirA / "CON.txt", "x");
  fs::create_directories(dirA / "folder");
  writeFile(dirA / "real.txt", "x");
  fs::create_symlink(dirA / "real.txt", dirA / "link.txt");
  // A name of 256 UTF-8 bytes cannot even be made here; it is refused by its name alone.
  for (const std::string& name : {std::string("CON.txt"), std::string(252, 'n') + ".txt", std::string("folder"),
                                  std::string("link.txt"), std::string("missing.txt")}) {
    EXPECT_EQ(send(peerB(), dirA / name), refused) << name;
  }
  InboxPeer overlapping = peerB();
  overlapping.canReceiveInbox = false;
  EXPECT_EQ(send(overlapping, dirA / "real.txt"), "对方的默认接收目录当前不可用");
  EXPECT_TRUE(tasks.started.empty());

  // 16 GiB exactly may go, one byte more may not (sparse files, never read here).
  std::ofstream(dirA / "big.bin").close();
  fs::resize_file(dirA / "big.bin", InboxFileSender::kMaxBytes);
  EXPECT_EQ(InboxFileSender::admit((dirA / "big.bin").string()).stamp.size, InboxFileSender::kMaxBytes);
  fs::resize_file(dirA / "big.bin", InboxFileSender::kMaxBytes + 1);
  EXPECT_EQ(failureOfAction([&] { InboxFileSender::admit((dirA / "big.bin").string()); }), refused);
}

TEST_F(InboxFileSenderTest, AFileThatChangesAfterItsFactsWereReadIsNotOffered) {
  writeFile(dirA / "grow.txt", std::string(100'000, 'g'));
  const LanFileStatus facts = InboxFileSender::admit((dirA / "grow.txt").string());
  {
    std::ofstream more(dirA / "grow.txt", std::ios::app);
    more << "more";
  }
  EXPECT_EQ(failureOfAction([&] {
              awaitTask(InboxFileSender::digest((dirA / "grow.txt").string(), facts,
                                                std::make_shared<RemoteFileCancellation>()));
            }),
            "文件已变化，请重新发送");
  writeFile(dirA / "short.txt", std::string(10, 's'));
  LanFileStatus longer = InboxFileSender::admit((dirA / "short.txt").string());
  longer.stamp.size = 20;
  EXPECT_EQ(failureOfAction([&] {
              awaitTask(InboxFileSender::digest((dirA / "short.txt").string(), longer,
                                                std::make_shared<RemoteFileCancellation>()));
            }),
            "文件在传输过程中发生变化，请重试");
}

TEST_F(InboxFileSenderTest, TheRoadToTheReceiverDecidesBetweenLanAndPull) {
  writeFile(dirA / "a.bin", "abc");
  struct Case {
    const char* what;
    std::function<void(InboxPeer&)> peer;
    std::function<InboxUploadTask(const ScriptedTasks::Started&, std::int64_t)> lanAnswer;
    std::size_t tasksStarted;
    std::size_t tasksCancelled;
    QString note;
    std::size_t marks;
  };
  const auto standard = tasks.answer;
  const std::uint16_t closed = closedPort();
  const std::vector<Case> cases = {
      {"no LAN address", [](InboxPeer& p) { p.lanBaseUrl.clear(); }, standard, 1, 0, QString(), 0},
      {"task without upload address", [](InboxPeer&) {},
       [](const ScriptedTasks::Started&, std::int64_t id) {
         return InboxUploadTask{id, {}, true};
       },
       2, 1, QStringLiteral("接收端未提供本机直传地址"), 0},
      {"service answers 409", [](InboxPeer&) {},
       [](const ScriptedTasks::Started& s, std::int64_t id) -> InboxUploadTask {
         if (!s.sourceFolder) throw RemoteApiFailure("目标电脑的传输不可用，请确认对方在线", 409);
         return InboxUploadTask{id, {}, true};
       },
       2, 0, QString(), 0},
      {"upload port closed",
       [closed](InboxPeer& p) { p.lanBaseUrl = QStringLiteral("http://127.0.0.1:%1").arg(closed); },
       [closed](const ScriptedTasks::Started&, std::int64_t id) {
         return InboxUploadTask{id, QStringLiteral("http://127.0.0.1:%1/uploads?ticket=t").arg(closed), true};
       },
       2, 1, QStringLiteral("无法连接对方的局域网上传端口"), 1},
  };
  for (const Case& c : cases) {
    tasks.started.clear();
    tasks.cancelled.clear();
    pulls.offered.clear();
    reachability.clear();
    observerA.start("file", [] {}, TransferPath::lan, "s1", {.role = TransferRole::upload});
    tasks.answer = [&, c](const ScriptedTasks::Started& s, std::int64_t id) {
      return s.sourceFolder ? InboxUploadTask{id, {}, true} : c.lanAnswer(s, id);
    };
    InboxPeer peer = peerB();
    c.peer(peer);
    QString stored;
    EXPECT_EQ(send(peer, dirA / "a.bin", &stored), "no failure") << c.what;
    EXPECT_EQ(stored, QStringLiteral("pulled.txt")) << c.what;
    ASSERT_EQ(tasks.started.size(), c.tasksStarted) << c.what;
    EXPECT_EQ(tasks.started.back().sourceFolder, std::optional<std::int64_t>(77)) << c.what;
    EXPECT_EQ(tasks.started.back().mime, QStringLiteral("application/octet-stream")) << c.what;
    EXPECT_EQ(tasks.cancelled.size(), c.tasksCancelled) << c.what;
    EXPECT_EQ(observedA().lanFallback, c.note) << c.what;
    EXPECT_EQ(observedA().path, TransferPath::p2p) << c.what;
    EXPECT_EQ(observedA().transferredBytes, 3) << c.what;
    EXPECT_EQ(reachability.marks(), c.marks) << c.what;
    observerA.finish("s1");
  }

  // Where the pull road is needed but the receiver takes no pulls.
  tasks.answer = standard;
  InboxPeer noPull = peerB();
  noPull.lanBaseUrl.clear();
  noPull.pullUpload = false;
  EXPECT_EQ(send(noPull, dirA / "a.bin"), "对方暂无法接收跨网传输");
}

}  // namespace
}  // namespace velmora
