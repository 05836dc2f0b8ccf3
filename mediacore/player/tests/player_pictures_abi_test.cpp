// Thumbnails, screenshots and covers through the exports of the test library, rendered by the
// product's offscreen renderer: argument decoding, a player without media or without its control
// thread, a cancel behind a held preview, and covers of files made by ffmpeg whose grey level
// tells the time the picture was taken at.
#include <future>
#include <png.h>

#include "player_host.h"

namespace player_pictures_abi_test {

using namespace player_host;
using PS = pl::PlaybackState;
using Image = Outcome<pl::EncodedImage>;

Image image_result(HostbindBuffer b, Status& st, const char* call) {
  if (auto e = player_error(st, call)) return *e;
  return take_value<pl::EncodedImage>(b);
}

Image thumbnail(Player& p, int64_t position_ms, uint32_t max_width) {
  Status st;
  HostbindBuffer b = api().hostbind_player_fn_method_player_thumbnail(p.ref(), position_ms, max_width, &st);
  return image_result(b, st, "Player::thumbnail");
}
std::string clear_thumbnail_cache(Player& p) {
  Status st;
  api().hostbind_player_fn_method_player_clear_thumbnail_cache(p.ref(), &st);
  return describe(player_error(st, "Player::clear_thumbnail_cache"));
}
Image screenshot(Player& p, bool include_subtitles) {
  Status st;
  HostbindBuffer b = api().hostbind_player_fn_method_player_screenshot(
      p.ref(), value_buf(pl::ScreenshotOptions{include_subtitles}), &st);
  return image_result(b, st, "Player::screenshot");
}
Image media_cover(const std::string& path, uint32_t max_width) {
  Status st;
  HostbindBuffer b = api().hostbind_player_fn_func_extract_media_cover(to_buf(path), max_width, &st);
  return image_result(b, st, "extract_media_cover");
}

// The host's handle of a request object; every call clones it.
template <class Api>
class Request {
 public:
  Request() {
    Status st;
    h_ = Api::make(st);
    expect_ok(st, "request new");
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() {
    Status st;
    if (h_) Api::free(h_, st);
  }
  uint64_t ref() {
    Status st;
    const uint64_t c = Api::clone(h_, st);
    expect_ok(st, "request clone");
    return c;
  }

 private:
  uint64_t h_ = 0;
};
struct ThumbnailApi {
  static uint64_t make(Status& st) { return api().hostbind_player_fn_constructor_thumbnailextraction_new(&st); }
  static uint64_t clone(uint64_t h, Status& st) { return api().hostbind_player_fn_clone_thumbnailextraction(h, &st); }
  static void free(uint64_t h, Status& st) { api().hostbind_player_fn_free_thumbnailextraction(h, &st); }
};
struct CoverApi {
  static uint64_t make(Status& st) { return api().hostbind_player_fn_constructor_coverextraction_new(&st); }
  static uint64_t clone(uint64_t h, Status& st) { return api().hostbind_player_fn_clone_coverextraction(h, &st); }
  static void free(uint64_t h, Status& st) { api().hostbind_player_fn_free_coverextraction(h, &st); }
};

struct Thumbnails : Request<ThumbnailApi> {
  Image extract(Player& p, int64_t position_ms, uint32_t max_width) {
    Status st;
    HostbindBuffer b =
        api().hostbind_player_fn_method_thumbnailextraction_extract(ref(), p.ref(), position_ms, max_width, &st);
    return image_result(b, st, "ThumbnailExtraction::extract");
  }
  void cancel() {
    Status st;
    api().hostbind_player_fn_method_thumbnailextraction_cancel(ref(), &st);
    expect_ok(st, "ThumbnailExtraction::cancel");
  }
};
struct Covers : Request<CoverApi> {
  Image capture(Player& p, uint32_t max_width) {
    Status st;
    HostbindBuffer b = api().hostbind_player_fn_method_coverextraction_capture(ref(), p.ref(), max_width, &st);
    return image_result(b, st, "CoverExtraction::capture");
  }
  Image extract(const std::string& path, uint32_t max_width, std::optional<std::string> cache_directory) {
    Status st;
    HostbindBuffer b = api().hostbind_player_fn_method_coverextraction_extract(ref(), to_buf(path), max_width,
                                                                               value_buf(cache_directory), &st);
    return image_result(b, st, "CoverExtraction::extract");
  }
  void cancel() {
    Status st;
    api().hostbind_player_fn_method_coverextraction_cancel(ref(), &st);
    expect_ok(st, "CoverExtraction::cancel");
  }
};

// 32x32 grey whose luma is 16 + 32 per second, every picture a key picture, 4 a second; `live`:
// Matroska written as a live stream, without a duration.
std::filesystem::path grey_ramp(const std::string& name, const std::string& seconds, bool live = false) {
  std::vector<std::string> args = {
      "-f",       "lavfi",     "-i",   "nullsrc=s=32x32:r=4,geq=lum='clip(16+32*T,16,235)':cb=128:cr=128",
      "-t",       seconds,     "-c:v", "libx264",
      "-preset",  "ultrafast", "-g",   "1",
      "-pix_fmt", "yuv420p"};
  if (live) args.insert(args.end(), {"-live", "1", "-f", "matroska"});
  auto p = testing_support::ffmpegFixture(fixture_dir(), name, args);
  EXPECT_FALSE(p.empty()) << name;
  return p;
}
double ramp_grey(int64_t ms) { return 32.0 * static_cast<double>(ms) / 1000.0 * 255.0 / 219.0; }

double mean_red(const std::vector<uint8_t>& png) {
  png_image p{};
  p.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&p, png.data(), png.size())) return -1;
  p.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(p));
  if (!png_image_finish_read(&p, nullptr, rgba.data(), 0, nullptr)) return -1;
  double sum = 0;
  for (size_t i = 0; i < rgba.size(); i += 4) sum += rgba[i];
  return rgba.empty() ? -1 : sum / static_cast<double>(rgba.size() / 4);
}

