#include "zandrel/shared/channel.h"

#include <gtest/gtest.h>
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
