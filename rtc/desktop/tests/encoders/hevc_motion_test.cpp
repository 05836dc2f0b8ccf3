// The probe's accept test on real HEVC streams: the ffmpeg program encodes them with libx265,
// and a stand-in encoder hands them out one access unit per input, as a hardware encoder would
// (holding pictures back while a B-frame stream needs later inputs). The presentation order of
// a stream is found by decoding it.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "common/ffmpeg_tool.h"
#include "m1/desktop/hevc_bitstream.h"
#include "m1/desktop/hevc_probe.h"

namespace m1 {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A libx265 stream of `frames` test pictures; empty when the ffmpeg program failed.
Bytes make_stream(const std::string& name, const std::string& size, uint32_t fps, int frames,
                  const std::string& pix_fmt, const std::string& x265_params, bool zerolatency = true) {
  std::vector<std::string> args = {"-f",        "lavfi",
                                   "-i",        "testsrc2=size=" + size + ":rate=" + std::to_string(fps),
                                   "-frames:v", std::to_string(frames),
                                   "-c:v",      "libx265",
                                   "-preset",   "ultrafast"};
  if (zerolatency) args.insert(args.end(), {"-tune", "zerolatency"});
  args.insert(args.end(), {"-x265-params", "log-level=error:" + x265_params, "-pix_fmt", pix_fmt, "-f", "hevc"});
  const fs::path path = testing_support::ffmpegFixture(M1_HEVC_FIXTURE_DIR, name + ".hevc", args);
  return path.empty() ? Bytes{} : read_file(path);
}

// For each access unit (decode order), its place in presentation order.
std::vector<size_t> presentation_ranks(const std::vector<Bytes>& aus) {
  std::vector<size_t> rank(aus.size(), 0);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  if (avcodec_open2(ctx, codec, nullptr) < 0) return {};
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  size_t shown = 0;
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      if (frame->pts >= 0 && static_cast<size_t>(frame->pts) < rank.size())
        rank[static_cast<size_t>(frame->pts)] = shown;
      ++shown;
    }
  };
  for (size_t i = 0; i < aus.size(); ++i) {
    av_new_packet(packet, static_cast<int>(aus[i].size()));
    std::copy(aus[i].begin(), aus[i].end(), packet->data);
    packet->pts = static_cast<int64_t>(i);
    avcodec_send_packet(ctx, packet);
    av_packet_unref(packet);
    drain();
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  return shown == aus.size() ? rank : std::vector<size_t>{};
}

// Hands out the stream's access units as outputs of the inputs they show: an access unit goes
// out once its picture's input came in, one per encode, with that input's timestamp.
class ReplayEncoder final : public orvane_m0::IEncoder {
 public:
  ReplayEncoder(std::vector<Bytes> aus, std::vector<size_t> ranks, uint32_t coded_width, uint32_t coded_height,
                int64_t& clock_us, int64_t step_us)
      : aus_(std::move(aus)),
        ranks_(std::move(ranks)),
        width_(coded_width),
        height_(coded_height),
        clock_us_(clock_us),
        step_us_(step_us) {}
  bool initialize(uint32_t, uint32_t, uint32_t, uint32_t) override { return true; }
  bool encode(const Nv12Image&, uint64_t timestamp_us, bool, orvane_m0::EncodedFrame& out) override {
    clock_us_ += step_us_;
    inputs_.push_back(timestamp_us);
    out.input_accepted = true;
    if (next_ >= aus_.size() || ranks_[next_] + hold >= inputs_.size()) {
      out.awaiting_input = true;
      return false;
    }
    out.data = aus_[next_];
    if (next_ > 0 || !unstamped_first) out.timestamp_us = inputs_[ranks_[next_]];
    const auto units = scan_hevc_nal_units(out.data.data(), out.data.size());
    out.key_frame =
        std::any_of(units.begin(), units.end(), [](const NalUnit& u) { return u.type >= 16 && u.type <= 23; });
    out.coded_width = width_;
    out.coded_height = height_;
    ++next_;
    return true;
  }
  bool set_bitrate(uint32_t) override { return true; }
  size_t hold = 0;               // inputs more than the picture's that come in before it goes out
  bool unstamped_first = false;  // the first output carries no timestamp

