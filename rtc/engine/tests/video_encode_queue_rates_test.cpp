// Rates given to the encode queue reach its encoder on the encoder's own thread, before the next
// frame; its counters say what was encoded and at which rate.

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "video_encode_queue.h"

namespace m1 {
namespace {

using namespace std::chrono_literals;

class RateEncoder final : public VideoEncoder {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> calls;  // in order: "rates <bps> <fps>", "encode"
    std::thread::id encode_thread, rates_thread;
    uint32_t applied = 0;  // what applied_bitrate answers
  };
  explicit RateEncoder(std::shared_ptr<State> s) : s_(std::move(s)) {}
  int32_t init_encode(const VideoEncoderSettings&) override { return kOk; }
  int32_t register_callback(EncodedImageCallback cb) override {
    cb_ = std::move(cb);
    return kOk;
  }
  int32_t release() override { return kOk; }
  int32_t encode(const VideoFrame& frame, bool) override {
    {
      std::lock_guard lock(s_->mutex);
      s_->encode_thread = std::this_thread::get_id();
    }
    static const uint8_t unit[] = {0, 0, 0, 1, 0x65};
    cb_(EncodedImage{unit, sizeof unit, frame.width, frame.height, true, 0, 0});
    std::lock_guard lock(s_->mutex);
    s_->calls.push_back("encode");
    s_->cv.notify_all();
    return kOk;
  }
  void set_rates(uint32_t bps, double fps) override {
    std::lock_guard lock(s_->mutex);
    s_->rates_thread = std::this_thread::get_id();
    s_->calls.push_back("rates " + std::to_string(bps) + " " + std::to_string(static_cast<int>(fps)));
  }
  uint32_t applied_bitrate() const override {
    std::lock_guard lock(s_->mutex);
    return s_->applied;
  }

 private:
  std::shared_ptr<State> s_;
  EncodedImageCallback cb_;
};

TEST(VideoEncodeQueueRates, RatesGoWithTheNextFrameOnTheEncoderThread) {
  auto state = std::make_shared<RateEncoder::State>();
  std::vector<uint8_t> picture(16 * 16 * 3 / 2, 0);
  VideoEncoderSettings settings;
  settings.start_bitrate_kbps = 2500;
  int outputs = 0;
  VideoEncodeQueue queue(std::make_unique<RateEncoder>(state), settings, [&](const EncodedImage&) {
    ++outputs;
    return true;
  });
  EXPECT_EQ(queue.target_bitrate(), 2500000u);  // the start rate before anything is given
  auto encode_and_wait = [&](size_t encodes) {
    queue.push(VideoFrame{16, 16, 0, picture.data(), picture.size(), nullptr, 0});
    std::unique_lock lock(state->mutex);
    return state->cv.wait_for(lock, 20s, [&] {
      return static_cast<size_t>(std::count(state->calls.begin(), state->calls.end(), "encode")) >= encodes;
    });
  };
  queue.set_rates(800000, 20);
  queue.set_rates(600000, 0);  // the newer rate wins; a zero frame rate keeps the last one
  EXPECT_EQ(queue.target_bitrate(), 600000u);
  ASSERT_TRUE(encode_and_wait(1));
  ASSERT_TRUE(encode_and_wait(2));  // no rates pending: none given again
  {
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->calls, (std::vector<std::string>{"rates 600000 20", "encode", "encode"}));
    EXPECT_EQ(state->rates_thread, state->encode_thread);
    state->applied = 550000;
  }
  ASSERT_TRUE(encode_and_wait(3));
  // The queue asks for the applied rate after the encode returns: the next encode on the same
  // thread comes after that.
  ASSERT_TRUE(encode_and_wait(4));
  EXPECT_EQ(queue.frames_encoded(), 4u);
  EXPECT_EQ(queue.target_bitrate(), 550000u);  // what the encoder says it applies comes first
}

}  // namespace
}  // namespace m1
