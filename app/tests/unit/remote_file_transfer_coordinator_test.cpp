// The transfer coordinator over a download road the test holds: identities, duplicates, the
// queue's waiting transfers, the end of a session, retries, and the text every failure shows.
#include "application/remote_files/remote_file_transfer_coordinator.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "application/lan/lan_reachability_cache.h"
#include "application/remote_files/remote_download_preferences.h"
#include "application/remote_files/remote_file_download_road.h"
#include "application/remote_files/remote_transfer_queue.h"
#include "application/transfers/transfer_observer.h"
#include "common/temp_dir.h"
#include "core/async.h"
#include "core/clock.h"
#include "files/remote_download_targets.h"
#include "files/remote_files_failure.h"
#include "qt_test_support.h"
#include "tests/support/unscripted_gateway.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::awaitTask;
using testing_support::spinUntil;
using testing_support::TempDir;

// One fetch as the road saw it; the test ends it by hand.
struct HeldFetch {
  QString transferId;
  fs::path path;
  bool exact = false;
  QString source;
  QString lanEndpoint;
  RemoteFileToken cancellation;
  Completer<void> gate;
  std::optional<fs::path> result;
  std::exception_ptr failure;

  void finish(fs::path done) {
    result = std::move(done);
    gate.complete();
  }
  void fail(std::exception_ptr error) {
    failure = std::move(error);
    gate.complete();
  }
};

class HeldRoad final : public RemoteFileDownloadRoad {
 public:
  // A cancelled fetch ends as cancelled unless the road is told to finish regardless.
  bool ignoresCancel = false;
  // What to do with a fetch when it begins (nothing: held).
  std::function<void(HeldFetch&)> onStart;
  std::vector<std::shared_ptr<HeldFetch>> fetches;

  QCoro::Task<fs::path> run(RemoteFileToken cancellation, RemoteComputerFileEntry, std::shared_ptr<RemoteFilesGateway>,
                            QString transferId, fs::path path, bool exact, QString source,
                            QString lanEndpoint) override {
    auto fetch = std::make_shared<HeldFetch>();
    fetch->transferId = transferId;
    fetch->path = path;
    fetch->exact = exact;
    fetch->source = source;
    fetch->lanEndpoint = lanEndpoint;
    fetch->cancellation = cancellation;
    fetches.push_back(fetch);
    if (onStart) onStart(*fetch);
    std::weak_ptr<HeldFetch> weak = fetch;
    RemoteFileCancellation::Remover unlisten;
    if (!ignoresCancel) {
      unlisten = cancellation->listen([weak] {
        if (auto held = weak.lock()) held->fail(std::make_exception_ptr(RemoteFileCancelled()));
      });
    }
    Completer<void> gate = fetch->gate;
    co_await gate;
    if (unlisten) unlisten();
    if (fetch->failure) std::rethrow_exception(fetch->failure);
    co_return *fetch->result;
  }
};

// The service calls the upload roads make; every call fails unless the test scripts it.
class ScriptedGateway final : public test_support::UnscriptedGateway {
 public:
  std::function<ShareUploadIntent()> inboxTask;
  int cancelled = 0;

  QCoro::Task<ShareUploadIntent> startInboxUpload(bool, RemoteComputerFileDevice, QString, QString,
                                                  RemoteTransferConflictPolicy, std::int64_t, QString,
                                                  std::optional<std::int64_t>) override {
    if (!inboxTask) unused();
    co_return inboxTask();
  }
  QCoro::Task<void> cancelUpload(std::int64_t) override {
    ++cancelled;
    co_return;
  }
};

class TransferCoordinatorTest : public ::testing::Test {
 protected:
  TransferCoordinatorTest() {
    RemoteFileTransferCoordinator::Collaborators c;
    c.api = [this] { return gateway; };
    c.scope = [this] { return scope; };
    c.observer = &observer;
    c.downloadFolder = [this]() -> QCoro::Task<QString> { co_return QString::fromStdString(downloads.string()); };
    c.reveal = [this](const QString& path) {
      revealed.push_back(path);
      return true;
    };
    c.reachability = &reachability;
    auto held = std::make_unique<HeldRoad>();
    road = held.get();
    c.download = std::move(held);
    coordinator = std::make_unique<RemoteFileTransferCoordinator>(std::move(c));
    fs::create_directories(downloads);
  }