 private:
  std::vector<Bytes> aus_;
  std::vector<size_t> ranks_;
  uint32_t width_, height_;
  int64_t& clock_us_;
  int64_t step_us_;
  std::vector<uint64_t> inputs_;
  size_t next_ = 0;
};

struct Stream {
  std::vector<Bytes> aus;
  std::vector<size_t> ranks;
  uint32_t width = 0, height = 0;
};

Stream load(const Bytes& bytes) {
  Stream s;
  s.aus = split_hevc_access_units(bytes.data(), bytes.size());
  s.ranks = presentation_ranks(s.aus);
  for (const NalUnit& u : scan_hevc_nal_units(bytes.data(), bytes.size()))
    if (u.type == 33)
      if (auto sps = parse_hevc_sps(bytes.data() + u.payload, u.end - u.payload)) {
        s.width = sps->width;
        s.height = sps->height;
        break;
      }
  return s;
}

Stream without_vps(Stream s) {
  for (Bytes& au : s.aus) {
    Bytes kept;
    for (const NalUnit& u : scan_hevc_nal_units(au.data(), au.size()))
      if (u.type != 32)
        kept.insert(kept.end(), au.begin() + static_cast<long>(u.start), au.begin() + static_cast<long>(u.end));
    au = std::move(kept);
  }
  return s;
}

struct Outcome {
  bool accepted = false;
  std::string rejection;
  MfHevcModeResult row;
  std::string err;
};
// `step_us` is the encoder's time per input.
Outcome run_paced(const Stream& s, const MfHevcMode& mode, int64_t step_us, size_t hold = 0,
                  bool unstamped_first = false) {
  int64_t clock = 5000000;
  ReplayEncoder encoder(s.aus, s.ranks, s.width, s.height, clock, step_us);
  encoder.hold = hold;
  encoder.unstamped_first = unstamped_first;
  const auto pictures = mf_probe_pictures(64, 64, ProbeClock::now() + std::chrono::hours(1));
  Outcome o;
  const char* why = nullptr;
  testing::internal::CaptureStderr();
  o.accepted = mf_motion_test(
      encoder, mode, pictures, ProbeClock::now() + std::chrono::hours(1), {"HEVCMain/EncSlice", "/dev/dri/renderD128"},
      o.row, [&] { return clock; }, &why);
  o.err = testing::internal::GetCapturedStderr();
  if (why) o.rejection = why;
  return o;
}
// `slowdown` stretches the encoder's pace: 1 is real time exactly.
Outcome run(const Stream& s, const MfHevcMode& mode, int64_t slowdown = 1) {
  return run_paced(s, mode, slowdown * 1000000 / mode.fps);
}

class HevcMotionTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    main_ = load(make_stream("main1080p60", "1920x1080", 60, 12, "yuv420p", "keyint=60"));
  }
  static Stream main_;
};
Stream HevcMotionTest::main_;

TEST_F(HevcMotionTest, Main1080p60Passes) {
  ASSERT_EQ(main_.aus.size(), 12u);
  ASSERT_EQ(main_.ranks.size(), 12u);
  EXPECT_EQ(main_.width, 1920u);
  EXPECT_EQ(main_.height, 1080u);
  const Outcome o = run(main_, {1920, 1080, 60});
  EXPECT_TRUE(o.accepted) << o.err;
  EXPECT_EQ(o.err.rfind("rtc_mf_hevc_motion width=1920 height=1080 fps=60 outputs=6 span_us=83330 elapsed_ms=", 0), 0u)
      << o.err;
  const HevcStreamInfo info = inspect_hevc_parameter_sets(main_.aus[0].data(), main_.aus[0].size());
  EXPECT_EQ(o.row.level_idc, info.level);
  EXPECT_EQ(o.row.tier_flag, info.tier != 0);
  EXPECT_EQ(o.row.max_bitrate_bps, hevc_max_bitrate_for_level(info.level, info.tier != 0));
  EXPECT_EQ(o.row.transform.clsid, "HEVCMain/EncSlice");
  // The same stream from an encoder slower than real time is rejected.
  EXPECT_EQ(run(main_, {1920, 1080, 60}, 2).rejection, "slower than real time");
}

