#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ffmpeg_tool.h"
#include "zandrel/media_ffmpeg/media_input.h"
#include "zandrel/media_ffmpeg/native_helpers.h"
#include "zandrel/shared/library_log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

namespace zm = zandrel::media;
namespace ll = zandrel::library_log;
namespace fs = std::filesystem;

namespace {

class Recorder : public ll::Subscriber {
 public:
  ll::Level max_level() const override { return ll::Level::Trace; }
  void on_record(const ll::Record& r) override {
    std::lock_guard lock(m_);
    records_.push_back(r);
  }
  std::vector<ll::Record> take() {
    std::lock_guard lock(m_);
    return std::exchange(records_, {});
  }

 private:
  std::mutex m_;
  std::vector<ll::Record> records_;
};

// FFmpeg's own log calls, through the bridge the engine installs, into a recording subscriber.
class FfmpegLogBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    zm::install_native_log_bridge();
    saved_level_ = av_log_get_level();
    av_log_set_level(AV_LOG_INFO);
    ll::set_subscriber(recorder_);
  }
  void TearDown() override {
    ll::set_subscriber(nullptr);
    av_log_set_level(saved_level_);
  }
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  int saved_level_ = AV_LOG_INFO;
};

TEST_F(FfmpegLogBridge, ErrorLineArrivesWithoutItsLineBreakUnderTheFfmpegTarget) {
  av_log(nullptr, AV_LOG_ERROR, "Invalid data found when processing input %d\n", 7);
  const auto r = recorder_->take();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].level, ll::Level::Error);
  EXPECT_EQ(r[0].target, "ffmpeg");
  EXPECT_EQ(r[0].message, "Invalid data found when processing input 7");
}

TEST_F(FfmpegLogBridge, WhiteSpaceOnlyMessagesAreDroppedAndLevelsAboveFfmpegsAreToo) {
  av_log(nullptr, AV_LOG_ERROR, " \n");
  av_log(nullptr, AV_LOG_WARNING, "%s", "\t\r\n");
  av_log(nullptr, AV_LOG_VERBOSE, "above FFmpeg's level\n");
  av_log(nullptr, AV_LOG_DEBUG, "above FFmpeg's level\n");
  EXPECT_TRUE(recorder_->take().empty());
  av_log_set_level(AV_LOG_TRACE);
  av_log(nullptr, AV_LOG_TRACE, "now taken\n");
  const auto r = recorder_->take();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].level, ll::Level::Debug);
}

TEST_F(FfmpegLogBridge, LongMessagesAreCutTo2047Characters) {
  const std::string long_text(3000, 'x');
  av_log(nullptr, AV_LOG_WARNING, "%s", long_text.c_str());
  const auto r = recorder_->take();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].level, ll::Level::Warn);
  EXPECT_EQ(r[0].message, std::string(2047, 'x'));
}

// Without a subscriber FFmpeg's errors still reach standard error; its chatter does not.
TEST_F(FfmpegLogBridge, WithoutASubscriberErrorsGoToStandardError) {
  ll::set_subscriber(nullptr);
  ::testing::internal::CaptureStderr();
  av_log(nullptr, AV_LOG_ERROR, "an error nobody subscribed to\n");
  av_log(nullptr, AV_LOG_WARNING, "a warning nobody subscribed to\n");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("an error nobody subscribed to"), std::string::npos) << err;
  EXPECT_EQ(err.find("a warning"), std::string::npos) << err;
}

TEST(FfmpegLogLevel, FfmpegLevelsMapOntoTheLibraryLog) {
  using L = ll::Level;
  const std::vector<std::pair<int, std::optional<L>>> cases = {
      {AV_LOG_QUIET, std::nullopt}, {-100, std::nullopt},          {AV_LOG_PANIC, L::Error},
      {AV_LOG_FATAL, L::Error},     {AV_LOG_ERROR, L::Error},      {AV_LOG_ERROR + 1, L::Warn},
      {AV_LOG_WARNING, L::Warn},    {AV_LOG_WARNING + 1, L::Info}, {AV_LOG_INFO, L::Info},
      {AV_LOG_VERBOSE, L::Debug},   {AV_LOG_DEBUG, L::Debug},      {AV_LOG_TRACE, L::Debug},
  };
  for (const auto& [level, expected] : cases) EXPECT_EQ(zm::ffmpeg_log_level(level), expected) << level;
}

