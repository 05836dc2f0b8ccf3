// The receiver of delete tasks as the source computer, against the stand-in over loopback with
// the real account socket, real files in a temporary share and the freedesktop trash in a
// temporary home; the test plays the exporting computer through the stand-in's records and the
// delete-task client. Reads come from the start, the service's event, the socket coming back
// and the 7-s poll on a manual clock.
#include "application/pool/shared_delete_receiver.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

#include "application/pool/shared_export_source.h"
#include "application/session/assistant_realtime_gateway.h"
#include "common/temp_dir.h"
#include "core/async.h"
#include "files/remote_file_cancellation.h"
#include "files/shared_export_snapshot.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/delete_tasks_path.h"
#include "tests/support/pending_delays.h"
#include "tests/support/private_trash.h"
#include "tests/support/receiving_computer.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using stand_in::ScriptedReply;
using testing_support::readFile;
using testing_support::spinUntil;
using testing_support::TempDir;
using testing_support::writeFile;

using test_support::kTasks;

// The real client, with its listing held while the test holds the gate it was made with.
class HeldDeleteApi final : public SharedDeleteApi {
 public:
  HeldDeleteApi(std::shared_ptr<SharedDeleteApi> real, std::optional<Completer<>> hold)
      : real_(std::move(real)), hold_(std::move(hold)) {}

  QCoro::Task<std::vector<SharedDeleteTask>> pending(RemoteFileToken cancel) override {
    if (hold_) {
      Completer<> gate = *hold_;
      co_await gate;
    }
    QCoro::Task<std::vector<SharedDeleteTask>> listing = real_->pending(cancel);
    std::vector<SharedDeleteTask> tasks = co_await listing;
    co_return tasks;
  }
  QCoro::Task<SharedDeleteTask> status(QString id, RemoteFileToken cancel) override {
    return real_->status(std::move(id), std::move(cancel));
  }
  QCoro::Task<SharedDeleteTask> start(QString id, SharedPoolItem item, MoveDisposition disposition,
                                      RemoteFileToken cancel) override {
    return real_->start(std::move(id), std::move(item), disposition, std::move(cancel));
  }
  QCoro::Task<void> update(QString id, SharedDeleteUpdate update, RemoteFileToken cancel, std::optional<QString> digest,
                           std::optional<SharedDeleteReceipt> receipt, std::optional<QString> stamp) override {
    return real_->update(std::move(id), update, std::move(cancel), std::move(digest), receipt, std::move(stamp));
  }

 private:
  std::shared_ptr<SharedDeleteApi> real_;
  std::optional<Completer<>> hold_;
};

using test_support::hasPendingDelay;

QCoro::Task<bool> recycleUnlessRefused(bool refuse, QString path, bool directory, FileIdentityStamp stamp) {
  if (refuse) co_return false;
  bool recycled = co_await test_support::recycleIfUnchanged(std::move(path), directory, stamp);
  co_return recycled;
}

class SharedDeleteReceiverTest : public ::testing::Test {
 public:
  void SetUp() override {
    trash.enterHome(dir / "home");
    fs::create_directories(root);
    share.localId = "f1";
    share.name = "docs";
    share.path = QString::fromStdString(root.string());
    folders = {share};

    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    standIn.setSessionDevice(test_api::kToken, "dev-a");
    exporter = std::make_unique<SharedDeleteClient>(api->httpClient());
    realtime =
        std::make_unique<AssistantRealtimeGateway>([] { return QString::fromUtf8(test_api::kToken); },
                                                   ServiceConfig(standIn.apiBase(), standIn.caCertificates()), clock);
    bool connected = false;
    auto states = realtime->connectionStates().listen(
        [&](const RealtimeConnectionState& s) { connected = connected || s == RealtimeConnectionState::connected; });
    realtime->connect();
    ASSERT_TRUE(spinUntil([&] { return connected; }));

    source = std::make_unique<SharedExportSource>(
        [this](const QString& id) -> std::optional<SharedFolder> {
          for (const SharedFolder& f : folders)
            if (f.localId == id) return f;
          return std::nullopt;
        },
        [this](QString path, bool directory, FileIdentityStamp stamp) {
          return recycleUnlessRefused(refuseRecycle, std::move(path), directory, stamp);
        },
        test_receiving::resolver());
    makeReceiver();
  }
  void makeReceiver() {
    receiver = std::make_unique<SharedDeleteReceiver>(
        *realtime, [this] { return accountKey; },
        [this]() -> std::shared_ptr<SharedDeleteApi> {
          auto made = std::make_shared<HeldDeleteApi>(std::make_shared<SharedDeleteClient>(api->httpClient()), hold);
          clients.push_back(made);
          return made;
        },
        *source,
        [this](SharedFolder moved, QString relativePath) -> QCoro::Task<void> {
          entriesMoved.push_back(moved.localId + ":" + relativePath);
          co_return;
        },
        clock);
  }
  void TearDown() override {
    receiver.reset();
    if (hold) hold->complete();
    EXPECT_TRUE(settled());
    if (realtime) realtime->dispose();
    trash.restore();
  }

