// Received access units on their way to a decoder: one clock across streams, key-frame requests.

#include "m1/video_receive.h"

#include <gtest/gtest.h>
#include <vector>

namespace m1 {
namespace {

TEST(ReceiveTimeline, ANewStreamContinuesOneFrameAfterTheOld) {
  ReceiveTimeline timeline;
  const uint64_t first = timeline.begin_stream();
  EXPECT_EQ(timeline.map(first, 1000), 1000u);  // the first stream keeps its own time
  EXPECT_EQ(timeline.map(first, 4000), 4000u);
  EXPECT_EQ(timeline.map(first, 4000), 4000u);  // equal stays equal
  // A rebuilt transport whose sender starts far behind, then one that starts near the wrap.
  const uint64_t second = timeline.begin_stream();
  EXPECT_EQ(timeline.map(second, 7), 4000u + ReceiveTimeline::kFrameTicks);
  EXPECT_EQ(timeline.map(second, 3007), 7000u + ReceiveTimeline::kFrameTicks);
  // The old stream, still closing, no longer maps.
  EXPECT_EQ(timeline.map(first, 5000), std::nullopt);
  const uint64_t third = timeline.begin_stream();
  EXPECT_EQ(timeline.map(third, 0xFFFFFF00u), 7000u + 2 * ReceiveTimeline::kFrameTicks);
  EXPECT_EQ(timeline.map(third, 0x00000100u), 7000u + 2 * ReceiveTimeline::kFrameTicks + 0x200u);
}

// A decoder that fails the access units it is told to.
class ScriptedDecoder final : public VideoDecoder {
 public:
  explicit ScriptedDecoder(std::vector<uint32_t>* seen) : seen_(seen) {}
  bool configure(const VideoDecoderSettings&) override { return true; }
  int32_t register_decode_complete_callback(DecodedImageCallback cb) override {
    callback_ = std::move(cb);
    return kOk;
  }
  int32_t decode(const EncodedImage& image, int64_t) override {
    seen_->push_back(image.rtp_timestamp);
    if (image.size == 1 && image.data[0] == 0xEE) return kError;
    VideoFrame frame;
    frame.rtp_timestamp = image.rtp_timestamp;
    if (callback_) callback_(frame);
    return kOk;
  }
  int32_t release() override { return kOk; }
  VideoDecoderInfo decoder_info() const override { return {}; }

 private:
  std::vector<uint32_t>* seen_;
  DecodedImageCallback callback_;
};

TEST(AccessUnitReceiver, EachUndecodableUnitAsksForOneKeyFrame) {
  std::vector<uint32_t> seen, delivered;
  int requests = 0;
  auto timeline = std::make_shared<ReceiveTimeline>();
  AccessUnitReceiver receiver(
      std::make_unique<ScriptedDecoder>(&seen), timeline,
      [&](const VideoFrame& f) {
        delivered.push_back(f.rtp_timestamp);
        return 0;
      },
      [&] { ++requests; });
  const uint8_t good[] = {0x65}, bad[] = {0xEE};
  EXPECT_EQ(receiver.on_access_unit(good, 1, true, 100, 0), VideoDecoder::kUninitialized);
  ASSERT_TRUE(receiver.start({}));
  EXPECT_EQ(receiver.on_access_unit(good, 1, true, 100, 0), VideoDecoder::kOk);
  EXPECT_EQ(receiver.on_access_unit(bad, 1, false, 200, 0), VideoDecoder::kError);
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(receiver.on_access_unit(good, 1, false, 300, 0), VideoDecoder::kOk);
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(receiver.key_frame_requests(), 1u);
  EXPECT_EQ(delivered, (std::vector<uint32_t>{100, 300}));
  // A receiver of a newer stream takes over the clock; the old one's units are not decoded.
  std::vector<uint32_t> seen2;
  AccessUnitReceiver next(std::make_unique<ScriptedDecoder>(&seen2), timeline, nullptr, nullptr);
  ASSERT_TRUE(next.start({}));
  next.on_access_unit(good, 1, true, 9, 0);
  EXPECT_EQ(seen2, std::vector<uint32_t>{300 + ReceiveTimeline::kFrameTicks});
  EXPECT_EQ(receiver.on_access_unit(good, 1, false, 400, 0), VideoDecoder::kOk);
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace m1
