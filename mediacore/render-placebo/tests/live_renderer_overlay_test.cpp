// Subtitle overlays as the window shows them: a PGS picture decoded by FFmpeg and a libass line,
// handed over by the engine's converter into the live renderer's two slots, drawn over a
// letterboxed picture and read back, against a reference worked out here from the canvas-to-video
// mapping, the fitting rule and straight-alpha blending.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>

#include "common/ffmpeg_tool.h"
#include "common/temp_dir.h"
#include "x11_test_window.h"
#include "zandrel/media_ffmpeg/subtitle_stream.h"
#include "zandrel/platform_linux/window_surface.h"
#include "zandrel/render_placebo/placebo_live_renderer.h"
#include "zandrel/render_placebo/renderer_settings.h"
#include "zandrel/source/local_file_source.h"
#include "zandrel/subtitle_ass/raster.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace {
namespace overlay_test {

using namespace zandrel::render_placebo;
using namespace std::chrono_literals;
using testing_window::Rgb;
using testing_window::WindowImage;
using testing_window::X11TestWindow;
using zandrel::media::DecodedVideoFrame;
using zandrel::player_core::RenderStatus;
using zandrel::player_core::SharedVideoFrame;
using zandrel::subtitles::OverlayRect;
using zandrel::subtitles::SharedOverlay;
using zandrel::subtitles::SubtitleOverlay;
namespace fs = std::filesystem;
namespace ts = testing_support;

// A 4:3 picture in a 16:9 window: bars of 20 pixels left and right, the video at x 20..140.
constexpr int kFrameW = 64, kFrameH = 48;
constexpr int kWindowW = 160, kWindowH = 90;
constexpr double kVideoX = 20, kVideoY = 0, kVideoW = 120, kVideoH = 90;
const Rgb kVideo{60, 90, 150};

// ---- the picture under the subtitles: one colour, sRGB, lossless ----

fs::path uniform_picture() {
  const fs::path dir = ZANDREL_OVERLAY_FIXTURE_DIR;
  const std::string name = "uniform.mkv";
  if (fs::exists(dir / name)) return dir / name;
  ts::TempDir work("overlay-raw");
  const fs::path raw_path = work.path() / "planes.raw";
  const size_t plane = static_cast<size_t>(kFrameW) * kFrameH;
  std::string raw;
  raw.append(plane, static_cast<char>(kVideo.g));  // gbrp: G, B, R planes
  raw.append(plane, static_cast<char>(kVideo.b));
  raw.append(plane, static_cast<char>(kVideo.r));
  std::ofstream(raw_path, std::ios::binary).write(raw.data(), static_cast<std::streamsize>(raw.size()));
  const fs::path out = ts::ffmpegFixture(dir, name,
                                         {"-f",
                                          "rawvideo",
                                          "-pix_fmt",
                                          "gbrp",
                                          "-s",
                                          std::to_string(kFrameW) + "x" + std::to_string(kFrameH),
                                          "-i",
                                          raw_path.string(),
                                          "-frames:v",
                                          "1",
                                          "-c:v",
                                          "ffv1",
                                          "-pix_fmt",
                                          "gbrp",
                                          "-color_primaries",
                                          "bt709",
                                          "-color_trc",
                                          "iec61966-2-1",
                                          "-colorspace",
                                          "rgb"});
  EXPECT_FALSE(out.empty());
  return out;
}

SharedVideoFrame decode_first(const fs::path& file) {
  auto source = zandrel::open_local_file(file.string(), zandrel::CancelToken());
  if (!source.ok()) return nullptr;
  auto decoder = zandrel::media::open_video_decoder_sw(source.value(), std::nullopt, std::nullopt);
  if (!decoder.ok()) return nullptr;
  auto frame = zandrel::media::decode_frame_near(decoder.value(), 0);
  if (!frame.ok()) return nullptr;
  return std::make_shared<const DecodedVideoFrame>(std::move(frame.value()));
}

// ---- a PGS display set written here, decoded by FFmpeg's own decoder ----

struct PgsColour {
  int y, cr, cb, alpha;
};

// One packet (the segments of one display set, as the demuxer hands them on): a `w` x `h`
// object at (x, y) on a `canvas_w` x `canvas_h` presentation, each row the same runs of
// `run` pixels of palette entries 1, 2, ... in turn.
std::string pgs_display_set(int canvas_w, int canvas_h, int x, int y, int w, int h, int run,
                            const std::vector<PgsColour>& palette) {
  std::string out;
  auto u8 = [](std::string& s, int v) { s += static_cast<char>(v & 0xff); };
  auto u16 = [&](std::string& s, int v) {
    u8(s, v >> 8);
    u8(s, v);
  };
  auto segment = [&](int type, const std::string& body) {
    u8(out, type);
    u16(out, static_cast<int>(body.size()));
    out += body;
  };
  std::string pcs;
  u16(pcs, canvas_w);
  u16(pcs, canvas_h);
  u8(pcs, 0x10);  // frame rate code
  u16(pcs, 0);    // composition number
  u8(pcs, 0x80);  // epoch start
  u8(pcs, 0);     // no palette update
  u8(pcs, 0);     // palette id
  u8(pcs, 1);     // one object
  u16(pcs, 0);    // object id
  u8(pcs, 0);     // window id
  u8(pcs, 0);     // not cropped
  u16(pcs, x);
  u16(pcs, y);
  segment(0x16, pcs);
  std::string wds;
  u8(wds, 1);
  u8(wds, 0);
  u16(wds, x);
  u16(wds, y);
  u16(wds, w);
  u16(wds, h);
  segment(0x17, wds);
  std::string pds;
  u8(pds, 0);  // palette id
  u8(pds, 0);  // version
  for (size_t i = 0; i < palette.size(); ++i) {
    u8(pds, static_cast<int>(i) + 1);
    for (int v : {palette[i].y, palette[i].cr, palette[i].cb, palette[i].alpha}) u8(pds, v);
  }
  segment(0x14, pds);
  std::string rle;
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; col += run) {
      const int n = std::min(run, w - col);
      const int colour = static_cast<int>((col / run) % palette.size()) + 1;
      u8(rle, 0);
      if (n < 64) {
        u8(rle, 0x80 | n);
      } else {
        u8(rle, 0xc0 | (n >> 8));
        u8(rle, n & 0xff);
      }
      u8(rle, colour);
    }
    u8(rle, 0);
    u8(rle, 0);  // end of line
  }
  std::string ods;
  u16(ods, 0);    // object id
  u8(ods, 0);     // version
  u8(ods, 0xc0);  // first and last fragment
  const int length = static_cast<int>(rle.size()) + 4;
  u8(ods, length >> 16);
  u16(ods, length & 0xffff);
  u16(ods, w);
  u16(ods, h);
  ods += rle;
  segment(0x15, ods);
  segment(0x80, "");
  return out;
}

