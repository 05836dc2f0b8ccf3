#include "transport/p2p/p2p_range_transfer.h"

#include <gtest/gtest.h>

#include "core/async.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

constexpr std::int64_t kRangeSize = 2'000'000;

P2PJson read(std::int64_t id, std::int64_t offset, std::int64_t length) {
  return P2PJson{{"type", "range_read"}, {"id", id}, {"offset", offset}, {"length", length}};
}
P2PJson cancelOf(std::int64_t id) { return P2PJson{{"type", "range_cancel"}, {"id", id}}; }

// A responder over a file whose byte i is i mod 251; sends are recorded and can be held.
struct ResponderFixture {
  std::vector<std::string> controls;
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::pair<std::int64_t, std::int64_t>> reads;
  std::optional<Completer<>> sendGate;  // set: every frame send waits for it
  std::optional<Completer<>> readGate;
  bool shortRead = false;
  std::shared_ptr<RemoteFileCancellation> token = std::make_shared<RemoteFileCancellation>();
  P2PRangeResponder responder{
      kRangeSize, 1234,
      [this](std::int64_t offset, std::int64_t length,
             std::shared_ptr<RemoteFileCancellation>) -> QCoro::Task<std::vector<std::uint8_t>> {
        reads.emplace_back(offset, length);
        if (readGate) {
          Completer<> gate = *readGate;
          co_await gate;
        }
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length - (shortRead ? 1 : 0)));
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((offset + i) % 251);
        co_return bytes;
      }};
  bool ended = false;
  std::exception_ptr failure;

  void serve() {
    [](ResponderFixture& f) -> QCoro::Task<void> {
      try {
        co_await f.responder.serve(
            f.token,
            [&f](P2PJson m) -> QCoro::Task<void> {
              f.controls.push_back(encodeP2PControl(m));
              co_return;
            },
            [&f](P2PBytes frame) -> QCoro::Task<void> {
              f.frames.push_back(*frame);
              if (f.sendGate) {
                Completer<> gate = *f.sendGate;
                co_await gate;
              }
            });
      } catch (...) {
        f.failure = std::current_exception();
      }
      f.ended = true;
    }(*this);
  }
  void release(std::optional<Completer<>>& gate) {
    auto g = *gate;
    gate.reset();
    g.complete();
  }
  ~ResponderFixture() { token->cancel(); }
};

TEST(P2PRangeResponder, ReadsAreCutIntoFramesOfAnIdAndUpTo49148Bytes) {
  struct Case {
    std::int64_t length;
    std::vector<std::size_t> frameSizes;
  } cases[] = {
      {49148, {49152}},
      {49149, {49152, 5}},
      {524288, {49152, 49152, 49152, 49152, 49152, 49152, 49152, 49152, 49152, 49152, 32812}},
      {1, {5}},
  };
  for (const auto& c : cases) {
    ResponderFixture f;
    f.serve();
    f.responder.accept(read(7, 1000, c.length));
    std::vector<std::size_t> sizes;
    std::vector<std::uint8_t> data;
    for (const auto& frame : f.frames) {
      sizes.push_back(frame.size());
      EXPECT_EQ(readRangeFrameId(frame.data()), 7u);
      data.insert(data.end(), frame.begin() + 4, frame.end());
    }
    EXPECT_EQ(sizes, c.frameSizes) << c.length;
    ASSERT_EQ(data.size(), static_cast<std::size_t>(c.length));
    EXPECT_EQ(data.front(), 1000 % 251);
    EXPECT_EQ(data.back(), (1000 + c.length - 1) % 251);
    EXPECT_EQ(f.controls, std::vector<std::string>{R"({"type":"range_meta","size":2000000,"mtime":1234,"flow":2})"});
  }
}

