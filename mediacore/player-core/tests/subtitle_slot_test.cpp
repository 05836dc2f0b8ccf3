// Subtitle slots through libass: pictures against ffmpeg's own libass filter over black (SRT styling
// against its conversion of the same file), the compositing rule, the identity of unchanged
// pictures, bitmap lookups and streaming tracks.
#include "zandrel/player_core/subtitles/subtitle_slot.h"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>

#include "common/ffmpeg_tool.h"
#include "zandrel/player_core/subtitles/dynamic_tracks.h"

namespace {

using namespace zandrel::player_core;
namespace sa = zandrel::subtitle_ass;
namespace ts = testing_support;

constexpr int kW = 640, kH = 360;

ts::TempDir& dir() {
  static ts::TempDir d("velmora-ass");
  return d;
}

const std::string kDejaVuScript =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\n\n[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, "
    "MarginV, Encoding\n"
    "Style: Default,DejaVu Sans,36,&H0000FFFF,&H000000FF,&H00202020,&H80000000,0,0,0,0,100,100,0,0,1,2,1,2,20,20,"
    "30,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:00.00,0:00:05.00,Default,,0,0,0,,Hello {\\c&H00FF8000&}world\\Nsecond line\n";

// ffmpeg's subtitles filter on black at 0.5 s, as RGB bytes; `options` are the filter's own
// (":name=value…").
std::vector<uint8_t> reference(const std::string& script_path, const std::string& options = "") {
  const auto out = dir() / "ref.rgb";
  const std::string err = ts::runFfmpeg({"-f", "lavfi", "-i", "color=black:s=640x360:r=10:d=1", "-vf",
                                         "format=rgb24,subtitles=" + script_path + options + ",select=eq(n\\,5)",
                                         "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", out.string()});
  EXPECT_EQ(err, "");
  const std::string bytes = ts::readFile(out);
  return {bytes.begin(), bytes.end()};
}

// Our overlay over black, as RGB bytes.
std::vector<uint8_t> over_black(const SharedOverlay& overlay) {
  std::vector<uint8_t> rgb(kW * kH * 3, 0);
  if (!overlay) return rgb;
  for (const auto& r : overlay->rects)
    for (int y = 0; y < r.height; ++y)
      for (int x = 0; x < r.width; ++x) {
        const uint8_t* p = &r.rgba[(static_cast<size_t>(y) * r.width + x) * 4];
        uint8_t* d = &rgb[(static_cast<size_t>(r.y + y) * kW + r.x + x) * 3];
        for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>((p[c] * p[3] + 127) / 255);
      }
  return rgb;
}

double mean_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  EXPECT_EQ(a.size(), b.size());
  double sum = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(a.size());
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  EXPECT_EQ(a.size(), b.size());
  double sum = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) sum += (int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i]));
  if (sum == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / sum);
}

double lit_fraction(const std::vector<uint8_t>& rgb) {
  size_t lit = 0;
  for (size_t i = 0; i < rgb.size(); i += 3) lit += (rgb[i] | rgb[i + 1] | rgb[i + 2]) > 32;
  return static_cast<double>(lit) / static_cast<double>(rgb.size() / 3);
}

const SlotParams kPlain{0, 1.0, 1.0, false, {}};

TEST(SubtitleSlot, ScriptsMatchTheLibassFilterOverBlack) {
  MemorySource srt("1\n00:00:00,000 --> 00:00:05,000\nA generated <i>SubRip</i> line\nand its second line\n");
  const auto doc = read_subtitle_document_into(srt, "x.srt").value();
  const struct {
    const char* name;
    std::string script;
  } cases[] = {{"dejavu", kDejaVuScript}, {"generated", doc.ass_text}};
  for (const auto& c : cases) {
    const auto path = dir() / (std::string(c.name) + ".ass");
    ts::writeFile(path, c.script);
    const auto ref = reference(path.string());
    SubtitleRenderState state;
    auto source = std::make_shared<const SubtitleRenderSource>(GeneratedScript{c.script});
    const auto overlay = render_subtitle_slot(state, source, 500, kW, kH, kPlain);
    ASSERT_TRUE(overlay) << c.name;
    const auto ours = over_black(overlay);
    EXPECT_GT(lit_fraction(ours), 0.005) << c.name << ": something was drawn";
    EXPECT_LT(mean_difference(ours, ref), 1.0) << c.name;
  }
}

