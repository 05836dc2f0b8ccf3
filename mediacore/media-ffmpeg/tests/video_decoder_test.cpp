// The video decoder on media made by the ffmpeg program: pictures, their timestamps and
// checksums equal the program's own decoding over local files and loopback HTTP.
#include "zandrel/media_ffmpeg/video_decoder.h"

#include <gtest/gtest.h>
#include <sstream>

#include "http_peer/http_peer.h"
#include "media_fixtures.h"
#include "picture_checks.h"
#include "zandrel/source/locator.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
}

using namespace zandrel;
using namespace zandrel::media;
using namespace media_test;

namespace {

TEST(VideoDecoderTest, PicturesEqualTheFfmpegProgramsOverEverySource) {
  struct Fixture {
    fs::path file;
    std::string codec;
    std::string decoder;
    uint8_t bit_depth;
    bool sequential;  // also read over a server that ignores ranges
  };
  const Fixture files[] = {
      {fixtures().h264_aac_mp4(), "h264", "h264", 8, false},
      {fixtures().hevc_opus_mkv(), "hevc", "hevc", 10, true},
      {fixtures().vp9_webm(), "vp9", "vp9", 8, true},
      {fixtures().av1_mkv(), "av1", "libdav1d", 8, false},
      {fixtures().mpeg_ts(), "mpeg2video", "mpeg2video", 8, true},
  };
  testing_support::NginxPeer nginx(fixtures().dir());
  ASSERT_EQ(nginx.error(), "");
  for (const auto& fx : files) {
    const auto want = reference_pictures(fx.file);
    ASSERT_GT(want.size(), 5u) << fx.file;
    const std::string name = fx.file.filename().string();
    const std::string bytes = file_bytes(fx.file);
    testing_support::HttpPeer sequential(
        [&](const testing_support::PeerRequest& r) { return testing_support::serve_bytes(bytes, r, true); });
    std::vector<std::pair<std::string, SharedSource>> sources = {{"local", local_source(fx.file)},
                                                                 {"ranged http", http_source(nginx.url("/" + name))}};
    if (fx.sequential) sources.emplace_back("sequential http", http_source(sequential.url("/" + name)));
    for (auto& [how, source] : sources) {
      const std::string what = name + " over " + how;
      ASSERT_TRUE(source) << what;
      auto d = open_video_decoder_sw(source, name, std::nullopt);
      ASSERT_TRUE(d.ok()) << what << ": " << decode_error_text(d.error());
      EXPECT_EQ(d->info.codec, fx.codec) << what;
      EXPECT_STREQ(d->codec.context->codec->name, fx.decoder.c_str()) << what;
      EXPECT_EQ(d->info.decode_mode, "software") << what;
      uint8_t depth = 0;
      expect_same_pictures(decode_all(d.value(), 3, &depth), want, what);
      EXPECT_EQ(depth, fx.bit_depth) << what;
    }
  }
}

TEST(VideoDecoderTest, HlsPlaysThroughNestedOpens) {
  const fs::path list = fixtures().hls_vod();
  testing_support::NginxPeer nginx(list.parent_path());
  ASSERT_EQ(nginx.error(), "");
  auto d = open_video_decoder_sw(http_source(nginx.url("/list.m3u8")), std::nullopt, std::nullopt);
  ASSERT_TRUE(d.ok()) << decode_error_text(d.error());
  EXPECT_TRUE(d->input.is_hls());
  const auto got = decode_all(d.value());
  const auto want = reference_pictures(list);
  ASSERT_EQ(got.size(), 20u);
  expect_same_pictures(got, want, "hls");
}

TEST(VideoDecoderTest, StreamDescriptionAndFrameRecord) {
  auto d = open_video_decoder_sw(local_source(fixtures().h264_aac_mp4()), std::nullopt, std::nullopt);
  ASSERT_TRUE(d.ok());
  const VideoStreamInfo& i = d->info;
  EXPECT_EQ(i.stream_index, 0);
  EXPECT_EQ(i.width, 128u);
  EXPECT_EQ(i.height, 96u);
  EXPECT_EQ(i.frame_rate, 25.0);
  EXPECT_EQ(i.rotation, 0);
  EXPECT_FALSE(i.has_dolby_vision);
  EXPECT_EQ(i.peak_luminance, 0.0f);
  EXPECT_EQ(d->codec.info, i);
  std::vector<int> discards;
  for (unsigned k = 0; k < d->input.format()->nb_streams; ++k)
    discards.push_back(d->input.format()->streams[k]->discard);
  EXPECT_EQ(discards, (std::vector<int>{AVDISCARD_DEFAULT, AVDISCARD_ALL, AVDISCARD_ALL}));
  auto frame = decode_frame_near(d.value(), 0);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->duration_ms, 40u);
  EXPECT_EQ(frame->generation, 0u);
  EXPECT_FALSE(frame->is_hardware);
  EXPECT_FALSE(frame->interlaced);
  EXPECT_EQ(frame->bit_depth, 8);
  auto copy = clone_video_frame(frame.value());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->pts_ms, frame->pts_ms);
  EXPECT_EQ(picture_md5(copy->frame.get()), picture_md5(frame->frame.get()));
}

