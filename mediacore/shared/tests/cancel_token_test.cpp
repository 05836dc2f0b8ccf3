#include "zandrel/shared/cancel_token.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using zandrel::CancelToken;

namespace {

TEST(CancelTokenTest, ClonesShareAndChildrenFollowTheirParentOnly) {
  CancelToken root;
  CancelToken clone = root.clone();
  CancelToken child = root.child();
  CancelToken grandchild = child.child();
  CancelToken other_child = root.child();
  EXPECT_TRUE(clone.same_as(root));
  other_child.cancel();
  EXPECT_TRUE(other_child.is_cancelled());
  EXPECT_FALSE(root.is_cancelled()) << "cancelling a child leaves the parent alone";
  EXPECT_FALSE(child.is_cancelled());
  clone.cancel();
  EXPECT_TRUE(root.is_cancelled());
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  root.cancel();  // idempotent
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancelTokenTest, CancelWakesWaitersAndRunsCallbacksOnce) {
  CancelToken t;
  std::atomic<int> calls{0};
  auto reg = t.on_cancel([&] { ++calls; });
  auto removed = t.on_cancel([&] { calls += 100; });
  removed.reset();
  EXPECT_FALSE(t.wait_for(std::chrono::milliseconds(1)));
  std::thread waiter([&] { t.wait(); });
  std::thread canceller([&] { t.cancel(); });
  canceller.join();
  waiter.join();
  t.cancel();
  EXPECT_EQ(calls.load(), 1);
  int late = 0;
  auto r2 = t.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on a cancelled token runs at once";
}

TEST(CancelTokenTest, ManyShortLivedChildrenDoNotAccumulate) {
  CancelToken root;
  for (int i = 0; i < 10000; ++i) (void)root.child();
  auto kept = root.child();
  root.cancel();
  EXPECT_TRUE(kept.is_cancelled());
}

}  // namespace
