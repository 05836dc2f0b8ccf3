// Thumbnails, covers and PNG pictures over the CPU offscreen renderer: pictures against the
// ffmpeg program's own seek and scaler, the cache's keys and eviction, cover positions, the
// failures before any lock, and cancellation while another preview holds a lock.
#include "zandrel/player_core/preview/preview.h"

#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <png.h>
#include <thread>

#include "common/child_process.h"
#include "common/ffmpeg_tool.h"
#include "common/temp_dir.h"
#include "zandrel/source/local_file_source.h"
#include "zandrel/test_support/cpu_offscreen_renderer.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {
namespace preview_test {

using namespace zandrel::player_core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ts = testing_support;
namespace tsup = zandrel::test_support;

// Fixtures are made once for every test process (ctest runs each case in its own): written
// into a private folder and renamed into place.
fs::path fixture(const std::string& name, std::vector<std::string> args) {
  const fs::path out = ts::ffmpegFixture(ZANDREL_PREVIEW_FIXTURE_DIR, name, std::move(args));
  EXPECT_FALSE(out.empty()) << name;
  return out;
}

// 320x240 at 25 fps, a key frame each second, 3 s.
std::vector<std::string> picture_args(const std::string& size = "320x240") {
  return {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25", "-t", "3", "-g", "25"};
}
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}
fs::path h264(const std::string& name, const std::vector<std::string>& more, const std::string& size = "320x240") {
  return fixture(name, with(picture_args(size), with({"-c:v", "libx264", "-preset", "veryfast"}, more)));
}
fs::path bt601() { return h264("bt601.mp4", {"-pix_fmt", "yuv420p"}); }
fs::path bt709() {
  return h264("bt709.mp4",
              {"-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"});
}
fs::path full_range() { return h264("full_range.mp4", {"-pix_fmt", "yuvj420p"}); }
fs::path hevc10() {
  return fixture("hevc10.mkv", with(picture_args(), {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                                     "log-level=error", "-pix_fmt", "yuv420p10le"}));
}
// A display matrix turning the picture `degrees` clockwise; the tag names the matrix's own
// (counterclockwise) angle, and is written only when the stream is copied.
fs::path rotated(int degrees) {
  return fixture("rotate" + std::to_string(degrees) + ".mp4",
                 {"-i", bt601().string(), "-c", "copy", "-metadata:s:v:0", "rotate=" + std::to_string(360 - degrees)});
}
fs::path wide() { return h264("wide.mp4", {"-pix_fmt", "yuv420p"}, "1280x720"); }
fs::path long_medium(const std::string& name, const std::string& seconds) {
  return fixture(name, {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=5", "-t", seconds, "-c:v", "libx264", "-preset",
                        "ultrafast", "-g", "5", "-bf", "0"});
}
fs::path audio_only() {
  return fixture("audio_only.wav", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "1"});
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

std::string ms_text(int64_t ms) {
  char b[32];
  std::snprintf(b, sizeof b, "%lld.%03lld", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
  return b;
}

// What the ffmpeg program shows at B, scaled by its scale filter (bicubic by default) to RGBA;
// it turns rotated pictures upright on its own.
std::string ffmpeg_picture(const fs::path& file, int64_t bucket_ms, uint32_t w, uint32_t h) {
  return run_stdout({"-copyts", "-noaccurate_seek", "-ss", ms_text(bucket_ms), "-i", file.string(), "-frames:v", "1",
                     "-vf", "scale=" + std::to_string(w) + ":" + std::to_string(h), "-pix_fmt", "rgba", "-f",
                     "rawvideo", "-"});
}

struct Decoded {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string rgba;
};

Decoded png_decode(const std::vector<uint8_t>& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded d;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    ADD_FAILURE() << image.message;
    return d;
  }
  image.format = PNG_FORMAT_RGBA;
  d.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr)) {
    ADD_FAILURE() << image.message;
    return {};
  }
  d.width = image.width;
  d.height = image.height;
  return d;
}

