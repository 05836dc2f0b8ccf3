// Embedded subtitle streams: text tracks of Matroska and MP4 fixtures made by the ffmpeg
// program, DVD bitmap packets written here, and the packet and rectangle rules as tables.
#include "zandrel/media_ffmpeg/subtitle_stream.h"

#include <gtest/gtest.h>

#include "media_fixtures.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

using namespace zandrel;
using namespace zandrel::media;
using namespace media_test;

namespace {

// One DVD subtitle packet: a w x h rectangle at (x, y) of one colour index, each line coded
// as "fill to the end of the line"; shown at once, with a stop command when asked.
std::string dvd_packet(int x, int y, int w, int h, int colour, std::optional<int> stop_ticks = std::nullopt) {
  std::string px;
  auto line = [&] {
    px += '\0';
    px += static_cast<char>(colour & 3);
  };
  const int top = 4;
  for (int r = 0; r < h; r += 2) line();
  const int bottom = 4 + static_cast<int>(px.size());
  for (int r = 1; r < h; r += 2) line();
  const int ctrl = 4 + static_cast<int>(px.size());
  auto u16 = [](std::string& s, int v) {
    s += static_cast<char>((v >> 8) & 0xff);
    s += static_cast<char>(v & 0xff);
  };
  std::string c;
  const int x2 = x + w - 1, y2 = y + h - 1;
  const int first_len = 2 + 2 + 1 + 3 + 3 + 7 + 5 + 1;
  const int second = ctrl + first_len;
  u16(c, 0);
  u16(c, stop_ticks ? second : ctrl);
  c += '\x01';
  c += '\x03';
  u16(c, 0x3210);
  c += '\x04';
  u16(c, 0xffff);
  c += '\x05';
  c += static_cast<char>(x >> 4);
  c += static_cast<char>(((x & 0xf) << 4) | (x2 >> 8));
  c += static_cast<char>(x2 & 0xff);
  c += static_cast<char>(y >> 4);
  c += static_cast<char>(((y & 0xf) << 4) | (y2 >> 8));
  c += static_cast<char>(y2 & 0xff);
  c += '\x06';
  u16(c, top);
  u16(c, bottom);
  c += '\xff';
  if (stop_ticks) {
    u16(c, *stop_ticks);
    u16(c, second);
    c += '\x02';
    c += '\xff';
  }
  std::string out;
  u16(out, 4 + static_cast<int>(px.size() + c.size()));
  u16(out, ctrl);
  return out + px + c;
}

AVPacket* packet_of(const std::string& bytes) {
  AVPacket* p = av_packet_alloc();
  av_new_packet(p, static_cast<int>(bytes.size()));
  std::memcpy(p->data, bytes.data(), bytes.size());
  return p;
}

std::unique_ptr<AVCodecContext, CodecContextDeleter> dvd_decoder() {
  AVCodecParameters* par = avcodec_parameters_alloc();
  par->codec_type = AVMEDIA_TYPE_SUBTITLE;
  par->codec_id = AV_CODEC_ID_DVD_SUBTITLE;
  auto d = open_bitmap_subtitle_decoder(par);
  avcodec_parameters_free(&par);
  if (!d.ok()) fixture_failed("cannot open the DVD subtitle decoder: " + decode_error_text(d.error()));
  return std::move(d.value());
}

// A Matroska file with one DVD subtitle stream and the given packets (start ms, bytes).
fs::path dvd_mkv(const fs::path& path, const std::vector<std::pair<int64_t, std::string>>& packets) {
  AVFormatContext* out = nullptr;
  EXPECT_GE(avformat_alloc_output_context2(&out, nullptr, "matroska", path.c_str()), 0);
  AVStream* st = avformat_new_stream(out, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
  st->codecpar->codec_id = AV_CODEC_ID_DVD_SUBTITLE;
  st->time_base = {1, 1000};
  EXPECT_GE(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  EXPECT_GE(avformat_write_header(out, nullptr), 0);
  for (auto& [ms, bytes] : packets) {
    AVPacket* p = packet_of(bytes);
    p->pts = p->dts = av_rescale_q(ms, {1, 1000}, st->time_base);
    p->duration = 0;
    p->stream_index = 0;
    EXPECT_GE(av_interleaved_write_frame(out, p), 0);
    av_packet_free(&p);
  }
  av_write_trailer(out);
  avio_closep(&out->pb);
  avformat_free_context(out);
  return path;
}

std::vector<SubtitleEvent> events_of(SubtitleStream& s, std::vector<int64_t>* keyframes = nullptr) {
  std::vector<SubtitleEvent> out;
  for (int guard = 0; guard < 1000; ++guard) {
    auto r = next_subtitle_event(s);
    EXPECT_TRUE(r.ok()) << decode_error_text(r.error());
    if (!r.ok() || std::holds_alternative<EndOfStream>(r.value())) break;
    if (auto* k = std::get_if<VideoKeyframe>(&r.value())) {
      if (keyframes) keyframes->push_back(k->pts_ms);
      continue;
    }
    out.push_back(std::get<SubtitleEvent>(r.value()));
  }
  return out;
}

TEST(SubtitleStreamTest, MatroskaTextTracks) {
  const fs::path mkv = fixtures().hevc_opus_mkv();
  struct Case {
    uint64_t stream;
    std::string codec;
    std::vector<SubtitleEvent> expected;
  };
  const Case cases[] = {
      {3, "subrip", {subtitle_event::Text{100, 400, "Hello"}, subtitle_event::Text{600, 300, "W\xef\xbf\xbdrld"}}},
      {4, "webvtt", {subtitle_event::Text{200, 500, "Caption"}}},
  };
  for (const auto& c : cases) {
    auto s = open_text_subtitle_stream(local_source(mkv), std::nullopt, c.stream, false);
    ASSERT_TRUE(s.ok()) << c.codec << ": " << decode_error_text(s.error());
    EXPECT_EQ(s->codec_name, c.codec);
    auto got = events_of(s.value());
    // The muxer moved every stream by the encoders' delay (a few ms): learnt from the first cue.
    ASSERT_FALSE(got.empty());
    const int64_t shift =
        std::get<subtitle_event::Text>(got[0]).start_ms - std::get<subtitle_event::Text>(c.expected[0]).start_ms;
    EXPECT_GE(shift, 0);
    EXPECT_LT(shift, 40);
    ASSERT_EQ(got.size(), c.expected.size()) << c.codec;
    for (size_t i = 0; i < got.size(); ++i) {
      auto want = std::get<subtitle_event::Text>(c.expected[i]);
      want.start_ms += shift;
      EXPECT_TRUE(got[i] == SubtitleEvent(want))
          << c.codec << " " << i << ": " << std::get<subtitle_event::Text>(got[i]).start_ms << " "
          << std::get<subtitle_event::Text>(got[i]).duration_ms << " " << std::get<subtitle_event::Text>(got[i]).text;
    }
  }
  // ASS lines come as the container holds them, invalid bytes included.
  auto ass = open_headless_subtitle_stream(local_source(mkv), std::nullopt, 2);
  ASSERT_TRUE(ass.ok());
  auto lines = events_of(ass.value());
  ASSERT_EQ(lines.size(), 2u);
  const auto& second = std::get<subtitle_event::AssLine>(lines[1]);
  EXPECT_EQ(second.start_ms - std::get<subtitle_event::AssLine>(lines[0]).start_ms, 500);
  EXPECT_EQ(second.duration_ms, 300);
  EXPECT_NE(second.line.find("Second \xff line"), std::string::npos) << second.line;
}

TEST(SubtitleStreamTest, AssSetupCarriesHeaderAndFonts) {
  auto s = open_streaming_subtitle_stream(local_source(fixtures().hevc_opus_mkv()), std::nullopt, 2);
  ASSERT_TRUE(s.ok());
  auto setup = read_ass_track_setup(s.value());
  ASSERT_TRUE(setup.header);
  EXPECT_NE(setup.header->find("[Script Info]"), std::string::npos);
  ASSERT_EQ(setup.fonts.size(), 1u);
  EXPECT_EQ(setup.fonts[0].file_name, "DejaVuSans.ttf");
  EXPECT_EQ(setup.fonts[0].data, file_bytes(kTestFont));
  // The attachment is stream 5: without its file name it is called after its index.
  av_dict_set(&s->input.format()->streams[5]->metadata, "filename", nullptr, 0);
  EXPECT_EQ(read_ass_track_setup(s.value()).fonts[0].file_name, "font-5");
  auto srt = open_streaming_subtitle_stream(local_source(fixtures().hevc_opus_mkv()), std::nullopt, 3);
  ASSERT_TRUE(srt.ok());
  EXPECT_FALSE(read_ass_track_setup(srt.value()).header) << "only ASS tracks have a header";
}

TEST(SubtitleStreamTest, KeyframeTrackingAndSeekReference) {
  auto mkv = open_streaming_subtitle_stream(local_source(fixtures().hevc_opus_mkv()), std::nullopt, 3);
  ASSERT_TRUE(mkv.ok());
  EXPECT_TRUE(mkv->tracks_video_keyframes);
  EXPECT_EQ(mkv->video_stream_index, 0);
  EXPECT_EQ(subtitle_seek_reference(mkv.value()), 0) << "Matroska seeks on the tracked video";
  EXPECT_EQ(mkv->input.format()->streams[0]->discard, AVDISCARD_NONKEY);
  EXPECT_EQ(mkv->input.format()->streams[1]->discard, AVDISCARD_ALL);
  std::vector<int64_t> keys;
  EXPECT_EQ(events_of(mkv.value(), &keys).size(), 2u);
  EXPECT_LT(keys.front(), 40);

  auto mov = open_streaming_subtitle_stream(local_source(fixtures().mov_text_mp4()), std::nullopt, 1);
  ASSERT_TRUE(mov.ok()) << decode_error_text(mov.error());
  EXPECT_TRUE(mov->tracks_video_keyframes);
  EXPECT_EQ(subtitle_seek_reference(mov.value()), 1) << "MOV seeks on the subtitle stream";
  // The MP4 muxer fills the gaps between cues with empty samples.
  auto shown = [](const std::vector<SubtitleEvent>& all) {
    std::vector<SubtitleEvent> out;
    for (auto& e : all)
      if (!std::get<subtitle_event::Text>(e).text.empty()) out.push_back(e);
    return out;
  };
  auto texts = shown(events_of(mov.value()));
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_TRUE(texts[0] == SubtitleEvent(subtitle_event::Text{100, 400, "Hello"}));
  ASSERT_TRUE(seek_subtitle_stream(mov.value(), 600).ok());
  auto after = shown(events_of(mov.value()));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after.back() == SubtitleEvent(subtitle_event::Text{600, 300, "World"}));
}

TEST(SubtitleStreamTest, OpeningErrors) {
  const fs::path mkv = fixtures().hevc_opus_mkv();
  struct Case {
    uint64_t stream;
    std::string error;
  };
  for (const auto& c : {Case{0, "FFmpeg decode failed: stream is not a usable subtitle track"},
                        Case{9, "FFmpeg decode failed: stream is not a usable subtitle track"},
                        Case{1ull << 31, "FFmpeg decode failed: stream is not a usable subtitle track"},
                        Case{5, "FFmpeg decode failed: stream is not a usable subtitle track"}}) {
    auto s = open_text_subtitle_stream(local_source(mkv), std::nullopt, c.stream, false);
    ASSERT_FALSE(s.ok()) << c.stream;
    EXPECT_EQ(decode_error_text(s.error()), c.error) << c.stream;
  }
}

TEST(SubtitleStreamTest, DvdBitmapTrack) {
  testing_support::TempDir dir;
  const fs::path file =
      dvd_mkv(dir / "dvd.mkv", {{1000, dvd_packet(600, 500, 200, 100, 1)}, {3000, dvd_packet(10, 10, 100, 50, 2, 90)}});
  auto refused = open_text_subtitle_stream(local_source(file), std::nullopt, 0, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(decode_error_text(refused.error()), "FFmpeg decode failed: unsupported subtitle codec dvd_subtitle");
  auto s = open_streaming_subtitle_stream(local_source(file), std::nullopt, 0);
  ASSERT_TRUE(s.ok()) << decode_error_text(s.error());
  EXPECT_FALSE(s->tracks_video_keyframes) << "no video to track";
  auto events = events_of(s.value());
  ASSERT_EQ(events.size(), 2u);
  const auto& first = std::get<subtitle_event::Bitmap>(events[0]);
  EXPECT_EQ(first.start_ms, 1000);
  EXPECT_FALSE(first.has_end) << "no stop command and no duration";
  ASSERT_TRUE(first.overlay);
  EXPECT_EQ(first.overlay->canvas_width, 800);
  EXPECT_EQ(first.overlay->canvas_height, 600);
  ASSERT_EQ(first.overlay->rects.size(), 1u);
  EXPECT_EQ(first.overlay->rects[0].x, 600);
  EXPECT_EQ(first.overlay->rects[0].width, 200);
  EXPECT_EQ(first.overlay->rects[0].rgba.size(), 200u * 100 * 4);
  const auto& second = std::get<subtitle_event::Bitmap>(events[1]);
  EXPECT_EQ(second.overlay->canvas_width, 720);
  EXPECT_EQ(second.overlay->canvas_height, 576);
  EXPECT_TRUE(second.has_end);
  EXPECT_GT(second.end_ms, 3000);
  ASSERT_TRUE(seek_subtitle_stream(s.value(), 2000).ok());
  EXPECT_GE(events_of(s.value()).size(), 1u);
}

TEST(SubtitleStreamTest, PgsTrackInMatroska) {
  testing_support::TempDir dir;
  write_file(dir / "subs.sup", pgs_sup(660, 900, 600, 80, 500, 1500));
  ffmpeg({"-i", (dir / "subs.sup").string(), "-copyts", "-c:s", "copy", (dir / "pgs.mkv").string()});
  auto s = open_streaming_subtitle_stream(local_source(dir / "pgs.mkv"), std::nullopt, 0);
  ASSERT_TRUE(s.ok()) << decode_error_text(s.error());
  EXPECT_EQ(s->codec_name, "hdmv_pgs_subtitle");
  auto events = events_of(s.value());
  ASSERT_EQ(events.size(), 2u);
  const auto& shown = std::get<subtitle_event::Bitmap>(events[0]);
  EXPECT_EQ(shown.start_ms, 500);
  ASSERT_TRUE(shown.overlay);
  EXPECT_EQ(shown.overlay->canvas_width, 1920) << "the presentation size";
  EXPECT_EQ(shown.overlay->canvas_height, 1080);
  ASSERT_EQ(shown.overlay->rects.size(), 1u);
  const auto& r = shown.overlay->rects[0];
  EXPECT_EQ(r.x, 660);
  EXPECT_EQ(r.y, 900);
  EXPECT_EQ(r.width, 600);
  EXPECT_EQ(r.height, 80);
  EXPECT_EQ(r.rgba[3], 255);
  EXPECT_GT(r.rgba[0], 240) << "white";
  const auto& cleared = std::get<subtitle_event::Bitmap>(events[1]);
  EXPECT_EQ(cleared.start_ms, 1500);
  EXPECT_FALSE(cleared.overlay) << "an empty display set shows nothing";
  auto refused = open_text_subtitle_stream(local_source(dir / "pgs.mkv"), std::nullopt, 0, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(decode_error_text(refused.error()), "FFmpeg decode failed: unsupported subtitle codec hdmv_pgs_subtitle");
}

TEST(SubtitleStreamTest, BitmapDurationRules) {
  auto dec = dvd_decoder();
  struct Case {
    std::optional<int> stop_ticks;
    int64_t packet_ms;
    bool has_end;
    int64_t min_end, max_end;
  };
  for (auto c : {Case{std::nullopt, 0, false, 0, 0}, Case{std::nullopt, 500, true, 2500, 2500},
                 Case{90, 0, true, 2000 + 1000, 2000 + 1100}, Case{90, 5000, true, 7000, 7000}}) {
    AVPacket* p = packet_of(dvd_packet(0, 0, 4, 4, 3, c.stop_ticks));
    auto r = decode_bitmap_subtitle(dec.get(), p, 2000, c.packet_ms);
    av_packet_free(&p);
    ASSERT_TRUE(r.ok() && r.value());
    EXPECT_EQ(r.value()->start_ms, 2000);
    EXPECT_EQ(r.value()->has_end, c.has_end) << c.packet_ms;
    if (c.has_end) {
      EXPECT_GE(r.value()->end_ms, c.min_end) << c.packet_ms;
      EXPECT_LE(r.value()->end_ms, c.max_end) << c.packet_ms;
    }
  }
  AVPacket* garbage = packet_of(std::string("\x00\x02", 2));
  auto bad = decode_bitmap_subtitle(dec.get(), garbage, 0, 0);
  av_packet_free(&garbage);
  EXPECT_TRUE(!bad.ok() || !bad.value() || !bad.value()->overlay) << "a broken packet shows nothing";
}

TEST(SubtitlePacketRulesTest, TextPacketTable) {
  struct Case {
    const char* what;
    std::string codec;
    std::string bytes;
    int64_t dur;
    std::optional<SubtitleEvent> expected;
  };
  const Case cases[] = {
      {"subrip, invalid byte", "subrip",
       "a\xff"
       "b",
       300,
       subtitle_event::Text{7, 300,
                            "a\xef\xbf\xbd"
                            "b"}},
      {"ass, same bytes", "ass",
       "0,0,Default,,0,0,0,,a\xff"
       "b",
       300,
       subtitle_event::AssLine{7, 300,
                               "0,0,Default,,0,0,0,,a\xff"
                               "b"}},
      {"mov_text", "mov_text", std::string("\x00\x02hi+styles", 11), 300, subtitle_event::Text{7, 300, "hi"}},
      {"mov_text of 1 byte", "mov_text", "x", 300, subtitle_event::Text{7, 300, ""}},
      {"mov_text prefix too long", "mov_text", std::string("\x00\x09hi", 4), 300, subtitle_event::Text{7, 300, ""}},
      {"duration 0", "webvtt", "x", 0, subtitle_event::Text{7, 1, "x"}},
      {"duration 1", "text", "x", 1, subtitle_event::Text{7, 1, "x"}},
      {"duration 2", "text", "x", 2, subtitle_event::Text{7, 2, "x"}},
      {"empty packet", "subrip", "", 300, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = text_subtitle_event(c.codec, reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                   static_cast<int>(c.bytes.size()), 7, c.dur);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (got) {
      EXPECT_TRUE(*got == *c.expected) << c.what;
    }
  }
}

TEST(SubtitlePacketRulesTest, BitmapRectangleTable) {
  uint8_t indices[6] = {0, 1, 2, 3, 0, 9};  // 3 x 2, linesize 3
  uint32_t palette[3] = {0xff102030, 0x80405060, 0x00000000};
  AVSubtitleRect r{};
  r.x = 4;
  r.y = 5;
  r.w = 3;
  r.h = 2;
  r.nb_colors = 3;
  r.data[0] = indices;
  r.data[1] = reinterpret_cast<uint8_t*>(palette);
  r.linesize[0] = 3;
  auto rgba = bitmap_rect_to_rgba(&r);
  ASSERT_TRUE(rgba);
  const std::vector<uint8_t> expected = {0x10, 0x20, 0x30, 0xff, 0x40, 0x50, 0x60, 0x80, 0, 0, 0, 0,
                                         0,    0,    0,    0,    0x10, 0x20, 0x30, 0xff, 0, 0, 0, 0};
  EXPECT_EQ(rgba->rgba, expected) << "index 3 = nb_colors and index 9 are transparent";
  EXPECT_EQ(rgba->x, 4);
  EXPECT_EQ(rgba->y, 5);
  struct Broken {
    const char* what;
    void (*spoil)(AVSubtitleRect&);
  };
  const Broken broken[] = {
      {"width 0", [](AVSubtitleRect& b) { b.w = 0; }},
      {"height 0", [](AVSubtitleRect& b) { b.h = 0; }},
      {"short lines", [](AVSubtitleRect& b) { b.linesize[0] = 2; }},
      {"no colours", [](AVSubtitleRect& b) { b.nb_colors = 0; }},
      {"257 colours", [](AVSubtitleRect& b) { b.nb_colors = 257; }},
      {"no palette", [](AVSubtitleRect& b) { b.data[1] = nullptr; }},
      {"no indices", [](AVSubtitleRect& b) { b.data[0] = nullptr; }},
  };
  for (const auto& b : broken) {
    AVSubtitleRect copy = r;
    b.spoil(copy);
    EXPECT_FALSE(bitmap_rect_to_rgba(&copy)) << b.what;
  }
  EXPECT_FALSE(bitmap_rect_to_rgba(nullptr));
}

}  // namespace
