// The video decoder on media made by the ffmpeg program: pictures, their timestamps and
// checksums equal the program's own decoding over local files and loopback HTTP.
#include "zandrel/media_ffmpeg/video_decoder.h"

#include <gtest/gtest.h>
#include <sstream>

#include "../src/h264_access_unit.h"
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

// The first pictures of one generation after a seek, those of other generations passed over.
std::vector<Picture> pictures_after_seek(VideoDecoder& d, int64_t position_ms, uint64_t generation, size_t count) {
  std::vector<Picture> out;
  EXPECT_TRUE(video_seek(d, position_ms).ok());
  video_flush(d.codec);
  auto drain = [&] {
    while (out.size() < count) {
      auto f = video_receive_frame(d.codec);
      EXPECT_TRUE(f.ok()) << decode_error_text(f.error());
      if (!f.ok() || !f.value()) return;
      if (f.value()->generation == generation) out.push_back({f.value()->pts_ms, picture_md5(f.value()->frame.get())});
    }
  };
  while (out.size() < count) {
    auto p = read_video_packet(d, generation);
    EXPECT_TRUE(p.ok()) << decode_error_text(p.error());
    if (!p.ok() || !p.value()) {
      EXPECT_TRUE(video_send_packet(d.codec, nullptr).ok());
      drain();
      break;
    }
    for (;;) {
      auto sent = video_send_packet(d.codec, &*p.value());
      EXPECT_TRUE(sent.ok()) << decode_error_text(sent.error());
      drain();
      if (!sent.ok() || !sent.value() || out.size() >= count) break;
    }
  }
  return out;
}

// A seek on a decoder that was decoding, or had reached the end, shows what a fresh decoder shows
// after the same seek: nothing held from before the seek comes out, whether the seek lands on an
// IDR (where an H.264 decoder goes on without a flush), on an open GOP's I picture whose leading
// pictures refer to the GOP before it, or on another codec's key frame.
TEST(VideoDecoderTest, PicturesAfterASeekEqualAFreshDecodersThere) {
  testing_support::TempDir dir;
  auto x264 = [&](const std::string& name, const std::string& params) {
    const fs::path out = dir / name;
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "2", "-c:v", "libx264", "-preset", "veryfast",
            "-bf", "3", "-g", "10", "-x264-params", params, "-pix_fmt", "yuv420p", out.string()});
    return out;
  };
  struct Fixture {
    fs::path file;
    const char* what;
  };
  const Fixture files[] = {
      {x264("closed.mp4", "open-gop=0"), "H.264, closed GOPs"},
      {x264("open.mp4", "open-gop=1"), "H.264, open GOPs"},
      {fixtures().h264_aac_mp4(), "H.264 without B pictures"},
      {fixtures().hevc_opus_mkv(), "HEVC"},
      {fixtures().vp9_webm(), "VP9"},
  };
  // Back and forth, on key frames and between them, past the end too.
  const int64_t targets[] = {1200, 400, 1640, 0, 840, 60000, 440};
  constexpr size_t kPictures = 8;
  for (const auto& fx : files) {
    std::vector<std::vector<Picture>> fresh;
    for (int64_t t : targets) {
      auto d = open_video_decoder_sw(local_source(fx.file), std::nullopt, std::nullopt);
      ASSERT_TRUE(d.ok()) << fx.what;
      fresh.push_back(pictures_after_seek(d.value(), t, 1, kPictures));
      ASSERT_FALSE(fresh.back().empty()) << fx.what << " at " << t;
    }
    for (const bool to_the_end : {false, true}) {
      auto d = open_video_decoder_sw(local_source(fx.file), std::nullopt, std::nullopt);
      ASSERT_TRUE(d.ok()) << fx.what;
      if (to_the_end)
        decode_all(d.value(), 1);
      else
        pictures_after_seek(d.value(), 0, 1, 15);
      for (size_t i = 0; i < std::size(targets); ++i) {
        const std::string what =
            std::string(fx.what) + (to_the_end ? ", after the end," : "") + " at " + std::to_string(targets[i]);
        expect_same_pictures(pictures_after_seek(d.value(), targets[i], 2 + i, kPictures), fresh[i], what);
      }
    }
  }
}

TEST(VideoDecoderRulesTest, H264AccessUnitsWithAnIdr) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    const char* what;
    Bytes unit;
    int nal_length_size;
    bool idr;
  };
  const Case cases[] = {
      {"length 4: IDR slice", {0, 0, 0, 2, 0x65, 0x88}, 4, true},
      {"length 4: delimiter, SEI, IDR", {0, 0, 0, 2, 0x09, 0xf0, 0, 0, 0, 1, 0x06, 0, 0, 0, 2, 0x25, 0xb8}, 4, true},
      {"length 4: non-IDR I slice", {0, 0, 0, 2, 0x61, 0x88}, 4, false},
      {"length 2: IDR after a parameter set", {0, 2, 0x67, 0x42, 0, 1, 0x65}, 2, true},
      {"length 1: IDR", {1, 0x45}, 1, true},
      {"length 3: IDR", {0, 0, 1, 0x65}, 3, true},
      {"length 4: empty unit before the IDR", {0, 0, 0, 0, 0, 0, 0, 1, 0x65}, 4, true},
      {"length 4: unit longer than the packet", {0, 0, 0, 9, 0x65, 0x88}, 4, false},
      {"length 4: IDR past a unit that overruns", {0, 0, 0, 0x7f, 0x41, 0, 0, 0, 1, 0x65}, 4, false},
      {"length 4: length cut short", {0, 0, 0}, 4, false},
      {"length 4: 0x65 only inside a slice", {0, 0, 0, 3, 0x41, 0x65, 0x65}, 4, false},
      {"start codes: IDR", {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x65, 0x88}, 0, true},
      {"start codes: P slice", {0, 0, 0, 1, 0x41, 0x9a}, 0, false},
      {"start codes: cut before the header", {0, 0, 1}, 0, false},
      {"empty", {}, 4, false},
      {"length field of 5", {0, 0, 0, 0, 1, 0x65}, 5, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(h264_access_unit_is_idr(c.unit.data(), c.unit.size(), c.nal_length_size), c.idr) << c.what;

  struct Extradata {
    const char* what;
    Bytes bytes;
    int size;
  };
  const Extradata extradata[] = {
      {"avcC, 4-byte lengths", {1, 0x64, 0, 0x1f, 0xff, 0xe1, 0}, 4},
      {"avcC, 2-byte lengths", {1, 0x64, 0, 0x1f, 0xfd, 0xe1, 0}, 2},
      {"avcC, 1-byte lengths", {1, 0x64, 0, 0x1f, 0xfc, 0xe1, 0}, 1},
      {"start-coded parameter sets", {0, 0, 0, 1, 0x67, 0x64, 0}, 0},
      {"avcC cut short", {1, 0x64, 0, 0x1f, 0xff}, 0},
      {"none", {}, 0},
  };
  for (const auto& e : extradata)
    EXPECT_EQ(h264_nal_length_size(e.bytes.empty() ? nullptr : e.bytes.data(), e.bytes.size()), e.size) << e.what;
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