// ffmpeg's own SubRip conversion, styled like the built-in header.
const std::string kBuiltinStyle =
    ":force_style='PlayResX=1280,PlayResY=720,Fontname=Arial,Fontsize=42,PrimaryColour=&H00FFFFFF,"
    "SecondaryColour=&H00FFFFFF,OutlineColour=&H00000000,BackColour=&H80000000,Outline=2,Shadow=1,MarginL=25,"
    "MarginR=25,MarginV=40,Encoding=1'";

// SRT styling is drawn as ffmpeg draws the same file. Where the two differ on purpose (brace
// blocks, unknown tags and nested pairs of one tag stay as written) the reference is an ASS
// line written by hand.
TEST(SubtitleSlot, SrtStylingMatchesTheFilterOfTheSameFile) {
  const struct {
    const char* name;
    std::string text;
    std::string ass;  // "": ffmpeg reads the SRT itself
  } cases[] = {
      {"toggles", "<b>bold</b> <i>italic</i> <u>under</u> <s>struck</s> plain", ""},
      {"case", "<B>bold</B> <I>italic</i> <U>under</u> <S>struck</S>", ""},
      {"colours",
       "<font color=\"#FF8000\">orange</font> <font color=red>red</font>\n<FONT COLOR=\"Yellow\">yellow</FONT>", ""},
      {"nested",
       "<b>bold <i>both</i> bold</b> <font color=\"#00FF00\">green <font color=blue>blue</font> green</font> white",
       ""},
      {"unclosed", "<i>italic to the end\n<font color=red>and red", ""},
      {"overlapping", "<font color=red>red <b>both</font> bold</b> plain", ""},
      {"literal", "{\\i1}braces{\\i0} {curly} <x>unknown</x> a < b > c back\\slash",
       "\\{\\i1\\}braces\\{\\i0\\} \\{curly\\} <x>unknown</x> a < b > c back\\slash"},
      {"same tag nested", "<b><b>bold</b> still bold</b> plain", "{\\b1}bold still bold{\\b0} plain"},
  };
  for (const auto& c : cases) {
    const std::string srt = "1\n00:00:00,000 --> 00:00:05,000\n" + c.text + "\n";
    std::vector<uint8_t> ref;
    if (c.ass.empty()) {
      const auto path = dir() / (std::string(c.name) + ".srt");
      ts::writeFile(path, srt);
      ref = reference(path.string(), kBuiltinStyle);
    } else {
      const auto path = dir() / (std::string(c.name) + ".ass");
      ts::writeFile(
          path, std::string(kBuiltinAssHeader) + "Dialogue: 0,0:00:00.00,0:00:05.00,Default,,0,0,0,," + c.ass + "\n");
      ref = reference(path.string());
    }
    MemorySource file(srt);
    auto doc = read_subtitle_document_into(file, "x.srt");
    ASSERT_TRUE(doc.ok()) << c.name;
    SubtitleRenderState state;
    auto source = std::make_shared<const SubtitleRenderSource>(ExternalDocument{doc.value()});
    const auto ours = over_black(render_subtitle_slot(state, source, 500, kW, kH, kPlain));
    EXPECT_GT(lit_fraction(ref), 0.003) << c.name << ": the reference drew something";
    EXPECT_GE(psnr(ours, ref), 34.0) << c.name;
  }
}

