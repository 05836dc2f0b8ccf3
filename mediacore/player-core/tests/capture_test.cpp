// Captures of the presented frame, covers and screenshots over the CPU offscreen renderer, on
// pictures decoded from media the ffmpeg program made: cover and screenshot sizes, pictures
// against the ffmpeg program's own scaler, subtitles drawn afresh or the shown overlay reused,
// the bitmap placement, the size bounds, the render lock and the renderer's release.
#include "zandrel/player_core/presentation/capture.h"

#include <condition_variable>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <png.h>

#include "common/child_process.h"
#include "common/ffmpeg_tool.h"
#include "common/temp_dir.h"
#include "zandrel/player_core/subtitles/text_subtitles.h"
#include "zandrel/source/local_file_source.h"
#include "zandrel/test_support/cpu_offscreen_renderer.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {
namespace capture_test {

using namespace zandrel::player_core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ts = testing_support;
namespace tsup = zandrel::test_support;
namespace sub = zandrel::subtitles;
using zandrel::media::DecodedVideoFrame;

// Made once for every test process (ctest runs each case in its own): written into a private
// folder and renamed into place.
fs::path fixture(const std::string& name, std::vector<std::string> args) {
  const fs::path out = ts::ffmpegFixture(ZANDREL_CAPTURE_FIXTURE_DIR, name, std::move(args));
  EXPECT_FALSE(out.empty()) << name;
  return out;
}

// One H.264 picture of testsrc2 at the size, with an optional filter (a sample aspect).
fs::path still(const std::string& name, const std::string& size, const std::string& filter = "") {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25", "-frames:v", "1"};
  if (!filter.empty()) args.insert(args.end(), {"-vf", filter});
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  return fixture(name, args);
}
fs::path uhd() { return still("uhd.mkv", "3840x2160"); }
fs::path full_hd() { return still("full_hd.mkv", "1920x1080"); }
fs::path hd() { return still("hd.mkv", "1280x720"); }
fs::path anamorphic() { return still("anamorphic.mkv", "1440x1080", "setsar=4/3"); }
fs::path square_1440() { return still("square_1440.mkv", "1440x1080", "setsar=1/1"); }
// A display matrix turning the picture 90 degrees clockwise; the tag names the matrix's own
// (counterclockwise) angle.
fs::path full_hd_rotated() {
  return fixture("full_hd_rotate90.mp4",
                 {"-i", still("full_hd.mp4", "1920x1080").string(), "-c", "copy", "-metadata:s:v:0", "rotate=270"});
}
// 320x240, 3 s, a key frame each second: the picture moves, so two positions differ.
fs::path moving() {
  return fixture("moving.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "3", "-g", "25", "-c:v",
                                "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

std::string run_stdout(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  ts::ChildProcess::Options o;
  o.pipeStdin = false;
  o.captureStderr = true;
  ts::ChildProcess p(argv, o);
  std::string out = p.readAll(120s);
  EXPECT_EQ(p.wait(120s), 0) << p.stderrText();
  return out;
}

// What the ffmpeg program shows at the position, scaled by its scale filter to RGBA; it turns
// rotated pictures upright on its own.
std::string ffmpeg_picture(const fs::path& file, int64_t ms, uint64_t w, uint64_t h) {
  return run_stdout({"-copyts", "-noaccurate_seek", "-ss", std::to_string(ms / 1000.0), "-i", file.string(),
                     "-frames:v", "1", "-vf", "scale=" + std::to_string(w) + ":" + std::to_string(h), "-pix_fmt",
                     "rgba", "-f", "rawvideo", "-"});
}

struct Decoded {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string rgba;
};

Decoded png_decode(const EncodedImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  Decoded d;
  if (!image.png_bytes || !png_image_begin_read_from_memory(&png, image.png_bytes->data(), image.png_bytes->size())) {
    ADD_FAILURE() << "not a PNG";
    return d;
  }
  png.format = PNG_FORMAT_RGBA;
  d.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, d.rgba.data(), 0, nullptr)) {
    ADD_FAILURE() << png.message;
    return {};
  }
  d.width = png.width;
  d.height = png.height;
  return d;
}

// A key-frame decoder over a file, kept open so that a test can seek it on.
zandrel::media::VideoDecoder open_decoder(const fs::path& file) {
  auto source = zandrel::open_local_file(file.string(), zandrel::CancelToken());
  EXPECT_TRUE(source.ok());
  auto d = zandrel::media::open_keyframe_decoder(source.value(), std::nullopt);
  EXPECT_TRUE(d.ok());
  return std::move(d.value());
}

struct Medium {
  zandrel::media::VideoDecoder decoder;
  explicit Medium(const fs::path& file) : decoder(open_decoder(file)) {}
  SharedVideoFrame at(int64_t ms) {
    auto f = zandrel::media::decode_frame_near(decoder, ms);
    EXPECT_TRUE(f.ok()) << zandrel::media::decode_error_text(f.error());
    return std::make_shared<const DecodedVideoFrame>(std::move(f.value()));
  }
};

SharedVideoFrame frame_of(const fs::path& file, int64_t ms = 0) { return Medium(file).at(ms); }

struct Shown {
  uint32_t output_width = 0;
  uint32_t output_height = 0;
  uint32_t rect_width = 0;
  uint32_t rect_height = 0;
};

CapturedFrame capture_of(const SharedVideoFrame& frame, Shown s = {}, SubtitleRenderSnapshot settings = {},
                         std::optional<std::string> shader_dir = std::nullopt) {
  PresentedFrame shown;
  shown.frame = frame;
  shown.output_width = s.output_width;
  shown.output_height = s.output_height;
  shown.video_rect_width = s.rect_width;
  shown.video_rect_height = s.rect_height;
  auto c = capture_presented_frame(shown, std::move(settings), std::move(shader_dir));
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

RgbaPicture plain_render(const DecodedVideoFrame& frame, uint64_t w, uint64_t h) {
  tsup::CpuOffscreenRenderer r;
  auto p = r.render_frame_to_rgba(frame, static_cast<int64_t>(w), static_cast<int64_t>(h));
  EXPECT_TRUE(p.ok());
  return p.ok() ? std::move(p.value()) : RgbaPicture{};
}

std::string as_string(const RgbaPicture& p) { return std::string(p.bytes.begin(), p.bytes.end()); }

struct Renderers {
  std::shared_ptr<tsup::CpuOffscreenRenderers> cpu = std::make_shared<tsup::CpuOffscreenRenderers>();
  std::shared_ptr<OffscreenRendererFactory> factory() const { return cpu; }
  uint64_t created() const { return cpu->counters->created.load(); }
  uint64_t destroyed() const { return cpu->counters->destroyed.load(); }
  uint64_t renders() const { return cpu->counters->renders.load(); }
};

// The render lock is free again: nothing kept it after a cover.
bool render_lock_free() {
  if (!preview_render_lock().try_lock()) return false;
  preview_render_lock().unlock();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Covers

struct CoverCase {
  const char* name;
  fs::path (*file)();
  uint32_t max_width;
  uint32_t width, height;
};

void PrintTo(const CoverCase& c, std::ostream* os) { *os << c.name; }

class CaptureCover : public testing::TestWithParam<CoverCase> {};

TEST_P(CaptureCover, SizedAndEqualToFfmpegsScaler) {
  const auto& c = GetParam();
  const auto file = c.file();
  Renderers r;
  const auto capture = capture_of(frame_of(file), {}, {}, "/cache/shaders");
  auto cover = capture_cover_from_frame(capture, c.max_width, zandrel::CancelToken(), r.factory());
  ASSERT_TRUE(cover.ok()) << cover.error();
  EXPECT_EQ(cover.value().width, c.width);
  EXPECT_EQ(cover.value().height, c.height);
  const Decoded d = png_decode(cover.value());
  ASSERT_EQ(d.width, c.width);
  ASSERT_EQ(d.height, c.height);
  EXPECT_TRUE(d.rgba == ffmpeg_picture(file, 0, c.width, c.height)) << "the cover is not the upright picture";
  EXPECT_EQ(r.cpu->last_shader_cache_dir, std::optional<std::string>("/cache/shaders"));
  EXPECT_EQ(r.created(), 1u);
  EXPECT_EQ(r.destroyed(), 1u);
  EXPECT_TRUE(render_lock_free());
}

INSTANTIATE_TEST_SUITE_P(Sizes, CaptureCover,
                         testing::Values(CoverCase{"UhdCappedAt1024", uhd, 4000, 1024, 576},
                                         CoverCase{"RotatedIsUprightPortrait", full_hd_rotated, 500, 500, 888},
                                         CoverCase{"NeverEnlarged", moving, 2000, 320, 240},
                                         CoverCase{"NarrowerThanThePicture", moving, 100, 100, 75}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CoverSize, EmptyPicturesAndWidths) {
  struct Case {
    int64_t w, h;
    int32_t rotation;
    uint32_t max_width;
    std::optional<std::pair<uint32_t, uint32_t>> size;
  };
  const Case cases[] = {
      {1920, 1080, 0, 0, std::nullopt},  // a zero width is not a thumbnail request
      {0, 1080, 0, 500, std::nullopt},
      {-4, 1080, 0, 500, std::nullopt},
      {1920, 0, 0, 500, std::nullopt},
      {1920, -2, 0, 500, std::nullopt},
      {1920, -2, 90, 500, std::nullopt},
      {1920, 1080, 270, 500, std::pair<uint32_t, uint32_t>{500, 888}},
      {1920, 1080, 180, 4000, std::pair<uint32_t, uint32_t>{1024, 576}},
      {4000, 1, 0, 4000, std::pair<uint32_t, uint32_t>{1024, 1}},  // at least one row
      // 64-bit: a 32-bit product of 2^31 x 1024 would have wrapped.
      {2048, int64_t{1} << 31, 0, 1024, std::pair<uint32_t, uint32_t>{1024, 1u << 30}},
  };
  for (const auto& c : cases) {
    const auto s = cover_output_size(c.w, c.h, c.rotation, c.max_width);
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " r" + std::to_string(c.rotation));
    ASSERT_EQ(s.has_value(), c.size.has_value());
    if (s) {
      EXPECT_EQ(std::make_pair(s->width, s->height), *c.size);
    }
  }
}

TEST(CoverFailures, TextsAndTheRendererReleasedOnEveryPath) {
  const auto frame = frame_of(moving());
  {
    Renderers r;
    auto cover = capture_cover_from_frame(capture_of(frame), 0, zandrel::CancelToken(), r.factory());
    ASSERT_FALSE(cover.ok());
    EXPECT_EQ(cover.error(), "invalid cover dimensions");
    EXPECT_EQ(r.created(), 0u);
  }
  {
    // The product has no offscreen renderer in this build.
    auto cover = capture_cover_from_frame(capture_of(frame), 200, zandrel::CancelToken());
    ASSERT_FALSE(cover.ok());
    EXPECT_EQ(cover.error(), "could not initialize libplacebo Vulkan renderer");
  }
  {
    // A picture the renderer cannot take (a device picture the CPU cannot read).
    Renderers r;
    auto capture = capture_of(frame);
    capture.frame.is_hardware = true;
    auto cover = capture_cover_from_frame(capture, 200, zandrel::CancelToken(), r.factory());
    ASSERT_FALSE(cover.ok());
    EXPECT_EQ(cover.error(), "libplacebo failed to render the decoded frame");
    EXPECT_EQ(r.created(), 1u);
    EXPECT_EQ(r.destroyed(), 1u);
  }
  {
    // A token cancelled before the call: no wait, no renderer.
    Renderers r;
    zandrel::CancelToken cancelled;
    cancelled.cancel();
    auto cover = capture_cover_from_frame(capture_of(frame), 200, cancelled, r.factory());
    ASSERT_FALSE(cover.ok());
    EXPECT_EQ(cover.error(), "preview cancelled");
    EXPECT_EQ(r.created(), 0u);
  }
  EXPECT_TRUE(render_lock_free());
}

TEST(CoverCancellation, EndsTheWaitWhileAThumbnailHoldsTheRenderLock) {
  // A real thumbnail held inside its render, holding the render lock.
  auto source = zandrel::open_local_file(moving().string(), zandrel::CancelToken());
  ASSERT_TRUE(source.ok());
  auto thumbnails = std::make_shared<tsup::CpuOffscreenRenderers>();
  std::mutex m;
  std::condition_variable cv;
  bool rendering = false, release = false;
  thumbnails->before_render = [&] {
    std::unique_lock l(m);
    rendering = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  };
  auto context = preview_context_new(source.value(), std::nullopt, std::nullopt, thumbnails);
  // Let go of the thumbnail on every way out, so that a failed check cannot leave it held.
  struct Release {
    std::mutex& m;
    std::condition_variable& cv;
    bool& release;
    ~Release() {
      {
        std::lock_guard l(m);
        release = true;
      }
      cv.notify_all();
    }
  };
  auto thumbnail = std::async(std::launch::async, [&] { return generate_thumbnail(*context, 0, 100); });
  Release let_go{m, cv, release};
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 120s, [&] { return rendering; }));
  }