SharedOverlay decode_pgs(const std::string& bytes) {
  AVCodecParameters* par = avcodec_parameters_alloc();
  par->codec_type = AVMEDIA_TYPE_SUBTITLE;
  par->codec_id = AV_CODEC_ID_HDMV_PGS_SUBTITLE;
  auto decoder = zandrel::media::open_bitmap_subtitle_decoder(par);
  avcodec_parameters_free(&par);
  if (!decoder.ok()) return nullptr;
  AVPacket* packet = av_packet_alloc();
  SharedOverlay overlay;
  if (packet && av_new_packet(packet, static_cast<int>(bytes.size())) == 0) {
    std::memcpy(packet->data, bytes.data(), bytes.size());
    auto event = zandrel::media::decode_bitmap_subtitle(decoder.value().get(), packet, 0, 0);
    if (event.ok() && event.value()) overlay = event.value()->overlay;
  }
  av_packet_free(&packet);
  return overlay;
}

// An opaque red, a white at half and a blue at three quarters coverage, and a bright green of
// coverage 0: with straight alpha the last leaves the video alone and the others mix with it.
const std::vector<PgsColour> kPgsPalette = {
    {81, 240, 90, 255}, {235, 128, 128, 128}, {41, 110, 240, 192}, {145, 34, 54, 0}};

// ---- a libass line on the canvas of the video rectangle's size ----