  // Every read has ended and let go of its client.
  bool settled() {
    return spinUntil([&] {
      return (!receiver || !receiver->reading()) &&
             std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c.expired(); });
    });
  }
  // Returns once the socket delivered the task's event (and the receiver, if started, took it).
  void task(const QString& id, const QString& relativePath, bool directory, MoveDisposition disposition,
            const QString& localId = QStringLiteral("f1")) {
    expectingEvent(id, [&] {
      standIn.addDeleteTask(id, "dev-a", test_api::kToken,
                            {{"folder_local_id", localId.toStdString()},
                             {"relative_path", relativePath.toStdString()},
                             {"directory", directory},
                             {"disposition", std::string(moveDispositionName(disposition))}});
    });
  }
  // The exporter's copy matched the prepared digest: it authorizes the removal.
  void authorize(const QString& id) {
    const QString digest = QString::fromStdString(record(id).value("content_digest", ""));
    expectingEvent(
        id, [&] { testing_support::awaitTask(exporter->update(id, SharedDeleteUpdate::authorize, none, digest)); });
  }
  void expectingEvent(const QString& id, const std::function<void()>& cause) {
    bool seen = false;
    auto listening = realtime->events().listen([&](const RealtimeEvent& e) {
      const std::optional<ordered_json> task = warehouseEventPayload(e);
      seen = seen || (e.type == QLatin1String(SharedDeleteReceiver::kPendingEvent) && task &&
                      task->value("id", "") == id.toStdString());
    });
    cause();
    ASSERT_TRUE(spinUntil([&] { return seen; })) << id.toStdString();
  }
  ordered_json record(const QString& id) const { return standIn.deleteTask(id).value_or(ordered_json::object()); }
  std::string statusOf(const QString& id) const { return record(id).value("status", ""); }
  std::string receiptOf(const QString& id) const {
    const ordered_json r = record(id);
    return r.contains("receipt") && r["receipt"].is_string() ? r["receipt"].get<std::string>() : "";
  }
  std::size_t sent(const QString& id, const char* step) const {
    return standIn.requestsTo(kTasks + id + "/" + step).size();
  }
  std::size_t listings() const { return standIn.requestsTo(kTasks + "pending").size(); }

  TempDir dir;
  fs::path root = dir / "share";
  test_support::PrivateTrash trash;
  SharedFolder share;
  std::vector<SharedFolder> folders;
  stand_in::ServiceStandIn standIn;
  ManualClock clock;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<SharedDeleteClient> exporter;
  RemoteFileToken none = std::make_shared<RemoteFileCancellation>();
  std::unique_ptr<AssistantRealtimeGateway> realtime;
  QString accountKey = QStringLiteral("prod:7");
  bool refuseRecycle = false;
  std::optional<Completer<>> hold;
  std::vector<std::weak_ptr<SharedDeleteApi>> clients;
  std::vector<QString> entriesMoved;
  std::unique_ptr<SharedExportSource> source;
  std::unique_ptr<SharedDeleteReceiver> receiver;
};

