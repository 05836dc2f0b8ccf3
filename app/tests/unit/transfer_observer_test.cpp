// The transfer registry: throttled progress on a hand-moved clock, ending exactly once, the
// bounded history, and the user's cancel, retry and clear actions.
#include "application/transfers/transfer_observer.h"

#include <chrono>
#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

class TransferObserverTest : public ::testing::Test {
 protected:
  ManualClock clock;
  TransferObserver observer{&clock};
  int notified = 0;
  Broadcast<int>::Subscription subscription = observer.listen([this] { ++notified; });

  TransferObservation current(const QString& id) {
    for (const auto& o : observer.active())
      if (o.id == id) return o;
    ADD_FAILURE() << "no active " << id.toStdString();
    return {};
  }
};

TEST_F(TransferObserverTest, ProgressIsStoredAlwaysButNotifiedAtMostEvery200Ms) {
  observer.start("a.bin", [] {}, TransferPath::lan, "t1", {.totalBytes = 1000});
  notified = 0;
  observer.progress("t1", 100);  // the first report always passes
  EXPECT_EQ(notified, 1);
  clock.advance(100ms);
  observer.progress("t1", 500);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(current("t1").transferredBytes, 500);
  EXPECT_EQ(current("t1").bytesPerSecond, 0);
  observer.progress("t1", 1000);  // reaching the total is always told
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(current("t1").bytesPerSecond, 9000);  // 900 bytes in 100 ms
  clock.advance(199ms);
  observer.progress("t1", 2000);  // clamped to the total, which is always told
  EXPECT_EQ(notified, 3);
  EXPECT_EQ(current("t1").transferredBytes, 1000);
}

TEST_F(TransferObserverTest, InitialBytesCountOnlyWithinTheTotal) {
  observer.start("a", [] {}, TransferPath::lan, "unknown", {.initialBytes = 7000});
  EXPECT_EQ(current("unknown").transferredBytes, 0);
  observer.start("b", [] {}, TransferPath::lan, "resumed", {.initialBytes = 7000, .totalBytes = 10000});
  EXPECT_EQ(current("resumed").transferredBytes, 7000);
  clock.advance(1000ms);
  observer.progress("resumed", 8000);
  EXPECT_EQ(current("resumed").bytesPerSecond, 1000);  // only the bytes beyond 7,000
  // Size unknown: nothing is counted and every report is told.
  notified = 0;
  observer.progress("unknown", 10);
  observer.progress("unknown", 20);
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(current("unknown").transferredBytes, 0);
}

TEST_F(TransferObserverTest, RoadChangeResetsTheRate) {
  observer.start("a", [] {}, TransferPath::lan, "t", {.totalBytes = 100000});
  clock.advance(1000ms);
  observer.progress("t", 5000);
  EXPECT_EQ(current("t").bytesPerSecond, 5000);
  notified = 0;
  observer.markPath("t", TransferPath::lan);
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(current("t").bytesPerSecond, 5000);
  observer.markPath("t", TransferPath::p2p);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(current("t").bytesPerSecond, 0);
  EXPECT_EQ(current("t").path, TransferPath::p2p);
  clock.advance(500ms);
  observer.progress("t", 1000);  // the new road counts from 0
  EXPECT_EQ(current("t").bytesPerSecond, 2000);
}

TEST_F(TransferObserverTest, EndsExactlyOnce) {
  observer.start("a", [] {}, TransferPath::lan, "t", {.totalBytes = 10});
  observer.markLanEndpoint("t", "192.168.1.5");
  EXPECT_EQ(observer.activeCount().value(), 1);
  observer.finish("t", QString("b"), QString("/tmp/b"));
  observer.fail("t", "late");
  observer.cancel("t", "late");
  ASSERT_EQ(observer.completed().size(), 1u);
  const TransferObservation& done = observer.completed()[0];
  EXPECT_EQ(done.phase, TransferPhase::ready);
  EXPECT_EQ(done.fileName, "b");
  EXPECT_EQ(done.localPath, QString("/tmp/b"));
  EXPECT_EQ(done.lanEndpoint, "192.168.1.5");
  EXPECT_EQ(done.finishedAt, clock.now());
  EXPECT_TRUE(done.message.isEmpty());
  EXPECT_EQ(observer.activeCount().value(), 0);

  observer.start(
      "a", [] {}, TransferPath::lan, "f");
  observer.fail("f", "broken");
  observer.start(
      "a", [] {}, TransferPath::lan, "c");
  observer.cancel("c", "secret reason");
  EXPECT_EQ(observer.completed()[1].message, "broken");
  EXPECT_EQ(observer.completed()[2].phase, TransferPhase::cancelled);
  EXPECT_TRUE(observer.completed()[2].message.isEmpty());
  // Reports about ended or unknown ids are ignored.
  notified = 0;
  observer.progress("f", 5);
  observer.markPhase("nobody", TransferPhase::transferring);
  EXPECT_EQ(notified, 0);
}

