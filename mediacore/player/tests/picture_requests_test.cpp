// Thumbnails, screenshots and covers in process: the control thread's answers (the preview
// service, the captured picture) taken by the same steps the exported calls take, rendered by
// the CPU offscreen renderer; covers of files made by ffmpeg whose grey level tells the time.
#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <png.h>

#include "control_harness.h"
#include "zandrel/player/pictures.h"
#include "zandrel/source/local_file_source.h"

namespace control_thread_test {
namespace picture_requests_test {

using Event = PlayerEvent;
using Service = std::shared_ptr<pc::PreviewContext>;
namespace fs = std::filesystem;
namespace tsup = zandrel::test_support;

std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const PlayerError& e) {
    static const char* names[] = {"Source", "Format", "Decoder", "Render", "Audio", "Internal"};
    return std::string(names[e.value.index()]) + ": " + std::visit([](const auto& v) { return v.message; }, e.value);
  }
  return "none";
}

fs::path fixture(const std::string& name, std::vector<std::string> args) {
  const auto path = ts::ffmpegFixture(fixture_dir(), name, std::move(args));
  EXPECT_FALSE(path.empty()) << name;
  return path;
}

// 1280x720 at 4 pictures a second, a key picture each second, 12 s.
std::string wide_clip() {
  return fixture("pictures-wide.mp4", {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=4", "-t", "12", "-c:v",
                                       "libx264", "-preset", "ultrafast", "-g", "4", "-pix_fmt", "yuv420p"})
      .string();
}

// 32x32 grey whose luma is 16 + 32 per second (every picture a key picture, 4 a second), so a
// picture's grey level tells its time up to 6.5 s. `container` is mp4, or mkv written as a live
// stream, which carries no duration.
fs::path grey_ramp(const std::string& name, const std::string& seconds, bool with_duration = true) {
  std::vector<std::string> args = {
      "-f",       "lavfi",     "-i",   "nullsrc=s=32x32:r=4,geq=lum='clip(16+32*T,16,235)':cb=128:cr=128",
      "-t",       seconds,     "-c:v", "libx264",
      "-preset",  "ultrafast", "-g",   "1",
      "-pix_fmt", "yuv420p"};
  if (!with_duration) args.insert(args.end(), {"-live", "1", "-f", "matroska"});
  return fixture(name, args);
}
// The full-range grey of the ramp at `ms`.
double ramp_grey(int64_t ms) { return (16.0 + 32.0 * static_cast<double>(ms) / 1000.0 - 16.0) * 255.0 / 219.0; }

struct Png {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  double mean_red() const {
    double sum = 0;
    for (size_t i = 0; i < rgba.size(); i += 4) sum += rgba[i];
    return rgba.empty() ? -1 : sum / static_cast<double>(rgba.size() / 4);
  }
};
Png decode_png(const EncodedImage& image) {
  png_image p{};
  p.version = PNG_IMAGE_VERSION;
  Png out;
  if (!png_image_begin_read_from_memory(&p, image.png_bytes.data(), image.png_bytes.size())) {
    ADD_FAILURE() << p.message;
    return out;
  }
  p.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(p));
  if (!png_image_finish_read(&p, nullptr, out.rgba.data(), 0, nullptr)) ADD_FAILURE() << p.message;
  out.width = p.width;
  out.height = p.height;
  return out;
}

// The control thread with or without a surface; the queries as the exported calls send them.
struct Pictures {
  explicit Pictures(bool surface = false) {
    if (surface) {
      EXPECT_FALSE(c.attach(test_surface(platform)));
    }
  }
  void load(const std::string& path, PlaybackState until) {
    c.load(MediaSource{path, {}, std::nullopt});
    c.until_state(until);
  }
  Service service(bool clear_cache = false) {
    auto [tx, rx] = zandrel::bounded_channel<Service>(1);
    c.send(command::QueryPreviewService{std::move(tx), clear_cache});
    auto answer = rx.recv_timeout(kCap);
    EXPECT_TRUE(answer.has_value()) << "no answer";
    return answer ? *answer : nullptr;
  }
  std::optional<command::CapturedPicture> captured() {
    auto [tx, rx] = zandrel::bounded_channel<std::optional<command::CapturedPicture>>(1);
    c.send(command::QueryCapturedFrame{std::move(tx)});
    auto answer = rx.recv_timeout(kCap);
    EXPECT_TRUE(answer.has_value()) << "no answer";
    return answer ? std::move(*answer) : std::nullopt;
  }
  // Presenter ticks until the first picture of the load was presented.
  bool first_frame() {
    const auto deadline = std::chrono::steady_clock::now() + kCap;
    for (;;) {
      platform->pacing->advance(20ms);
      if (std::chrono::steady_clock::now() > deadline || !platform->host() || !platform->host()->tick()) return false;
      c.barrier();
      for (auto& item : c.already_queued())
        if (as<Event::FirstFramePresented>(item)) return true;
      if (auto item = c.events.recv_timeout(2ms); item && as<Event::FirstFramePresented>(*item)) return true;
    }
  }
  uint64_t renders() const { return c.offscreen->counters->renders.load(); }