  Renderers covers;
  const auto capture = capture_of(frame_of(moving()));
  zandrel::CancelToken token;
  auto cover =
      std::async(std::launch::async, [&] { return capture_cover_from_frame(capture, 200, token, covers.factory()); });
  struct CancelOnExit {
    zandrel::CancelToken& token;
    ~CancelOnExit() { token.cancel(); }
  } stop_waiting{token};
  ASSERT_TRUE(preview_render_lock().wait_for_waiters(1, 120s));
  token.cancel();
  ASSERT_EQ(cover.wait_for(120s), std::future_status::ready);
  auto r = cover.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "preview cancelled");
  EXPECT_EQ(covers.created(), 0u);
  {
    std::lock_guard l(m);
    EXPECT_FALSE(release);  // answered while the thumbnail still rendered
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(thumbnail.get().ok());
}

// ---------------------------------------------------------------------------------------------
// Captures

TEST(Capture, OwnsItsPictureAcrossASeekAndKeepsWhatWasShown) {
  Medium medium(moving());
  auto before = medium.at(0);
  const auto before_pts = before->pts_ms;

  PresentedFrameSlot slot;
  auto primary = std::make_shared<const sub::SubtitleOverlay>();
  auto shown = std::make_shared<PresentedFrame>();
  shown->frame = before;
  shown->output_width = 640;
  shown->output_height = 480;
  shown->video_rect_width = 640;
  shown->video_rect_height = 480;
  shown->primary_overlay = primary;
  shown->primary_subtitle.params.delay_ms = 250;
  slot.store(shown);

  SubtitleRenderSnapshot settings;
  settings.primary.params.scale = 1.5;
  auto capture = capture_presented_frame(*slot.load(), settings, "/cache");
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->primary_overlay, primary);
  EXPECT_EQ(capture->secondary_overlay, nullptr);
  EXPECT_EQ(capture->primary_subtitle.params.delay_ms, 250);
  EXPECT_EQ(capture->subtitle_settings.primary.params.scale, 1.5);
  EXPECT_EQ(capture->output_width, 640u);
  EXPECT_EQ(capture->video_rect_height, 480u);
  ASSERT_TRUE(capture->shader_cache_dir);
  EXPECT_EQ(*capture->shader_cache_dir, "/cache");
  EXPECT_EQ(capture->frame.pts_ms, before_pts);
  EXPECT_NE(capture->frame.frame.get(), before->frame.get());  // a new reference, not the same frame

  // The medium seeks on: the presenter shows a later picture and lets go of the old one.
  auto after = medium.at(2000);
  auto next = std::make_shared<PresentedFrame>(*shown);
  next->frame = after;
  slot.store(next);
  shown.reset();
  next.reset();
  before.reset();

  Renderers r;
  auto cover = capture_cover_from_frame(*capture, 320, zandrel::CancelToken(), r.factory());
  ASSERT_TRUE(cover.ok()) << cover.error();
  const Decoded d = png_decode(cover.value());
  EXPECT_TRUE(d.rgba == ffmpeg_picture(moving(), 0, 320, 240)) << "not the picture shown before the seek";
  EXPECT_FALSE(d.rgba == ffmpeg_picture(moving(), 2000, 320, 240));
}