  static RemoteComputerFileDevice device(std::int64_t computer = 7) {
    RemoteComputerFileDevice d;
    d.computerId = computer;
    d.name = QStringLiteral("书房电脑");
    d.lanBaseUrl = QStringLiteral("http://127.0.0.1:9");
    d.deviceInbox = true;
    return d;
  }
  static RemoteComputerFileEntry entry(const QString& path = QStringLiteral("docs/report.pdf"),
                                       std::int64_t computer = 7) {
    RemoteComputerFileEntry e;
    e.computerId = computer;
    e.folderId = 3;
    e.relativePath = path;
    e.name = path.section(QLatin1Char('/'), -1);
    e.size = 1234;
    return e;
  }

  // A download driven to its end in the background; `done` tells when it ended.
  struct Started {
    std::optional<QString> result;
    bool done = false;
  };
  std::shared_ptr<Started> start(RemoteComputerFileEntry e, std::optional<QString> exact = std::nullopt,
                                 RemoteDownloadOptions options = {}) {
    auto started = std::make_shared<Started>();
    detach(drive(coordinator->download(device(), std::move(e), false, std::move(exact), std::move(options)), started));
    return started;
  }
  static QCoro::Task<void> drive(QCoro::Task<std::optional<QString>> task, std::shared_ptr<Started> started) {
    started->result = co_await task;
    started->done = true;
  }

  std::optional<TransferObservation> record(const QString& id) const {
    for (const auto& o : observer.active())
      if (o.id == id) return o;
    for (const auto& o : observer.completed())
      if (o.id == id) return o;
    return std::nullopt;
  }
  std::size_t records() const { return observer.active().size() + observer.completed().size(); }

  TempDir dir;
  fs::path downloads = dir.path() / "Downloads";
  ManualClock clock;
  TransferObserver observer{&clock};
  LanReachabilityCache reachability{[]() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("net"); },
                                    [] { return std::chrono::steady_clock::time_point{}; }};
  std::shared_ptr<ScriptedGateway> gateway = std::make_shared<ScriptedGateway>();
  QString scope = QStringLiteral("account-a");
  std::vector<QString> revealed;
  HeldRoad* road = nullptr;
  std::unique_ptr<RemoteFileTransferCoordinator> coordinator;
};

TEST(TransferIdentity, IsTheSha256OfTheCompactJsonArray) {
  using Coordinator = RemoteFileTransferCoordinator;
  // Worked out by hand: sha256 of the bytes ["download","abc",null] and ["upload","s\"ü/\n",5,null].
  EXPECT_EQ(Coordinator::identity({QStringLiteral("download"), QStringLiteral("abc"), std::monostate{}}),
            "b057c267377ca03ba9b6f8400cb67ae68c61541e9febd83850d8d374e60c9a32");
  EXPECT_EQ(Coordinator::identity(
                {QStringLiteral("upload"), QString::fromUtf8("s\"ü/\n"), std::int64_t{5}, std::monostate{}}),
            "31f802f9bed991ccaee6383f505365f019ac3aefcf344db96f92d37165c7b96e");
}