  std::shared_ptr<TestPlatform> platform = std::make_shared<TestPlatform>();
  Control c;
};

EncodedImage thumbnail(const Service& s, int64_t position_ms, uint32_t max_width,
                       const std::optional<CancelToken>& token = std::nullopt) {
  return pictures::thumbnail_from(s, position_ms, max_width, token);
}

// Positions in one 250 ms slot and widths above 1024 share one picture; the slot's start, a
// negative position and a zero width as the cache and the generator see them.
TEST(PlayerThumbnails, SlotsAndWidthsShareCachedPicturesAndBadRequestsFailClearly) {
  Pictures r;
  r.load(wide_clip(), PlaybackState::Ready);
  const Service s = r.service();
  ASSERT_NE(s, nullptr);

  const EncodedImage first = thumbnail(s, 10100, 160);
  EXPECT_EQ(first.width, 160u);
  EXPECT_EQ(first.height, 90u);
  EXPECT_EQ(thumbnail(s, 10249, 160), first);
  EXPECT_EQ(r.renders(), 1u) << "10249 ms is in the slot of 10100 ms";
  (void)thumbnail(s, 10250, 160);
  EXPECT_EQ(r.renders(), 2u) << "10250 ms starts a slot";

  const EncodedImage capped = thumbnail(s, 0, 2000);
  EXPECT_EQ(capped.width, 1024u);
  EXPECT_EQ(capped.height, 576u);
  EXPECT_EQ(thumbnail(s, 0, 1024), capped);
  EXPECT_EQ(thumbnail(s, -5000, 1024), capped) << "a negative position is 0";
  EXPECT_EQ(r.renders(), 3u);

  EXPECT_EQ(error_of([&] { thumbnail(s, 0, 0); }), "Render: thumbnail width must be positive");
  // Clearing empties the cache but keeps the service.
  pc::clear_preview_cache(*s);
  EXPECT_EQ(r.service(), s);
  (void)thumbnail(s, 10100, 160);
  EXPECT_EQ(r.renders(), 4u);
}

// No service before a load, none for thumbnails while a session is starting (the clear still
// reaches it), then the service once the first picture is on screen, none after a stop, and a new
// one (with an empty cache) for the next media. Presenter ticks one host period apart.
TEST(PlayerThumbnails, TheServiceFollowsTheMediaAndIsHeldBackWhilePlaybackStarts) {
  Pictures r(true);
  EXPECT_EQ(r.service(), nullptr);
  EXPECT_EQ(r.service(true), nullptr);
  EXPECT_EQ(error_of([&] { thumbnail(r.service(), 0, 64); }), "Source: no active media for thumbnails");

  r.load(clip(), PlaybackState::Playing);
  EXPECT_EQ(r.service(), nullptr) << "no picture presented yet";
  const Service cleared = r.service(true);
  ASSERT_NE(cleared, nullptr);
  ASSERT_TRUE(r.first_frame());
  const Service first = r.service();
  EXPECT_EQ(first, cleared);
  (void)thumbnail(first, 500, 64);
  EXPECT_EQ(r.renders(), 1u);

  ASSERT_TRUE(r.c.stop().recv_timeout(kCap));
  EXPECT_EQ(r.service(), nullptr);
  EXPECT_EQ(r.service(true), nullptr);

  r.load(clip(), PlaybackState::Playing);
  ASSERT_TRUE(r.first_frame());
  const Service second = r.service();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  (void)thumbnail(second, 500, 64);
  EXPECT_EQ(r.renders(), 2u) << "the new media's cache starts empty";
  // Whoever still holds the old service is told that its media was let go, even for a picture
  // that service had cached.
  EXPECT_EQ(error_of([&] { thumbnail(first, 500, 64); }), "Render: preview cancelled");
  EXPECT_EQ(r.renders(), 2u);
}