TEST(Capture, NothingWhenThereIsNoPictureToCopy) {
  PresentedFrame shown;
  EXPECT_FALSE(capture_presented_frame(shown, {}, std::nullopt));
  shown.frame = std::make_shared<const DecodedVideoFrame>();  // no picture inside
  EXPECT_FALSE(capture_presented_frame(shown, {}, std::nullopt));
}

// ---------------------------------------------------------------------------------------------
// Screenshot sizes

struct SizeCase {
  const char* name;
  fs::path (*file)();
  Shown shown;
  AspectMode mode;
  uint8_t user_turns;
  bool compare_split;
  bool enhancement;
  uint64_t width, height;
  // A sample aspect put on the decoded picture, as a container may give one its codec cannot
  // carry.
  AVRational sar{-1, -1};
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class ScreenshotSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(ScreenshotSizes, RenderedAtTheSizeThePictureAndSettingsGive) {
  const auto& c = GetParam();
  const auto frame = frame_of(c.file());
  RenderSettings settings;
  settings.aspect_mode = c.mode;
  settings.rotation_quarter_turns = c.user_turns;
  settings.compare_split_enabled = c.compare_split;
  settings.enhancement_flags[0] = c.enhancement ? 1 : 0;
  settings.picture_flags = {1, 1, 0, 1};
  const auto capture = [&] {
    auto captured = capture_of(frame, c.shown);
    if (c.sar.num >= 0) captured.frame.frame->sample_aspect_ratio = c.sar;
    return captured;
  };
  EXPECT_EQ(screenshot_size(capture(), settings), (ScreenshotSize{c.width, c.height}));

  // The settings the renderer was given, read back as it renders (it is gone afterwards).
  Renderers r;
  tsup::CpuOffscreenRenderer* made = nullptr;
  std::optional<RenderSettings> applied;
  r.cpu->on_create = [&](tsup::CpuOffscreenRenderer& renderer) { made = &renderer; };
  r.cpu->before_render = [&] {
    if (made) applied = made->applied_settings();
  };
  auto shot = render_screenshot(capture(), settings, false, r.factory());
  ASSERT_TRUE(shot.ok()) << shot.error();
  EXPECT_EQ(shot.value().width, c.width);
  EXPECT_EQ(shot.value().height, c.height);
  const Decoded d = png_decode(shot.value());
  EXPECT_EQ(d.width, c.width);
  EXPECT_EQ(d.height, c.height);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->picture_flags, (std::array<uint8_t, 4>{0, 1, 0, 1}));  // only the first is cleared
  EXPECT_EQ(applied->aspect_mode, c.mode);
  EXPECT_EQ(r.destroyed(), r.created());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenshotSizes,
    testing::Values(
        SizeCase{"CompareSplitTakesTheOutput",
                 moving,
                 {1920, 1080, 1920, 1080},
                 AspectMode::Picture,
                 0,
                 true,
                 false,
                 1920,
                 1080},
        SizeCase{
            "CompareSplitWithoutAnOutputSize", moving, {0, 0, 0, 0}, AspectMode::Picture, 0, true, false, 320, 240},
        SizeCase{"FourThree", full_hd, {}, AspectMode::Standard4x3, 0, false, false, 1440, 1080},
        SizeCase{"Cinema", full_hd, {}, AspectMode::Cinema235, 0, false, false, 1920, 817},
        SizeCase{"Wide", full_hd, {}, AspectMode::Wide16x9, 0, false, false, 1920, 1080},
        // 1070 x 2.35 is 2514.5 in double precision, below it with the live picture's float ratio.
        SizeCase{"CinemaFittedWithTheFloatRatio",
                 hd,
                 {2560, 1070, 2560, 1070},
                 AspectMode::Cinema235,
                 0,
                 false,
                 true,
                 2514,
                 1070},
        SizeCase{"UnknownSampleAspectKeepsThePicture", full_hd, {}, AspectMode::Picture, 0, false, false, 1920, 1080},
        SizeCase{"AnamorphicDisplayAspect", anamorphic, {}, AspectMode::Picture, 0, false, false, 1440, 810},
        SizeCase{"SquareSamplesKeepThePicture", square_1440, {}, AspectMode::Picture, 0, false, false, 1440, 1080},
        SizeCase{"AnamorphicTurnedByTheUser", anamorphic, {}, AspectMode::Picture, 1, false, false, 810, 1440},
        SizeCase{"RotatedSwaps", full_hd_rotated, {}, AspectMode::Picture, 0, false, false, 1080, 1920},
        SizeCase{
            "RotatedSwapsBeforeTheAspect", full_hd_rotated, {}, AspectMode::Standard4x3, 0, false, false, 1080, 810},
        SizeCase{
            "UserQuarterTurnSwapsBeforeTheAspect", full_hd, {}, AspectMode::Standard4x3, 1, false, false, 1080, 810},
        SizeCase{
            "RotatedAndTurnedBackIsUpright", full_hd_rotated, {}, AspectMode::Picture, 3, false, false, 1920, 1080},
        SizeCase{
            "FillTakesTheOutputsAspect", full_hd, {1000, 500, 1000, 500}, AspectMode::Fill, 0, false, false, 1920, 960},
        SizeCase{"EnhancementTakesTheLargerOutput",
                 hd,
                 {2560, 1440, 2560, 1440},
                 AspectMode::Picture,
                 0,
                 false,
                 true,
                 2560,
                 1440},
        SizeCase{"EnhancementNeverShrinks", hd, {640, 360, 640, 360}, AspectMode::Picture, 0, false, true, 1280, 720},
        SizeCase{
            "NoEnhancementNoEnlarging", hd, {2560, 1440, 2560, 1440}, AspectMode::Picture, 0, false, false, 1280, 720},
        // The display aspect only ever narrows the picture: one row or one column, nothing
        // large is made.
        SizeCase{"ExtremeWideSamples", moving, {}, AspectMode::Picture, 0, false, false, 320, 1, {65535, 1}},
        SizeCase{"ExtremeTallSamples", moving, {}, AspectMode::Picture, 0, false, false, 1, 240, {1, 65535}},
        SizeCase{
            "UnusableSampleAspectKeepsThePicture", moving, {}, AspectMode::Picture, 0, false, false, 320, 240, {0, 1}},
        SizeCase{
            "AnamorphicIgnoredOutsideMode0", anamorphic, {}, AspectMode::Standard4x3, 0, false, false, 1440, 1080}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScreenshotBounds, OversizedOutputsRefusedBeforeARendererIsMade) {
  const auto frame = frame_of(moving());
  struct Case {
    uint32_t w, h;
  };
  for (const Case c : {Case{20000, 1080}, Case{1080, 16385}, Case{8192, 8193}, Case{0xFFFFFFFFu, 0xFFFFFFFFu}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Renderers r;
    RenderSettings settings;
    settings.compare_split_enabled = true;
    auto shot = render_screenshot(capture_of(frame, {c.w, c.h, c.w, c.h}), settings, true, r.factory());
    ASSERT_FALSE(shot.ok());
    EXPECT_EQ(shot.error(), "decoded frame has invalid dimensions");
    EXPECT_EQ(r.created(), 0u);
  }
}

TEST(ScreenshotPicture, PngDecodesToTheRenderedPictureAndFfmpegsScaler) {
  const auto frame = frame_of(full_hd());
  RenderSettings settings;
  settings.aspect_mode = AspectMode::Standard4x3;
  Renderers r;
  auto shot = render_screenshot(capture_of(frame), settings, true, r.factory());
  ASSERT_TRUE(shot.ok()) << shot.error();
  const Decoded d = png_decode(shot.value());
  ASSERT_EQ(d.width, 1440u);
  ASSERT_EQ(d.height, 1080u);
  EXPECT_TRUE(d.rgba == as_string(plain_render(*frame, 1440, 1080)));
  EXPECT_TRUE(d.rgba == ffmpeg_picture(full_hd(), 0, 1440, 1080));
}

TEST(ScreenshotFailures, TextsAndTheRendererReleasedOnEveryPath) {
  const auto frame = frame_of(moving());
  struct Case {
    const char* name;
    std::function<void(Renderers&, CapturedFrame&)> arrange;
    bool include_subtitles;
    std::optional<std::string> error;  // none: a picture
  };
  const Case cases[] = {
      {"ProductRenderer", nullptr, false, "could not initialize libplacebo Vulkan renderer"},
      {"CreationFails", [](Renderers& r, CapturedFrame&) { r.cpu->fail_create = RenderError::initialization(); }, false,
       "could not initialize libplacebo Vulkan renderer"},
      {"RenderFails", [](Renderers&, CapturedFrame& c) { c.frame.is_hardware = true; }, false,
       "libplacebo failed to render the decoded frame"},
      {"OverlayRefused",
       [](Renderers& r, CapturedFrame&) {
         r.cpu->on_create = [](tsup::CpuOffscreenRenderer& renderer) { renderer.refuse_overlays(); };
       },
       true, "libplacebo failed to render the decoded frame"},
      // Without subtitles no slot is touched, so a renderer refusing overlays still renders.
      {"OverlayRefusedButNoSubtitles",
       [](Renderers& r, CapturedFrame&) {
         r.cpu->on_create = [](tsup::CpuOffscreenRenderer& renderer) { renderer.refuse_overlays(); };
       },
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Renderers r;
    auto capture = capture_of(frame, {640, 480, 640, 480});
    if (c.arrange) c.arrange(r, capture);
    auto shot = c.arrange ? render_screenshot(std::move(capture), {}, c.include_subtitles, r.factory())
                          : render_screenshot(std::move(capture), {}, c.include_subtitles);
    if (c.error) {
      ASSERT_FALSE(shot.ok());
      EXPECT_EQ(shot.error(), *c.error);
    } else {
      ASSERT_TRUE(shot.ok()) << shot.error();
    }
    EXPECT_EQ(r.destroyed(), r.created());
  }
}

// ---------------------------------------------------------------------------------------------
// Screenshots with subtitles

constexpr uint32_t kCanvasW = 640, kCanvasH = 480;  // the 320x240 picture shown at twice its size

SharedSubtitleSource srt_source(const std::string& text) {
  MemorySource file("1\n00:00:00,000 --> 00:00:05,000\n" + text + "\n");
  auto doc = read_subtitle_document_into(file, "capture.srt");
  EXPECT_TRUE(doc.ok());
  return std::make_shared<const SubtitleRenderSource>(ExternalDocument{doc.value()});
}

sub::SharedOverlay solid(int32_t x, int32_t y, int32_t w, int32_t h, std::array<uint8_t, 4> rgba) {
  auto o = std::make_shared<sub::SubtitleOverlay>();
  o->canvas_width = kCanvasW;
  o->canvas_height = kCanvasH;
  sub::OverlayRect r;
  r.x = x, r.y = y, r.width = w, r.height = h;
  for (int i = 0; i < w * h; ++i) r.rgba.insert(r.rgba.end(), rgba.begin(), rgba.end());
  o->rects.push_back(std::move(r));
  return o;
}

struct Picture {
  Decoded d;
  const uint8_t* at(uint32_t x, uint32_t y) const {
    return reinterpret_cast<const uint8_t*>(d.rgba.data()) + (static_cast<size_t>(y) * d.width + x) * 4;
  }
  bool is(uint32_t x, uint32_t y, std::array<uint8_t, 4> rgba) const {
    return std::equal(rgba.begin(), rgba.end(), at(x, y));
  }
  // How many pixels of the rows [y0, y1) differ from the other picture.
  size_t differing(const RgbaPicture& other, uint32_t y0, uint32_t y1) const {
    size_t n = 0;
    for (uint32_t y = y0; y < y1; ++y)
      for (uint32_t x = 0; x < d.width; ++x)
        n += !std::equal(at(x, y), at(x, y) + 4, other.bytes.data() + (static_cast<size_t>(y) * d.width + x) * 4);
    return n;
  }
};

Picture shoot(CapturedFrame capture, bool include_subtitles) {
  Renderers r;
  auto shot = render_screenshot(std::move(capture), {}, include_subtitles, r.factory());
  EXPECT_TRUE(shot.ok()) << (shot.ok() ? "" : shot.error());
  EXPECT_EQ(r.destroyed(), r.created());
  if (!shot.ok()) return {};
  return Picture{png_decode(shot.value())};
}

const std::array<uint8_t, 4> kMarker{255, 0, 0, 255};
const std::array<uint8_t, 4> kBlue{0, 0, 255, 255};

// The screen as the presenter left it: the cue's source in the primary slot, shown with a
// marker overlay a fresh render would never make (an opaque red block at the top left).
CapturedFrame shown_with_marker(const SharedVideoFrame& frame, const SharedSubtitleSource& source) {
  SubtitleRenderSnapshot settings;
  settings.primary.source = source;
  auto c = capture_of(frame, {kCanvasW, kCanvasH, kCanvasW, kCanvasH}, settings);
  c.primary_subtitle.source = source;
  c.primary_overlay = solid(20, 20, 40, 40, kMarker);
  return c;
}

TEST(ScreenshotSubtitles, AnSrtCueIsDrawnOnlyWhenAsked) {
  const auto frame = frame_of(moving());
  const RgbaPicture plain = plain_render(*frame, 320, 240);
  SubtitleRenderSnapshot settings;
  settings.primary.source = srt_source("A cue on the screenshot");
  // Nothing was shown yet (the cue just changed): the slot is rendered afresh.
  const auto capture = [&] { return capture_of(frame, {kCanvasW, kCanvasH, kCanvasW, kCanvasH}, settings); };

  const Picture without = shoot(capture(), false);
  ASSERT_EQ(without.d.width, 320u);
  EXPECT_TRUE(without.d.rgba == as_string(plain));

  const Picture with = shoot(capture(), true);
  ASSERT_EQ(with.d.width, 320u);
  ASSERT_EQ(with.d.height, 240u);
  EXPECT_EQ(with.differing(plain, 0, 150), 0u) << "the cue sits at the bottom";
  EXPECT_GT(with.differing(plain, 150, 240), 200u) << "no cue drawn";
}

TEST(ScreenshotSubtitles, TheShownOverlayReusedOnlyWhenNothingShapingItChanged) {
  const auto frame = frame_of(moving());
  const RgbaPicture plain = plain_render(*frame, 320, 240);
  const auto srt = srt_source("A cue on the screenshot");
  auto bitmap_track = std::make_shared<StreamingSubtitleTrack>(true);
  {
    auto snapshot = std::make_shared<StreamingTrackSnapshot>();
    snapshot->generation = bitmap_track->generation();
    snapshot->cues.push_back(
        std::make_shared<const SubtitleEvent>(BitmapEvent{solid(0, 400, 640, 80, kBlue), 0, false, 0}));
    bitmap_track->publish(snapshot);
  }
  const auto streaming_source = std::make_shared<const SubtitleRenderSource>(StreamingTrack{bitmap_track});

  struct Case {
    const char* name;
    SharedSubtitleSource source;
    std::function<void(CapturedFrame&)> change;
    bool reused;
  };
  const Case cases[] = {
      {"Unchanged", srt, nullptr, true},
      {"OtherScale", srt, [](CapturedFrame& c) { c.subtitle_settings.primary.params.scale = 1.25; }, false},
      {"OtherDelay", srt, [](CapturedFrame& c) { c.subtitle_settings.primary.params.delay_ms = -100; }, false},
      {"OtherWhite", srt, [](CapturedFrame& c) { c.subtitle_settings.primary.params.hdr_reference_white_nits = 100; },
       false},
      {"OtherStyleSwitch", srt, [](CapturedFrame& c) { c.subtitle_settings.primary.params.override_ass_style = true; },
       false},
      {"CanvasChanged", srt, [](CapturedFrame& c) { c.video_rect_width = 600; }, false},
      // The same document read again is another source: compared by identity.
      {"EqualButOtherSource", srt,
       [](CapturedFrame& c) { c.subtitle_settings.primary.source = srt_source("A cue on the screenshot"); }, false},
      {"StreamingTrackAlwaysAfresh", streaming_source, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = shown_with_marker(frame, c.source);
    if (c.change) c.change(capture);
    const bool streaming = c.source == streaming_source;
    const Picture shot = shoot(std::move(capture), true);
    ASSERT_EQ(shot.d.width, 320u);
    // The track's own picture: a blue band over the bottom sixth.
    if (streaming) {
      EXPECT_TRUE(shot.is(60, 220, kBlue));
    }
    // The marker lands at (10, 10)..(30, 30) of the half-size picture.
    EXPECT_EQ(shot.is(15, 15, kMarker), c.reused);
    if (!c.reused) {
      EXPECT_GT(shot.differing(plain, 150, 240), 200u) << "the slot was not rendered afresh";
    } else {
      EXPECT_EQ(shot.differing(plain, 150, 240), 0u) << "rendered although the shown overlay fits";
    }
  }
}

TEST(ScreenshotSubtitles, BitmapsPlacedByTheSlotsScaleAndPositionTextAtItsOwn) {
  const auto frame = frame_of(moving());
  const RgbaPicture plain = plain_render(*frame, 320, 240);
  // A 64x32 green bitmap at the top of the canvas, centred, in the secondary slot.
  BitmapCues cues;
  cues.cues.push_back({std::nullopt, 0, solid(288, 0, 64, 32, {0, 255, 0, 255})});
  const auto bitmaps = std::make_shared<const SubtitleRenderSource>(std::move(cues));
  SubtitleRenderSnapshot settings;
  settings.secondary.source = bitmaps;
  settings.secondary.params.scale = 2.0;
  settings.secondary.params.vertical_position = 0.5;
  // The primary slot shows a text overlay at its own canvas position.
  settings.primary.source = srt_source("A cue");
  auto capture = capture_of(frame, {kCanvasW, kCanvasH, kCanvasW, kCanvasH}, settings);
  capture.primary_subtitle = settings.primary;
  capture.primary_overlay = solid(600, 0, 40, 40, kMarker);
  const Picture shot = shoot(std::move(capture), true);
  ASSERT_EQ(shot.d.width, 320u);
  ASSERT_EQ(shot.d.height, 240u);
  // Scaled twice about the canvas centre (256..384 on the canvas), its middle at half the
  // height (208..272): half that on the picture. The text block stays at (300..320, 0..20).
  const std::array<uint8_t, 4> green{0, 255, 0, 255};
  size_t wrong = 0;
  for (uint32_t y = 0; y < 240; ++y)
    for (uint32_t x = 0; x < 320; ++x) {
      const uint8_t* under = plain.bytes.data() + (static_cast<size_t>(y) * 320 + x) * 4;
      if (x >= 128 && x < 192 && y >= 104 && y < 136)
        wrong += !shot.is(x, y, green);
      else if (x >= 300 && y < 20)
        wrong += !shot.is(x, y, kMarker);
      else
        wrong += !std::equal(under, under + 4, shot.at(x, y));
    }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace capture_test
}  // namespace
