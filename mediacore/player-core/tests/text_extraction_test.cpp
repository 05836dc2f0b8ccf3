// Cues of embedded text tracks: intervals with their 30 s pre-roll seek, whole timelines, ASS
// markup, and cancellation.
#include <atomic>
#include <gtest/gtest.h>

#include "common/ffmpeg_tool.h"
#include "zandrel/player_core/subtitles/text_subtitle_extraction.h"
#include "zandrel/source/local_file_source.h"

namespace {

using namespace zandrel::player_core;
namespace ts = testing_support;

ts::TempDir& dir() {
  static ts::TempDir d("velmora-extract");
  return d;
}

// 100 s of 10 fps video (a key frame every second) with a SubRip track (1) and an ASS track (2).
const std::string& medium() {
  static const std::string path = [] {
    ts::writeFile(dir() / "cues.srt",
                  "1\n00:00:01,000 --> 00:00:02,000\n<i>early</i> one\n\n"
                  "2\n00:00:50,000 --> 00:01:00,000\nends at the start\n\n"
                  "3\n00:00:55,000 --> 00:01:05,000\nspans the start\n\n"
                  "4\n00:01:31,000 --> 00:01:32,000\nlate\n");
    ts::writeFile(dir() / "cues.ass",
                  "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\nStyle: "
                  "Default,Arial,20\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, "
                  "Effect, Text\nDialogue: 0,0:01:32.00,0:01:33.00,Default,,0,0,0,,{\\i1}Hello\\Nworld\n");
    const auto out = dir() / "medium.mkv";
    EXPECT_EQ(ts::runFfmpeg({"-f",        "lavfi",
                             "-i",        "testsrc=size=320x240:rate=10:d=100",
                             "-i",        (dir() / "cues.srt").string(),
                             "-i",        (dir() / "cues.ass").string(),
                             "-map",      "0:v",
                             "-map",      "1",
                             "-map",      "2",
                             "-c:v",      "libx264",
                             "-preset",   "ultrafast",
                             "-g",        "10",
                             "-c:s",      "copy",
                             out.string()}),
              "");
    return out.string();
  }();
  return path;
}

// Counts the bytes read through it.
class CountingSource final : public zandrel::ByteSource {
 public:
  explicit CountingSource(const std::string& path)
      : inner_(zandrel::open_local_file(path, zandrel::CancelToken()).value()) {}
  zandrel::SourceResult<size_t> read_at(uint64_t o, uint8_t* d, size_t l) override {
    return read_at_with_token(o, d, l, zandrel::CancelToken());
  }
  zandrel::SourceResult<size_t> read_at_with_token(uint64_t o, uint8_t* d, size_t l,
                                                   const zandrel::CancelToken& t) override {
    auto r = inner_->read_at_with_token(o, d, l, t);
    if (r.ok()) bytes += r.value();
    return r;
  }
  std::optional<uint64_t> size() override { return inner_->size(); }
  bool is_seekable() override { return true; }
  void cancel() override { inner_->cancel(); }
  std::atomic<uint64_t> bytes{0};

 private:
  zandrel::SharedSource inner_;
};

std::vector<std::string> texts(const TextResult<std::vector<SubtitleCue>>& r) {
  if (!r.ok()) ADD_FAILURE() << r.error();
  std::vector<std::string> out;
  if (r.ok())
    for (const auto& c : r.value()) out.push_back(c.text);
  return out;
}

TEST(TextExtraction, IntervalsOverlapWithExclusiveEnds) {
  const zandrel::CancelToken none;
  auto src = std::make_shared<CountingSource>(medium());
  EXPECT_EQ(texts(read_track_cues(src, std::nullopt, 1, CueInterval{60000, 70000}, none)),
            std::vector<std::string>{"spans the start"});
  EXPECT_EQ(texts(read_track_cues(src, std::nullopt, 1, CueInterval{90000, 95000}, none)),
            std::vector<std::string>{"late"});
  EXPECT_EQ(texts(read_track_cues(src, std::nullopt, 1, CueInterval{0, 3000}, none)),
            std::vector<std::string>{"early one"})
      << "tags are removed";
  EXPECT_EQ(texts(read_track_cues(src, std::nullopt, 2, CueInterval{90000, 95000}, none)),
            std::vector<std::string>{"Hello\nworld"});
}

TEST(TextExtraction, LateIntervalsSeekAndWholeTimelinesDoNot) {
  const zandrel::CancelToken none;
  const uint64_t size = *std::make_shared<CountingSource>(medium())->size();
  auto late = std::make_shared<CountingSource>(medium());
  ASSERT_EQ(texts(read_track_cues(late, std::nullopt, 1, CueInterval{90000, 95000}, none)).size(), 1u);
  auto from_start = std::make_shared<CountingSource>(medium());
  EXPECT_EQ(texts(read_track_cues(from_start, std::nullopt, 1, CueInterval{30000, 95000}, none)),
            (std::vector<std::string>{"ends at the start", "spans the start", "late"}))
      << "an interval from 30 s reads from the beginning";
  EXPECT_LT(late->bytes.load(), from_start->bytes.load() * 3 / 4)
      << "reading starts 30 s before a later interval, not at the beginning";
  auto whole = std::make_shared<CountingSource>(medium());
  EXPECT_EQ(texts(read_headless_track_cues(whole, std::nullopt, 1, none)),
            (std::vector<std::string>{"early one", "ends at the start", "spans the start", "late"}));
  EXPECT_GE(whole->bytes.load(), size * 9 / 10);
}

TEST(TextExtraction, CancelledRequestsFailWithoutPartialResults) {
  zandrel::CancelToken token;
  token.cancel();
  auto src = std::make_shared<CountingSource>(medium());
  const auto r = read_track_cues(src, std::nullopt, 1, std::nullopt, token);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "subtitle extraction cancelled");
}

}  // namespace