// Five frame intervals from the first to the sixth output at most: a microsecond per picture
// slower than 60 fps is too slow.
TEST_F(HevcMotionTest, PaceJustBelowRealTimeFails) {
  EXPECT_TRUE(run_paced(main_, {1920, 1080, 60}, 16666).accepted);
  EXPECT_EQ(run_paced(main_, {1920, 1080, 60}, 16667).rejection, "slower than real time");
}

// An output without a timestamp stands for the oldest input waiting; the later outputs, which
// carry theirs, must then follow it in order.
TEST_F(HevcMotionTest, AnUnstampedOutputIsTheOldestPendingInput) {
  const Outcome held = run_paced(main_, {1920, 1080, 60}, 16666, 2, false);
  EXPECT_TRUE(held.accepted) << held.rejection << held.err;
  const Outcome unstamped = run_paced(main_, {1920, 1080, 60}, 16666, 2, true);
  EXPECT_TRUE(unstamped.accepted) << unstamped.rejection << unstamped.err;
}

TEST_F(HevcMotionTest, StreamsAHardwareEncoderMustNotHandOutFail) {
  const Stream main10 = load(make_stream("main10_1080p60", "1920x1080", 60, 12, "yuv420p10le", "keyint=60"));
  const Stream small = load(make_stream("main720p60", "1280x720", 60, 12, "yuv420p", "keyint=60"));
  const Stream reordered =
      load(make_stream("bframes1080p60", "1920x1080", 60, 24, "yuv420p", "keyint=60:bframes=3:b-adapt=0", false));
  struct Case {
    const char* name;
    Stream stream;
    MfHevcMode mode;
    std::string rejection;
  } cases[] = {
      {"Main10", main10, {1920, 1080, 60}, "profile"},
      {"no VPS", without_vps(main_), {1920, 1080, 60}, "parameter sets"},
      {"wrong size", small, {1920, 1080, 60}, "coded size"},
      {"reordered outputs (B-frames)", reordered, {1920, 1080, 60}, "out of order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.stream.aus.empty());
    ASSERT_EQ(c.stream.ranks.size(), c.stream.aus.size());
    const Outcome o = run(c.stream, c.mode);
    EXPECT_FALSE(o.accepted);
    EXPECT_EQ(o.rejection, c.rejection);
    EXPECT_EQ(o.err.find("rtc_mf_hevc_motion"), std::string::npos);
  }
  // The B-frame stream really is out of order.
  EXPECT_FALSE(std::is_sorted(reordered.ranks.begin(), reordered.ranks.end()));
}

// Above 60 fps the encoder must write level 5.2: level 5.1 at 120 fps fails, 5.2 passes.
TEST_F(HevcMotionTest, LevelAbove60FramesPerSecond) {
  const Stream l153 = load(make_stream("l153_1080p120", "1920x1080", 120, 20, "yuv420p", "keyint=120:level-idc=5.1"));
  const Stream l156 =
      load(make_stream("l156_1080p120", "1920x1080", 120, 20, "yuv420p", "keyint=120:level-idc=5.2:high-tier=1"));
  ASSERT_FALSE(l153.aus.empty());
  ASSERT_FALSE(l156.aus.empty());
  EXPECT_EQ(inspect_hevc_parameter_sets(l153.aus[0].data(), l153.aus[0].size()).level, 153);
  EXPECT_EQ(inspect_hevc_parameter_sets(l156.aus[0].data(), l156.aus[0].size()).level, 156);
  EXPECT_EQ(run(l153, {1920, 1080, 120}).rejection, "level");
  const Outcome o = run(l156, {1920, 1080, 120});
  EXPECT_TRUE(o.accepted) << o.err;
  EXPECT_NE(o.err.find("fps=120 outputs=16 "), std::string::npos) << o.err;
}

}  // namespace
}  // namespace m1
