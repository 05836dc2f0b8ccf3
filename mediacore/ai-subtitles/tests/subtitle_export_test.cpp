// The exported subtitle files, byte for byte, and as real consumers read them: the ASS script
// by libass, the SRT file by FFmpeg's demuxer.
#include "zandrel/ai_subtitles/subtitle_export.h"

#include <ass/ass.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstring>
#include <string>
#include <vector>

namespace zandrel {
namespace {

Cue cue(uint64_t id, int64_t start, int64_t end, std::string text, std::optional<std::string> translation = {}) {
  return Cue{id, start, end, std::move(text), std::move(translation), true};
}

const std::string kAssHeader =
    "[Script Info]\n"
    "Title: Night train\n"
    "ScriptType: v4.00+\n"
    "PlayResX: 1920\n"
    "PlayResY: 1080\n"
    "WrapStyle: 0\n"
    "ScaledBorderAndShadow: yes\n"
    "\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, "
    "MarginV, Encoding\n"
    "Style: Primary,Arial,52,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,3,1,2,48,48,114,1\n"
    "Style: Secondary,Arial,39,&H00E0E0E0,&H00FFFFFF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,2,1,2,48,48,55,1\n"
    "\n"
    "[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// Out of order, with an id tie, cues that are left out, line breaks, an override and times
// that need rounding.
const std::vector<Cue> kCues = {
    cue(2, 3000, 4000, "World"),         cue(1, 1000, 2500, "Hello", "  \xE4\xBD\xA0\xE5\xA5\xBD "),
    cue(9, -1, 500, "before the start"), cue(8, 5000, 5000, "empty time"),
    cue(7, 6000, 7000, " \t "),          cue(4, 3725042, 3726001, "Line one\r\nline two\rthree{\\b1}\\x", "   "),
    cue(3, 3725042, 3725050, "Tie"),
};

TEST(SubtitleExportTest, WritesSrtGolden) {
  EXPECT_EQ(export_srt(kCues, true),
            "1\n00:00:01,000 --> 00:00:02,500\n\xE4\xBD\xA0\xE5\xA5\xBD\nHello\n"
            "\n2\n00:00:03,000 --> 00:00:04,000\nWorld\n"
            "\n3\n01:02:05,042 --> 01:02:05,050\nTie\n"
            "\n4\n01:02:05,042 --> 01:02:06,001\nLine one\nline two\nthree{\\b1}\\x\n");
  EXPECT_EQ(export_srt(kCues, false).substr(0, 38), "1\n00:00:01,000 --> 00:00:02,500\nHello\n");
  EXPECT_EQ(export_srt({}, true), "");
  EXPECT_EQ(export_srt({cue(1, 360000000, 360000001, "x")}, false), "1\n100:00:00,000 --> 100:00:00,001\nx\n");
}

TEST(SubtitleExportTest, WritesAssGolden) {
  EXPECT_EQ(export_ass(kCues, "Night\r\ntrain", true),
            kAssHeader +
                "Dialogue: 0,0:00:01.00,0:00:02.50,Primary,,0,0,0,,\xE4\xBD\xA0\xE5\xA5\xBD\n"
                "Dialogue: 1,0:00:01.00,0:00:02.50,Secondary,,0,0,0,,Hello\n"
                "Dialogue: 0,0:00:03.00,0:00:04.00,Primary,,0,0,55,,World\n"
                "Dialogue: 0,1:02:05.04,1:02:05.05,Primary,,0,0,55,,Tie\n"
                "Dialogue: 0,1:02:05.04,1:02:06.01,Primary,,0,0,55,,Line one\\Nline two\\Nthree\\{\xEF\xBC\xBC"
                "b1\\}\xEF\xBC\xBCx\n");
  EXPECT_EQ(export_ass({}, "Night train", false), kAssHeader);
  EXPECT_EQ(export_subtitles({}, std::nullopt, false), "");
  // An end of 1230 ms needs no rounding; 1231 rounds up.
  const std::string ass = export_ass({cue(1, 0, 1230, "a"), cue(2, 2000, 2231, "b")}, "t", false);
  EXPECT_NE(ass.find("0:00:00.00,0:00:01.23,"), std::string::npos);
  EXPECT_NE(ass.find("0:00:02.00,0:00:02.24,"), std::string::npos);
}

TEST(SubtitleExportTest, LibassReadsTheEventsOfTheScript) {
  std::string script = export_ass(kCues, "Night train", true);
  ASS_Library* library = ass_library_init();
  ASSERT_NE(library, nullptr);
  ASS_Track* track = ass_read_memory(library, script.data(), script.size(), nullptr);
  ASSERT_NE(track, nullptr);
  struct Event {
    long long start, duration;
    int layer;
    std::string style, text;
    int margin_v;
  };
  std::vector<Event> events;
  for (int i = 0; i < track->n_events; ++i) {
    const ASS_Event& e = track->events[i];
    events.push_back({e.Start, e.Duration, e.Layer, track->styles[e.Style].Name, e.Text, e.MarginV});
  }
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].start, 1000);
  EXPECT_EQ(events[0].duration, 1500);
  EXPECT_EQ(events[0].style, "Primary");
  EXPECT_EQ(events[1].style, "Secondary");
  EXPECT_EQ(events[1].layer, 1);
  EXPECT_EQ(events[1].text, "Hello");
  EXPECT_EQ(events[2].margin_v, 55);
  EXPECT_EQ(events[4].start, 3725040);
  EXPECT_EQ(events[4].duration, 970);
  // The override arrives as escaped text, not as a tag.
  EXPECT_EQ(events[4].text,
            "Line one\\Nline two\\Nthree\\{\xEF\xBC\xBC"
            "b1\\}\xEF\xBC\xBCx");
  EXPECT_EQ(std::string(track->styles[track->default_style].Name), "Default");
  ass_free_track(track);
  ass_library_done(library);
}