TEST(FfmpegConstants, MatchFfmpegsValues) {
  EXPECT_EQ(zm::averror_eof(), AVERROR_EOF);
  EXPECT_EQ(zm::averror_invaliddata(), AVERROR_INVALIDDATA);
  EXPECT_EQ(zm::averror_exit(), AVERROR_EXIT);
  EXPECT_EQ(zm::averror_eagain(), -11);
  EXPECT_EQ(zm::avseek_size(), 65536);
  EXPECT_EQ(zm::avfmt_flag_custom_io(), 128);
  EXPECT_FALSE(zm::ffmpeg_version_string().empty());
  EXPECT_NE(zm::ffmpeg_version_string(), "unknown");
}

// ---- display rotation --------------------------------------------------------------------

struct FormatDeleter {
  void operator()(AVFormatContext* f) const { avformat_free_context(f); }
};

TEST(StreamDisplayRotation, NeedsAWholeMatrix) {
  struct Case {
    const char* name;
    size_t bytes;
    bool zero_matrix;
    double expected;  // FFmpeg reads back the clockwise angle set below as counter-clockwise
  };
  const std::vector<Case> cases = {
      {"whole matrix", 36, false, -90},   {"one byte short", 35, false, 0}, {"longer is fine", 40, false, -90},
      {"degenerate matrix", 36, true, 0}, {"empty", 0, false, 0},
  };
  for (const auto& c : cases) {
    std::unique_ptr<AVFormatContext, FormatDeleter> f(avformat_alloc_context());
    AVStream* st = avformat_new_stream(f.get(), nullptr);
    ASSERT_NE(st, nullptr);
    if (c.bytes > 0) {
      uint8_t* m = av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, c.bytes);
      ASSERT_NE(m, nullptr);
      std::memset(m, 0, c.bytes);
      int32_t matrix[9] = {};
      if (!c.zero_matrix) av_display_rotation_set(matrix, 90);
      std::memcpy(m, matrix, std::min(c.bytes, sizeof matrix));
    }
    EXPECT_NEAR(zm::stream_display_rotation(st), c.expected, 1e-6) << c.name;
  }
  EXPECT_EQ(zm::stream_display_rotation(nullptr), 0.0);
}

// ---- colour properties of a decoded medium -----------------------------------------------

fs::path hdr_fixture() {
  return testing_support::ffmpegFixture(
      ZANDREL_MEDIA_FIXTURE_DIR, "native-helpers-pq.mkv",
      {"-f",
       "lavfi",
       "-i",
       "testsrc2=size=64x48:rate=10",
       "-frames:v",
       "2",
       "-pix_fmt",
       "yuv420p10le",
       "-c:v",
       "libx265",
       "-x265-params",
       "log-level=error:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:range=limited:chromaloc=2:"
       "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50):max-cll=1000,400",
       "-color_primaries",
       "bt2020",
       "-color_trc",
       "smpte2084",
       "-colorspace",
       "bt2020nc",
       "-color_range",
       "tv"});
}

struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct InputDeleter {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

struct Decoded {
  std::unique_ptr<AVFormatContext, InputDeleter> input;
  AVStream* stream = nullptr;
  Frame frame;
};

Decoded decode_first_frame(const fs::path& path) {
  Decoded d;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return d;
  d.input.reset(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0) return d;
  const int index = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return d;
  d.stream = raw->streams[index];
  const AVCodec* codec = avcodec_find_decoder(d.stream->codecpar->codec_id);
  std::unique_ptr<AVCodecContext, CodecDeleter> ctx(avcodec_alloc_context3(codec));
  avcodec_parameters_to_context(ctx.get(), d.stream->codecpar);
  zm::codec_context_set_thread_count(ctx.get(), 1);
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return d;
  AVPacket* pkt = av_packet_alloc();
  Frame frame(av_frame_alloc());
  bool got = false;
  while (!got && av_read_frame(raw, pkt) >= 0) {
    if (pkt->stream_index == index) avcodec_send_packet(ctx.get(), pkt);
    av_packet_unref(pkt);
    got = avcodec_receive_frame(ctx.get(), frame.get()) == 0;
  }
  if (!got) {
    avcodec_send_packet(ctx.get(), nullptr);
    got = avcodec_receive_frame(ctx.get(), frame.get()) == 0;
  }
  av_packet_free(&pkt);
  if (got) d.frame = std::move(frame);
  return d;
}

TEST(ColorProperties, FrameAndStreamOfARealHdrMedium) {
  const fs::path path = hdr_fixture();
  ASSERT_FALSE(path.empty());
  Decoded d = decode_first_frame(path);
  ASSERT_TRUE(d.stream && d.frame);

  zm::FrameColorInfo frame;
  zm::frame_color_properties(d.frame.get(), &frame);
  EXPECT_EQ(frame.width, 64);
  EXPECT_EQ(frame.height, 48);
  EXPECT_EQ(frame.format, AV_PIX_FMT_YUV420P10LE);
  EXPECT_EQ(frame.bit_depth, 10);
  EXPECT_EQ(frame.frame_flags, 0);
  EXPECT_EQ(frame.range, AVCOL_RANGE_MPEG);
  EXPECT_EQ(frame.primaries, AVCOL_PRI_BT2020);
  EXPECT_EQ(frame.transfer, AVCOL_TRC_SMPTE2084);
  EXPECT_EQ(frame.matrix, AVCOL_SPC_BT2020_NCL);
  EXPECT_EQ(frame.chroma_location, AVCHROMA_LOC_TOPLEFT);
  EXPECT_NEAR(frame.mastering_max, 1000.0f, 1e-3);
  EXPECT_NEAR(frame.mastering_min, 0.005f, 1e-6);
  EXPECT_EQ(frame.max_cll, 1000u);
  EXPECT_EQ(frame.max_fall, 400u);
  EXPECT_FALSE(frame.dovi_usable);
  EXPECT_EQ(frame.dovi_profile, 0);
  EXPECT_TRUE(zm::frame_is_software(d.frame.get()));

  zm::FrameColorInfo stream;
  zm::stream_color_properties(d.stream, &stream);
  EXPECT_EQ(stream.width, 64);
  EXPECT_EQ(stream.height, 48);
  EXPECT_EQ(stream.format, AV_PIX_FMT_YUV420P10LE);
  EXPECT_EQ(stream.bit_depth, 10);
  EXPECT_EQ(stream.frame_flags, 0);
  EXPECT_EQ(stream.primaries, AVCOL_PRI_BT2020);
  EXPECT_EQ(stream.transfer, AVCOL_TRC_SMPTE2084);
  EXPECT_EQ(stream.matrix, AVCOL_SPC_BT2020_NCL);
  EXPECT_EQ(stream.range, AVCOL_RANGE_MPEG);
  EXPECT_FALSE(stream.dovi_usable);

  // A software frame has nothing to download (FFmpeg itself would crash on it); missing frames are refused.
  Frame dst(av_frame_alloc());
  EXPECT_EQ(zm::download_hw_frame(dst.get(), d.frame.get()), AVERROR(EINVAL));
  EXPECT_EQ(zm::download_hw_frame(nullptr, d.frame.get()), AVERROR(EINVAL));
  EXPECT_EQ(zm::download_hw_frame(dst.get(), nullptr), AVERROR(EINVAL));
}

TEST(ColorProperties, StreamSideDataAndNullArguments) {
  std::unique_ptr<AVFormatContext, FormatDeleter> f(avformat_alloc_context());
  AVStream* st = avformat_new_stream(f.get(), nullptr);
  ASSERT_NE(st, nullptr);
  st->codecpar->format = -1;
  st->codecpar->bits_per_raw_sample = 12;
  uint8_t* dv = av_stream_new_side_data(st, AV_PKT_DATA_DOVI_CONF, 24);
  ASSERT_NE(dv, nullptr);
  std::memset(dv, 0, 24);
  dv[2] = 8;
  dv[7] = 1;
  uint8_t* cl = av_stream_new_side_data(st, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, 7);  // too short to read
  ASSERT_NE(cl, nullptr);
  std::memset(cl, 0xff, 7);

  zm::FrameColorInfo info;
  zm::stream_color_properties(st, &info);
  EXPECT_EQ(info.bit_depth, 12);  // no pixel format: the raw sample depth
  EXPECT_EQ(info.dovi_profile, 8);
  EXPECT_EQ(info.dovi_compatibility, 1);
  EXPECT_EQ(info.max_cll, 0u);

  zm::FrameColorInfo untouched;
  untouched.width = 5;
  zm::stream_color_properties(nullptr, &untouched);
  zm::frame_color_properties(nullptr, &untouched);
  EXPECT_EQ(untouched.width, 5);
  EXPECT_FALSE(zm::frame_is_software(nullptr));
  EXPECT_FALSE(zm::dovi_usable(nullptr));
  zm::codec_context_set_thread_count(nullptr, 4);
}

TEST(ColorProperties, ThreadCountIsSetOnlyWhenPositive) {
  std::unique_ptr<AVCodecContext, CodecDeleter> ctx(avcodec_alloc_context3(nullptr));
  ctx->thread_count = 3;
  zm::codec_context_set_thread_count(ctx.get(), 0);
  zm::codec_context_set_thread_count(ctx.get(), -2);
  EXPECT_EQ(ctx->thread_count, 3);
  zm::codec_context_set_thread_count(ctx.get(), 6);
  EXPECT_EQ(ctx->thread_count, 6);
}

// ---- Dolby Vision metadata ---------------------------------------------------------------

// Metadata laid out as FFmpeg allocates it, then cut or bent by the case.
struct DoviCase {
  const char* name;
  bool disable_residual;
  int64_t size_change;  // bytes added past the allocation; -1: cut to one byte short of the colour block
  int which_offset;     // 0 none, 1 header, 2 mapping, 3 colour: moved past the end
  bool usable;
};

TEST(DoviUsable, BlocksMustLieInsideTheSideDataAndTheResidualBeDisabled) {
  const std::vector<DoviCase> cases = {
      {"well formed", true, 0, 0, true},
      {"residual kept", false, 0, 0, false},
      {"colour block cut short", true, -1, 0, false},
      {"extra bytes are fine", true, 64, 0, true},
      {"header past the end", true, 0, 1, false},
      {"mapping past the end", true, 0, 2, false},
      {"colour past the end", true, 0, 3, false},
  };
  for (const auto& c : cases) {
    size_t size = 0;
    AVDOVIMetadata* meta = av_dovi_metadata_alloc(&size);
    ASSERT_NE(meta, nullptr);
    av_dovi_get_header(meta)->disable_residual_flag = c.disable_residual ? 1 : 0;
    std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(meta), reinterpret_cast<uint8_t*>(meta) + size);
    av_free(meta);
    AVDOVIMetadata header;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (c.size_change < 0)
      bytes.resize(header.color_offset + sizeof(AVDOVIColorMetadata) - 1);
    else
      bytes.resize(bytes.size() + static_cast<size_t>(c.size_change), 0);
    if (c.which_offset == 1) header.header_offset = bytes.size() - 4;
    if (c.which_offset == 2) header.mapping_offset = SIZE_MAX - 8;
    if (c.which_offset == 3) header.color_offset = bytes.size();
    std::memcpy(bytes.data(), &header, sizeof header);

    EXPECT_EQ(zm::dovi_metadata_usable(bytes), c.usable) << c.name;
    // The same bytes as a frame's side data.
    Frame frame(av_frame_alloc());
    AVFrameSideData* sd = av_frame_new_side_data(frame.get(), AV_FRAME_DATA_DOVI_METADATA, bytes.size());
    ASSERT_NE(sd, nullptr);
    std::memcpy(sd->data, bytes.data(), bytes.size());
    EXPECT_EQ(zm::dovi_usable(frame.get()), c.usable) << c.name;
    zm::FrameColorInfo info;
    zm::frame_color_properties(frame.get(), &info);
    EXPECT_EQ(info.dovi_usable, c.usable) << c.name;
  }
}

TEST(DoviUsable, ShortSideDataIsRefused) {
  for (size_t n : {size_t{0}, size_t{8}, size_t{47}}) {
    std::vector<uint8_t> bytes(n, 0);
    EXPECT_FALSE(zm::dovi_metadata_usable(bytes)) << n;
  }
  Frame frame(av_frame_alloc());
  EXPECT_FALSE(zm::dovi_usable(frame.get()));
}

}  // namespace