const char* const kAssScript =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 120\nPlayResY: 90\n\n[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, "
    "MarginV, Encoding\n"
    "Style: Default,DejaVu Sans,20,&H0000FFFF,&H000000FF,&H00202020,&H80000000,0,0,0,0,100,100,0,0,1,1.5,0,2,4,4,"
    "6,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:00.00,0:00:05.00,Default,,0,0,0,,Hi {\\c&H40FF40&\\alpha&H60&}there\n";

SharedOverlay libass_line() {
  std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
  std::vector<uint8_t> font((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (font.empty()) return nullptr;
  auto renderer = zandrel::subtitle_ass::create_ass_renderer_with_fonts({{"DejaVuSans.ttf", std::move(font)}});
  if (!renderer || !zandrel::subtitle_ass::load_ass_script(*renderer, kAssScript)) return nullptr;
  return zandrel::subtitle_ass::render_ass_overlay(*renderer, 500, static_cast<int32_t>(kVideoW),
                                                   static_cast<int32_t>(kVideoH), 1.0, 1.0, false);
}

// ---- the reference ----

struct Box {
  double x0, y0, x1, y1;
};

// Where a slot's images land in the window: the fitting transform (identity for a negative
// anchor), then the canvas stretched onto the video rectangle per axis.
struct SlotPicture {
  SharedOverlay overlay;
  float max_scale = 1.0f;
  float anchor = -1.0f;
  // Checked this far from image edges and texel boundaries (filtering mixes there); 0 when the
  // images are drawn texel for pixel and every pixel can be asked for.
  double margin = 0;

  std::vector<Box> placed() const {
    double s = 1, ox = 0, oy = 0;
    const double cw = overlay->canvas_width, ch = overlay->canvas_height;
    if (anchor >= 0 && !overlay->rects.empty()) {
      double mx = 1e300, my = 1e300, ex = -1e300, ey = -1e300;
      for (const auto& r : overlay->rects) {
        mx = std::min(mx, double(r.x)), my = std::min(my, double(r.y));
        ex = std::max(ex, double(r.x) + r.width), ey = std::max(ey, double(r.y) + r.height);
      }
      const double bw = std::max(ex - mx, 1.0), bh = std::max(ey - my, 1.0);
      s = std::min({cw / bw, ch / bh, double(max_scale)});
      const double x = std::clamp(0.5 * cw + s * (mx - 0.5 * cw), 0.0, cw - s * bw);
      const double y = std::clamp(anchor * ch - 0.5 * s * bh, 0.0, ch - s * bh);
      ox = x - s * mx, oy = y - s * my;
    }
    const double kx = kVideoW / cw, ky = kVideoH / ch;
    std::vector<Box> out;
    for (const auto& r : overlay->rects)
      out.push_back({(s * r.x + ox) * kx + kVideoX, (s * r.y + oy) * ky + kVideoY,
                     (s * (r.x + r.width) + ox) * kx + kVideoX, (s * (r.y + r.height) + oy) * ky + kVideoY});
    return out;
  }
};

int blend(int over, int under, int alpha) {
  return static_cast<int>(std::lround((over * alpha + under * (255.0 - alpha)) / 255.0));
}

// What a window pixel must show: the video or its bars, with every placed image over it in
// order, blended with straight alpha. A pixel whose neighbourhood of the slot's margin sees more
// than one texel, or an image edge, is left out.
std::optional<Rgb> expected_pixel(const std::vector<SlotPicture>& slots, int x, int y) {
  const double cx = x + 0.5, cy = y + 0.5;
  const bool in_video = cx >= kVideoX && cx < kVideoX + kVideoW && cy >= kVideoY && cy < kVideoY + kVideoH;
  Rgb out = in_video ? kVideo : Rgb{};
  for (const auto& slot : slots) {
    const double offsets[] = {-slot.margin, 0.0, slot.margin};
    const std::vector<Box> boxes = slot.placed();
    for (size_t i = 0; i < boxes.size(); ++i) {
      const Box& b = boxes[i];
      const OverlayRect& r = slot.overlay->rects[i];
      std::optional<size_t> texel;
      bool hit = false, missed = false;
      for (double dx : offsets)
        for (double dy : offsets) {
          const double px = cx + dx, py = cy + dy;
          if (px < b.x0 || px >= b.x1 || py < b.y0 || py >= b.y1) {
            missed = true;
            continue;
          }
          hit = true;
          const int tx = std::clamp(static_cast<int>((px - b.x0) / (b.x1 - b.x0) * r.width), 0, r.width - 1);
          const int ty = std::clamp(static_cast<int>((py - b.y0) / (b.y1 - b.y0) * r.height), 0, r.height - 1);
          const size_t t = (static_cast<size_t>(ty) * r.width + tx) * 4;
          if (texel && std::memcmp(&r.rgba[*texel], &r.rgba[t], 4) != 0) return std::nullopt;
          texel = t;
        }
      if (hit && missed) return std::nullopt;
      if (!hit) continue;
      const uint8_t* p = &r.rgba[*texel];
      out = {blend(p[0], out.r, p[3]), blend(p[1], out.g, p[3]), blend(p[2], out.b, p[3])};
    }
  }
  return out;
}

// ---- comparing ----

struct Comparison : testing_window::PixelComparison {
  int covered = 0;  // checked pixels an image changes
};

Comparison compare(const WindowImage& image, const std::vector<SlotPicture>& slots) {
  Comparison c;
  static_cast<testing_window::PixelComparison&>(c) = testing_window::compare_pixels(
      image, [&](int x, int y) { return expected_pixel(slots, x, y); }, 2,
      [](const Rgb& p) { return p == Rgb{} || p == kVideo; },
      {"nothing but the video and its bars", "other colours at"});
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const auto want = expected_pixel(slots, x, y);
      const auto bare = expected_pixel({}, x, y);
      if (want && bare && !(*bare == *want)) ++c.covered;
    }
  return c;
}

#define EXPECT_PICTURE(comparison, what)                                                                               \
  do {                                                                                                                 \
    const Comparison c_ = (comparison);                                                                                \
    EXPECT_GT(c_.checked, 0) << what;                                                                                  \
    EXPECT_EQ(c_.wrong, 0) << what << ": " << c_.wrong << " of " << c_.checked << " pixels wrong, " << c_.first_wrong; \
  } while (0)

// ---- the renderer in a window ----

class Screen {
 public:
  Screen() : window_(kWindowW, kWindowH) {
    if (!window_.ok()) return;
    zandrel::platform_linux::WindowSurface::Options options;
    options.display_name = window_.display_name();
    auto made = zandrel::platform_linux::create_window_surface(window_.window(), kWindowW, kWindowH, false, options);
    if (!made.surface) return;
    surface_ = made.surface;
    auto renderer = live_renderer_new(surface_, kWindowW, kWindowH, std::nullopt);
    if (!renderer.ok()) return;
    renderer_ = renderer.value();
    RendererSettings settings;
    settings.quality_preset = QualityPreset::PowerSaving;
    renderer_->apply_video_params(render_settings_from(settings));
  }
  ~Screen() {
    renderer_.reset();  // before the surface it draws into
    surface_.reset();
  }
  bool ok() const { return renderer_ != nullptr; }

  // Hands a slot's subtitle to the renderer through the engine's converter (none empties it).
  bool upload(bool secondary, const SlotPicture& slot) {
    const auto r = zandrel::subtitles::upload_subtitle_overlay_live(*renderer_, secondary, slot.overlay, 203.0f,
                                                                    slot.max_scale, slot.anchor);
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok;
  }

  // Draws `frame` with whatever the slots hold; the window read back once it shows `slots` (or
  // once the deadline passed).
  Comparison show(const SharedVideoFrame& frame, const std::vector<SlotPicture>& slots) {
    renderer_->queue_reset();
    EXPECT_TRUE(renderer_->queue_push_frame(frame).ok());
    EXPECT_EQ(renderer_->render_frame(frame->pts_ms, 16666667ns, true).status, RenderStatus::Presented);
    return read_back(slots);
  }
  // The frame drawn last, again at its own time and unforced: only a change of the slots makes
  // the renderer draw it anew.
  Comparison show_again(const SharedVideoFrame& frame, const std::vector<SlotPicture>& slots) {
    EXPECT_EQ(renderer_->render_frame(frame->pts_ms, 16666667ns, false).status, RenderStatus::Presented);
    return read_back(slots);
  }

 private:
  Comparison read_back(const std::vector<SlotPicture>& slots) {
    const WindowImage image = window_.read_until([&](const WindowImage& i) { return compare(i, slots).wrong == 0; });
    return compare(image, slots);
  }

  X11TestWindow window_;
  zandrel::platform_linux::SurfaceHandle surface_;
  std::shared_ptr<zandrel::player_core::LiveRenderer> renderer_;
};

// Scaled images are checked away from their edges and run boundaries.
constexpr double kScaledMargin = 1.5;

// ---- anchor -1: where the canvas puts the images, opaque and translucent ----

TEST(LiveRendererOverlay, PgsPictureLandsWhereTheCanvasMapsItWithStraightAlpha) {
  const SharedVideoFrame frame = decode_first(uniform_picture());
  ASSERT_TRUE(frame);
  // A presentation wider than the video's aspect: the canvas is stretched per axis (x 1/2,
  // y 3/4) onto the letterboxed video rectangle.
  const SharedOverlay pgs = decode_pgs(pgs_display_set(240, 120, 60, 60, 96, 40, 24, kPgsPalette));
  ASSERT_TRUE(pgs);
  ASSERT_EQ(pgs->canvas_width, 240);
  ASSERT_EQ(pgs->canvas_height, 120);
  ASSERT_EQ(pgs->rects.size(), 1u);
  const OverlayRect& r = pgs->rects[0];
  ASSERT_EQ(r.x, 60);
  ASSERT_EQ(r.y, 60);
  ASSERT_EQ(r.width, 96);
  // The decoder's coverage per run, which the blending must honour.
  EXPECT_EQ(r.rgba[3], 255);
  EXPECT_EQ(r.rgba[24 * 4 + 3], 128);
  EXPECT_EQ(r.rgba[48 * 4 + 3], 192);
  EXPECT_EQ(r.rgba[72 * 4 + 3], 0);

  Screen screen;
  ASSERT_TRUE(screen.ok());
  const SlotPicture slot{pgs, 1.0f, -1.0f, kScaledMargin};
  ASSERT_TRUE(screen.upload(false, slot));
  const Comparison c = screen.show(frame, {slot});
  EXPECT_PICTURE(c, "PGS picture");
  // Three visible runs of 12 x 30 window pixels, less their edges; the fourth (coverage 0) is
  // checked to show the video.
  EXPECT_GT(c.covered, 600) << "the image is checked, not only the video around it";
}

// ---- both slots, then the secondary emptied ----

TEST(LiveRendererOverlay, LibassLineAndPgsPictureInTheTwoSlotsThenTheSecondaryEmptied) {
  const SharedVideoFrame frame = decode_first(uniform_picture());
  ASSERT_TRUE(frame);
  const SharedOverlay line = libass_line();
  ASSERT_TRUE(line);
  ASSERT_EQ(line->canvas_width, kVideoW);
  const SharedOverlay pgs = decode_pgs(pgs_display_set(240, 180, 40, 10, 160, 40, 40, kPgsPalette));
  ASSERT_TRUE(pgs);
  // The line sits at the bottom, the picture at the top: both must be visible.
  for (const auto& rect : line->rects) ASSERT_GT(rect.y, 40);

  Screen screen;
  ASSERT_TRUE(screen.ok());
  // The line's canvas is the video rectangle: drawn texel for pixel, every pixel checked. The
  // picture's canvas is twice that size; it is checked away from its edges.
  const SlotPicture primary{line, 1.0f, -1.0f, 0};
  const SlotPicture secondary{pgs, 1.0f, -1.0f, kScaledMargin};
  ASSERT_TRUE(screen.upload(false, primary));
  ASSERT_TRUE(screen.upload(true, secondary));
  const Comparison both = screen.show(frame, {primary, secondary});
  EXPECT_PICTURE(both, "both slots");
  // Emptying a slot alone must make the next tick draw again.
  ASSERT_TRUE(screen.upload(true, SlotPicture{nullptr}));
  const Comparison primary_only = screen.show_again(frame, {primary});
  EXPECT_PICTURE(primary_only, "the secondary emptied, the primary kept");
  EXPECT_GT(primary_only.covered, 50) << "the line is drawn";
  EXPECT_EQ(primary_only.checked, kWindowW * kWindowH) << "every pixel checked";
  EXPECT_GT(both.covered, primary_only.covered + 200) << "the picture was drawn too";
}

// ---- fitting ----

OverlayRect filled(int x, int y, int w, int h, Rgb left, Rgb right) {
  OverlayRect r;
  r.x = x, r.y = y, r.width = w, r.height = h;
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col) {
      const Rgb c = col < w / 2 ? left : right;
      r.rgba.insert(r.rgba.end(), {uint8_t(c.r), uint8_t(c.g), uint8_t(c.b), 255});
    }
  return r;
}

struct FitCase {
  const char* name;
  std::vector<OverlayRect> rects;
  float max_scale;
  float anchor;
  Box expected_canvas_box;  // the group on the canvas, worked out by hand
};

TEST(LiveRendererOverlay, FittingShrinksEnlargesAndKeepsTheGroupInsideTheCanvas) {
  const SharedVideoFrame frame = decode_first(uniform_picture());
  ASSERT_TRUE(frame);
  constexpr int kCanvasW = 160, kCanvasH = 120;  // onto the 120 x 90 video: 3/4 per axis
  const Rgb red{220, 40, 40}, yellow{240, 230, 60}, white{250, 250, 250};
  const FitCase cases[] = {
      {"wider than the canvas: shrunk to its width, centred at 90 %",
       {filled(-40, 10, 240, 20, red, yellow)},
       1.0f,
       0.9f,
       {0, 108 - 20.0 / 3, 160, 108 + 20.0 / 3}},
      {"small: enlarged twice about the horizontal centre",
       {filled(60, 20, 40, 10, red, yellow)},
       2.0f,
       0.9f,
       {40, 98, 120, 118}},
      {"enlargement limited by the canvas width",
       {filled(20, 30, 120, 10, red, yellow)},
       2.0f,
       0.5f,
       {0, 60 - 20.0 / 3, 160, 60 + 20.0 / 3}},
      {"a group whose centre at 90 % would leave the canvas: moved up inside",
       {filled(10, 5, 30, 10, red, yellow), filled(100, 25, 50, 10, white, red)},
       2.0f,
       0.9f,
       {0, 120 - 30 * 8.0 / 7, 160, 120}},
  };
  Screen screen;
  ASSERT_TRUE(screen.ok());
  for (const auto& c : cases) {
    const auto overlay = std::make_shared<const SubtitleOverlay>(SubtitleOverlay{c.rects, kCanvasW, kCanvasH});
    const SlotPicture slot{overlay, c.max_scale, c.anchor, kScaledMargin};
    // The reference's fitting agrees with the hand-worked group box.
    const auto boxes = slot.placed();
    Box group{1e9, 1e9, -1e9, -1e9};
    for (const auto& b : boxes)
      group = {std::min(group.x0, b.x0), std::min(group.y0, b.y0), std::max(group.x1, b.x1), std::max(group.y1, b.y1)};
    const Box& e = c.expected_canvas_box;
    EXPECT_NEAR(group.x0, e.x0 * 0.75 + kVideoX, 1e-4) << c.name;
    EXPECT_NEAR(group.y0, e.y0 * 0.75 + kVideoY, 1e-4) << c.name;
    EXPECT_NEAR(group.x1, e.x1 * 0.75 + kVideoX, 1e-4) << c.name;
    EXPECT_NEAR(group.y1, e.y1 * 0.75 + kVideoY, 1e-4) << c.name;
    ASSERT_TRUE(screen.upload(false, slot)) << c.name;
    const Comparison shown = screen.show(frame, {slot});
    EXPECT_PICTURE(shown, c.name);
    EXPECT_GT(shown.covered, 40) << c.name;
  }
}

}  // namespace overlay_test
}  // namespace
