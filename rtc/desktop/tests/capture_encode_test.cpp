// Capture -> OpenH264 -> FFmpeg's decoder: what a viewer decodes is the captured picture.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}
#include <cmath>
#include <gtest/gtest.h>

#include "common/child_process.h"
#include "m1/desktop/encoder.h"
#include "m1/desktop/nv12.h"
#include "m1/desktop/x11_duplicator.h"
#include "x11_fixture.h"

namespace m1 {
namespace {

// One H.264 decoder of FFmpeg, fed whole access units.
class Decoder {
 public:
  Decoder() {
    ctx_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    if (ctx_ && avcodec_open2(ctx_, ctx_->codec, nullptr) < 0) avcodec_free_context(&ctx_);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  // The decoded picture of one access unit, or null.
  const AVFrame* decode(const std::vector<uint8_t>& au) {
    if (!ctx_) return nullptr;
    packet_->data = const_cast<uint8_t*>(au.data());
    packet_->size = static_cast<int>(au.size());
    if (avcodec_send_packet(ctx_, packet_) < 0) return nullptr;
    return avcodec_receive_frame(ctx_, frame_) == 0 ? frame_ : nullptr;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

// A desktop-like picture: smooth gradients with flat blocks and sharp edges.
std::vector<uint8_t> desktop_picture(int w, int h, int phase) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      const bool block = ((x + phase) / 40 + y / 40) % 3 == 0;
      p[0] = block ? 230 : static_cast<uint8_t>(x * 255 / w);
      p[1] = block ? 230 : static_cast<uint8_t>(y * 255 / h);
      p[2] = block ? 40 : static_cast<uint8_t>((x + y + phase) % 256);
      p[3] = 0xFF;
    }
  return px;
}

TEST(CaptureEncodeDecode, DecodedPicturesMatchTheCaptureAndSayBt709Limited) {
  constexpr int W = 320, H = 240;
  testing_support::XvfbServer xvfb("320x240x24");
  test::X11Client client(xvfb.display());
  X11Duplicator duplicator(xvfb.display());
  ASSERT_TRUE(duplicator.initialize(0, 0));
  const Window window = client.fill_window(0, 0, W, H, {0, 0, 0});
  CaptureStamp opening;
  ASSERT_EQ(duplicator.acquire_frame(0, 100, opening, false), 1);
  orvane_m0::SoftwareEncoder encoder;
  ASSERT_TRUE(encoder.initialize(W, H, 30, 3000000));
  Decoder decoder;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    client.put_picture(window, W, H, desktop_picture(W, H, i * 7));
    CaptureStamp stamp;
    int r = 0;
    for (int turn = 0; turn < 50 && r == 0; ++turn) r = duplicator.acquire_frame(i % 3, 100, stamp, false);
    ASSERT_EQ(r, 1);
    const auto captured = duplicator.slot_buffer(i % 3)->image();
    orvane_m0::EncodedFrame out;
    ASSERT_TRUE(encoder.encode(captured, stamp.acquire_us, false, out));
    EXPECT_EQ(out.key_frame, i == 0);
    const AVFrame* decoded = decoder.decode(out.data);
    ASSERT_NE(decoded, nullptr);
    ASSERT_EQ(decoded->width, W);
    ASSERT_EQ(decoded->height, H);
    EXPECT_EQ(decoded->colorspace, AVCOL_SPC_BT709);
    EXPECT_EQ(decoded->color_range, AVCOL_RANGE_MPEG);
    EXPECT_GT(test::psnr(decoded->data[0], decoded->linesize[0], captured.y, captured.y_stride, W, H), 34.0);
    // The blue-difference plane, taken out of the interleaved chroma.
    std::vector<uint8_t> u(static_cast<size_t>(W / 2) * (H / 2));
    for (int y = 0; y < H / 2; ++y)
      for (int x = 0; x < W / 2; ++x)
        u[static_cast<size_t>(y) * (W / 2) + x] = captured.uv[y * captured.uv_stride + 2 * x];
    EXPECT_GT(test::psnr(decoded->data[1], decoded->linesize[1], u.data(), W / 2, W / 2, H / 2), 34.0);
  }
}

// Every changed picture is encoded, also right after a key frame far over the rate: one the rate
// control skipped would wait for the next grab, which on a desktop that changes once comes only
// as a resend, tens of milliseconds later.
TEST(SoftwareEncoderRate, NoChangedPictureIsSkippedAfterAKeyFrameOverTheRate) {
  constexpr int W = 320, H = 240;
  orvane_m0::SoftwareEncoder encoder;
  ASSERT_TRUE(encoder.initialize(W, H, 30, orvane_m0::SoftwareEncoder::kMinBps));
  Nv12Buffer picture(W, H);
  uint32_t noise = 1;
  Decoder decoder;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    // Noise throughout: each picture costs many times the rate's share of a frame.
    for (size_t b = 0; b < static_cast<size_t>(W) * H * 3 / 2; ++b) {
      noise = noise * 1664525u + 1013904223u;
      picture.y()[b] = static_cast<uint8_t>(noise >> 24);
    }
    orvane_m0::EncodedFrame out;
    EXPECT_TRUE(encoder.encode(picture.image(), static_cast<uint64_t>(i) * 33333, i == 0, out));
    EXPECT_FALSE(out.data.empty());
    EXPECT_NE(decoder.decode(out.data), nullptr);
  }
}

}  // namespace
}  // namespace m1