TEST_F(TransferCoordinatorTest, DownloadLandsInTheDownloadFolderAndIsReportedOnce) {
  auto first = start(entry());
  ASSERT_TRUE(spinUntil([&] { return road->fetches.size() == 1; }));
  // The same download again while it runs: dropped, no second record.
  auto again = start(entry());
  ASSERT_TRUE(spinUntil([&] { return again->done; }));
  EXPECT_FALSE(again->result);
  EXPECT_EQ(records(), 1u);
  EXPECT_EQ(road->fetches.size(), 1u);

  HeldFetch& fetch = *road->fetches[0];
  EXPECT_EQ(fetch.path, downloads / "report.pdf");
  EXPECT_FALSE(fetch.exact);
  EXPECT_EQ(fetch.lanEndpoint, "http://127.0.0.1:9");
  EXPECT_EQ(fetch.source, RemoteFileTransferCoordinator::identity(
                              {scope, std::int64_t{7}, std::int64_t{3}, QStringLiteral("docs/report.pdf")}));
  const auto running = record(fetch.transferId);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->direction, TransferDirection::incoming);
  EXPECT_EQ(running->totalBytes, 1234);
  EXPECT_EQ(running->peerName, QStringLiteral("书房电脑"));

  fetch.finish(downloads / "report (1).pdf");
  ASSERT_TRUE(spinUntil([&] { return first->done; }));
  EXPECT_EQ(first->result, QString::fromStdString((downloads / "report (1).pdf").string()));
  const auto ready = record(fetch.transferId);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->phase, TransferPhase::ready);
  EXPECT_EQ(ready->fileName, "report (1).pdf");
  EXPECT_TRUE(coordinator->reveal(*ready));
  EXPECT_EQ(revealed.size(), 1u);
  EXPECT_EQ(coordinator->activeCount(), 0u);
}

TEST_F(TransferCoordinatorTest, RequestsThatNameNoTransferDoNothing) {
  struct Case {
    const char* name;
    QString scope;
    RemoteComputerFileEntry entry;
  };
  RemoteComputerFileEntry folder = entry();
  folder.isDirectory = true;
  RemoteComputerFileEntry negative = entry();
  negative.size = -1;
  const Case cases[] = {
      {"signed out", QString(), entry()},
      {"directory", scope, folder},
      {"negative size", scope, negative},
      {"entry of another computer", scope, entry(QStringLiteral("docs/report.pdf"), 8)},
  };
  for (const Case& c : cases) {
    scope = c.scope;
    auto started = start(c.entry);
    ASSERT_TRUE(spinUntil([&] { return started->done; })) << c.name;
    EXPECT_FALSE(started->result) << c.name;
  }
  EXPECT_EQ(records(), 0u);
  EXPECT_TRUE(road->fetches.empty());

  // An already cancelled batch starts nothing either.
  scope = QStringLiteral("account-a");
  auto batch = std::make_shared<RemoteFileCancellation>();
  batch->cancel();
  auto cancelled = start(entry(), std::nullopt, {batch, false});
  ASSERT_TRUE(spinUntil([&] { return cancelled->done; }));
  EXPECT_EQ(records(), 0u);
}

TEST_F(TransferCoordinatorTest, WaitingTransfersCancelledFromTheQueueLeaveNoRecord) {
  auto a = start(entry(QStringLiteral("a.bin")));
  auto b = start(entry(QStringLiteral("b.bin")));
  auto c = start(entry(QStringLiteral("c.bin")));
  ASSERT_TRUE(spinUntil([&] { return road->fetches.size() == 2 && coordinator->queue().queued() == 1; }));
  EXPECT_EQ(records(), 2u);
  coordinator->queue().cancelQueued();
  ASSERT_TRUE(spinUntil([&] { return c->done; }));
  EXPECT_FALSE(c->result);
  EXPECT_EQ(records(), 2u);
  EXPECT_EQ(road->fetches.size(), 2u);

  // A batch's cancellation takes its items out too, running or not.
  auto batch = std::make_shared<RemoteFileCancellation>();
  auto d = start(entry(QStringLiteral("d.bin")), std::nullopt, {batch, true});
  ASSERT_TRUE(spinUntil([&] { return coordinator->queue().queued() == 1; }));
  batch->cancel();
  ASSERT_TRUE(spinUntil([&] { return d->done; }));
  EXPECT_EQ(records(), 2u);
  for (auto& fetch : road->fetches) fetch->finish(fetch->path);
  ASSERT_TRUE(spinUntil([&] { return a->done && b->done; }));
}

