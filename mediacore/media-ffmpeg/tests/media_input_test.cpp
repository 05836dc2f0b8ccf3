// FFmpeg input over byte sources: the AVIO callbacks, opening, probing and describing media,
// the stream-information decision, HLS through nested opens, and cancellation.
#include "zandrel/media_ffmpeg/media_input.h"

#include <gtest/gtest.h>
#include <thread>

#include "http_peer/http_peer.h"
#include "media_fixtures.h"
#include "zandrel/source/locator.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

using namespace zandrel;
using namespace zandrel::media;
using namespace media_test;

namespace {

std::shared_ptr<MemorySource> memory(std::string data) { return std::make_shared<MemorySource>(std::move(data)); }

InputIo io_over(const std::shared_ptr<MemorySource>& s, std::optional<uint64_t> end = std::nullopt) {
  InputIo io;
  io.source = s;
  io.error_slot = std::make_shared<SourceErrorSlot>();
  io.end_offset = end;
  io.seekable = s->is_seekable();
  return io;
}

TEST(AvioCallbackTest, ReadTable) {
  uint8_t buf[64];
  EXPECT_EQ(io_read_packet(nullptr, buf, 8), AVERROR(EINVAL));
  auto s = memory("0123456789");
  InputIo io = io_over(s);
  EXPECT_EQ(io_read_packet(&io, nullptr, 8), AVERROR(EINVAL));
  EXPECT_EQ(io_read_packet(&io, buf, 0), AVERROR(EINVAL));
  EXPECT_EQ(io_read_packet(&io, buf, 4), 4);
  EXPECT_EQ(io.position, 4u);
  EXPECT_EQ(io_read_packet(&io, buf, 64), 6);
  EXPECT_EQ(io_read_packet(&io, buf, 64), AVERROR_EOF) << "0 bytes is the end";

  InputIo ranged = io_over(s, 7);
  ranged.position = 5;
  EXPECT_EQ(io_read_packet(&ranged, buf, 64), 2) << "stops at the end offset";
  EXPECT_EQ(s->last_len.load(), 2u);
  EXPECT_EQ(io_read_packet(&ranged, buf, 64), AVERROR_EOF);
  EXPECT_EQ(s->last_len.load(), 0u) << "at the end offset the source is asked for 0 bytes";

  s->fail_text = "disk on fire";
  InputIo failing = io_over(s);
  EXPECT_EQ(io_read_packet(&failing, buf, 8), AVERROR(EIO));
  EXPECT_EQ(failing.error_slot->get(), "disk on fire");
  EXPECT_EQ(failing.position, 0u);

  s->fail_text.reset();
  InputIo cancelled = io_over(s);
  cancelled.cancel.cancel();
  EXPECT_EQ(io_read_packet(&cancelled, buf, 8), AVERROR_EXIT);
  EXPECT_FALSE(cancelled.error_slot->get());
}

TEST(AvioCallbackTest, CancelledSourceErrorIsNotRecorded) {
  auto s = memory("abc");
  InputIo io = io_over(s);
  s->fail_text.reset();
  // A source that reports cancellation for a token it shares with the input.
  io.cancel = CancelToken();
  struct CancellingSource final : ByteSource {
    SourceResult<size_t> read_at(uint64_t, uint8_t*, size_t) override { return SourceError::cancelled(); }
    SourceResult<size_t> read_at_with_token(uint64_t, uint8_t*, size_t, const CancelToken&) override {
      return SourceError::cancelled();
    }
    std::optional<uint64_t> size() override { return 3; }
    bool is_seekable() override { return true; }
    void cancel() override {}
  };
  io.source = std::make_shared<CancellingSource>();
  uint8_t buf[4];
  EXPECT_EQ(io_read_packet(&io, buf, 4), AVERROR_EXIT);
  EXPECT_FALSE(io.error_slot->get());
}

TEST(AvioCallbackTest, SeekTable) {
  struct Case {
    const char* what;
    bool seekable;
    bool size_known;
    std::optional<uint64_t> end;
    uint64_t position;
    int64_t offset;
    int whence;
    int64_t result;
    uint64_t position_after;
  };
  const Case cases[] = {
      {"size", true, true, {}, 3, 0, AVSEEK_SIZE, 10, 3},
      {"size of a range", true, true, 6, 3, 0, AVSEEK_SIZE, 6, 3},
      {"size unknown", true, false, {}, 3, 0, AVSEEK_SIZE, -1, 3},
      {"set", true, true, {}, 3, 8, SEEK_SET, 8, 8},
      {"set past the end", true, true, {}, 3, 80, SEEK_SET, 80, 80},
      {"cur", true, true, {}, 3, 2, SEEK_CUR, 5, 5},
      {"cur back", true, true, {}, 3, -3, SEEK_CUR, 0, 0},
      {"end", true, true, {}, 3, -4, SEEK_END, 6, 6},
      {"end of a range", true, true, 6, 3, -1, SEEK_END, 5, 5},
      {"end, size unknown", true, false, {}, 3, -4, SEEK_END, -1, 3},
      {"set, size unknown", true, false, {}, 3, 9, SEEK_SET, 9, 9},
      {"cur, size unknown", true, false, {}, 3, 1, SEEK_CUR, 4, 4},
      {"negative target", true, true, {}, 3, -4, SEEK_CUR, -1, 3},
      {"negative set", true, true, {}, 3, -1, SEEK_SET, -1, 3},
      {"overflowing target", true, true, {}, 3, INT64_MAX, SEEK_CUR, -1, 3},
      {"whence 3", true, true, {}, 3, 0, 3, -1, 3},
      {"force flag ignored", true, true, {}, 3, 1, SEEK_SET | AVSEEK_FORCE, 1, 1},
      {"not seekable", false, true, {}, 3, 1, SEEK_SET, -1, 3},
      {"not seekable, size", false, true, {}, 3, 0, AVSEEK_SIZE, 10, 3},
  };
  EXPECT_EQ(io_seek(nullptr, 0, SEEK_SET), AVERROR(EINVAL));
  for (const auto& c : cases) {
    auto s = memory("0123456789");
    s->seekable = c.seekable;
    s->size_known = c.size_known;
    InputIo io = io_over(s, c.end);
    io.position = c.position;
    EXPECT_EQ(io_seek(&io, c.offset, c.whence), c.result) << c.what;
    EXPECT_EQ(io.position, c.position_after) << c.what;
  }
  auto s = memory("0123456789");
  InputIo io = io_over(s);
  io.cancel.cancel();
  EXPECT_EQ(io_seek(&io, 1, SEEK_SET), -1) << "cancelled";
  EXPECT_EQ(io_interrupt(&io), 1);
  EXPECT_EQ(io_interrupt(nullptr), 1);
  InputIo live = io_over(s);
  EXPECT_EQ(io_interrupt(&live), 0);
}

TEST(AvioCallbackTest, NestedOpenTable) {
  auto main_source = memory("playlist");
  auto segment = memory("0123456789");
  segment->seekable = false;
  main_source->related["http://h/seg.ts"] = segment;
  InputIo main = io_over(main_source);
  AVFormatContext* fmt = avformat_alloc_context();
  fmt->opaque = &main;
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> options;
    uint64_t position;
    std::optional<uint64_t> end;
  };
  const Case cases[] = {
      {"no options", {}, 0, std::nullopt},
      {"offset and end", {{"offset", "3"}, {"end_offset", "+7"}}, 3, 7},
      {"unparsable", {{"offset", "abc"}, {"end_offset", "abc"}}, 0, std::nullopt},
      {"empty", {{"offset", ""}, {"end_offset", "-1"}}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    AVDictionary* opts = nullptr;
    for (auto& [k, v] : c.options) av_dict_set(&opts, k, v, 0);
    AVIOContext* pb = nullptr;
    ASSERT_EQ(io_open_nested(fmt, &pb, "http://h/seg.ts", AVIO_FLAG_READ, &opts), 0) << c.what;
    av_dict_free(&opts);
    auto* io = static_cast<InputIo*>(pb->opaque);
    EXPECT_EQ(io->position, c.position) << c.what;
    EXPECT_EQ(io->end_offset, c.end) << c.what;
    EXPECT_EQ(io->error_slot, main.error_slot) << "one slot per input";
    EXPECT_EQ(pb->seek, nullptr) << "a non-seekable segment has no seek callback";
    main.cancel.child();
    EXPECT_EQ(io_close_nested(fmt, pb), 0);
  }
  EXPECT_EQ(io_close_nested(fmt, nullptr), 0);

  AVIOContext* pb = nullptr;
  EXPECT_EQ(io_open_nested(fmt, &pb, "http://h/seg.ts", AVIO_FLAG_WRITE, nullptr), AVERROR(EINVAL));
  EXPECT_EQ(io_open_nested(fmt, &pb, "http://h/\xff.ts", AVIO_FLAG_READ, nullptr), AVERROR(EINVAL));
  EXPECT_EQ(io_open_nested(fmt, &pb, nullptr, AVIO_FLAG_READ, nullptr), AVERROR(EINVAL));
  EXPECT_EQ(io_open_nested(fmt, &pb, "http://h/other.ts", AVIO_FLAG_READ, nullptr), AVERROR(EIO));
  EXPECT_EQ(main.error_slot->get(), "no such related resource");
  main.cancel.cancel();
  EXPECT_EQ(io_open_nested(fmt, &pb, "http://h/seg.ts", AVIO_FLAG_READ, nullptr), AVERROR_EXIT);
  EXPECT_EQ(pb, nullptr);
  AVFormatContext* bare = avformat_alloc_context();
  EXPECT_EQ(io_open_nested(bare, &pb, "http://h/seg.ts", AVIO_FLAG_READ, nullptr), AVERROR(EINVAL));
  avformat_free_context(bare);
  avformat_free_context(fmt);
}

TEST(MediaInputTest, OpenFailuresCarryTheirTexts) {
  auto file = file_bytes(fixtures().h264_aac_mp4());
  auto s = memory(file);
  auto nul = open_media_input(s, std::string("a\0b", 3));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(input_error_text(nul.error()), "input path contains a NUL byte");
  EXPECT_EQ(s->reads.load(), 0u) << "nothing is read";

  auto broken = memory(file);
  broken->fail_text = "HTTP status 503";
  auto failed = open_media_input(broken, std::string("x.mp4"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(input_error_text(failed.error()), "could not open source: HTTP status 503");

  auto garbage = open_media_input(memory(std::string(4096, '\x01')), std::nullopt);
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(input_error_text(garbage.error()), "could not open source: " + ffmpeg_error_text(AVERROR_INVALIDDATA));

  EXPECT_EQ(input_error_text({MediaInputError::Kind::ByteSource, "I/O error: x"}), "byte source failed: I/O error: x");
  EXPECT_EQ(input_error_text({MediaInputError::Kind::InvalidMetadata, ""}), "FFmpeg returned invalid stream metadata");
  EXPECT_EQ(ffmpeg_error_text(-123456789), "FFmpeg error -123456789");
}

TEST(MediaInputTest, SourcesWithoutTokenOrSeekStillOpen) {
  auto file = file_bytes(fixtures().mpeg_ts());
  auto plain = memory(file);
  plain->has_token = false;
  auto opened = open_media_input(plain, std::string("a.ts"));
  ASSERT_TRUE(opened.ok()) << input_error_text(opened.error());
  EXPECT_NE(opened->format()->pb->seek, nullptr);
  EXPECT_EQ(std::string(opened->format()->url), "a.ts");

  auto sequential = memory(file);
  sequential->seekable = false;
  auto seq = open_media_input(sequential, std::nullopt);
  ASSERT_TRUE(seq.ok()) << input_error_text(seq.error());
  EXPECT_EQ(seq->format()->pb->seek, nullptr) << "no seek callback at all";
  EXPECT_EQ(std::string(seq->format()->url), kDefaultInputName);
  EXPECT_TRUE(input_format_is(seq.value(), "mpegts"));
  EXPECT_FALSE(input_format_is(seq.value(), "mpeg"));

  // Cancelling the source's token cancels the input made from it.
  auto cancellable = memory(file);
  auto in = open_media_input(cancellable, std::nullopt);
  ASSERT_TRUE(in.ok());
  cancellable->token.cancel();
  AVPacket* pkt = av_packet_alloc();
  int rc = 0;
  while ((rc = av_read_frame(in->format(), pkt)) >= 0) av_packet_unref(pkt);
  av_packet_free(&pkt);
  EXPECT_EQ(rc, AVERROR_EXIT);
}

// Builds a format context by hand for the description rules.
struct HandMade {
  HandMade() : f(avformat_alloc_context()) {}
  ~HandMade() { avformat_free_context(f); }
  AVStream* stream(AVMediaType type, AVCodecID codec) {
    AVStream* s = avformat_new_stream(f, nullptr);
    s->codecpar->codec_type = type;
    s->codecpar->codec_id = codec;
    s->time_base = {1, 1000};
    return s;
  }
  void chapter(int64_t id, int64_t start, int64_t end, AVRational tb, const char* title) {
    auto* c = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
    c->id = id;
    c->start = start;
    c->end = end;
    c->time_base = tb;
    if (title) av_dict_set(&c->metadata, "title", title, 0);
    f->chapters = static_cast<AVChapter**>(av_realloc_array(f->chapters, f->nb_chapters + 1, sizeof(AVChapter*)));
    f->chapters[f->nb_chapters++] = c;
  }
  AVFormatContext* f;
};

TEST(DescribeMediaTest, StreamFieldsAndAbsentValues) {
  HandMade m;
  AVStream* v = m.stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264);
  v->codecpar->width = -4;
  v->codecpar->height = 720;
  v->avg_frame_rate = {30000, 1001};
  v->disposition = AV_DISPOSITION_DEFAULT;
  v->codecpar->color_trc = AVCOL_TRC_SMPTE2084;
  av_dict_set(&v->metadata, "TITLE", "", 0);
  av_dict_set(&v->metadata, "language", "UND", 0);
  AVStream* a = m.stream(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PROBE);
  a->avg_frame_rate = {5, 0};
  av_dict_set(&a->metadata, "Language", "fre", 0);
  av_dict_set(&a->metadata, "title", "Commentary \xff", 0);
  m.stream(AVMEDIA_TYPE_ATTACHMENT, AV_CODEC_ID_TTF);
  m.stream(AVMEDIA_TYPE_UNKNOWN, AV_CODEC_ID_NONE);
  auto d = describe_media(m.f, "the path");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->path, "the path");
  ASSERT_EQ(d->streams.size(), 4u);
  const StreamInfo& sv = d->streams[0];
  EXPECT_EQ(sv.kind, "video");
  EXPECT_EQ(sv.codec, "h264");
  EXPECT_FALSE(sv.title) << "an empty title is no title";
  EXPECT_FALSE(sv.language) << "\"UND\" is no language";
  EXPECT_EQ(sv.width, 0u);
  EXPECT_EQ(sv.height, 720u);
  EXPECT_NEAR(sv.frame_rate, 29.97, 0.001);
  EXPECT_TRUE(sv.is_default);
  EXPECT_EQ(sv.color_transfer, "smpte2084");
  EXPECT_EQ(sv.color_primaries, "unknown") << "FFmpeg's name of the unset value";
  const StreamInfo& sa = d->streams[1];
  EXPECT_EQ(sa.kind, "audio");
  EXPECT_EQ(sa.codec, "unknown");
  EXPECT_EQ(sa.language, "fre");
  EXPECT_EQ(sa.title, "Commentary \xef\xbf\xbd");
  EXPECT_EQ(sa.frame_rate, 0.0);
  EXPECT_EQ(sa.index, 1u);
  EXPECT_EQ(d->streams[2].kind, "attachment");
  EXPECT_EQ(d->streams[2].codec, "ttf");
  EXPECT_EQ(d->streams[3].kind, "unknown");
}

TEST(DescribeMediaTest, DurationRules) {
  struct Case {
    const char* what;
    int64_t container_us;
    std::vector<std::pair<int64_t, AVRational>> streams;
    std::optional<uint64_t> expected;
  };
  const Case cases[] = {
      {"container", 2'500'999, {{9000, {1, 1000}}}, 2500},
      {"500 us", 500, {}, 0},
      {"no container duration: longest stream", AV_NOPTS_VALUE, {{90000, {1, 90000}}, {3000, {1, 1000}}}, 3000},
      {"zero container: streams", 0, {{1500, {1, 1000}}}, 1500},
      {"nothing", AV_NOPTS_VALUE, {{AV_NOPTS_VALUE, {1, 1000}}}, std::nullopt},
      {"denominator 0", AV_NOPTS_VALUE, {{5, {1, 0}}}, std::nullopt},
      {"overflowing stream", AV_NOPTS_VALUE, {{INT64_MAX, {1000, 1}}, {700, {1, 1000}}}, 700},
  };
  for (const auto& c : cases) {
    HandMade m;
    m.f->duration = c.container_us;
    for (auto& [dur, tb] : c.streams) {
      AVStream* s = m.stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264);
      s->time_base = tb;
      s->duration = dur;
    }
    auto d = describe_media(m.f, "");
    ASSERT_TRUE(d.ok()) << c.what;
    EXPECT_EQ(d->duration_ms, c.expected) << c.what;
  }
}