// The ffmpeg program as a second, independent reader of the PNG bytes.
std::string ffmpeg_png_decode(const std::vector<uint8_t>& png) {
  ts::TempDir dir("zandrel-png");
  const auto path = dir / "picture.png";
  ts::writeFile(path, std::string(png.begin(), png.end()));
  return run_stdout({"-i", path.string(), "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
}

struct Previews {
  std::shared_ptr<tsup::CpuOffscreenRenderers> renderers = std::make_shared<tsup::CpuOffscreenRenderers>();
  std::shared_ptr<PreviewContext> context;
  explicit Previews(const fs::path& file, std::optional<std::string> shader_dir = std::nullopt) {
    auto s = zandrel::open_local_file(file.string(), zandrel::CancelToken());
    EXPECT_TRUE(s.ok());
    context = preview_context_new(s.value(), file.string(), std::move(shader_dir), renderers);
  }
  uint64_t renders() const { return renderers->counters->renders.load(); }
};

// The first picture a key-frame decoder shows at the position.
zandrel::media::DecodedVideoFrame frame_at(const fs::path& file, int64_t ms) {
  auto s = zandrel::open_local_file(file.string(), zandrel::CancelToken());
  auto d = zandrel::media::open_keyframe_decoder(s.value(), std::nullopt);
  EXPECT_TRUE(d.ok());
  auto f = zandrel::media::decode_frame_near(d.value(), ms);
  EXPECT_TRUE(f.ok()) << zandrel::media::decode_error_text(f.error());
  return std::move(f.value());
}

// ---------------------------------------------------------------------------------------------

struct ScalerCase {
  const char* name;
  fs::path (*file)();
  int64_t position_ms;
  uint32_t max_width;
  uint32_t width, height;  // what the preview must come out as
  int colorspace;          // of the decoded picture: the case really takes the path it names
  int range;
  int rotation;
};

class PreviewPicture : public testing::TestWithParam<ScalerCase> {};

TEST_P(PreviewPicture, EqualsFfmpegSeekAndScalerByteForByte) {
  const auto& c = GetParam();
  const fs::path file = c.file();
  const auto frame = frame_at(file, c.position_ms / 250 * 250);
  ASSERT_TRUE(frame.frame);
  EXPECT_EQ(frame.frame->colorspace, c.colorspace);
  EXPECT_EQ(frame.frame->color_range, c.range);
  EXPECT_EQ(frame.rotation, c.rotation);

  Previews p(file);
  auto image = generate_thumbnail(*p.context, c.position_ms, c.max_width);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image.value().width, c.width);
  EXPECT_EQ(image.value().height, c.height);
  const Decoded mine = png_decode(*image.value().png_bytes);
  ASSERT_EQ(mine.width, c.width);
  ASSERT_EQ(mine.height, c.height);
  const std::string theirs = ffmpeg_picture(file, c.position_ms / 250 * 250, c.width, c.height);
  ASSERT_EQ(theirs.size(), mine.rgba.size());
  size_t differing = 0;
  for (size_t i = 0; i < theirs.size(); ++i) differing += theirs[i] != mine.rgba[i];
  EXPECT_EQ(differing, 0u) << "of " << theirs.size() << " bytes";
}

// Positions lie inside a second, so both seeks land on the key frame before them whatever the
// ffmpeg program subtracts for reordered pictures.
INSTANTIATE_TEST_SUITE_P(
    Media, PreviewPicture,
    testing::Values(
        ScalerCase{"bt601", bt601, 1600, 200, 200, 150, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, 0},
        ScalerCase{"bt709", bt709, 1610, 200, 200, 150, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 0},
        ScalerCase{"full_range", full_range, 1700, 180, 180, 135, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_JPEG, 0},
        ScalerCase{"hevc10", hevc10, 1500, 200, 200, 150, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_MPEG, 0},
        ScalerCase{"rotate90", [] { return rotated(90); }, 1500, 200, 200, 266, AVCOL_SPC_UNSPECIFIED,
                   AVCOL_RANGE_UNSPECIFIED, 90},
        ScalerCase{"rotate180", [] { return rotated(180); }, 1500, 200, 200, 150, AVCOL_SPC_UNSPECIFIED,
                   AVCOL_RANGE_UNSPECIFIED, 180},
        ScalerCase{"rotate270", [] { return rotated(270); }, 1500, 200, 200, 266, AVCOL_SPC_UNSPECIFIED,
                   AVCOL_RANGE_UNSPECIFIED, 270},
        ScalerCase{"full_size", bt601, 2300, 320, 320, 240, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

TEST(PngImage, DecodesBackToTheSamePictureInLibpngAndInFfmpeg) {
  // Every alpha level and colours that differ per pixel, on an odd size.
  RgbaPicture pic;
  pic.width = 37;
  pic.height = 29;
  for (uint32_t y = 0; y < pic.height; ++y)
    for (uint32_t x = 0; x < pic.width; ++x) {
      const uint32_t i = y * pic.width + x;
      pic.bytes.insert(pic.bytes.end(), {static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 9),
                                         static_cast<uint8_t>(i * 13), static_cast<uint8_t>(i % 256)});
    }
  auto image = encode_preview_png(pic);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image.value().width, 37u);
  EXPECT_EQ(image.value().height, 29u);
  const std::string expected(pic.bytes.begin(), pic.bytes.end());
  const Decoded back = png_decode(*image.value().png_bytes);
  EXPECT_EQ(back.width, 37u);
  EXPECT_EQ(back.height, 29u);
  EXPECT_TRUE(back.rgba == expected);
  EXPECT_TRUE(ffmpeg_png_decode(*image.value().png_bytes) == expected);
}

TEST(PngImage, RefusesPicturesWhoseBytesDoNotMatchTheirSize) {
  struct Case {
    uint32_t w, h;
    size_t bytes;
  };
  for (const Case c : {Case{0, 4, 0}, Case{4, 0, 0}, Case{4, 4, 63}, Case{4, 4, 65}, Case{0x40000000u, 1, 16}}) {
    RgbaPicture pic;
    pic.width = c.w;
    pic.height = c.h;
    pic.bytes.assign(c.bytes, 0);
    auto r = encode_preview_png(pic);
    ASSERT_FALSE(r.ok()) << c.w << "x" << c.h;
    EXPECT_EQ(r.error().rfind("PNG output failed: ", 0), 0u) << r.error();
  }
}

TEST(RenderErrors, TextsAndOffscreenSizeBounds) {
  EXPECT_EQ(render_error_text(RenderError::initialization()), "could not initialize libplacebo Vulkan renderer");
  EXPECT_EQ(render_error_text(RenderError::invalid_dimensions()), "decoded frame has invalid dimensions");
  EXPECT_EQ(render_error_text(RenderError::render_failed()), "libplacebo failed to render the decoded frame");
  EXPECT_EQ(render_error_text(RenderError::png_output("x")), "PNG output failed: x");
  EXPECT_EQ(render_error_text(RenderError::file_output("y")), "file output failed: y");

  struct Case {
    int64_t w, h;
    bool allowed;
  };
  for (const Case c : {Case{1, 1, true}, Case{16384, 4096, true}, Case{8192, 8192, true}, Case{16385, 1, false},
                       Case{1, 16385, false}, Case{8192, 8193, false}, Case{0, 10, false}, Case{10, -1, false},
                       Case{int64_t{1} << 40, int64_t{1} << 40, false}})
    EXPECT_EQ(offscreen_size_allowed(c.w, c.h), c.allowed) << c.w << "x" << c.h;

  // Refused before anything is allocated or rendered.
  const auto frame = frame_at(bt601(), 0);
  tsup::CpuOffscreenRenderers renderers;
  auto r = renderers.create(std::nullopt);
  ASSERT_TRUE(r.ok());
  for (const Case c : {Case{16385, 2, false}, Case{65535, 65535, false}, Case{-4, 4, false}}) {
    auto out = r.value()->render_frame_to_rgba(frame, c.w, c.h);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(render_error_text(out.error()), "decoded frame has invalid dimensions");
  }
  EXPECT_EQ(renderers.counters->renders.load(), 0u);
}

TEST(RenderErrors, TheProductHasNoOffscreenRendererYet) {
  const auto factory = default_offscreen_renderers();
  auto r = factory->create(std::string("/tmp"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(render_error_text(r.error()), "could not initialize libplacebo Vulkan renderer");

  auto s = zandrel::open_local_file(bt601().string(), zandrel::CancelToken());
  auto context = preview_context_new(s.value(), std::nullopt, std::nullopt);
  auto image = generate_thumbnail(*context, 0, 100);
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error(), "could not initialize libplacebo Vulkan renderer");
  EXPECT_TRUE(context->cache.empty());
}

// ---------------------------------------------------------------------------------------------

TEST(PreviewSize, WidthCappedNeverEnlargedRotationSwaps) {
  struct Case {
    int64_t w, h;
    int32_t rotation;
    uint32_t max_width;
    std::optional<std::pair<uint32_t, uint32_t>> out;
  };
  for (const Case& c : {
           Case{1920, 1080, 0, 2000, std::pair{1024u, 576u}},
           Case{640, 480, 0, 1000, std::pair{640u, 480u}},
           Case{1920, 1080, 90, 500, std::pair{500u, 888u}},
           Case{1920, 1080, 270, 4000, std::pair{1024u, 1820u}},
           Case{1920, 1080, 180, 300, std::pair{300u, 168u}},
           Case{320, 2, 0, 100, std::pair{100u, 1u}},  // at least one row
           Case{0, 240, 0, 100, std::nullopt},
           Case{-5, 240, 0, 100, std::nullopt},
           Case{320, -1, 0, 100, std::nullopt},
           Case{2147483647, 2147483647, 0, 1024, std::pair{1024u, 1024u}},
       }) {
    auto s = preview_output_size(c.w, c.h, c.rotation, c.max_width);
    ASSERT_EQ(s.has_value(), c.out.has_value()) << c.w << "x" << c.h;
    if (s) {
      EXPECT_EQ(std::pair(s->width, s->height), *c.out) << c.w << "x" << c.h << " r" << c.rotation;
    }
  }
}

TEST(PreviewCache, SizesOfRealPictures) {
  struct Case {
    fs::path (*file)();
    uint32_t max_width;
    uint32_t w, h;
  };
  for (const Case c :
       {Case{wide, 2000, 1024, 576}, Case{bt601, 640, 320, 240}, Case{[] { return rotated(90); }, 1000, 240, 320}}) {
    Previews p(c.file());
    auto image = generate_thumbnail(*p.context, 500, c.max_width);
    ASSERT_TRUE(image.ok()) << image.error();
    EXPECT_EQ(image.value().width, c.w);
    EXPECT_EQ(image.value().height, c.h);
    const Decoded d = png_decode(*image.value().png_bytes);
    EXPECT_EQ(std::pair(d.width, d.height), std::pair(c.w, c.h));
    ASSERT_EQ(p.context->cache.size(), 1u);
    EXPECT_EQ(p.context->cache.back().width_key, std::min(c.max_width, 1024u));
  }
}

TEST(PreviewCache, QuarterSecondBucketsAndWidthKeys) {
  Previews p(wide());
  auto first = generate_thumbnail(*p.context, 1000, 2000);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(p.renders(), 1u);

  // Same bucket, width keys 2000 and 1024 the same: answered from the cache, the same bytes.
  for (auto [ms, width] :
       {std::pair{int64_t{1249}, 2000u}, std::pair{int64_t{1000}, 1024u}, std::pair{int64_t{1100}, 5000u}}) {
    auto again = generate_thumbnail(*p.context, ms, width);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().png_bytes, first.value().png_bytes) << ms << " " << width;
  }
  EXPECT_EQ(p.renders(), 1u);

  // A new bucket, a new width, and negative positions in the first bucket.
  ASSERT_TRUE(generate_thumbnail(*p.context, 1250, 2000).ok());
  ASSERT_TRUE(generate_thumbnail(*p.context, 1000, 1023).ok());
  ASSERT_TRUE(generate_thumbnail(*p.context, -300, 100).ok());
  ASSERT_TRUE(generate_thumbnail(*p.context, 249, 100).ok());
  EXPECT_EQ(p.renders(), 4u);
  std::vector<std::pair<uint64_t, uint32_t>> keys;
  for (const auto& e : p.context->cache) keys.emplace_back(e.bucket_ms, e.width_key);
  EXPECT_EQ(keys, (std::vector<std::pair<uint64_t, uint32_t>>{{1000, 1024}, {1250, 1024}, {1000, 1023}, {0, 100}}));

  // A returned image outlives the cache.
  clear_preview_cache(*p.context);
  EXPECT_TRUE(p.context->cache.empty());
  EXPECT_FALSE(p.context->decoder.has_value());
  EXPECT_FALSE(png_decode(*first.value().png_bytes).rgba.empty());
  ASSERT_TRUE(generate_thumbnail(*p.context, 1000, 2000).ok());
  EXPECT_EQ(p.renders(), 5u);
}

TEST(PreviewCache, The65thEvictsTheLeastRecentlyUsed) {
  Previews p(bt601());
  for (uint32_t w = 1; w <= 64; ++w) ASSERT_TRUE(generate_thumbnail(*p.context, 0, w).ok());
  EXPECT_EQ(p.renders(), 64u);
  ASSERT_TRUE(generate_thumbnail(*p.context, 0, 1).ok());  // the oldest becomes the most recent
  EXPECT_EQ(p.renders(), 64u);
  ASSERT_TRUE(generate_thumbnail(*p.context, 0, 65).ok());
  EXPECT_EQ(p.renders(), 65u);
  EXPECT_EQ(p.context->cache.size(), 64u);
  EXPECT_EQ(p.context->cache.front().width_key, 3u);
  ASSERT_TRUE(generate_thumbnail(*p.context, 0, 1).ok());  // kept
  EXPECT_EQ(p.renders(), 65u);
  ASSERT_TRUE(generate_thumbnail(*p.context, 0, 2).ok());  // evicted, rendered again
  EXPECT_EQ(p.renders(), 66u);
}

TEST(PreviewCache, AFailureLeavesTheCacheUnchanged) {
  Previews p(bt601(), std::string("/var/cache/shaders"));
  tsup::CpuOffscreenRenderer* made = nullptr;
  p.renderers->on_create = [&](tsup::CpuOffscreenRenderer& r) { made = &r; };
  ASSERT_TRUE(generate_thumbnail(*p.context, 0, 100).ok());
  EXPECT_EQ(p.renderers->last_shader_cache_dir, std::optional<std::string>("/var/cache/shaders"));
  ASSERT_NE(made, nullptr);
  // A failing render, then (the failed renderer dropped) a failing creation.
  made->fail_renders();
  for (int64_t position : {1000, 2000}) {
    auto r = generate_thumbnail(*p.context, position, 100);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "libplacebo failed to render the decoded frame");
    ASSERT_EQ(p.context->cache.size(), 1u);
    EXPECT_EQ(p.context->cache.back().bucket_ms, 0u);
    p.renderers->fail_create = RenderError::render_failed();
  }
  EXPECT_EQ(p.renderers->counters->destroyed.load(), 1u);
}

TEST(PreviewCache, OneRendererServesEveryPictureUntilARenderFails) {
  Previews p(bt601());
  tsup::CpuOffscreenRenderer* made = nullptr;
  p.renderers->on_create = [&](tsup::CpuOffscreenRenderer& r) { made = &r; };
  for (int64_t position : {0, 1000, 2000}) ASSERT_TRUE(generate_thumbnail(*p.context, position, 100).ok());
  EXPECT_EQ(p.renderers->counters->created.load(), 1u);
  EXPECT_EQ(p.renderers->counters->renders.load(), 3u);
  ASSERT_NE(made, nullptr);
  made->fail_renders();
  EXPECT_FALSE(generate_thumbnail(*p.context, 3000, 100).ok());
  EXPECT_EQ(p.renderers->counters->destroyed.load(), 1u);
  // The next picture is made by a renderer of its own.
  ASSERT_TRUE(generate_thumbnail(*p.context, 3000, 100).ok());
  EXPECT_EQ(p.renderers->counters->created.load(), 2u);
  p.context.reset();
  EXPECT_EQ(p.renderers->counters->destroyed.load(), 2u);
}

// ---------------------------------------------------------------------------------------------

TEST(Cover, PositionFromTheDuration) {
  struct Case {
    std::optional<int64_t> duration_us;
    int64_t position_ms;
  };
  for (const Case c : {Case{20'000'000, 2000}, Case{7'200'000'000, 5000}, Case{std::nullopt, 5000}, Case{0, 5000},
                       Case{-1, 5000}, Case{49'999'999, 4999}, Case{9'999, 0}})
    EXPECT_EQ(cover_position_ms(c.duration_us), c.position_ms);
}

TEST(Cover, TakenATenthInAtMostFiveSecondsAndKeyedByItsPosition) {
  struct Case {
    fs::path file;
    uint64_t bucket_ms;
  };
  for (const Case& c :
       {Case{long_medium("twenty_seconds.mp4", "20"), 2000}, Case{long_medium("two_hours.mp4", "7200"), 5000}}) {
    Previews p(c.file);
    auto cover = generate_cover_image(*p.context, 64);
    ASSERT_TRUE(cover.ok()) << cover.error();
    ASSERT_EQ(p.context->cache.size(), 1u);
    EXPECT_EQ(p.context->cache.back().bucket_ms, c.bucket_ms);
    const std::string theirs = ffmpeg_picture(c.file, static_cast<int64_t>(c.bucket_ms), 64, 48);
    EXPECT_TRUE(png_decode(*cover.value().png_bytes).rgba == theirs) << c.file;
    // Covers are stored but never looked up: a second cover renders again.
    ASSERT_TRUE(generate_cover_image(*p.context, 64).ok());
    EXPECT_EQ(p.renders(), 2u);
  }
}

// ---------------------------------------------------------------------------------------------

// Runs a preview on its own thread; the test waits for its result with a generous cap.
template <class F>
std::optional<zandrel::media::Result<EncodedImage, std::string>> result_within(F&& f, std::chrono::seconds cap) {
  auto fut = std::async(std::launch::async, std::forward<F>(f));
  if (fut.wait_for(cap) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

TEST(PreviewFailures, RefusedBeforeAnyLock) {
  Previews p(bt601());
  auto source = std::make_shared<zandrel::CancellableSource>(p.context->source, zandrel::CancelToken());
  struct NotSeekable final : zandrel::ByteSource {
    zandrel::SharedSource inner;
    zandrel::SourceResult<size_t> read_at(uint64_t o, uint8_t* d, size_t l) override { return inner->read_at(o, d, l); }
    zandrel::SourceResult<size_t> read_at_with_token(uint64_t o, uint8_t* d, size_t l,
                                                     const zandrel::CancelToken& t) override {
      return inner->read_at_with_token(o, d, l, t);
    }
    std::optional<uint64_t> size() override { return inner->size(); }
    bool is_seekable() override { return false; }
    void cancel() override {}
  };
  auto stream = std::make_shared<NotSeekable>();
  stream->inner = source;
  auto unseekable = preview_context_new(stream, std::nullopt, std::nullopt, p.renderers);

  // Both locks held elsewhere: the answers come without waiting for either.
  auto render_lock = lock_preview_renderer(zandrel::CancelToken());
  ASSERT_TRUE(render_lock.ok());
  ASSERT_TRUE(unseekable->lock.try_lock());
  ASSERT_TRUE(p.context->lock.try_lock());
  struct Case {
    std::shared_ptr<PreviewContext> context;
    bool cover;
    uint32_t width;
    const char* error;
  };
  for (const Case& c : {Case{unseekable, false, 100, "source does not support thumbnail seeking"},
                        Case{unseekable, true, 100, "source does not support thumbnail seeking"},
                        Case{p.context, false, 0, "thumbnail width must be positive"},
                        Case{p.context, true, 0, "thumbnail width must be positive"}}) {
    auto r = result_within(
        [&] {
          return c.cover ? generate_cover_image(*c.context, c.width) : generate_thumbnail(*c.context, 0, c.width);
        },
        120s);
    ASSERT_TRUE(r.has_value()) << c.error;
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error(), c.error);
  }
  unseekable->lock.unlock();
  p.context->lock.unlock();
  EXPECT_EQ(p.renders(), 0u);
}

TEST(PreviewFailures, InputAndDecoderTexts) {
  ts::TempDir dir("zandrel-preview-bad");
  ts::writeFile(dir / "noise.bin", std::string(4096, '\x5a'));
  struct Case {
    fs::path file;
    const char* error_start;
  };
  for (const Case& c : {Case{audio_only(), "no decodable video stream"}, Case{dir / "noise.bin", ""}}) {
    Previews p(c.file);
    auto r = generate_thumbnail(*p.context, 0, 100);
    ASSERT_FALSE(r.ok()) << c.file;
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    EXPECT_TRUE(p.context->cache.empty());
    EXPECT_EQ(p.renders(), 0u);
  }
}

TEST(PreviewCancellation, ARequestWaitingForTheRenderLockEndsWhenCancelled) {
  Previews p(bt601());
  auto held = lock_preview_renderer(zandrel::CancelToken());
  ASSERT_TRUE(held.ok());
  zandrel::CancelToken request;
  auto fut =
      std::async(std::launch::async, [&] { return generate_thumbnail_cancellable(*p.context, 1000, 100, request); });
  ASSERT_TRUE(preview_render_lock().wait_for_waiters(1, 120s));
  request.cancel();
  ASSERT_EQ(fut.wait_for(120s), std::future_status::ready);
  // The render lock is still held here: the request never waited for it.
  EXPECT_TRUE(held.value().holds());
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "preview cancelled");
  held.value().release();

  // The context's own source and decoder were not touched.
  auto after = generate_thumbnail(*p.context, 1000, 100);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(p.context->cache.size(), 1u);
}

TEST(PreviewCancellation, ARequestWaitingForTheContextBehindAHeldRender) {
  Previews p(bt601());
  // The first preview is held inside its render, holding both locks.
  std::mutex m;
  std::condition_variable cv;
  bool rendering = false, release = false;
  p.renderers->before_render = [&] {
    std::unique_lock l(m);
    rendering = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  };
  auto first = std::async(std::launch::async, [&] { return generate_thumbnail(*p.context, 0, 100); });
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 120s, [&] { return rendering; }));
  }
  zandrel::CancelToken request;
  auto second =
      std::async(std::launch::async, [&] { return generate_thumbnail_cancellable(*p.context, 2000, 100, request); });
  ASSERT_TRUE(p.context->lock.wait_for_waiters(1, 120s));
  request.cancel();
  ASSERT_EQ(second.wait_for(120s), std::future_status::ready);
  auto r = second.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "preview cancelled");
  {
    std::lock_guard l(m);
    EXPECT_FALSE(release);  // answered while the first still rendered
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(first.get().ok());
  EXPECT_EQ(p.context->cache.size(), 1u);
}

TEST(PreviewCancellation, TheSourcesCancelEndsEveryLaterPreview) {
  Previews p(bt601());
  ASSERT_TRUE(generate_thumbnail(*p.context, 0, 100).ok());
  p.context->source->cancel();
  for (int64_t ms : {0, 1000}) {
    auto r = generate_thumbnail(*p.context, ms, 100);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "preview cancelled");
    auto q = generate_thumbnail_cancellable(*p.context, ms, 100, zandrel::CancelToken());
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error(), "preview cancelled");
  }
  EXPECT_EQ(p.context->cache.size(), 1u);
}