TEST_F(SharedDeleteReceiverTest, AnAuthorizedTaskEndsWithTheItemRemovedAndTheCatalogueTold) {
  struct Case {
    const char* name;
    MoveDisposition disposition;
    bool directory;
  };
  const Case cases[] = {
      {"a file to the trash", MoveDisposition::trash, false},
      {"a folder for good", MoveDisposition::permanent, true},
  };
  receiver->start();
  ASSERT_TRUE(settled());
  int n = 0;
  for (const Case& c : cases) {
    const QString id = QStringLiteral("task-%1").arg(++n);
    const fs::path item = root / ("item-" + std::to_string(n));
    if (c.directory) {
      writeFile(item / "a.txt", "alpha");
      writeFile(item / "sub/b.txt", "beta");
    } else {
      writeFile(item, "payload");
    }
    const QString relative = QString::fromStdString(item.filename().string());
    // Its proof, taken independently, is what the exporter will verify its copy against.
    const SharedExportSnapshot proof = snapshotSharedExport(item, RemoteFileCancellation(), c.directory);

    // The service's event reads the new task: it is prepared.
    task(id, relative, c.directory, c.disposition);
    ASSERT_TRUE(spinUntil([&] { return statusOf(id) == "prepared"; })) << c.name;
    EXPECT_EQ(record(id)["content_digest"], proof.digest) << c.name;
    EXPECT_EQ(record(id)["source_stamp"], proof.stamp) << c.name;
    ASSERT_TRUE(settled());
    EXPECT_TRUE(fs::exists(item)) << c.name;

    // Authorized: claimed, removed, receipt "deleted".
    authorize(id);
    ASSERT_TRUE(spinUntil([&] { return statusOf(id) == "deleted"; })) << c.name;
    ASSERT_TRUE(settled());
    EXPECT_EQ(receiptOf(id), "deleted") << c.name;
    EXPECT_EQ(sent(id, "claim"), 1u) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(item))) << c.name;
    ASSERT_EQ(entriesMoved.size(), static_cast<std::size_t>(n)) << c.name;
    EXPECT_EQ(entriesMoved.back(), "f1:" + relative) << c.name;
  }
  // The file went to the trash; the folder left nothing behind, set aside or trashed.
  EXPECT_EQ(trash.trashed(), std::vector<std::string>{"item-1"});
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(SharedDeleteReceiverTest, AnItemThatIsNotWhatWasProvenStaysAndTheCatalogueIsNotTold) {
  writeFile(root / "cases/A.txt", "upper");
  writeFile(root / "cases/a.txt", "lower");
  writeFile(root / "edited.txt", "first");
  writeFile(root / "kept.txt", "kept");
  struct Case {
    const char* name;
    QString localId;
    QString path;
    bool directory;
    MoveDisposition disposition;
    std::function<void()> afterPrepare;  // none: the task is refused before it is prepared
    std::string receipt;
    bool claimed;
  };
  const Case cases[] = {
      {"a share no longer shared", "gone", "kept.txt", false, MoveDisposition::permanent, {}, "source_changed", false},
      {"children differing only in case", "f1", "cases", true, MoveDisposition::permanent, {}, "source_changed", false},
      {"a missing item", "f1", "nothing.txt", false, MoveDisposition::trash, {}, "source_changed", false},
      {"an item changed after it was prepared", "f1", "edited.txt", false, MoveDisposition::permanent,
       [&] { writeFile(root / "edited.txt", "second"); }, "source_changed", false},
      {"a trash that refuses the item", "f1", "kept.txt", false, MoveDisposition::trash, [&] { refuseRecycle = true; },
       "delete_failed", true},
  };
  receiver->start();
  ASSERT_TRUE(settled());
  int n = 0;
  for (const Case& c : cases) {
    const QString id = QStringLiteral("task-%1").arg(++n);
    task(id, c.path, c.directory, c.disposition, c.localId);
    if (c.afterPrepare) {
      ASSERT_TRUE(spinUntil([&] { return statusOf(id) == "prepared"; })) << c.name;
      ASSERT_TRUE(settled());
      c.afterPrepare();
      authorize(id);
    }
    ASSERT_TRUE(spinUntil([&] { return statusOf(id) == "failed"; })) << c.name;
    ASSERT_TRUE(settled());
    EXPECT_EQ(receiptOf(id), c.receipt) << c.name;
    EXPECT_EQ(sent(id, "prepare"), c.afterPrepare ? 1u : 0u) << c.name;
    EXPECT_EQ(sent(id, "claim"), c.claimed ? 1u : 0u) << c.name;
    refuseRecycle = false;
  }
  EXPECT_TRUE(entriesMoved.empty());
  EXPECT_EQ(readFile(root / "edited.txt"), "second");
  EXPECT_EQ(readFile(root / "kept.txt"), "kept");
  EXPECT_EQ(readFile(root / "cases/A.txt"), "upper");
  EXPECT_TRUE(trash.trashed().empty());
}