TEST(P2PRangeResponder, RefusesReadsOutsideTheRules) {
  struct Case {
    const char* what;
    P2PJson message;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"last byte", read(2, kRangeSize - 1, 1), nullptr},
      {"ids may skip", read(9, 0, 10), nullptr},
      {"id equal to the last", read(1, 0, 10), "无效的预览读取范围"},
      {"at the file's end", read(3, kRangeSize, 1), "无效的预览读取范围"},
      {"empty", read(3, 0, 0), "无效的预览读取范围"},
      {"past the end", read(3, kRangeSize - 5, 6), "无效的预览读取范围"},
      {"above 512 KiB", read(3, 0, 524289), "无效的预览读取范围"},
      {"negative offset", read(3, -1, 10), "无效的预览读取范围"},
      {"offset as text", P2PJson{{"type", "range_read"}, {"id", 3}, {"offset", "0"}, {"length", 1}},
       "无效的预览读取范围"},
      {"id 0", read(0, 0, 10), "无效的预览请求编号"},
      {"id above 32 bits", read(4294967296LL, 0, 10), "无效的预览请求编号"},
      {"id as fraction", P2PJson{{"type", "range_read"}, {"id", 3.5}, {"offset", 0}, {"length", 1}},
       "无效的预览请求编号"},
      {"cancel of id 0", cancelOf(0), "无效的预览请求编号"},
  };
  for (const auto& c : cases) {
    ResponderFixture f;
    f.responder.accept(read(1, 0, 10));  // queued before serving starts
    if (std::string(c.what) == "ids may skip" || std::string(c.what) == "last byte") {
      EXPECT_NO_THROW(f.responder.accept(c.message)) << c.what;
      continue;
    }
    try {
      f.responder.accept(c.message);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const P2PFormatFailure& e) {
      EXPECT_STREQ(e.what(), c.error) << c.what;
    }
  }
}

TEST(P2PRangeResponder, AThirteenthQueuedReadIsRefusedWhileOneIsServed) {
  ResponderFixture f;
  f.readGate.emplace();
  f.serve();
  f.responder.accept(read(1, 0, 10));
  ASSERT_EQ(f.responder.currentId(), 1u);  // being served, not queued
  for (int id = 2; id <= 13; ++id) f.responder.accept(read(id, 0, 10));
  EXPECT_EQ(f.responder.queued(), 12u);
  EXPECT_THROW(f.responder.accept(read(14, 0, 10)), P2PFormatFailure);
  f.release(f.readGate);
  EXPECT_EQ(f.frames.size(), 13u);
  EXPECT_EQ(f.responder.queued(), 0u);
}

TEST(P2PRangeResponder, CancelDropsAQueuedReadAndStopsTheServedOneBetweenFrames) {
  ResponderFixture f;
  f.responder.accept(read(1, 0, 200000));  // five frames
  f.responder.accept(read(2, 0, 100));
  f.responder.accept(read(3, 500, 100));
  f.responder.accept(cancelOf(2));   // queued: removed, nothing sent for it
  f.responder.accept(cancelOf(99));  // neither queued nor served: nothing
  f.sendGate.emplace();
  f.serve();
  ASSERT_EQ(f.frames.size(), 1u);  // the first frame of read 1 is in flight
  f.responder.accept(cancelOf(1));
  f.release(f.sendGate);
  ASSERT_EQ(f.frames.size(), 2u);  // the frame in flight stayed sent, then read 3
  EXPECT_EQ(readRangeFrameId(f.frames[0].data()), 1u);
  EXPECT_EQ(readRangeFrameId(f.frames[1].data()), 3u);
  EXPECT_EQ(f.frames[1][4], 500 % 251);
  EXPECT_FALSE(f.ended);
  EXPECT_EQ(f.reads.size(), 2u);
}

TEST(P2PRangeResponder, AShortReadIsAChangedFileAndTheSessionsEndIsACancellation) {
  {
    ResponderFixture f;
    f.shortRead = true;
    f.serve();
    f.responder.accept(read(1, 0, 100));
    ASSERT_TRUE(f.ended);
    try {
      std::rethrow_exception(f.failure);
    } catch (const RemoteFileIntegrityFailure& e) {
      EXPECT_STREQ(e.what(), "源文件已变化或已停止共享，请刷新共享池");
    }
    EXPECT_TRUE(f.frames.empty());
    EXPECT_EQ(f.responder.queued(), 0u);
  }
  {
    ResponderFixture f;
    f.readGate.emplace();
    f.serve();
    f.responder.accept(read(1, 0, 100));
    f.responder.accept(read(2, 0, 100));
    f.token->cancel();  // while a read is under way
    f.release(f.readGate);
    ASSERT_TRUE(f.ended);
    EXPECT_TRUE(isCancellation(f.failure));
    EXPECT_TRUE(f.frames.empty());
    EXPECT_EQ(f.responder.queued(), 0u);
  }
}

}  // namespace
}  // namespace velmora