// ---------------------------------------------------------------------------------------------

TEST(CpuRenderer, OverlaysBlendedWherePlacedWithStraightAlpha) {
  const auto frame = frame_at(bt601(), 0);
  tsup::CpuOffscreenRenderer renderer;
  auto plain = renderer.render_frame_to_rgba(frame, 160, 120);
  ASSERT_TRUE(plain.ok());

  // On a 320x240 canvas: an opaque red 40x20 block at (100, 60) in slot 0, a half-transparent
  // white one at (0, 0) in slot 1; the output is half the canvas size.
  auto overlay = std::make_shared<zandrel::subtitles::SubtitleOverlay>();
  overlay->canvas_width = 320;
  overlay->canvas_height = 240;
  zandrel::subtitles::OverlayRect red;
  red.x = 100, red.y = 60, red.width = 40, red.height = 20;
  for (int i = 0; i < 40 * 20; ++i) red.rgba.insert(red.rgba.end(), {255, 0, 0, 255});
  overlay->rects.push_back(red);
  auto half = std::make_shared<zandrel::subtitles::SubtitleOverlay>(*overlay);
  half->rects[0].x = 0, half->rects[0].y = 0;
  for (size_t i = 0; i < half->rects[0].rgba.size(); i += 4) {
    half->rects[0].rgba[i + 1] = 255, half->rects[0].rgba[i + 2] = 255, half->rects[0].rgba[i + 3] = 128;
  }
  ASSERT_TRUE(zandrel::subtitles::upload_subtitle_overlay_offscreen(renderer, false, overlay, 203, 1, -1).ok);
  ASSERT_TRUE(zandrel::subtitles::upload_subtitle_overlay_offscreen(renderer, true, half, 203, 1, -1).ok);
  auto over = renderer.render_frame_to_rgba(frame, 160, 120);
  ASSERT_TRUE(over.ok());
  const auto& a = plain.value().bytes;
  const auto& b = over.value().bytes;
  auto px = [](const std::vector<uint8_t>& v, int x, int y) { return v.data() + (y * 160 + x) * 4; };
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 160; ++x) {
      const bool in_red = x >= 50 && x < 70 && y >= 30 && y < 40;
      const bool in_half = x < 20 && y < 10;
      const uint8_t* o = px(a, x, y);
      const uint8_t* n = px(b, x, y);
      if (in_red) {
        EXPECT_EQ(std::vector<int>(n, n + 4), (std::vector<int>{255, 0, 0, 255})) << x << "," << y;
      } else if (in_half) {
        for (int c = 0; c < 3; ++c) EXPECT_EQ(n[c], (255 * 128 + o[c] * 127 + 127) / 255) << x << "," << y;
      } else {
        ASSERT_TRUE(std::equal(o, o + 4, n)) << x << "," << y;
      }
    }

  // Emptying both slots gives the plain picture back.
  ASSERT_TRUE(zandrel::subtitles::upload_subtitle_overlay_offscreen(renderer, false, nullptr, 203, 1, -1).ok);
  ASSERT_TRUE(zandrel::subtitles::upload_subtitle_overlay_offscreen(renderer, true, nullptr, 203, 1, -1).ok);
  auto cleared = renderer.render_frame_to_rgba(frame, 160, 120);
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(cleared.value().bytes == a);
}