// A seek starts a new generation: thumbnails wait again until its first picture is on screen,
// while the cache clear still gets the service.
TEST(PlayerThumbnails, ASeekHoldsThumbnailsBackUntilItsPictureIsShown) {
  Pictures r(true);
  r.load(clip(), PlaybackState::Playing);
  ASSERT_TRUE(r.first_frame());
  const Service service = r.service();
  ASSERT_NE(service, nullptr);

  r.c.send(command::Seek{1500, SeekMode::Exact});
  r.c.barrier();
  EXPECT_EQ(r.service(), nullptr) << "the seek's picture is not on screen yet";
  EXPECT_EQ(r.service(true), service);
  const auto deadline = std::chrono::steady_clock::now() + kCap;
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "thumbnails never came back after the seek";
    r.platform->pacing->advance(20ms);
    ASSERT_TRUE(r.platform->host()->tick());
    r.c.barrier();
    if (const Service again = r.service()) {
      EXPECT_EQ(again, service);
      break;
    }
  }
}

class StateLog final : public PlayerListener {
 public:
  void on_event(PlayerEvent event) override {
    std::lock_guard lock(m_);
    if (auto* s = std::get_if<PlayerEvent::StateChanged>(&event.value)) states_.push_back(s->state);
    cv_.notify_all();
  }
  void on_position(int64_t) override {}
  bool wait_state(PlaybackState state) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kCap, [&] { return std::find(states_.begin(), states_.end(), state) != states_.end(); });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<PlaybackState> states_;
};

// The exported calls of a player whose playback is starting on a surface: the thumbnail is
// refused, the cache clear reaches the service (it waits for the service's lock, held here).
TEST(PlayerThumbnails, TheExportedCacheClearReachesTheServiceWhilePlaybackStarts) {
  auto platform = std::make_shared<TestPlatform>();
  auto listener = zandrel::ffi::Ref<StateLog>::make();
  auto player = Player::make(PlayerConfig{}, listener, PlayerHooks{});
  ASSERT_EQ(player->attach_surface(test_surface(platform), control::default_display_environment()), std::nullopt);
  player->load(MediaSource{clip(), {}, std::nullopt});
  ASSERT_TRUE(listener->wait_state(PlaybackState::Playing));
  EXPECT_EQ(error_of([&] { player->thumbnail(0, 64); }), "Source: no active media for thumbnails");

  const Service service = player->ask_answer<Service>([](auto reply) {
    return command::QueryPreviewService{std::move(reply), true};
  });
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->lock.try_lock());
  auto clearing = std::async(std::launch::async, [&] { return error_of([&] { player->clear_thumbnail_cache(); }); });
  EXPECT_TRUE(service->lock.wait_for_waiters(1, kCap)) << "the clear never reached the service";
  service->lock.unlock();
  EXPECT_EQ(clearing.get(), "none");
}

// A cancellable request waiting behind a preview that renders ends with "preview cancelled" when
// cancelled, and stores nothing; its object then refuses at once. The held preview ends safely
// after the control thread was shut down under it: the request holds the service, and the
// media's cancelled reads keep its picture out of the cache.
TEST(PlayerThumbnails, ACancelBehindAHeldPreviewEndsTheWaitAndTheHeldOneOutlivesTheControlThread) {
  Pictures r;
  r.load(wide_clip(), PlaybackState::Ready);
  const Service s = r.service();
  ASSERT_NE(s, nullptr);
  std::promise<void> rendering, release;
  auto released = release.get_future().share();
  r.c.offscreen->before_render = [&, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] {
      rendering.set_value();
      released.wait();
    });
  };
  auto held = std::async(std::launch::async, [s] { return thumbnail(s, 0, 64); });
  rendering.get_future().wait();

  CancelToken token;
  auto waiting =
      std::async(std::launch::async, [s, token] { return error_of([&] { thumbnail(s, 4000, 64, token); }); });
  ASSERT_TRUE(s->lock.wait_for_waiters(1, kCap));
  token.cancel();
  EXPECT_EQ(waiting.get(), "Render: preview cancelled");
  auto request = ThumbnailExtraction::ctor_new();
  request->cancel();
  EXPECT_EQ(error_of([&] { request->extract(zandrel::ffi::Ref<Player>(), 0, 64); }),
            "Source: thumbnail request cancelled");

  r.c.shut_down();
  release.set_value();
  EXPECT_EQ(error_of([&] { held.get(); }), "Render: preview cancelled");
  EXPECT_TRUE(s->cache.empty());
}