TEST(SubtitleSlot, EmbeddedTrackWithAnAttachedFontMatchesTheFilter) {
  const std::string font_path = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
  std::string script = kDejaVuScript;
  script.replace(script.find("DejaVu Sans"), 11, "DejaVu Serif");
  const auto ass = dir() / "serif.ass";
  ts::writeFile(ass, script);
  const auto mkv = dir() / "serif.mkv";
  ASSERT_EQ(ts::runFfmpeg({"-i", ass.string(), "-attach", font_path, "-metadata:s:t",
                           "mimetype=application/x-truetype-font", "-c", "copy", mkv.string()}),
            "");
  const auto ref = reference(mkv.string());
  const std::string header = script.substr(0, script.find("Dialogue:"));
  const std::string font = ts::readFile(font_path);
  EmbeddedAssTrack track{header,
                         {{"0,0,Default,,0,0,0,,Hello {\\c&H00FF8000&}world\\Nsecond line", 0, 5000}},
                         {{"DejaVuSerif.ttf", std::vector<uint8_t>(font.begin(), font.end())}}};
  SubtitleRenderState state;
  const auto overlay =
      render_subtitle_slot(state, std::make_shared<const SubtitleRenderSource>(track), 500, kW, kH, kPlain);
  ASSERT_TRUE(overlay);
  EXPECT_TRUE(state.has_fonts);
  EXPECT_LT(mean_difference(over_black(overlay), ref), 1.0);

  // A whole script after a track with attachments gets a renderer of its own, without them: a
  // fresh one was never configured (a negative size leaves it so); a reused one keeps its size.
  auto script_source = std::make_shared<const SubtitleRenderSource>(GeneratedScript{kDejaVuScript});
  EXPECT_EQ(render_subtitle_slot(state, script_source, 500, -1, kH, kPlain), nullptr);
  EXPECT_EQ(state.renderer->frame_width(), 0);
  EXPECT_FALSE(state.has_fonts);
  render_subtitle_slot(state, script_source, 500, kW, kH, kPlain);
  render_subtitle_slot(state, std::make_shared<const SubtitleRenderSource>(GeneratedScript{kDejaVuScript}), 500, -1, kH,
                       kPlain);
  EXPECT_EQ(state.renderer->frame_width(), kW) << "a renderer without attached fonts is reused";
  track.attachments.clear();
  const auto plain =
      render_subtitle_slot(state, std::make_shared<const SubtitleRenderSource>(track), 500, kW, kH, kPlain);
  EXPECT_TRUE(plain) << "no attachments still renders";
}

TEST(SubtitleSlot, UnchangedPicturesAreTheSameObject) {
  SubtitleRenderState state;
  auto source = std::make_shared<const SubtitleRenderSource>(GeneratedScript{kDejaVuScript});
  const auto a = render_subtitle_slot(state, source, 500, kW, kH, kPlain);
  const auto b = render_subtitle_slot(state, source, 500, kW, kH, kPlain);
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  sa::flush_ass_events(*state.renderer);
  EXPECT_EQ(render_subtitle_slot(state, source, 500, kW, kH, kPlain), nullptr) << "flushed: no events";
  EXPECT_EQ(render_subtitle_slot(state, source, 500, -1, kH, kPlain), nullptr);
  EXPECT_EQ(state.renderer->frame_width(), kW) << "a negative size leaves the configuration alone";
  // A second source object renders anew; no source empties the slot.
  auto again = std::make_shared<const SubtitleRenderSource>(GeneratedScript{kDejaVuScript});
  const auto c = render_subtitle_slot(state, again, 6000, kW, kH, kPlain);
  EXPECT_EQ(c, nullptr) << "after the event's end";
  EXPECT_EQ(render_subtitle_slot(state, nullptr, 500, kW, kH, kPlain), nullptr);
  EXPECT_FALSE(state.renderer);
  SubtitleRenderState delayed;
  EXPECT_TRUE(render_subtitle_slot(delayed, again, 5200, kW, kH, SlotParams{1000, 1.0, 1.0, false, {}}))
      << "the slot's delay moves the time";
}