TEST(CpuRenderer, RefusesBadOverlaySlotCalls) {
  tsup::CpuOffscreenRenderer r;
  const uint8_t px[4] = {1, 2, 3, 4};
  const zandrel::subtitles::OverlayRectRecord rec{0, 0, 1, 1, px};
  EXPECT_FALSE(r.set_subtitle_overlay(2, 10, 10, &rec, 1, 203, 1, -1));
  EXPECT_FALSE(r.set_subtitle_overlay(-1, 10, 10, &rec, 1, 203, 1, -1));
  EXPECT_FALSE(r.set_subtitle_overlay(0, 10, 10, &rec, -1, 203, 1, -1));
  EXPECT_FALSE(r.set_subtitle_overlay(0, 10, 10, nullptr, 1, 203, 1, -1));
  EXPECT_FALSE(r.set_subtitle_overlay(0, 0, 10, &rec, 1, 203, 1, -1));
  EXPECT_TRUE(r.slot(0).rects.empty());
  EXPECT_TRUE(r.set_subtitle_overlay(0, 10, 10, &rec, 1, 203, 1, -1));
  ASSERT_EQ(r.slot(0).rects.size(), 1u);
  EXPECT_EQ(r.slot(0).rects[0].rgba, (std::vector<uint8_t>{1, 2, 3, 4}));  // copied, not borrowed
  EXPECT_TRUE(r.set_subtitle_overlay(0, 0, 0, nullptr, 0, 203, 1, -1));
  EXPECT_TRUE(r.slot(0).rects.empty());
}

}  // namespace preview_test
}  // namespace