// A decoding failure stops the call before the operation with the argument's name.
TEST(PlayerPicturesAbi, ArgumentsThatCannotBeDecodedNameTheArgument) {
  RecordingListener l;
  Player p = Player::create(l);
  {
    Status st;
    api().hostbind_player_fn_method_player_report_thermal_hint(p.ref(), value_buf(int32_t{5}), 0, &st);
    ASSERT_EQ(st.code(), 2);
    EXPECT_EQ(st.message(), "Failed to convert arg 'hint': Invalid ThermalHint enum value: 5");
  }
  struct Case {
    std::string opts;
    std::string message;
  };
  for (const Case& c : {Case{std::string("\x02", 1), "Failed to convert arg 'opts': unexpected byte for Boolean"},
                        Case{std::string("\x01\x00", 2),
                             "Failed to convert arg 'opts': junk data left in buffer after lifting (count: 1)"},
                        Case{"", "Failed to convert arg 'opts': not enough bytes remaining in buffer (0 < 1)"}}) {
    Status st;
    api().hostbind_player_fn_method_player_screenshot(p.ref(), to_buf(c.opts), &st);
    ASSERT_EQ(st.code(), 2);
    EXPECT_EQ(st.message(), c.message);
  }
  Covers covers;
  Status st;
  api().hostbind_player_fn_method_coverextraction_extract(covers.ref(), to_buf(std::string("x.mp4")), 64,
                                                          to_buf(std::string("\x02", 1)), &st);
  ASSERT_EQ(st.code(), 2);
  EXPECT_EQ(st.message(), "Failed to convert arg 'cache_directory': unexpected tag byte for Option");
}

// Before any media, and with a player whose control thread never started.
TEST(PlayerPicturesAbi, WithoutMediaOrControlThreadEachCallSaysWhy) {
  {
    RecordingListener l;
    Player p = Player::create(l);
    EXPECT_EQ(error_of(thumbnail(p, 0, 64)), "Source: no active media for thumbnails");
    EXPECT_EQ(clear_thumbnail_cache(p), "none");
    EXPECT_EQ(error_of(screenshot(p, true)), "Render: no presented video frame");
    Covers covers;
    EXPECT_EQ(error_of(covers.capture(p, 64)), "Render: no presented video frame");
    Thumbnails t;
    EXPECT_EQ(error_of(t.extract(p, 0, 64)), "Source: no active media for thumbnails");
  }
  const auto baseline = thread_baseline();
  {
    Rig rig(Rig::Options{"zandrel-control", false});
    RecordingListener l;
    ::testing::internal::CaptureStderr();
    Player p = rig.new_player(l);
    (void)::testing::internal::GetCapturedStderr();
    const std::string gone = "Internal: sending on a disconnected channel";
    EXPECT_EQ(error_of(thumbnail(p, 0, 64)), gone);
    EXPECT_EQ(clear_thumbnail_cache(p), gone);
    EXPECT_EQ(error_of(screenshot(p, false)), gone);
    Covers covers;
    EXPECT_EQ(error_of(covers.capture(p, 64)), gone);
    Thumbnails t;
    EXPECT_EQ(error_of(t.extract(p, 0, 64)), gone);
    p.release();
    EXPECT_TRUE(l.wait_freed());
  }
  EXPECT_TRUE(threads_back_to(baseline));
}