TEST(SubtitleSlot, OverrideStyleStripsPositioningAndReloads) {
  std::string script = kDejaVuScript;
  script.replace(script.find("Hello"), 5, "{\\an8\\pos(10,10)\\fs20}Hello{\\alpha&H80&}");
  EXPECT_EQ(sa::strip_positioning_tags("{\\an8\\pos(10,10)\\fs20}Hello{\\alpha&H80&}"), "{\\fs20}Hello{\\alpha&H80&}");
  EXPECT_EQ(sa::strip_positioning_tags("a{b\\a5\\move(1,2,3,4)\\org(1,2)\\pos\\an}c{\\pos(1"),
            "a{b\\pos\\an}c{\\pos(1");
  EXPECT_EQ(sa::strip_positioning_tags_from_script("Dialogue: 0,1,2,3,4,5,6,7,8,{\\pos(1,2)}x\nDialogue: {\\pos(1,2)}"),
            "Dialogue: 0,1,2,3,4,5,6,7,8,{}x\nDialogue: {\\pos(1,2)}");
  EXPECT_EQ(sa::strip_positioning_tags_from_chunk("1,0,a,b,0,0,0,,{\\an1}x"), "1,0,a,b,0,0,0,,{}x");
  EXPECT_EQ(sa::strip_positioning_tags_from_chunk("1,0,a,b,0,0,0,,{\\an1}\xFF"), "1,0,a,b,0,0,0,,{\\an1}\xFF");
  SubtitleRenderState state;
  auto source = std::make_shared<const SubtitleRenderSource>(GeneratedScript{script});
  const auto top = render_subtitle_slot(state, source, 500, kW, kH, kPlain);
  const auto bottom = render_subtitle_slot(state, source, 500, kW, kH, SlotParams{0, 1.0, 1.0, true, {}});
  ASSERT_TRUE(top && bottom);
  EXPECT_LT(top->rects[0].y, kH / 2) << "\\an8 puts it at the top";
  EXPECT_GT(bottom->rects[0].y, kH / 2) << "the override style's bottom alignment wins";
}

// Han characters whose Chinese and Japanese forms differ: without the track's language the
// fallback font is the Japanese variant.
TEST(AssLanguage, TheTrackLanguageChoosesTheChineseGlyphs) {
  std::string script(kBuiltinAssHeader);
  script += "Dialogue: 0,0:00:00.00,0:00:05.00,Default,,0,0,0,,\xE7\x9B\xB4\xE9\xAA\xA8\xE8\x91\x9B\n";
  auto render = [&](const char* language) {
    auto r = sa::create_ass_renderer();
    EXPECT_TRUE(sa::load_ass_script(*r, script));
    if (language) {
      EXPECT_TRUE(sa::set_ass_track_language(*r, language));
    }
    const auto overlay = sa::render_ass_overlay(*r, 500, 1280, 720, 1.0, 1.0, false);
    EXPECT_TRUE(overlay);
    return overlay ? overlay->rects.at(0).rgba : std::vector<uint8_t>{};
  };
  const auto plain = render(nullptr);
  const auto chinese = render("zh-Hans");
  EXPECT_NE(plain, chinese);
  auto r = sa::create_ass_renderer();
  sa::load_ass_script(*r, script);
  EXPECT_TRUE(sa::set_ass_track_language(*r, "zh"));
  EXPECT_FALSE(sa::set_ass_track_language(*r, "ja")) << "a language the track already has stays";
}