TEST_F(TransferCoordinatorTest, AfterCancelAllLateResultsAreNotReportedAndOldRetriesAreInert) {
  // A failed download with its retry.
  auto done = start(entry(QStringLiteral("old.bin")));
  ASSERT_TRUE(spinUntil([&] { return road->fetches.size() == 1; }));
  const QString oldId = road->fetches[0]->transferId;
  road->fetches[0]->fail(std::make_exception_ptr(LanConnectionFailure("连接中断")));
  ASSERT_TRUE(spinUntil([&] { return done->done; }));
  ASSERT_TRUE(record(oldId)->canRetry);

  // One that finishes even though it was told to stop.
  road->ignoresCancel = true;
  auto late = start(entry(QStringLiteral("late.bin")));
  ASSERT_TRUE(spinUntil([&] { return road->fetches.size() == 2; }));
  HeldFetch& fetch = *road->fetches[1];
  coordinator->cancelAll();
  EXPECT_TRUE(fetch.cancellation->isCancelled());
  fetch.finish(downloads / "late.bin");
  ASSERT_TRUE(spinUntil([&] { return late->done; }));
  EXPECT_FALSE(late->result);
  const auto seen = record(fetch.transferId);
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->phase, TransferPhase::ready);
  EXPECT_TRUE(observer.active().empty());

  observer.requestRetry(oldId);
  QCoreApplication::processEvents();
  EXPECT_EQ(road->fetches.size(), 2u);

  // The coordinator stays usable: a new download runs normally.
  road->ignoresCancel = false;
  auto fresh = start(entry(QStringLiteral("fresh.bin")));
  ASSERT_TRUE(spinUntil([&] { return road->fetches.size() == 3; }));
  road->fetches[2]->finish(downloads / "fresh.bin");
  ASSERT_TRUE(spinUntil([&] { return fresh->done; }));
  EXPECT_TRUE(fresh->result);
}

TEST_F(TransferCoordinatorTest, RetryRunsOnlyForTheAccountThatStartedTheTransfer) {
  road->onStart = [](HeldFetch& fetch) { fetch.fail(std::make_exception_ptr(LanConnectionFailure("连接中断"))); };
  auto failed = start(entry());
  ASSERT_TRUE(spinUntil([&] { return failed->done; }));
  const QString id = road->fetches[0]->transferId;
  ASSERT_EQ(record(id)->phase, TransferPhase::failed);

  scope = QStringLiteral("account-b");
  observer.requestRetry(id);
  QCoreApplication::processEvents();
  EXPECT_EQ(road->fetches.size(), 1u);

  // Under the same account the retry runs the download again.
  scope = QStringLiteral("account-a");
  auto second = start(entry(QStringLiteral("other.pdf")));
  ASSERT_TRUE(spinUntil([&] { return second->done; }));
  observer.requestRetry(road->fetches[1]->transferId);
  ASSERT_TRUE(spinUntil([&] { return road->fetches.size() == 3; }));
  EXPECT_EQ(road->fetches[2]->path, downloads / "other.pdf");
  ASSERT_TRUE(spinUntil([&] { return coordinator->activeCount() == 0; }));
}