// A thumbnail stuck in a read of the host's source holds the media's preview; a request behind
// it ends with "preview cancelled" once cancelled, and its object then refuses at once. A stop
// ends the stuck one too.
TEST(PlayerPicturesAbi, ACancelBehindAHeldPreviewEndsTheWaitingRequest) {
  RecordingListener l;
  // Without read-ahead the cache holds only what the open read (the head and the tail of the
  // file) and the first pictures, so the picture at 12 s must come from the host's source.
  pl::PlayerConfig config = default_config();
  config.cache.prefetch_blocks = 0;
  Player p = Player::create(l, config);
  HostSource source = HostSource::from_file(mp4_fixture("pictures-held.mp4", "30"));
  ASSERT_EQ(describe(p.load_custom(source, "held.mp4")), "none");
  ASSERT_TRUE(l.wait_state(PS::Ready)) << joined(l.described());
  source.stall();
  auto held = std::async(std::launch::async, [&] { return error_of(thumbnail(p, 12000, 64)); });
  ASSERT_TRUE(source.wait_stalled()) << held.get();

  Thumbnails request;
  std::atomic<pid_t> tid{0};
  auto waiting = std::async(std::launch::async, [&] {
    tid = gettid();
    return error_of(request.extract(p, 2000, 64));
  });
  std::atomic<bool> done{false};
  EXPECT_TRUE(wait_blocked(tid, [&] { return done.load(); })) << "the request did not wait";
  request.cancel();
  EXPECT_EQ(waiting.get(), "Render: preview cancelled");
  EXPECT_EQ(error_of(request.extract(p, 2000, 64)), "Source: thumbnail request cancelled");

  // The stop cancels the media's reads: the held preview ends at its next check ("preview
  // cancelled"), or with the error of the read the cancel interrupted.
  p.begin_stop().wait();
  const std::string ended = held.get();
  EXPECT_EQ(ended.rfind("Render: ", 0), 0u) << ended;
}

// Covers of files: the cancelled object does not even look for its file, a missing file is a
// source error, and the picture is taken a tenth into the file, at most 5 s, in 250 ms slots.
TEST(PlayerPicturesAbi, AFilesCoverIsTakenEarlyInItAndItsFailuresKeepTheirKinds) {
  const std::string missing = (fixture_dir() / "absent-cover.mp4").string();
  {
    Covers covers;
    const auto error = error_of(covers.extract(missing, 64, std::nullopt));
    EXPECT_EQ(error.rfind("Source: ", 0), 0u) << error;
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    covers.cancel();
    EXPECT_EQ(error_of(covers.extract(missing, 64, std::nullopt)), "Source: source read cancelled");
  }
  struct Case {
    std::filesystem::path file;
    int64_t position_ms;
  };
  const Case cases[] = {{grey_ramp("cover-20min.mp4", "1200"), 5000},
                        {grey_ramp("cover-30s.mp4", "30"), 3000},
                        {grey_ramp("cover-8.9s.mp4", "8.9"), 750},
                        {grey_ramp("cover-no-duration.mkv", "10", true), 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    const Image cover = media_cover(c.file.string(), 64);
    const auto image = value_of(cover);
    EXPECT_EQ(image.width, 32u);
    EXPECT_EQ(image.height, 32u);
    EXPECT_NEAR(mean_red(image.png_bytes), ramp_grey(c.position_ms), 3.0);
  }
}

}  // namespace player_pictures_abi_test