// The slot hands the shown track's language to its renderer, also when only the language changes.
TEST(AssLanguage, TheSlotPassesItsTracksLanguage) {
  std::string script(kBuiltinAssHeader);
  script += "Dialogue: 0,0:00:00.00,0:00:05.00,Default,,0,0,0,,\xE7\x9B\xB4\xE9\xAA\xA8\xE8\x91\x9B\n";
  const auto source = std::make_shared<const SubtitleRenderSource>(GeneratedScript{script});
  SlotParams chinese{};
  chinese.language = "zh-Hans";
  auto pixels = [](const SharedOverlay& o) { return o ? o->rects.at(0).rgba : std::vector<uint8_t>{}; };
  SubtitleRenderState state;
  const auto plain = pixels(render_subtitle_slot(state, source, 500, 1280, 720, SlotParams{}));
  const auto switched = pixels(render_subtitle_slot(state, source, 500, 1280, 720, chinese));
  SubtitleRenderState fresh;
  const auto direct = pixels(render_subtitle_slot(fresh, source, 500, 1280, 720, chinese));
  ASSERT_FALSE(plain.empty());
  EXPECT_NE(plain, switched);
  EXPECT_EQ(switched, direct);
}

TEST(GlyphComposition, IntegerStraightAlphaRule) {
  const uint8_t full[4] = {255, 255, 255, 255};
  const uint8_t half[4] = {128, 128, 0, 128};
  const std::vector<sa::GlyphImage> images = {
      {full, 2, 2, 2, 10, 20, 0xFF000000},   // opaque red
      {half, 2, 2, 2, 11, 20, 0x0000FF40},   // blue, transparency 0x40, one column over the red
      {full, 2, 2, 2, 640, 0, 0xFFFFFF00},   // at the right edge: ignored
      {full, 2, 2, 1, 0, 0, 0xFFFFFF00},     // width above stride: ignored
      {full, 4, 1, 4, 638, 21, 0x00FF0000},  // crosses the right edge: cut to 2 pixels
  };
  const auto overlay = sa::compose_glyph_images(images, 640, 360);
  ASSERT_TRUE(overlay);
  const auto& r = overlay->rects.at(0);
  EXPECT_EQ(r.x, 10);
  EXPECT_EQ(r.y, 20);
  EXPECT_EQ(r.width, 630);
  EXPECT_EQ(r.height, 2);
  auto px = [&](int x, int y) {
    const uint8_t* p = &r.rgba[(static_cast<size_t>(y - 20) * r.width + (x - 10)) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(10, 20), (std::vector<int>{255, 0, 0, 255}));
  // Coverage 128 at transparency 0x40: sa = 128 * 191 / 255 = 95 over opaque red.
  const int sa_ = 128 * 191 / 255, dd = (255 - sa_) * 255 / 255, s = sa_ + dd;
  EXPECT_EQ(px(11, 20), (std::vector<int>{(255 * dd) / s, 0, (255 * sa_) / s, std::min(255, s)}));
  EXPECT_EQ(px(12, 20), (std::vector<int>{0, 0, 255 * sa_ / sa_, sa_}));
  EXPECT_EQ(px(11, 21), (std::vector<int>{255, 0, 0, 255})) << "coverage 0 keeps the destination exactly";
  EXPECT_EQ(px(639, 21), (std::vector<int>{0, 255, 0, 255}));
  EXPECT_EQ(sa::compose_glyph_images({images[2], images[3]}, 640, 360), nullptr);
}

TEST(BitmapCues, LastCueAtOrBeforeTheTime) {
  auto pic = std::make_shared<const sa::SubtitleOverlay>();
  auto other = std::make_shared<const sa::SubtitleOverlay>();
  const std::vector<BitmapCue> cues = {{2000, 1000, pic}, {std::nullopt, 3000, other}, {std::nullopt, 5000, nullptr}};
  const struct {
    int64_t t;
    SharedOverlay want;
  } cases[] = {{999, nullptr}, {1000, pic},   {1999, pic},    {2000, nullptr},
               {3000, other},  {4999, other}, {5000, nullptr}};
  for (const auto& c : cases) EXPECT_EQ(find_bitmap_overlay(cues, c.t), c.want) << c.t;
}

std::shared_ptr<const StreamingTrackSnapshot> snapshot(uint64_t generation, uint64_t revision,
                                                       std::vector<std::pair<int64_t, std::string>> texts) {
  auto s = std::make_shared<StreamingTrackSnapshot>();
  s->generation = generation;
  s->revision = revision;
  for (auto& [start, text] : texts)
    s->cues.push_back(std::make_shared<const SubtitleEvent>(TextEvent{start, 1000, text}));
  return s;
}

TEST(StreamingSlot, GrownSnapshotsFeedOnlyNewCuesAndRevisionsRefeed) {
  auto track = std::make_shared<StreamingSubtitleTrack>(false);
  auto source = std::make_shared<const SubtitleRenderSource>(StreamingTrack{track});
  SubtitleRenderState state;
  track->publish(snapshot(1, 0, {{0, "first"}}));
  EXPECT_EQ(render_subtitle_slot(state, source, 500, kW, kH, kPlain), nullptr) << "no setup yet";
  ASSERT_TRUE(track->set_ass_setup({std::string(kBuiltinAssHeader), {}}));
  EXPECT_FALSE(track->set_ass_setup({"other", {}}));
  EXPECT_TRUE(render_subtitle_slot(state, source, 500, kW, kH, kPlain));
  EXPECT_EQ(state.fed_count, 1u);
  track->publish(snapshot(1, 0, {{0, "first"}, {2000, "second"}}));
  EXPECT_TRUE(render_subtitle_slot(state, source, 2500, kW, kH, kPlain));
  EXPECT_EQ(state.fed_count, 2u);
  EXPECT_TRUE(render_subtitle_slot(state, source, 500, kW, kH, kPlain)) << "the first cue was kept, not re-fed";
  track->publish(snapshot(1, 1, {{2000, "second"}}));
  EXPECT_EQ(render_subtitle_slot(state, source, 500, kW, kH, kPlain), nullptr)
      << "a new revision re-feeds from scratch";
  EXPECT_TRUE(render_subtitle_slot(state, source, 2500, kW, kH, kPlain));
  track->reset();
  EXPECT_EQ(render_subtitle_slot(state, source, 2500, kW, kH, kPlain), nullptr) << "reset: nothing until republished";

  auto bitmaps = std::make_shared<StreamingSubtitleTrack>(true);
  auto pic = std::make_shared<const sa::SubtitleOverlay>();
  auto s = std::make_shared<StreamingTrackSnapshot>();
  s->generation = 1;
  s->cues.push_back(std::make_shared<const SubtitleEvent>(BitmapEvent{pic, 100, true, 200}));
  bitmaps->publish(s);
  SubtitleRenderState bstate;
  auto bsource = std::make_shared<const SubtitleRenderSource>(StreamingTrack{bitmaps});
  EXPECT_EQ(render_subtitle_slot(bstate, bsource, 150, kW, kH, kPlain), pic);
  EXPECT_EQ(render_subtitle_slot(bstate, bsource, 200, kW, kH, kPlain), nullptr);
}

TEST(DynamicTrackSlot, CuesInDescendingTimeShowEachAtItsTime) {
  DynamicTrackTable table;
  table[1];
  upsert_dynamic_cue(table, 1, SubtitleCue{1, 3000, 4000, "later", std::nullopt, true});
  upsert_dynamic_cue(table, 1, SubtitleCue{2, 1000, 2000, "earlier", std::nullopt, true});
  const auto source = build_dynamic_track_ass(table, 1);
  SubtitleRenderState state;
  EXPECT_TRUE(render_subtitle_slot(state, source, 1500, kW, kH, kPlain));
  EXPECT_TRUE(render_subtitle_slot(state, source, 3500, kW, kH, kPlain));
  EXPECT_FALSE(render_subtitle_slot(state, source, 2500, kW, kH, kPlain));
}

}  // namespace
