// A move out of another computer's share over the real delete-task client and the stand-in's
// task steps: this computer creates the task, waits for the source to prepare it, copies and
// verifies, authorizes with the digest of its published copy and reads the source's receipt.
// The test plays the source computer's part through the same service; the download of the
// other computer's file is a stand-in that writes its bytes.
#include <filesystem>
#include <gtest/gtest.h>

#include "application/pool/shared_pool_export.h"
#include "common/temp_dir.h"
#include "core/clock.h"
#include "files/remote_file_cancellation.h"
#include "files/shared_export_snapshot.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/background_task.h"
#include "tests/support/receiving_computer.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::failureOf;
using test_support::inBackground;
using testing_support::awaitTask;
using testing_support::readFile;
using testing_support::spinUntil;
using testing_support::TempDir;
using testing_support::writeFile;

// The real client, remembering the id of the task this computer creates.
class RecordingDeleteClient final : public SharedDeleteApi {
 public:
  RecordingDeleteClient(std::shared_ptr<AssistantHttpClient> http, QString* created)
      : real_(std::move(http)), created_(created) {}
  QCoro::Task<std::vector<SharedDeleteTask>> pending(RemoteFileToken cancel) override {
    return real_.pending(std::move(cancel));
  }
  QCoro::Task<SharedDeleteTask> status(QString taskId, RemoteFileToken cancel) override {
    return real_.status(std::move(taskId), std::move(cancel));
  }
  QCoro::Task<SharedDeleteTask> start(QString taskId, SharedPoolItem item, MoveDisposition disposition,
                                      RemoteFileToken cancel) override {
    *created_ = taskId;
    return real_.start(std::move(taskId), std::move(item), disposition, std::move(cancel));
  }
  QCoro::Task<void> update(QString taskId, SharedDeleteUpdate update, RemoteFileToken cancel,
                           std::optional<QString> digest, std::optional<SharedDeleteReceipt> receipt,
                           std::optional<QString> stamp) override {
    return real_.update(std::move(taskId), update, std::move(cancel), std::move(digest), receipt, std::move(stamp));
  }

 private:
  SharedDeleteClient real_;
  QString* created_;
};

class PoolExportStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    // The one session also speaks for the source computer dev-b.
    standIn.setSessionDevice(test_api::kToken, "dev-b");
    fs::create_directories(out);
    source = std::make_unique<SharedExportSource>(
        [](const QString&) { return std::nullopt; },
        [](QString, bool, FileIdentityStamp) -> QCoro::Task<bool> { co_return false; }, test_receiving::resolver());
    exporter = std::make_unique<SharedPoolExport>(
        [] { return QStringLiteral("account-1"); }, *source,
        [this]() -> std::shared_ptr<SharedDeleteApi> {
          return std::make_shared<RecordingDeleteClient>(api->httpClient(), &taskId);
        },
        [this](SharedPoolItem, QString path, RemoteFileToken) -> QCoro::Task<std::optional<QString>> {
          writeFile(path.toStdString(), bytes);
          std::optional<QString> written = path;
          co_return written;
        },
        [](SharedFolder, QString) -> QCoro::Task<void> { co_return; }, clock);
  }

  // dev-b's file as the pool lists it once dev-b published its share.
  SharedPoolItem publishedItem() {
    const ordered_json record = {{"local_id", "share-b"}, {"device_id", "dev-b"}, {"name", "文档"}};
    const AssistantHttpResponse reply = awaitTask(api->httpClient()->post("/warehouse/computers/folders", record));
    SharedPoolItem item;
    item.device.computerId = standIn.computerIdOf("dev-b");
    item.device.deviceId = QStringLiteral("dev-b");
    item.device.remoteDeleteEntry = true;
    item.folder.folderId = reply.body["data"]["folder"]["id"].get<std::int64_t>();
    item.folder.localId = QStringLiteral("share-b");
    RemoteComputerFileEntry entry;
    entry.relativePath = QStringLiteral("docs/report.txt");
    entry.name = QStringLiteral("report.txt");
    entry.size = static_cast<std::int64_t>(bytes.size());
    item.entry = entry;
    return item;
  }

  QString digestOfBytes() {
    writeFile(temp / "reference", bytes);
    RemoteFileCancellation never;
    return QString::fromStdString(snapshotSharedExport(temp / "reference", never, false).digest);
  }
  std::string statusOf(const QString& id) {
    const auto task = standIn.deleteTask(id);
    return task ? (*task)["status"].get<std::string>() : "none";
  }
  // Runs the event loop, moving the manual clock on while the export waits on it.
  bool driveUntil(const std::function<bool()>& done) {
    return spinUntil([&] {
      if (!done() && !clock.pendingDelays().empty()) clock.advance(SharedPoolExport::kPoll);
      return done();
    });
  }

  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  TempDir temp;
  fs::path out = fs::canonical(temp.path()) / "out";
  ManualClock clock;
  std::string bytes = "dev-b's report";
  QString taskId;
  std::unique_ptr<SharedExportSource> source;
  std::unique_ptr<SharedPoolExport> exporter;
};