// Screenshots and covers of the presented picture: none before the first picture, the picture's
// own size after it, subtitles drawn only when asked, covers limited by the width.
TEST(PlayerScreenshots, ThePresentedPictureIsRenderedAgainWithOrWithoutItsSubtitles) {
  Pictures r(true);
  EXPECT_EQ(r.captured(), std::nullopt);
  // Held on its first picture, so that every screenshot below is of the same one.
  r.load(clip(), PlaybackState::Ready);
  EXPECT_EQ(error_of([&] { pictures::screenshot_from(r.captured(), false); }), "Render: no presented video frame");
  EXPECT_EQ(error_of([&] { pictures::cover_from_capture(r.captured(), 64, CancelToken()); }),
            "Render: no presented video frame");
  ASSERT_TRUE(r.first_frame());

  const EncodedImage plain = pictures::screenshot_from(r.captured(), false);
  EXPECT_EQ(plain.width, 320u);
  EXPECT_EQ(plain.height, 240u);
  const EncodedImage cover = pictures::cover_from_capture(r.captured(), 160, CancelToken());
  EXPECT_EQ(cover.width, 160u);
  EXPECT_EQ(cover.height, 120u);
  EXPECT_EQ(error_of([&] { pictures::cover_from_capture(r.captured(), 0, CancelToken()); }),
            "Render: invalid cover dimensions");
  CancelToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(error_of([&] { pictures::cover_from_capture(r.captured(), 160, cancelled); }), "Render: preview cancelled");

  // A subtitle over the whole clip, shown on screen before the pictures are taken.
  const auto srt = fixture_dir() / "pictures-subtitle.srt";
  ts::writeFile(srt, "1\n00:00:00,000 --> 00:01:00,000\nWWWWWWWW\n");
  auto [tx, rx] = zandrel::bounded_channel<zandrel::media::Result<int64_t, PlayerError>>(1);
  r.c.send(command::AddExternalSubtitle{MediaSource{srt.string(), {}, std::nullopt}, std::move(tx)});
  ASSERT_TRUE(rx.recv_timeout(kCap).has_value());
  const auto deadline = std::chrono::steady_clock::now() + kCap;
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the subtitle never reached the screen";
    ASSERT_TRUE(r.platform->host()->tick());
    r.c.barrier();
    const auto c = r.captured();
    if (c && c->frame.primary_overlay && !c->frame.primary_overlay->rects.empty()) break;
  }
  const EncodedImage with = pictures::screenshot_from(r.captured(), true);
  const EncodedImage without = pictures::screenshot_from(r.captured(), false);
  EXPECT_EQ(decode_png(without).rgba, decode_png(plain).rgba) << "video only";
  EXPECT_NE(decode_png(with).rgba, decode_png(without).rgba) << "the subtitle is drawn in";
}

// A file's cover is decoded a tenth into it, at most 5 s, in 250 ms slots; opening follows the
// local file rules and reports each failure by its kind.
TEST(PlayerCovers, AFilesCoverIsTakenEarlyAndItsFailuresKeepTheirKinds) {
  const auto renderers = std::make_shared<tsup::CpuOffscreenRenderers>();
  struct Case {
    fs::path file;
    int64_t position_ms;
  };
  const Case cases[] = {{grey_ramp("cover-20min.mp4", "1200"), 5000},
                        {grey_ramp("cover-30s.mp4", "30"), 3000},
                        {grey_ramp("cover-8.9s.mp4", "8.9"), 750},
                        {grey_ramp("cover-no-duration.mkv", "10", false), 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    const EncodedImage cover = pictures::cover_from_file(c.file.string(), 64, std::nullopt, CancelToken(), renderers);
    EXPECT_EQ(cover.width, 32u);
    EXPECT_NEAR(decode_png(cover).mean_red(), ramp_grey(c.position_ms), 3.0);
  }

  const auto cover = [&](const std::string& path, uint32_t width, const CancelToken& token) {
    return error_of([&] { pictures::cover_from_file(path, width, std::nullopt, token, renderers); });
  };
  const std::string missing = (fixture_dir() / "absent-cover.mp4").string();
  EXPECT_EQ(cover(missing, 64, CancelToken()),
            "Source: " + zandrel::source_error_text(zandrel::open_local_file(missing, CancelToken()).error()));
  CancelToken cancelled;
  cancelled.cancel();
  // Cancelled before the open: the file is not even looked for.
  EXPECT_EQ(cover(missing, 64, cancelled), "Source: source read cancelled");
  EXPECT_EQ(cover(std::string("cover\0.mp4", 10), 64, CancelToken()), "Source: invalid source path");
  EXPECT_EQ(cover(cases[1].file.string(), 0, CancelToken()), "Render: thumbnail width must be positive");
  EXPECT_EQ(cover(text_file(), 64, CancelToken()).rfind("Format: ", 0), 0u) << cover(text_file(), 64, CancelToken());
}

}  // namespace picture_requests_test
}  // namespace control_thread_test