TEST(DescribeMediaTest, ChaptersAreSortedStablyAndConverted) {
  HandMade m;
  m.chapter(7, 90, 120, {1, 1}, "Late");
  m.chapter(3, 1000, 2000, {1, 1000}, "First at one second");
  m.chapter(4, 1, 2, {1, 1}, "Second at one second");
  m.chapter(5, AV_NOPTS_VALUE, 5, {1, 0}, nullptr);
  auto d = describe_media(m.f, "");
  ASSERT_TRUE(d.ok());
  const std::vector<ChapterInfo> expected = {
      {5, "", 0, 0},
      {3, "First at one second", 1000, 2000},
      {4, "Second at one second", 1000, 2000},
      {7, "Late", 90000, 120000},
  };
  EXPECT_EQ(d->chapters, expected);
}

TEST(DescribeMediaTest, StreamWithoutCodecParametersFailsTheWholeDescription) {
  HandMade m;
  m.stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264);
  AVStream* broken = m.stream(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC);
  avcodec_parameters_free(&broken->codecpar);
  auto d = describe_media(m.f, "");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(input_error_text(d.error()), "FFmpeg returned invalid stream metadata");
}

TEST(ProbeMediaTest, RealFilesAreDescribed) {
  auto mp4 = probe_media(local_source(fixtures().h264_aac_mp4()), std::string("h264_aac.mp4"), "/media/a.mp4");
  ASSERT_TRUE(mp4.ok()) << input_error_text(mp4.error());
  EXPECT_EQ(mp4->path, "/media/a.mp4");
  ASSERT_EQ(mp4->streams.size(), 3u) << "the muxer writes the chapters as a text track";
  EXPECT_EQ(mp4->streams[0].kind, "video");
  EXPECT_EQ(mp4->streams[0].codec, "h264");
  EXPECT_EQ(mp4->streams[0].width, 128u);
  EXPECT_EQ(mp4->streams[0].frame_rate, 25.0);
  EXPECT_EQ(mp4->streams[1].codec, "aac");
  EXPECT_FALSE(mp4->streams[1].language);
  ASSERT_TRUE(mp4->duration_ms);
  EXPECT_NEAR(static_cast<double>(*mp4->duration_ms), 1000, 60);
  ASSERT_EQ(mp4->chapters.size(), 2u);
  EXPECT_EQ(mp4->chapters[0].title, "Opening");
  EXPECT_EQ(mp4->chapters[1].start_ms, 400);

  auto mkv = probe_media_headless(local_source(fixtures().hevc_opus_mkv()), std::nullopt, "");
  ASSERT_TRUE(mkv.ok()) << input_error_text(mkv.error());
  std::vector<std::pair<std::string, std::string>> kinds;
  for (auto& s : mkv->streams) kinds.emplace_back(s.kind, s.codec);
  const std::vector<std::pair<std::string, std::string>> expected = {{"video", "hevc"},      {"audio", "opus"},
                                                                     {"subtitle", "ass"},    {"subtitle", "subrip"},
                                                                     {"subtitle", "webvtt"}, {"attachment", "ttf"}};
  EXPECT_EQ(kinds, expected);
  EXPECT_EQ(mkv->streams[2].language, "jpn");
  EXPECT_EQ(mkv->streams[0].color_transfer, "unknown");
}