// An aspect stated only by the container reaches the pictures, so they are not drawn square.
TEST(VideoDecoderTest, PicturesCarryTheContainersAspect) {
  auto d = open_video_decoder_sw(local_source(fixtures().ffv1_container_aspect_mkv()), std::nullopt, std::nullopt);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->info.sample_aspect_num * 3, d->info.sample_aspect_den * 4);
  auto frame = decode_frame_near(d.value(), 0);
  ASSERT_TRUE(frame.ok());
  const AVRational sar = frame->frame->sample_aspect_ratio;
  EXPECT_EQ(av_cmp_q(sar, AVRational{4, 3}), 0) << sar.num << "/" << sar.den;
}

TEST(VideoDecoderTest, DecodeFrameNearStartMiddleAndPastTheEnd) {
  // Key frames every 10 pictures (400 ms) in the MP4.
  auto d = open_video_decoder_sw(local_source(fixtures().h264_aac_mp4()), std::nullopt, std::nullopt);
  ASSERT_TRUE(d.ok());
  struct Case {
    int64_t position;
    int64_t expected_pts;
  };
  for (auto c : {Case{0, 0}, Case{-500, 0}, Case{500, 400}, Case{880, 800}, Case{60000, 800}}) {
    auto f = decode_frame_near(d.value(), c.position);
    ASSERT_TRUE(f.ok()) << c.position << ": " << decode_error_text(f.error());
    EXPECT_EQ(f->pts_ms, c.expected_pts) << c.position;
  }
  d->info.time_base_num = 0;
  auto bad = decode_frame_near(d.value(), 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(decode_error_text(bad.error()), "FFmpeg decode failed: invalid video time base");
}

TEST(VideoDecoderTest, StreamChoiceErrors) {
  // Stream 1 is the audio; 3 and a huge index lie past the stream list.
  for (std::optional<int> stream :
       {std::optional<int>(1), std::optional<int>(3), std::optional<int>(1 << 30), std::optional<int>(-1)}) {
    auto d = open_video_decoder_sw(local_source(fixtures().h264_aac_mp4()), std::nullopt, stream);
    ASSERT_FALSE(d.ok()) << *stream;
    EXPECT_EQ(decode_error_text(d.error()), "no decodable video stream") << *stream;
  }
  testing_support::TempDir dir;
  ffmpeg({"-f", "lavfi", "-i", "sine=sample_rate=8000", "-t", "0.2", "-c:a", "flac", (dir / "a.mka").string()});
  auto audio_only = open_video_decoder_sw(local_source(dir / "a.mka"), std::nullopt, std::nullopt);
  ASSERT_FALSE(audio_only.ok());
  EXPECT_EQ(decode_error_text(audio_only.error()), "no decodable video stream");
}

// A device that cannot attach: the same open falls back to software and says why.
class RefusingDevice final : public HardwareDevice {
 public:
  bool attach(AVCodecContext*) override {
    ++attempts;
    return false;
  }
  int attempts = 0;
};

TEST(VideoDecoderTest, FailedHardwareOpenFallsBackToSoftwareWithItsReason) {
  auto device = std::make_shared<RefusingDevice>();
  auto d = open_video_decoder_hw(local_source(fixtures().hevc_opus_mkv()), std::nullopt, std::nullopt, device);
  ASSERT_TRUE(d.ok()) << decode_error_text(d.error());
  EXPECT_EQ(device->attempts, 1);
  EXPECT_EQ(d->info.decode_mode, "software");
  EXPECT_FALSE(d->codec.hardware);
  EXPECT_EQ(d->codec.fallback_reason,
            "D3D11VA could not open this stream (FFmpeg decode failed: could not initialize D3D11VA device)");
  auto f = decode_frame_near(d.value(), 0);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->bit_depth, 10);
  auto sw = open_video_decoder_sw(local_source(fixtures().hevc_opus_mkv()), std::nullopt, std::nullopt);
  ASSERT_TRUE(sw.ok());
  EXPECT_FALSE(sw->codec.fallback_reason);
}

