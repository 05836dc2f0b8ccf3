// The wait for an upload task that another computer runs for this one, on a manual clock: its
// status reads every 7 s, the task's pushed updates, the socket coming back, the deadline, and
// the clean-up of the task on the service when the wait fails without the task having ended.
#include "application/remote_files/share_upload_status.h"

#include <gtest/gtest.h>

#include "core/async.h"
#include "core/clock.h"
#include "files/remote_files_failure.h"
#include "qt_test_support.h"
#include "tests/support/fake_realtime_socket.h"
#include "tests/support/unscripted_gateway.h"

namespace velmora {
namespace {

using nlohmann::ordered_json;
using testing_support::spinUntil;
using namespace std::chrono_literals;

// Status reads the test answers one by one; with `reply` set every read answers it at once.
class ScriptedStatus final : public test_support::UnscriptedGateway {
 public:
  struct Read {
    RemoteFileToken token;
    Completer<void> answered;
    std::optional<ShareUploadIntent> reply;
    bool fails = false;
  };
  std::vector<std::shared_ptr<Read>> reads;
  std::vector<std::int64_t> cancels;
  std::optional<ShareUploadIntent> reply;

  QCoro::Task<ShareUploadIntent> uploadStatus(std::int64_t, RemoteFileToken token) override {
    auto read = std::make_shared<Read>();
    read->token = token;
    reads.push_back(read);
    if (reply) {
      ShareUploadIntent now = *reply;
      co_return now;
    }
    CancellationListenerScope aborting(*token, [read]() mutable { read->answered.complete(); });
    co_await read->answered;
    token->check();
    if (read->fails) throw RemoteFilesFailure("无法访问远程电脑，请检查网络后重试");
    ShareUploadIntent now = *read->reply;
    co_return now;
  }
  QCoro::Task<void> cancelUpload(std::int64_t id) override {
    cancels.push_back(id);
    co_return;
  }
  void answer(std::size_t index, ShareUploadIntent now) {
    reads.at(index)->reply = std::move(now);
    reads.at(index)->answered.complete();
  }
  void fail(std::size_t index) {
    reads.at(index)->fails = true;
    reads.at(index)->answered.complete();
  }
};

ShareUploadIntent taskWith(QString status, QString stored = {}, QString error = {}) {
  ShareUploadIntent task;
  task.id = 41;
  task.fileName = QStringLiteral("a.txt");
  task.status = std::move(status);
  task.storedName = std::move(stored);
  task.errorMessage = std::move(error);
  return task;
}

struct Outcome {
  bool done = false;
  std::optional<QString> stored;
  std::exception_ptr failure;
  std::string message() const {
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      return error.what();
    }
    return {};
  }
};

class ShareUploadStatusTest : public ::testing::Test {
 protected:
  // The wait with its clean-up, as the relay roads run it.
  std::shared_ptr<Outcome> start(ShareUploadIntent task) {
    auto outcome = std::make_shared<Outcome>();
    detach([](QCoro::Task<QString> running, std::shared_ptr<Outcome> into) -> QCoro::Task<void> {
      try {
        into->stored = co_await running;
      } catch (...) {
        into->failure = std::current_exception();
      }
      into->done = true;
    }(waitForShareUpload(api, std::move(task), cancellation, status), outcome));
    return outcome;
  }
  bool readsReach(std::size_t count) {
    return spinUntil([&] { return api->reads.size() >= count; });
  }
  void expectReleased() {
    EXPECT_EQ(socket.events_.listenerCount(), 0u);
    EXPECT_EQ(socket.states_.listenerCount(), 0u);
    EXPECT_TRUE(clock.pendingDelays().empty());
  }

