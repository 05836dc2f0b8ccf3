#include "transport/p2p/p2p_send_window.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "files/remote_file_cancellation.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

using testing_support::awaitTask;

constexpr std::int64_t kFrame = 49152;

// A window over a channel whose buffered amount the test sets, on a clock the test moves.
struct WindowFixture {
  ManualClock clock;
  std::shared_ptr<RemoteFileCancellation> token = std::make_shared<RemoteFileCancellation>();
  std::int64_t buffered = 0;
  int queries = 0;
  P2PSendWindow window{[this] {
                         ++queries;
                         return buffered;
                       },
                       token, clock};

  // Starts take(n); returns a flag that turns true when it returned, and where it failed.
  struct Taking {
    bool done = false;
    std::exception_ptr error;
  };
  std::shared_ptr<Taking> start(std::int64_t n) {
    auto taking = std::make_shared<Taking>();
    [](P2PSendWindow& w, std::int64_t n, std::shared_ptr<Taking> t) -> QCoro::Task<void> {
      try {
        co_await w.take(n);
      } catch (...) {
        t->error = std::current_exception();
      }
      t->done = true;
    }(window, n, taking);
    return taking;
  }
  void fill(int frames) {
    for (int i = 0; i < frames; ++i) awaitTask(window.take(kFrame));
  }
};

TEST(P2PSendWindow, UnacknowledgedBytesStopAtTheNarrowWindowUntilAnAcknowledgement) {
  WindowFixture f;
  f.fill(16);  // 786,432 bytes: exactly the narrow window
  EXPECT_EQ(f.window.sent(), 786432);
  f.buffered = 0;
  auto next = f.start(1);
  EXPECT_FALSE(next->done);
  f.clock.advance(std::chrono::milliseconds(200));  // re-checks find the window still full
  EXPECT_FALSE(next->done);
  EXPECT_TRUE(f.window.acknowledge(1));
  EXPECT_TRUE(next->done);
  EXPECT_EQ(f.window.sent(), 786433);
}

TEST(P2PSendWindow, WideWindowAllowsSixMebibytesUnacknowledged) {
  WindowFixture f;
  f.window.negotiateWideWindow();
  f.fill(128);  // 6 MiB
  auto next = f.start(1);
  EXPECT_FALSE(next->done);
  EXPECT_TRUE(f.window.acknowledge(kFrame));
  EXPECT_TRUE(next->done);
}

TEST(P2PSendWindow, WideningWakesAWaiterAtTheNarrowLimit) {
  WindowFixture f;
  f.fill(16);
  auto next = f.start(kFrame);
  EXPECT_FALSE(next->done);
  f.window.negotiateWideWindow();
  EXPECT_TRUE(next->done);
}

TEST(P2PSendWindow, BufferIsQueriedOnlyWhenTheEstimateSaysFull) {
  WindowFixture f;
  f.window.negotiateWideWindow();
  f.fill(85);  // 4,177,920 of the 4 MiB buffer estimate, no query yet
  EXPECT_EQ(f.queries, 0);
  f.buffered = 4194304;  // the channel really is full
  auto next = f.start(kFrame);
  EXPECT_FALSE(next->done);
  EXPECT_EQ(f.queries, 1);
  f.clock.advance(std::chrono::milliseconds(50));
  EXPECT_EQ(f.queries, 2);
  EXPECT_FALSE(next->done);
  f.buffered = 1048576;  // drained to the low threshold: the notice wakes the waiter
  f.window.wake();
  EXPECT_TRUE(next->done);
  EXPECT_EQ(f.window.bufferedEstimate(), 1048576 + kFrame);
  // Buffered never exceeds the buffer limit plus one frame.
  EXPECT_LE(f.window.bufferedEstimate(), P2PSendWindow::kWideBufferLimit + kFrame);
}

TEST(P2PSendWindow, AcknowledgementsOutsideWhatWasSentChangeNothing) {
  WindowFixture f;
  f.fill(2);
  EXPECT_FALSE(f.window.acknowledge(0));
  EXPECT_FALSE(f.window.acknowledge(2 * kFrame + 1));
  EXPECT_TRUE(f.window.acknowledge(kFrame));
  EXPECT_FALSE(f.window.acknowledge(kFrame));  // repeated
  EXPECT_FALSE(f.window.acknowledge(10));      // lower
  EXPECT_EQ(f.window.acknowledged(), kFrame);
}

TEST(P2PSendWindow, CancellationEndsAWaitAndRefusesBadSizes) {
  WindowFixture f;
  f.fill(16);
  auto next = f.start(kFrame);
  EXPECT_FALSE(next->done);
  f.token->cancel();
  ASSERT_TRUE(next->done);
  EXPECT_TRUE(isCancellation(next->error));
  EXPECT_THROW(awaitTask(f.window.take(0)), std::invalid_argument);
  EXPECT_THROW(awaitTask(f.window.take(kFrame + 1)), std::invalid_argument);
}

TEST(P2PSendWindow, DestroyingTheWindowEndsAWait) {
  auto f = std::make_unique<WindowFixture>();
  f->fill(16);
  auto next = f->start(kFrame);
  f.reset();
  ASSERT_TRUE(next->done);
  EXPECT_TRUE(isCancellation(next->error));
}

}  // namespace
}  // namespace velmora