TEST_F(PoolExportStandInTest, AMoveEndsWithTheSourcesReceipt) {
  struct Case {
    const char* what;
    SharedDeleteReceipt receipt;
    std::string expected;
    std::string finalStatus;
  };
  const std::vector<Case> cases = {
      {"the source deleted the item", SharedDeleteReceipt::deleted, "已移动「report.txt」", "deleted"},
      {"the source found the item changed", SharedDeleteReceipt::sourceChanged, "副本已保存。原文件已变化或已停止共享",
       "failed"},
  };
  const RemoteFileToken none = std::make_shared<RemoteFileCancellation>();
  SharedDeleteClient sourceSide(api->httpClient());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out);
    fs::create_directories(out);
    taskId.clear();
    const auto target = SharedExportTarget::inspect(QString::fromStdString((out / "report.txt").string()));
    ASSERT_TRUE(target);
    auto running = inBackground(exporter->write(publishedItem(), *target, std::make_shared<RemoteFileCancellation>(),
                                                MoveDisposition::trash, true, QStringLiteral("report.txt")));

    // The source computer sees the task, proves the item, and later removes it.
    ASSERT_TRUE(driveUntil([&] { return statusOf(taskId) == "pending"; }));
    const std::vector<SharedDeleteTask> waiting = awaitTask(sourceSide.pending(none));
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting.front().id, taskId);
    EXPECT_EQ(waiting.front().relativePath, QStringLiteral("docs/report.txt"));
    EXPECT_EQ(waiting.front().disposition, MoveDisposition::trash);
    awaitTask(sourceSide.update(taskId, SharedDeleteUpdate::prepare, none, digestOfBytes(), std::nullopt,
                                QStringLiteral("stamp-b")));
    ASSERT_TRUE(driveUntil([&] { return statusOf(taskId) == "ready" || running->done; }));
    ASSERT_FALSE(running->done) << failureOf(running->failure);
    EXPECT_EQ(standIn.authorizedDeleteDigest(taskId), digestOfBytes());
    awaitTask(sourceSide.update(taskId, SharedDeleteUpdate::claim, none));
    awaitTask(sourceSide.update(taskId, SharedDeleteUpdate::receipt, none, std::nullopt, c.receipt));

    ASSERT_TRUE(driveUntil([&] { return running->done; }));
    EXPECT_EQ(failureOf(running->failure), "no failure");
    EXPECT_EQ(running->result.value_or("").toStdString(), c.expected);
    EXPECT_EQ(readFile(out / "report.txt"), bytes);
    // The cancel after a refused move finds the task ended already; the service keeps its end.
    EXPECT_EQ(statusOf(taskId), c.finalStatus);
  }
}

}  // namespace
}  // namespace velmora