TEST(VideoDecoderTest, KeyframeDecoderSkipsOtherPictures) {
  auto d = open_keyframe_decoder(local_source(fixtures().h264_aac_mp4()), std::nullopt);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->codec.context->skip_frame, AVDISCARD_NONKEY);
  std::vector<int64_t> pts;
  for (auto& p : decode_all(d.value())) pts.push_back(p.pts_ms);
  EXPECT_EQ(pts, (std::vector<int64_t>{0, 400, 800}));
}

TEST(VideoDecoderRulesTest, RotationTable) {
  struct Case {
    double matrix_degrees;  // counterclockwise, as the display matrix stores it
    int32_t rotation;
  };
  const Case cases[] = {{0, 0},    {-90, 90},    {90, 270},   {180, 180}, {-180, 180},   {44, 0},     {-44, 0},
                        {-45, 90}, {-134.4, 90}, {-135, 180}, {-315, 0},  {-314.4, 270}, {-314.6, 0}, {720, 0}};
  for (const auto& c : cases) {
    AVFormatContext* f = avformat_alloc_context();
    AVStream* st = avformat_new_stream(f, nullptr);
    auto* m = reinterpret_cast<int32_t*>(av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, 36));
    av_display_rotation_set(m, -c.matrix_degrees);  // set takes a clockwise angle
    EXPECT_EQ(stream_rotation_degrees(st), c.rotation) << c.matrix_degrees;
    avformat_free_context(f);
  }
  AVFormatContext* f = avformat_alloc_context();
  AVStream* st = avformat_new_stream(f, nullptr);
  EXPECT_EQ(stream_rotation_degrees(st), 0) << "no display matrix";
  auto* small = av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, 20);
  std::memset(small, 0, 20);
  EXPECT_EQ(stream_rotation_degrees(st), 0) << "a matrix shorter than 36 bytes is ignored";
  avformat_free_context(f);
}

TEST(VideoDecoderRulesTest, TransferNamesAndDurations) {
  const std::vector<std::pair<int, std::optional<std::string>>> names = {
      {1, "bt709"},         {4, "gamma22"},    {5, "gamma28"},     {6, "smpte170m"},  {8, "linear"},
      {13, "iec61966-2-1"}, {14, "bt2020-10"}, {15, "bt2020-12"},  {16, "smpte2084"}, {18, "arib-std-b67"},
      {7, std::nullopt},    {2, std::nullopt}, {17, std::nullopt}, {0, std::nullopt}};
  for (auto& [v, n] : names) EXPECT_EQ(transfer_name(v), n) << v;
  const std::vector<std::pair<double, uint64_t>> durations = {{25, 40}, {30000.0 / 1001, 33}, {60, 16},  {0, 33},
                                                              {-5, 33}, {std::nan(""), 33},   {1e12, 0}, {0.5, 2000}};
  for (auto& [fps, ms] : durations) EXPECT_EQ(frame_duration_ms(fps), ms) << fps;
}

}  // namespace