TEST_F(TransferCoordinatorTest, EveryFailureShowsItsText) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    const char* message;
  };
  const Case cases[] = {
      {"remote-files failure", std::make_exception_ptr(RemoteFilesFailure("局域网票据不可用")), "局域网票据不可用"},
      {"file-system failure",
       std::make_exception_ptr(fs::filesystem_error("x", std::make_error_code(std::errc::permission_denied))),
       "无法读取或保存文件，请检查路径和权限"},
      {"anything else", std::make_exception_ptr(std::runtime_error("boom")), "下载失败，请检查目标电脑和网络后重试"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::exception_ptr failure = c.failure;
    road->onStart = [failure](HeldFetch& fetch) { fetch.fail(failure); };
    auto started = start(entry(QStringLiteral("f%1.bin").arg(n++)));
    ASSERT_TRUE(spinUntil([&] { return started->done; })) << c.name;
    EXPECT_FALSE(started->result);
    const auto seen = record(road->fetches.back()->transferId);
    ASSERT_TRUE(seen) << c.name;
    EXPECT_EQ(seen->phase, TransferPhase::failed) << c.name;
    EXPECT_EQ(seen->message, QString::fromUtf8(c.message)) << c.name;
  }

  // An exact path that is a folder: a file-system failure before any road is taken.
  road->onStart = nullptr;
  const std::size_t fetches = road->fetches.size();
  auto folder = start(entry(QStringLiteral("g.bin")), QString::fromStdString(downloads.string()));
  ASSERT_TRUE(spinUntil([&] { return folder->done; }));
  EXPECT_EQ(road->fetches.size(), fetches);
  ASSERT_EQ(observer.completed().size(), 4u);
  EXPECT_EQ(observer.completed().back().message, "无法读取或保存文件，请检查路径和权限");

  // Cancelled by the user while running.
  auto running = start(entry(QStringLiteral("h.bin")));
  ASSERT_TRUE(spinUntil([&] { return road->fetches.size() == fetches + 1; }));
  observer.requestCancel(road->fetches.back()->transferId);
  ASSERT_TRUE(spinUntil([&] { return running->done; }));
  EXPECT_EQ(record(road->fetches.back()->transferId)->phase, TransferPhase::cancelled);

  // Another failure of a send into a receive folder is told as an upload's.
  gateway->inboxTask = []() -> ShareUploadIntent { throw RemoteFilesReplyError("task: not an object"); };
  const fs::path file = dir.path() / "note.txt";
  testing_support::writeFile(file, "hello");
  RemoteComputerFileDevice peer = device();
  const auto sent = awaitTask(coordinator->sendInboxFile(peer, QString::fromStdString(file.string()),
                                                         RemoteTransferConflictPolicy::rename,
                                                         std::make_shared<RemoteFileCancellation>()));
  EXPECT_FALSE(sent);
  EXPECT_EQ(observer.completed().back().message, "上传失败，请确认两台电脑在同一局域网且对方在线");
  EXPECT_EQ(observer.completed().back().direction, TransferDirection::outgoing);
  EXPECT_FALSE(observer.completed().back().canRetry);

  // No download folder at all (no home folder): it says so, and nothing is fetched to a name
  // relative to wherever the program runs.
  const fs::path kept = downloads;
  downloads.clear();
  const std::size_t before = road->fetches.size();
  auto nowhere = start(entry(QStringLiteral("i.bin")));
  ASSERT_TRUE(spinUntil([&] { return nowhere->done; }));
  EXPECT_FALSE(nowhere->result);
  EXPECT_EQ(road->fetches.size(), before);
  EXPECT_EQ(observer.completed().back().message, QString::fromUtf8(RemoteDownloadPreferences::kNoDefault));
  downloads = kept;
}

TEST_F(TransferCoordinatorTest, AFailedPullLeavesNoResumeDataBesideItsName) {
  const fs::path target = downloads / ".incoming-4f1c.partial-target";
  const QString source = RemoteFileTransferCoordinator::identity({scope, std::int64_t{7}, std::int64_t{3}});
  road->onStart = [source](HeldFetch& fetch) {
    // The road kept resume data for the random name, then lost the peer.
    RemoteDownloadPartial(fetch.path, source.toStdString()).prepare(1234, std::nullopt);
    fetch.fail(std::make_exception_ptr(LanConnectionFailure("局域网连接中断")));
  };
  EXPECT_THROW(awaitTask(coordinator->receivePull(entry(), QString::fromStdString(target.string()), "pull-1",
                                                  std::make_shared<RemoteFileCancellation>())),
               LanConnectionFailure);
  ASSERT_EQ(road->fetches.size(), 1u);
  EXPECT_TRUE(road->fetches[0]->exact);
  EXPECT_EQ(road->fetches[0]->source, source);
  EXPECT_TRUE(fs::is_empty(downloads));
}

}  // namespace
}  // namespace velmora