  ManualClock clock;
  test_support::FakeRealtimeSocket socket;
  std::shared_ptr<ScriptedStatus> api = std::make_shared<ScriptedStatus>();
  RemoteFileToken cancellation = std::make_shared<RemoteFileCancellation>();
  RealtimeShareUploadStatus status{socket, clock};
};

TEST_F(ShareUploadStatusTest, TheTasksEndingDecidesTheResultAndOnlyANonTerminalFailureCancelsIt) {
  struct Case {
    ShareUploadIntent reply;
    const char* stored;
    const char* failure;
  };
  const Case cases[] = {
      {taskWith("completed", "a (1).txt"), "a (1).txt", nullptr},
      {taskWith("completed"), "a.txt", nullptr},
      {taskWith("failed"), nullptr, "接收端未完成复制"},
      {taskWith("expired", {}, "目标文件夹已不可写"), nullptr, "目标文件夹已不可写"},
      {taskWith("cancelled"), nullptr, "接收端未完成复制"},
  };
  for (const Case& c : cases) {
    api = std::make_shared<ScriptedStatus>();
    auto outcome = start(taskWith("pending"));
    ASSERT_TRUE(readsReach(1));
    api->answer(0, c.reply);
    ASSERT_TRUE(spinUntil([&] { return outcome->done; })) << c.reply.status.toStdString();
    if (c.stored) {
      EXPECT_EQ(outcome->stored, QString::fromUtf8(c.stored));
    } else {
      EXPECT_EQ(outcome->message(), c.failure);
      EXPECT_THROW(std::rethrow_exception(outcome->failure), ShareUploadTerminal);
    }
    // The task already ended on the service: nothing to cancel there.
    EXPECT_TRUE(api->cancels.empty());
    expectReleased();
  }
}

TEST_F(ShareUploadStatusTest, ReadsEverySevenSecondsUntilTheDeadlineAndThenCancelsTheTask) {
  ShareUploadIntent task = taskWith("pending");
  task.expiresAt = clock.now().addSecs(10);
  auto outcome = start(task);
  ASSERT_TRUE(readsReach(1));
  // A failed read is no result: the wait goes on.
  api->fail(0);
  ASSERT_TRUE(spinUntil([&] { return !clock.pendingDelays().empty(); }));
  EXPECT_EQ(clock.pendingDelays(), std::vector<std::chrono::milliseconds>{7000ms});
  clock.advance(7s);
  ASSERT_TRUE(readsReach(2));
  api->answer(1, taskWith("uploading"));
  // Three seconds are left: the pause is three seconds, not seven.
  ASSERT_TRUE(spinUntil([&] { return !clock.pendingDelays().empty(); }));
  EXPECT_EQ(clock.pendingDelays(), std::vector<std::chrono::milliseconds>{3000ms});
  clock.advance(3s);
  // The last read comes before the time-out is decided.
  ASSERT_TRUE(readsReach(3));
  api->answer(2, taskWith("uploading"));
  ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
  EXPECT_EQ(outcome->message(), "接收端复制超时");
  EXPECT_EQ(api->cancels, std::vector<std::int64_t>{41});
  expectReleased();
}

TEST_F(ShareUploadStatusTest, WithoutExpiryTheWaitLastsFifteenMinutesAndAReadExpiryMovesTheDeadline) {
  api->reply = taskWith("pending");
  auto lasting = start(taskWith("pending"));
  ASSERT_TRUE(readsReach(1));
  clock.advance(899s);
  ASSERT_FALSE(lasting->done);
  EXPECT_EQ(api->reads.size(), 129u);  // one at once, then one per 7 s
  clock.advance(1s);
  ASSERT_TRUE(spinUntil([&] { return lasting->done; }));
  EXPECT_EQ(lasting->message(), "接收端复制超时");

  // A running task's expiry replaces the deadline, also towards the sooner.
  ShareUploadIntent shortened = taskWith("uploading");
  shortened.expiresAt = clock.now().addSecs(20);
  api->reply = shortened;
  auto moved = start(taskWith("pending"));
  ASSERT_TRUE(spinUntil([&] { return !clock.pendingDelays().empty(); }));
  clock.advance(20s);
  ASSERT_TRUE(spinUntil([&] { return moved->done; }));
  EXPECT_EQ(moved->message(), "接收端复制超时");
}

TEST_F(ShareUploadStatusTest, TheTasksPushedUpdateBeatsARunningReadAndOtherEventsChangeNothing) {
  auto outcome = start(taskWith("pending"));
  ASSERT_TRUE(readsReach(1));
  ordered_json other = {{"id", 42}, {"status", "completed"}, {"file_name", "b.txt"}};
  socket.push("warehouse_computer_upload.updated", other);
  RealtimeEvent bare;
  bare.type = QStringLiteral("warehouse_computer_upload.updated");
  bare.payload = {{"device_id", "dev-a"}};
  socket.events_.add(bare);
  QCoreApplication::processEvents();
  EXPECT_FALSE(outcome->done);
  EXPECT_FALSE(api->reads[0]->token->isCancelled());

  socket.push("warehouse_computer_upload.updated",
              {{"id", "41"}, {"status", "completed"}, {"file_name", "a.txt"}, {"stored_name", "a (2).txt"}});
  ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
  EXPECT_EQ(outcome->stored, QStringLiteral("a (2).txt")) << outcome->message();
  // The read that lost is aborted.
  EXPECT_TRUE(api->reads[0]->token->isCancelled());
  EXPECT_EQ(api->reads.size(), 1u);
}

TEST_F(ShareUploadStatusTest, TheSocketComingBackReadsAtOnce) {
  auto outcome = start(taskWith("pending"));
  ASSERT_TRUE(readsReach(1));
  api->answer(0, taskWith("pending"));
  ASSERT_TRUE(spinUntil([&] { return !clock.pendingDelays().empty(); }));
  socket.states_.add(RealtimeConnectionState::reconnecting);
  QCoreApplication::processEvents();
  EXPECT_EQ(api->reads.size(), 1u);
  socket.states_.add(RealtimeConnectionState::connected);
  ASSERT_TRUE(readsReach(2));
  api->answer(1, taskWith("completed"));
  ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
  EXPECT_EQ(outcome->stored, QStringLiteral("a.txt"));
}

TEST_F(ShareUploadStatusTest, CancellingDuringAReadAbortsItAndCancelsTheTask) {
  auto outcome = start(taskWith("pending"));
  ASSERT_TRUE(readsReach(1));
  cancellation->cancel();
  ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
  EXPECT_THROW(std::rethrow_exception(outcome->failure), RemoteFileCancelled);
  EXPECT_TRUE(api->reads[0]->token->isCancelled());
  EXPECT_EQ(api->cancels, std::vector<std::int64_t>{41});
  expectReleased();
}

}  // namespace
}  // namespace velmora
