#include "zandrel/shared/channel.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>

using namespace zandrel;

namespace {

TEST(ChannelTest, BoundedSendsReportFullAndDisconnected) {
  auto [tx, rx] = bounded_channel<std::string>(1);
  EXPECT_FALSE(tx.try_send(std::string("a")));
  std::string b = "b";
  auto err = tx.try_send(b);
  ASSERT_TRUE(err);
  EXPECT_EQ(send_error_text(*err), "sending on a full channel");
  EXPECT_EQ(b, "b") << "a refused value stays with the caller";
  EXPECT_EQ(rx.try_recv(), "a");
  RecvError re{};
  EXPECT_FALSE(rx.try_recv(&re));
  EXPECT_EQ(re, RecvError::Empty);
  rx.reset();
  err = tx.try_send(std::string("c"));
  ASSERT_TRUE(err);
  EXPECT_EQ(send_error_text(*err), "sending on a disconnected channel");
}

TEST(ChannelTest, ReceiversSeeQueuedMessagesThenTheClosedChannel) {
  auto [tx, rx] = bounded_channel<int>(4);
  tx.send(1);
  tx.send(2);
  tx.reset();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  RecvError e{};
  EXPECT_FALSE(rx.recv(&e));
  EXPECT_EQ(e, RecvError::Disconnected);
  EXPECT_EQ(recv_error_text(e), "receiving on a closed channel");
}

TEST(ChannelTest, BlockingSendWaitsForRoom) {
  auto [tx, rx] = bounded_channel<int>(1);
  tx.send(1);
  std::thread producer([tx = tx] { tx.send(2); });
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  producer.join();
  RecvError e{};
  EXPECT_FALSE(rx.recv_timeout(std::chrono::milliseconds(1), &e));
  EXPECT_EQ(e, RecvError::Timeout);
}

TEST(ChannelTest, TimedSendWaitsForRoomUntilItsDeadline) {
  auto [tx, rx] = bounded_channel<int>(1);
  int one = 1;
  EXPECT_FALSE(tx.send_for(one, std::chrono::milliseconds(1)));
  int two = 2;
  auto err = tx.send_for(two, std::chrono::milliseconds(1));
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, SendError::Full) << "nobody took the first: the deadline passed";
  EXPECT_EQ(two, 2) << "a refused value stays with the caller";
  // A receiver making room ends the wait long before its deadline.
  std::thread consumer([rx = rx] { EXPECT_EQ(rx.recv(), 1); });
  EXPECT_FALSE(tx.send_for(two, std::chrono::hours(1)));
  consumer.join();
  EXPECT_EQ(rx.try_recv(), 2);
  int three = 3;
  EXPECT_FALSE(tx.send_for(three, std::chrono::hours(1)));
  std::thread closer([rx = std::move(rx)]() mutable { rx.reset(); });
  int four = 4;
  err = tx.send_for(four, std::chrono::hours(1));
  closer.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, SendError::Disconnected) << "the last receiver going ends the wait";
}

TEST(ChannelTest, AWakeEndsTimedSendsWithFullAndNeverRefusesRoom) {
  auto [tx, rx] = bounded_channel<int>(1);
  int one = 1;
  ASSERT_FALSE(tx.send_for(one, std::chrono::hours(1)));
  // A sender blocked for an hour, woken by another sender's handle: its count was read before
  // it started, so the wake counts whether or not it is waiting yet.
  const uint64_t seen = tx.wakes();
  std::optional<SendError> blocked;
  int two = 2;
  std::thread sender([&, tx = tx] { blocked = tx.send_for(two, std::chrono::hours(1), seen); });
  const SendWaker waker = tx.waker();
  waker.wake();
  sender.join();
  ASSERT_TRUE(blocked);
  EXPECT_EQ(*blocked, SendError::Full);
  EXPECT_EQ(two, 2) << "a refused value stays with the caller";

  // A send given an older count is refused at once; one that reads the count anew waits as usual
  // and goes through once there is room.
  int three = 3;
  auto err = tx.send_for(three, std::chrono::hours(1), seen);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, SendError::Full);
  std::thread consumer([rx = rx] { EXPECT_EQ(rx.recv(), 1); });
  EXPECT_FALSE(tx.send_for(three, std::chrono::hours(1), tx.wakes()));
  consumer.join();
  EXPECT_EQ(rx.try_recv(), 3);

  // A wake never refuses a send that finds room, nor disturbs plain sends and receives.
  int four = 4;
  tx.wake_senders();
  EXPECT_FALSE(tx.send_for(four, std::chrono::hours(1), seen));
  EXPECT_EQ(rx.try_recv(), 4);
  EXPECT_FALSE(tx.try_send(5));
  EXPECT_EQ(rx.recv(), 5);

  // The handle keeps nobody sending: with the last sender gone the channel closes, and a wake
  // after the channel itself is gone does nothing.
  tx.reset();
  RecvError e{};
  EXPECT_FALSE(rx.recv(&e));
  EXPECT_EQ(e, RecvError::Disconnected);
  rx.reset();
  waker.wake();
  SendWaker().wake();
}

TEST(ChannelTest, SelectReturnsTheReadyChannel) {
  auto [atx, arx] = bounded_channel<int>(1);
  auto [btx, brx] = bounded_channel<std::string>(1);
  EXPECT_FALSE(select(std::chrono::milliseconds(1), arx, brx)) << "nothing ready: time-out";
  std::thread t([btx = btx] { btx.send("x"); });
  auto ready = select(std::nullopt, arx, brx);
  t.join();
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, 1u);
  EXPECT_EQ(brx.try_recv(), "x");
  atx.reset();
  ready = select(std::chrono::seconds(5), arx, brx);
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, 0u) << "a channel without senders is ready";
}

}  // namespace