// Bytes read by the stream-information decision: none for a well-described MP4 or MKV.
TEST(ProbeMediaTest, StreamInformationPassIsSkippedOnlyForWellDescribedContainers) {
  struct Case {
    fs::path file;
    StreamKind kind;
    bool skipped;
  };
  const Case cases[] = {
      {fixtures().h264_aac_mp4(), StreamKind::Video, true},  {fixtures().h264_aac_mp4(), StreamKind::Audio, true},
      {fixtures().hevc_opus_mkv(), StreamKind::Video, true}, {fixtures().hevc_opus_mkv(), StreamKind::Audio, true},
      {fixtures().vp9_webm(), StreamKind::Video, false},  // VP9 is not among the trusted codecs
      {fixtures().vp9_webm(), StreamKind::Audio, false},  // no audio stream at all
      {fixtures().mpeg_ts(), StreamKind::Video, false},      {fixtures().mpeg_ts(), StreamKind::Audio, false},
  };
  for (const auto& c : cases) {
    auto s = memory(file_bytes(c.file));
    auto in = open_media_input(s, c.file.filename().string());
    ASSERT_TRUE(in.ok()) << c.file;
    EXPECT_EQ(stream_info_sufficient(in.value(), c.kind), c.skipped) << c.file;
    const uint64_t before = s->reads.load();
    ASSERT_TRUE(ensure_stream_info(in.value(), c.kind).ok()) << c.file;
    if (c.skipped) {
      EXPECT_EQ(s->reads.load(), before) << c.file << ": the header alone";
    } else if (c.file == fixtures().mpeg_ts()) {
      EXPECT_GT(s->reads.load(), before) << c.file << ": the pass reads on";
    }
  }
}