TEST_F(SharedDeleteReceiverTest, ARefusedClaimSendsNoReceiptAndALaterReadTakesTheTaskUp) {
  writeFile(root / "a.txt", "alpha");
  task("t", "a.txt", false, MoveDisposition::permanent);
  receiver->start();
  ASSERT_TRUE(spinUntil([&] { return statusOf("t") == "prepared"; }));
  ASSERT_TRUE(settled());
  standIn.failDeleteTaskCalls("claim", 409);
  authorize("t");
  ASSERT_TRUE(spinUntil([&] { return sent("t", "claim") == 1; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(sent("t", "receipt"), 0u);
  EXPECT_EQ(statusOf("t"), "ready");
  EXPECT_EQ(readFile(root / "a.txt"), "alpha");

  clock.advance(SharedDeleteReceiver::kPollInterval);
  ASSERT_TRUE(spinUntil([&] { return statusOf("t") == "deleted"; }));
  ASSERT_TRUE(settled());
  EXPECT_FALSE(fs::exists(root / "a.txt"));
  EXPECT_EQ(entriesMoved, std::vector<QString>{"f1:a.txt"});
}

TEST_F(SharedDeleteReceiverTest, AReceiptIsSentAgainOnlyAfterTheServiceFailedItself) {
  struct Case {
    const char* name;
    int status;
    int failures;
    std::size_t sends;
    const char* finalStatus;
  };
  const Case cases[] = {
      {"503 twice, then accepted", 503, 2, 3, "deleted"},
      {"503 three times", 503, 3, 3, "claimed"},
      {"a 400", 400, 1, 1, "claimed"},
  };
  receiver->start();
  ASSERT_TRUE(settled());
  int n = 0;
  for (const Case& c : cases) {
    const QString id = QStringLiteral("task-%1").arg(++n);
    const std::string name = "item-" + std::to_string(n);
    writeFile(root / name, "payload");
    task(id, QString::fromStdString(name), false, MoveDisposition::permanent);
    ASSERT_TRUE(spinUntil([&] { return statusOf(id) == "prepared"; })) << c.name;
    ASSERT_TRUE(settled());
    standIn.failDeleteTaskCalls("receipt", c.status, c.failures);
    authorize(id);
    for (std::size_t attempt = 1; attempt < c.sends; ++attempt) {
      // Each retry waits 500 ms on the clock.
      ASSERT_TRUE(spinUntil([&] { return sent(id, "receipt") == attempt && hasPendingDelay(clock, 500ms); })) << c.name;
      clock.advance(499ms);
      QCoreApplication::processEvents();
      EXPECT_EQ(sent(id, "receipt"), attempt) << c.name;
      clock.advance(1ms);
    }
    ASSERT_TRUE(spinUntil([&] { return sent(id, "receipt") == c.sends; })) << c.name;
    ASSERT_TRUE(settled());
    EXPECT_EQ(sent(id, "receipt"), c.sends) << c.name;
    EXPECT_EQ(statusOf(id), c.finalStatus) << c.name;
    // The item is gone whatever the service heard: the catalogue follows.
    EXPECT_FALSE(fs::exists(root / name)) << c.name;
    EXPECT_EQ(entriesMoved.size(), static_cast<std::size_t>(n)) << c.name;
  }
}

TEST_F(SharedDeleteReceiverTest, TheServicesEventTheSocketComingBackAndThePollEachReadOnce) {
  receiver->start();
  ASSERT_TRUE(settled());
  EXPECT_EQ(listings(), 1u);

  // Another event type reads nothing; the task event does.
  standIn.pushEvent(test_api::kToken, QStringLiteral("warehouse_shared_changed"), ordered_json::object());
  standIn.pushEvent(test_api::kToken, QString::fromLatin1(SharedDeleteReceiver::kPendingEvent), ordered_json::object());
  ASSERT_TRUE(spinUntil([&] { return listings() == 2; }));
  ASSERT_TRUE(settled());

  // The socket comes back after its 1-s pause.
  standIn.dropSockets();
  ASSERT_TRUE(spinUntil([&] { return hasPendingDelay(clock, 1s); }));
  clock.advance(1s);
  ASSERT_TRUE(spinUntil([&] { return listings() == 3; }));
  ASSERT_TRUE(settled());

  // The poll: 7 s after the start.
  clock.advance(SharedDeleteReceiver::kPollInterval - 1s - 1ms);
  QCoreApplication::processEvents();
  EXPECT_EQ(listings(), 3u);
  clock.advance(1ms);
  ASSERT_TRUE(spinUntil([&] { return listings() == 4; }));
  ASSERT_TRUE(settled());

  // Stopped, none of them reads; signed out, neither (the events and states below arrive before
  // the marker).
  receiver->stop();
  standIn.pushEvent(test_api::kToken, QString::fromLatin1(SharedDeleteReceiver::kPendingEvent), ordered_json::object());
  clock.advance(SharedDeleteReceiver::kPollInterval * 2);
  accountKey.clear();
  receiver->start();
  standIn.dropSockets();
  ASSERT_TRUE(spinUntil([&] { return hasPendingDelay(clock, 1s); }));
  clock.advance(1s);
  clock.advance(SharedDeleteReceiver::kPollInterval);
  ASSERT_TRUE(spinUntil([&] { return realtime->socketOpen(); }));
  standIn.pushEvent(test_api::kToken, QString::fromLatin1(SharedDeleteReceiver::kPendingEvent), ordered_json::object());
  const QString marker = standIn.pushEvent(test_api::kToken, QStringLiteral("marker"), ordered_json::object());
  bool markerSeen = false;
  auto seen =
      realtime->events().listen([&](const RealtimeEvent& e) { markerSeen = markerSeen || e.eventId == marker; });
  ASSERT_TRUE(spinUntil([&] { return markerSeen; }));
  EXPECT_EQ(listings(), 4u);
}

TEST_F(SharedDeleteReceiverTest, SigningOutOrStoppingDuringAReadEndsItBeforeItsNextRequest) {
  struct Case {
    const char* name;
    std::function<void(SharedDeleteReceiverTest&)> interrupt;
  };
  const Case cases[] = {
      {"signed out", [](SharedDeleteReceiverTest& t) { t.accountKey.clear(); }},
      {"another account signed in", [](SharedDeleteReceiverTest& t) { t.accountKey = QStringLiteral("prod:8"); }},
      {"stopped", [](SharedDeleteReceiverTest& t) { t.receiver->stop(); }},
  };
  writeFile(root / "a.txt", "alpha");
  task("t", "a.txt", false, MoveDisposition::permanent);
  for (const Case& c : cases) {
    const std::size_t before = listings();
    hold.emplace();
    receiver->start();
    ASSERT_TRUE(receiver->reading()) << c.name;
    c.interrupt(*this);
    hold->complete();
    hold.reset();
    ASSERT_TRUE(settled()) << c.name;
    // The listing went out (it was under way); nothing after it.
    EXPECT_EQ(listings(), before + (std::string(c.name) == "stopped" ? 0 : 1)) << c.name;
    EXPECT_EQ(sent("t", "prepare"), 0u) << c.name;
    EXPECT_EQ(statusOf("t"), "pending") << c.name;
    receiver->stop();
    accountKey = QStringLiteral("prod:7");
  }
  // Nothing was lost: the next read prepares it.
  receiver->start();
  ASSERT_TRUE(spinUntil([&] { return statusOf("t") == "prepared"; }));
}

TEST_F(SharedDeleteReceiverTest, TeardownWithAReadInFlightIsSafeAndRemovesNothing) {
  ScriptedReply hang;
  hang.hang = true;
  struct Case {
    const char* name;
    const char* step;  // the call left unanswered or failing: "pending", "claim", "receipt"
  };
  const Case cases[] = {{"listing", "pending"}, {"claim", "claim"}, {"receipt pause", "receipt"}};
  int n = 0;
  for (const Case& c : cases) {
    const QString id = QStringLiteral("task-%1").arg(++n);
    const std::string name = "item-" + std::to_string(n);
    writeFile(root / name, "payload");
    task(id, QString::fromStdString(name), false, MoveDisposition::permanent);
    if (!receiver) makeReceiver();
    if (std::string(c.step) == "pending") {
      standIn.script("GET", kTasks + "pending", hang);
      const std::size_t before = listings();
      receiver->start();
      ASSERT_TRUE(spinUntil([&] { return listings() == before + 1; }));
    } else {
      receiver->start();
      ASSERT_TRUE(spinUntil([&] { return statusOf(id) == "prepared"; })) << c.name;
      ASSERT_TRUE(settled());
      if (std::string(c.step) == "claim") {
        standIn.script("POST", kTasks + id + "/claim", hang);
        authorize(id);
        ASSERT_TRUE(spinUntil([&] { return sent(id, "claim") == 1; })) << c.name;
      } else {
        standIn.failDeleteTaskCalls("receipt", 503, 3);
        authorize(id);
        ASSERT_TRUE(spinUntil([&] { return sent(id, "receipt") == 1 && hasPendingDelay(clock, 500ms); })) << c.name;
      }
    }
    receiver.reset();
    ASSERT_TRUE(settled()) << c.name;
    clock.advance(SharedDeleteReceiver::kPollInterval);
    standIn.clearScripts();
    EXPECT_EQ(sent(id, "receipt"), std::string(c.step) == "receipt" ? 1u : 0u) << c.name;
    EXPECT_EQ(fs::exists(root / name), std::string(c.step) != "receipt") << c.name;
    EXPECT_TRUE(entriesMoved.empty()) << c.name;
    const std::string step = c.step;
    EXPECT_EQ(statusOf(id), step == "pending" ? "pending" : step == "claim" ? "ready" : "claimed") << c.name;
    // The exporter gives up on it, so that the next case's read does not take it up.
    testing_support::awaitTask(exporter->update(id, SharedDeleteUpdate::cancel, none));
  }
}

}  // namespace
}  // namespace velmora