TEST_F(TransferObserverTest, HistoryKeeps200AndDropsTheOldestWithItsRetry) {
  int retried = 0;
  observer.start("first", [] {}, TransferPath::lan, "t0", {.onRetry = [&] { ++retried; }});
  observer.fail("t0", "x");
  EXPECT_TRUE(observer.completed().front().canRetry);
  for (int i = 1; i <= 200; ++i) {
    observer.start(
        "n", [] {}, TransferPath::lan, QString("t%1").arg(i));
    observer.finish(QString("t%1").arg(i));
  }
  ASSERT_EQ(observer.completed().size(), 200u);
  EXPECT_EQ(observer.completed().front().id, "t1");
  // Its retry callback went with the dropped snapshot: a new failure of t0 cannot be retried.
  observer.start(
      "first", [] {}, TransferPath::lan, "t0");
  observer.fail("t0", "x");
  EXPECT_FALSE(observer.completed().back().canRetry);
  observer.requestRetry("t0");
  EXPECT_EQ(retried, 0);
}

TEST_F(TransferObserverTest, CancelAndRetryRequests) {
  int cancelled = 0;
  int retried = 0;
  observer.start(
      "plain", [&] { ++cancelled; }, TransferPath::lan, "plain");
  observer.requestCancel("plain");
  EXPECT_EQ(cancelled, 1);
  ASSERT_EQ(observer.completed().size(), 1u);
  EXPECT_EQ(observer.completed()[0].phase, TransferPhase::cancelled);

  // A transfer with a retry callback reports its own end.
  observer.start("r", [&] { ++cancelled; }, TransferPath::p2p, "r", {.onRetry = [&] {
                   ++retried;
                   observer.start(
                       "r", [] {}, TransferPath::p2p, "r");
                 }});
  observer.requestCancel("r");
  EXPECT_EQ(cancelled, 2);
  EXPECT_EQ(observer.activeCount().value(), 1);
  observer.fail("r", "gone");
  EXPECT_TRUE(observer.completed().back().canRetry);
  observer.requestRetry("r");
  EXPECT_EQ(retried, 1);
  EXPECT_EQ(observer.completed().size(), 1u);  // its old snapshot is gone
  EXPECT_EQ(current("r").phase, TransferPhase::probing);
  observer.requestRetry("r");  // once only
  EXPECT_EQ(retried, 1);

  // A finished transfer cannot be retried.
  observer.start("ok", [] {}, TransferPath::lan, "ok", {.onRetry = [&] { ++retried; }});
  observer.finish("ok");
  EXPECT_FALSE(observer.completed().back().canRetry);
  observer.requestRetry("ok");
  EXPECT_EQ(retried, 1);

  observer.clearCompleted();
  EXPECT_TRUE(observer.completed().empty());
}

TEST_F(TransferObserverTest, ClearCancelsEverythingRunningAndForgetsAll) {
  std::vector<QString> cancelled;
  observer.start(
      "a", [&] { cancelled.push_back("a"); }, TransferPath::lan, "a");
  observer.start(
      "b", [&] { cancelled.push_back("b"); }, TransferPath::lan, "b");
  observer.start(
      "c", [] {}, TransferPath::lan, "c");
  observer.finish("c");
  std::vector<int> counts;
  auto countSubscription = observer.activeCount().listen([&](const int& n) { counts.push_back(n); });
  observer.clear();
  EXPECT_EQ(cancelled, (std::vector<QString>{"a", "b"}));
  EXPECT_TRUE(observer.active().empty());
  EXPECT_TRUE(observer.completed().empty());
  EXPECT_EQ(observer.activeCount().value(), 0);
  EXPECT_EQ(counts, std::vector<int>{0});
}

}  // namespace
}  // namespace velmora