TEST(MediaInputHlsTest, PlaylistIsDemuxedThroughNestedOpens) {
  const fs::path playlist = fixtures().hls_vod();
  testing_support::NginxPeer nginx(playlist.parent_path());
  ASSERT_EQ(nginx.error(), "");
  SourceCacheConfig config;
  config.max_memory_bytes = 16 << 20;
  auto opened =
      open_media_source(config, MediaLocator{nginx.url("/list.m3u8"), {}}, std::nullopt, nullptr, CancelToken());
  ASSERT_TRUE(opened.ok()) << source_error_text(opened.error());
  auto in = open_media_input(opened.value().source, std::string("ignored"));
  ASSERT_TRUE(in.ok()) << input_error_text(in.error());
  EXPECT_TRUE(in->is_hls());
  EXPECT_EQ(std::string(in->format()->url), nginx.url("/list.m3u8"));
  ASSERT_TRUE(ensure_stream_info(in.value(), StreamKind::Video).ok());
  EXPECT_EQ(hls_best_video_stream(in.value()), 0);
  AVPacket* pkt = av_packet_alloc();
  int packets = 0;
  int64_t last_pts = 0;
  while (av_read_frame(in->format(), pkt) >= 0) {
    ++packets;
    last_pts = std::max(last_pts, pkt->pts);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  EXPECT_EQ(packets, 20) << "every segment's packets";
  AVRational tb = in->format()->streams[0]->time_base;
  EXPECT_GT(av_rescale_q(last_pts, tb, {1, 1000}), 1800);
}

TEST(MediaInputHlsTest, PlaylistNamingAFileUrlOpensNothing) {
  const fs::path playlist = fixtures().hls_vod();
  const std::string list =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n"
      "#EXTINF:0.5,\nfile://" +
      (playlist.parent_path() / "seg0.ts").string() + "\n#EXT-X-ENDLIST\n";
  testing_support::HttpPeer peer([&](const testing_support::PeerRequest& r) {
    auto a = testing_support::serve_bytes(list, r);
    a.headers.push_back({"Content-Type", "application/vnd.apple.mpegurl"});
    return a;
  });
  SourceCacheConfig config;
  config.max_memory_bytes = 16 << 20;
  auto opened =
      open_media_source(config, MediaLocator{peer.url("/list.m3u8"), {}}, std::nullopt, nullptr, CancelToken());
  ASSERT_TRUE(opened.ok()) << source_error_text(opened.error());
  auto in = open_media_input(opened.value().source, std::nullopt);
  if (in.ok()) {
    AVPacket* pkt = av_packet_alloc();
    EXPECT_LT(av_read_frame(in->format(), pkt), 0) << "the segment cannot be read";
    av_packet_free(&pkt);
    EXPECT_EQ(recorded_source_error(in.value()), "unsupported manifest resource scheme");
  } else {
    EXPECT_NE(input_error_text(in.error()).find("unsupported manifest resource scheme"), std::string::npos)
        << input_error_text(in.error());
  }
  for (auto& r : peer.requests()) EXPECT_EQ(r.target, "/list.m3u8") << "nothing but the playlist is fetched";
}

// A read blocked on a server that stopped sending ends when the token is cancelled.
TEST(MediaInputCancelTest, ReadBlockedOnAStalledServerEndsWithExit) {
  const std::string file = file_bytes(fixtures().mpeg_ts());
  testing_support::HttpPeer peer([&](const testing_support::PeerRequest& r) {
    auto a = testing_support::serve_bytes(file, r, true);
    if (r.method == "GET") a.stall_after = 20000;
    return a;
  });
  SourceCacheConfig config;
  auto opened = open_media_source(config, MediaLocator{peer.url("/a.ts"), {}}, std::nullopt, nullptr, CancelToken());
  ASSERT_TRUE(opened.ok()) << source_error_text(opened.error());
  auto source = opened.value().source;
  std::optional<Result<MediaProbe, MediaInputError>> result;
  std::thread reader([&] { result.emplace(probe_media(source, std::string("a.ts"), "")); });
  ASSERT_TRUE(peer.wait_requests(1));
  source->cancel();
  reader.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  const std::string text = input_error_text(result->error());
  EXPECT_NE(text.find(ffmpeg_error_text(AVERROR_EXIT)), std::string::npos) << text;
}

}  // namespace
