// The encoder thread of a source whose encoder comes from the host's factory.

#include "video_encode_queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

namespace m1 {
namespace {

using namespace std::chrono_literals;

struct Counted final : NativeVideoBuffer {
  explicit Counted(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
  ~Counted() override { --alive_; }
  std::atomic<int>& alive_;
};

// An encoder whose encode waits at a gate the test opens, and which records what it got.
class GatedEncoder final : public VideoEncoder {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    bool init_ok = true;
    int inits = 0, releases = 0;
    VideoEncoderSettings settings;
    std::vector<std::pair<uint16_t, bool>> encoded;  // frame id, key request
    std::vector<int> first_bytes;                    // of raw pictures (-1 for native ones)
  };
  explicit GatedEncoder(std::shared_ptr<State> s) : s_(std::move(s)) {}
  int32_t init_encode(const VideoEncoderSettings& settings) override {
    std::lock_guard lock(s_->mutex);
    ++s_->inits;
    s_->settings = settings;
    return s_->init_ok ? kOk : kError;
  }
  int32_t register_callback(EncodedImageCallback) override { return kOk; }
  int32_t release() override {
    std::lock_guard lock(s_->mutex);
    ++s_->releases;
    return kOk;
  }
  int32_t encode(const VideoFrame& frame, bool key) override {
    std::unique_lock lock(s_->mutex);
    s_->encoded.emplace_back(frame.id, key);
    s_->first_bytes.push_back(frame.data && frame.size ? frame.data[0] : -1);
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return s_->open; });
    return kOk;
  }
  void set_rates(uint32_t, double) override {}

 private:
  std::shared_ptr<State> s_;
};

VideoFrame native_frame(uint16_t id, std::atomic<int>& alive, int32_t w = 64, int32_t h = 48) {
  VideoFrame f;
  f.width = w;
  f.height = h;
  f.id = id;
  f.native = std::make_shared<Counted>(alive);
  return f;
}

bool wait_encoded(GatedEncoder::State& s, size_t count) {
  std::unique_lock lock(s.mutex);
  return s.cv.wait_for(lock, 20s, [&] { return s.encoded.size() >= count; });
}

void open_gate(GatedEncoder::State& s) {
  std::lock_guard lock(s.mutex);
  s.open = true;
  s.cv.notify_all();
}

// While the encoder is busy the newest frame waits and older waiting ones are let go at once
// (their buffers free the capture's slots); a key request goes with the next frame only.
TEST(VideoEncodeQueue, NewestWaitingFrameWinsAndKeyRequestsGoWithTheNextFrame) {
  auto state = std::make_shared<GatedEncoder::State>();
  std::atomic<int> alive{0};
  {
    VideoEncodeQueue queue(std::make_unique<GatedEncoder>(state), {320, 240, 30, 3000}, nullptr);
    queue.push(native_frame(1, alive, 640, 360));
    ASSERT_TRUE(wait_encoded(*state, 1));  // frame 1 is being encoded
    queue.push(native_frame(2, alive));
    queue.push(native_frame(3, alive));
    queue.request_key_frame();
    queue.push(native_frame(4, alive));
    EXPECT_EQ(queue.replaced(), 2u);
    EXPECT_LE(alive.load(), 2);  // frames 2 and 3 are gone already
    open_gate(*state);
    ASSERT_TRUE(wait_encoded(*state, 2));
    queue.push(native_frame(5, alive));
    ASSERT_TRUE(wait_encoded(*state, 3));
  }
  EXPECT_EQ(alive.load(), 0);
  const std::vector<std::pair<uint16_t, bool>> expected = {{1, false}, {4, true}, {5, false}};
  EXPECT_EQ(state->encoded, expected);
  // Initialised once, with the first frame's size, and released at the end.
  EXPECT_EQ(state->inits, 1);
  EXPECT_EQ(state->settings.width, 640);
  EXPECT_EQ(state->settings.height, 360);
  EXPECT_EQ(state->settings.start_bitrate_kbps, 3000u);
  EXPECT_EQ(state->releases, 1);
}

TEST(VideoEncodeQueue, AnEncoderThatFailsToStartEncodesNothing) {
  auto state = std::make_shared<GatedEncoder::State>();
  state->init_ok = false;
  state->open = true;
  std::atomic<int> alive{0};
  {
    VideoEncodeQueue queue(std::make_unique<GatedEncoder>(state), {64, 48, 30, 3000}, nullptr);
    queue.push(native_frame(1, alive));
    queue.push(native_frame(2, alive));
  }
  EXPECT_TRUE(state->encoded.empty());
  EXPECT_EQ(alive.load(), 0);
}

// Teardown with a frame waiting, and raw pictures copied (the caller's bytes are not kept).
TEST(VideoEncodeQueue, TeardownWithAFrameWaitingAndRawPicturesAreCopied) {
  auto state = std::make_shared<GatedEncoder::State>();
  std::atomic<int> alive{0};
  {
    VideoEncodeQueue queue(std::make_unique<GatedEncoder>(state), {64, 48, 30, 3000}, nullptr);
    std::vector<uint8_t> bytes(64 * 48 * 3 / 2, 7);
    VideoFrame raw;
    raw.width = 64;
    raw.height = 48;
    raw.data = bytes.data();
    raw.size = bytes.size();
    raw.id = 9;
    {
      std::lock_guard lock(state->mutex);  // the push happens before the encoder may look
      queue.push(raw);
      bytes.assign(bytes.size(), 0);
    }
    ASSERT_TRUE(wait_encoded(*state, 1));
    queue.push(native_frame(10, alive));  // still waiting when the queue goes
    open_gate(*state);
  }
  EXPECT_EQ(alive.load(), 0);
  EXPECT_EQ(state->encoded.front().first, 9);
  EXPECT_EQ(state->first_bytes.front(), 7);
}

}  // namespace
}  // namespace m1