struct Packet {
  int64_t pts, duration;
  std::string text;
  bool operator==(const Packet&) const = default;
};

// The packets FFmpeg's SRT demuxer reads from the bytes.
std::vector<Packet> demux_srt(const std::string& srt) {
  struct Reader {
    const std::string* bytes;
    size_t at = 0;
  } reader{&srt};
  const size_t size = 4096;
  auto* buffer = static_cast<unsigned char*>(av_malloc(size));
  AVIOContext* io = avio_alloc_context(
      buffer, static_cast<int>(size), 0, &reader,
      [](void* opaque, uint8_t* out, int n) -> int {
        auto* r = static_cast<Reader*>(opaque);
        const size_t left = r->bytes->size() - r->at;
        if (left == 0) return AVERROR_EOF;
        const size_t take = std::min(left, static_cast<size_t>(n));
        std::memcpy(out, r->bytes->data() + r->at, take);
        r->at += take;
        return static_cast<int>(take);
      },
      nullptr, nullptr);
  AVFormatContext* format = avformat_alloc_context();
  format->pb = io;
  std::vector<Packet> packets;
  if (avformat_open_input(&format, nullptr, av_find_input_format("srt"), nullptr) == 0) {
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
      packets.push_back({packet->pts, packet->duration,
                         std::string(reinterpret_cast<const char*>(packet->data), static_cast<size_t>(packet->size))});
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
  } else {
    ADD_FAILURE() << "FFmpeg refused the SRT file";
    avformat_free_context(format);
  }
  av_freep(&io->buffer);
  avio_context_free(&io);
  return packets;
}

TEST(SubtitleExportTest, FfmpegReadsEverySrtBlock) {
  EXPECT_EQ(demux_srt(export_srt(kCues, true)),
            (std::vector<Packet>{{1000, 1500, "\xE4\xBD\xA0\xE5\xA5\xBD\nHello"},
                                 {3000, 1000, "World"},
                                 {3725042, 8, "Tie"},
                                 {3725042, 959, "Line one\nline two\nthree{\\b1}\\x"}}));
}

// A blank line inside a cue's text or translation would end its SRT block early: readers then
// lose the rest of the cue and misnumber what follows.
TEST(SubtitleExportTest, SrtLeavesOutLinesThatAreBlank) {
  const std::vector<Cue> cues = {
      cue(1, 1000, 2000, "\nFirst\n\nstill first\n \n", "Erste\r\n\r\nnoch erste"),
      cue(2, 3000, 4000, "Second"),
  };
  const std::string srt = export_srt(cues, true);
  EXPECT_EQ(srt,
            "1\n00:00:01,000 --> 00:00:02,000\nErste\nnoch erste\nFirst\nstill first\n"
            "\n2\n00:00:03,000 --> 00:00:04,000\nSecond\n");
  EXPECT_EQ(demux_srt(srt),
            (std::vector<Packet>{{1000, 1000, "Erste\nnoch erste\nFirst\nstill first"}, {3000, 1000, "Second"}}));
  // ASS keeps the lines as they are.
  EXPECT_NE(export_ass(cues, "t", false).find(",,\\NFirst\\N\\Nstill first\\N \\N\n"), std::string::npos);
}

}  // namespace
}  // namespace zandrel
