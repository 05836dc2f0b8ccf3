// The render surface on the player, in process: a player of its own whose surfaces stand on the
// test platform of control_harness.h, reached through the player's own methods (resize, the
// display environment, the attach the probe uses), so that what the host's calls record and what
// the control thread does with it are seen together.
#include <cmath>

#include "control_harness.h"
#include "zandrel/player/player.h"
#include "zandrel/player/session_platform.h"

namespace control_thread_test {
namespace render_surface_test {

constexpr uint32_t kQueueCapacity = 4;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class QueueListener final : public PlayerListener {
 public:
  explicit QueueListener(zandrel::Sender<PlayerEvent> tx) : tx_(std::move(tx)) {}
  void on_event(PlayerEvent event) override { (void)tx_.try_send(std::move(event)); }
  void on_position(int64_t) override {}

 private:
  zandrel::Sender<PlayerEvent> tx_;
};

// The test platform behind a window's surface: its renderer is asked for the surface's size and,
// as the window's renderer does, cannot be made with a side below 1; it takes composition scales
// unless told to refuse them.
class WindowLikePlatform final : public ScaledSessionPlatform {
 public:
  std::shared_ptr<TestPlatform> inner = std::make_shared<TestPlatform>();

  zandrel::media::Result<std::unique_ptr<pc::PresenterHost>, std::string> new_vsync_source() override {
    return inner->new_vsync_source();
  }
  std::unique_ptr<pl::AudioOutput> new_audio_output() override { return inner->new_audio_output(); }
  pc::LiveRendererFactory renderer_factory() override {
    return [made = inner->renderer_factory(), record = record_](const pc::LiveRendererRequest& request)
               -> zandrel::media::Result<pc::CreatedLiveRenderer, pc::RenderError> {
      {
        std::lock_guard lock(record->m);
        record->requests.emplace_back(request.width, request.height);
      }
      if (request.width < 1 || request.height < 1) return pc::RenderError::invalid_dimensions();
      return made(request);
    };
  }
  const pc::MonotonicClock* presenter_clock() override { return inner->presenter_clock(); }
  void present_blank() override { inner->present_blank(); }
  bool set_composition_scale(double scale) override {
    std::lock_guard lock(record_->m);
    record_->scales.push_back(scale);
    return !record_->refuse_scales;
  }

  void refuse_scales() {
    std::lock_guard lock(record_->m);
    record_->refuse_scales = true;
  }
  // The sizes renderers were asked for, one per session start.
  std::vector<std::pair<int32_t, int32_t>> requests() const {
    std::lock_guard lock(record_->m);
    return record_->requests;
  }
  std::vector<double> scales() const {
    std::lock_guard lock(record_->m);
    return record_->scales;
  }
  // Ticks the running session's presenter until it has handed the renderer a picture; the
  // picture's time. The decoder passes its pictures on without telling anyone but the presenter,
  // which looks at a tick only, so this one wait ticks again at short intervals (kCap at most).
  std::optional<int64_t> first_pushed_pts() {
    std::mutex m;
    std::condition_variable cv;
    const auto end = std::chrono::steady_clock::now() + kCap;
    while (std::chrono::steady_clock::now() < end) {
      if (!inner->host() || !inner->host()->tick()) return std::nullopt;
      const auto pushed = inner->renderer->pushed_pts();
      if (!pushed.empty()) return pushed.front();
      std::unique_lock lock(m);
      cv.wait_for(lock, 2ms);
    }
    return std::nullopt;
  }

 private:
  struct Record {
    mutable std::mutex m;
    std::vector<std::pair<int32_t, int32_t>> requests;
    std::vector<double> scales;
    bool refuse_scales = false;
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

// A player made as the exported one is, with the round's time on a manual clock.
struct SurfacePlayer {
  SurfacePlayer() {
    auto [tx, rx] = zandrel::unbounded_channel<PlayerEvent>();
    events = std::move(rx);
    PlayerConfig config;
    config.command_queue_capacity = kQueueCapacity;
    PlayerHooks hooks;
    hooks.clock = std::make_shared<pc::ManualMonotonicClock>();
    player = Player::make(std::move(config), zandrel::ffi::Ref<QueueListener>::make(std::move(tx)), std::move(hooks));
  }

  // The probe's attach: the control thread's answer is waited for.
  void attach(const std::shared_ptr<SessionPlatform>& platform, uint32_t width = 640, uint32_t height = 360,
              DisplayEnvironment environment = control::default_display_environment()) {
    auto surface = test_surface(platform);
    surface->width = width;
    surface->height = height;
    EXPECT_EQ(player->attach_surface(std::move(surface), std::move(environment)), std::nullopt);
  }
  // With the waiting send: after a barrier the queue may still hold its last commands, and the
  // player's own load would be refused then.
  void load(LoadOptions options = {}) {
    ASSERT_FALSE(player->send_command(
        command::Load{MediaSource{clip(), {}, std::nullopt}, std::move(options), zandrel::CancelToken(), 0}, true));
  }

  // Returns once every command and surface signal sent before has been handled: with the queue
  // full, the last of capacity + 2 waiting sends returns once the round that took the first is
  // over, and a round looks at the surface signal after its command.
  void barrier() {
    for (uint32_t i = 0; i < kQueueCapacity + 2; ++i)
      ASSERT_FALSE(player->send_command(command::SetUrlRefresh{}, true));
  }

  // Events up to the first StateChanged to `state` or the first Error; the last is returned.
  PlayerEvent until_state_or_error(PlaybackState state) {
    for (;;) {
      auto event = events.recv_timeout(kCap);
      if (!event) {
        ADD_FAILURE() << "no event arrived";
        return PlayerEvent{PlayerEvent::EndOfFile{}};
      }
      const auto* s = std::get_if<PlayerEvent::StateChanged>(&event->value);
      if ((s && s->state == state) || std::holds_alternative<PlayerEvent::Error>(event->value)) return *event;
    }
  }
  void expect_state(PlaybackState state) {
    const auto last = until_state_or_error(state);
    EXPECT_EQ(describe(EventItem{last}), state_name(state));
  }
  // Whether an attach of `surface` reached the queue: its surface is in the slot then. Nothing
  // tells, so this one wait looks again at short intervals (kCap at most).
  bool wait_queued(const std::shared_ptr<SurfaceChanges>& surface) {
    std::mutex m;
    std::condition_variable cv;
    const auto end = std::chrono::steady_clock::now() + kCap;
    for (;;) {
      {
        std::lock_guard slot(player->shared().surface_m);
        if (player->shared().attached_surface == surface) return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::unique_lock lock(m);
      cv.wait_for(lock, 1ms);
    }
  }

  zandrel::Receiver<PlayerEvent> events;
  zandrel::ffi::Ref<Player> player;  // last: released first, which ends the player's threads
};

TEST(RenderSurfaceResize, QuickResizesReachTheSessionAsTheLastOneAndAZeroSizeKeepsIt) {
  auto platform = std::make_shared<WindowLikePlatform>();
  SurfacePlayer p;
  p.attach(platform);
  p.load();
  p.expect_state(PlaybackState::Playing);
  ASSERT_TRUE(platform->inner->host()->tick());

  p.player->resize(800, 450, 1.0);
  p.player->resize(1024, 576, 1.5);
  p.player->resize(1280, 720, 2.0);
  p.barrier();
  ASSERT_TRUE(platform->inner->host()->tick());
  EXPECT_EQ(platform->inner->renderer->resizes(), (std::vector<std::pair<int32_t, int32_t>>{{1280, 720}}));
  ASSERT_FALSE(platform->scales().empty());
  EXPECT_EQ(platform->scales().back(), 2.0);

  // A minimised window: its scale still goes to the surface, its size nowhere.
  p.player->resize(0, 0, 1.25);
  p.player->resize(0, 720, 1.25);
  p.barrier();
  ASSERT_TRUE(platform->inner->host()->tick());
  EXPECT_EQ(platform->inner->renderer->resizes().size(), 1u);
  EXPECT_EQ(platform->scales().back(), 1.25);
}

// A resize to 0 x 0 (a minimised window) before a load used to become the output size, and the
// session that followed could not make its renderer.
TEST(RenderSurfaceResize, AMinimisedWindowLeavesTheLastRealSizeForTheNextSession) {
  auto platform = std::make_shared<WindowLikePlatform>();
  SurfacePlayer p;
  p.attach(platform);
  p.player->resize(800, 600, 1.0);
  p.player->resize(0, 0, 1.0);
  p.barrier();
  p.load();
  p.expect_state(PlaybackState::Playing);
  EXPECT_EQ(platform->requests(), (std::vector<std::pair<int32_t, int32_t>>{{800, 600}}));
}

TEST(RenderSurfaceResize, AScaleTheSurfaceRefusesIsReportedAndTheSizeStillApplies) {
  auto platform = std::make_shared<WindowLikePlatform>();
  platform->refuse_scales();
  SurfacePlayer p;
  p.attach(platform);
  p.load();
  p.expect_state(PlaybackState::Playing);
  ASSERT_TRUE(platform->inner->host()->tick());

  testing::internal::CaptureStderr();
  p.player->resize(800, 450, kNaN);
  p.barrier();
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_NE(written.find("zandrel: could not apply DXGI composition scale\n"), std::string::npos) << written;
  ASSERT_FALSE(platform->scales().empty());
  EXPECT_TRUE(std::isnan(platform->scales().back()));
  ASSERT_TRUE(platform->inner->host()->tick());
  EXPECT_EQ(platform->inner->renderer->resizes(), (std::vector<std::pair<int32_t, int32_t>>{{800, 450}}));
  EXPECT_EQ(p.player->snapshot().state, PlaybackState::Playing);
}

TEST(RenderSurfaceAttach, AResizeBeforeAnyAttachIsLostAndEachAttachStartsTheMediaWhereItStands) {
  SurfacePlayer p;
  p.player->resize(100, 100, 1.0);  // nothing attached: nothing to record
  LoadOptions options;
  options.position_ms = 1000;  // a keyframe of the clip
  p.load(options);
  p.expect_state(PlaybackState::Ready);

  auto first = std::make_shared<WindowLikePlatform>();
  p.attach(first);
  p.expect_state(PlaybackState::Playing);
  EXPECT_EQ(first->requests(), (std::vector<std::pair<int32_t, int32_t>>{{640, 360}}));
  EXPECT_TRUE(first->scales().empty()) << "no resize was waiting";
  EXPECT_EQ(first->first_pushed_pts(), 1000);

  auto second = std::make_shared<WindowLikePlatform>();
  p.attach(second, 320, 180);
  p.expect_state(PlaybackState::Playing);
  EXPECT_EQ(first->inner->renderer.use_count(), 1) << "the first session is gone";
  EXPECT_EQ(second->requests(), (std::vector<std::pair<int32_t, int32_t>>{{320, 180}}));
  EXPECT_EQ(second->first_pushed_pts(), 1000);
  EXPECT_EQ(p.player->snapshot().position_ms, 1000);
}

// The round that wakes for the resize's signal comes before the one that installs the surface:
// the resize waits in the surface's record and applies when it is installed.
TEST(RenderSurfaceAttach, AResizeWhileTheAttachIsQueuedAppliesOnceTheSurfaceIsInstalled) {
  auto platform = std::make_shared<WindowLikePlatform>();
  auto surface = test_surface(platform);
  SurfacePlayer p;
  auto held = zandrel::ffi::Ref<HeldSource>::make(clip());
  held->hold();
  p.player->load_custom(held, "held.mp4", std::nullopt);
  ASSERT_TRUE(held->wait_held());
  // Queued behind the held load: one command to take a round, then the attach.
  ASSERT_FALSE(p.player->send_command(command::SetUrlRefresh{}, true));
  std::optional<PlayerError> answer = internal_error("no answer");
  std::thread attacher([&] { answer = p.player->attach_surface(surface, control::default_display_environment()); });
  EXPECT_TRUE(p.wait_queued(surface)) << "the attach never reached the queue";
  p.player->resize(800, 450, 1.5);
  held->cancel();  // the open fails, and the rounds go on
  attacher.join();
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_EQ(describe(EventItem{p.until_state_or_error(PlaybackState::Error)}), "error source: host cancelled");
  p.barrier();
  EXPECT_EQ(platform->scales(), std::vector<double>{1.5});

  p.load();
  p.expect_state(PlaybackState::Playing);
  EXPECT_EQ(platform->requests(), (std::vector<std::pair<int32_t, int32_t>>{{800, 450}}));
}

// An attach queued behind a load whose reads wait for the host, sent on a thread of its own; the
// load goes on waiting until the player cancels it, or the host does at the end.
struct QueuedAttach {
  QueuedAttach(SurfacePlayer& p, const std::shared_ptr<SurfaceChanges>& surface) {
    held->hold();
    p.player->load_custom(held, "held.mp4", std::nullopt);
    EXPECT_TRUE(held->wait_held());
    attacher = std::thread(
        [&p, surface, this] { answer = p.player->attach_surface(surface, control::default_display_environment()); });
    EXPECT_TRUE(p.wait_queued(surface)) << "the attach never reached the queue";
  }
  ~QueuedAttach() {
    held->cancel();
    if (attacher.joinable()) attacher.join();
  }
  // The control thread's answer to the attach.
  std::optional<PlayerError> answered() {
    attacher.join();
    return answer;
  }

  zandrel::ffi::Ref<HeldSource> held = zandrel::ffi::Ref<HeldSource>::make(clip());
  std::optional<PlayerError> answer = internal_error("no answer");
  std::thread attacher;
};

// A stop that overtakes a queued attach ends the media, not the surface: the host was told the
// attach succeeded, and the next load plays on that surface.
TEST(RenderSurfaceAttach, AnAttachQueuedBeforeAStopStillInstallsTheSurface) {
  auto platform = std::make_shared<WindowLikePlatform>();
  SurfacePlayer p;
  QueuedAttach queued(p, test_surface(platform));
  p.player->stop();  // cancels the held load; its Stop is handled before the attach
  EXPECT_EQ(queued.answered(), std::nullopt);

  p.load();
  p.expect_state(PlaybackState::Playing);
  EXPECT_EQ(platform->requests(), (std::vector<std::pair<int32_t, int32_t>>{{640, 360}}));
}

// A detach overtakes an attach still queued (it goes by the priority queue): once that attach
// comes, the player holds no surface, neither the one it brought nor the one it was to replace,
// and nothing starts on them.
TEST(RenderSurfaceAttach, ADetachThatOvertakesAQueuedAttachLeavesNoSurface) {
  auto before = std::make_shared<WindowLikePlatform>();
  auto platform = std::make_shared<WindowLikePlatform>();
  SurfacePlayer p;
  p.attach(before);
  {
    QueuedAttach queued(p, test_surface(platform));
    p.player->begin_detach_layer()->wait();  // cancels the held load
    EXPECT_EQ(queued.answered(), std::nullopt);
  }

  p.load();
  p.expect_state(PlaybackState::Ready);
  p.barrier();
  EXPECT_TRUE(platform->requests().empty()) << "a session started on the detached surface";
  EXPECT_TRUE(before->requests().empty()) << "a session started on the replaced surface";
  EXPECT_EQ(platform.use_count(), 1) << "the player still holds the detached surface";
  EXPECT_EQ(before.use_count(), 1) << "the player still holds the replaced surface";
  EXPECT_EQ(p.player->snapshot().state, PlaybackState::Ready);
}

TEST(RenderSurfaceDisplay, EnvironmentsFromTheHostOrAnAttachAreSanitisedForTheRendererAndTheStatistics) {
  struct Case {
    const char* name;
    double refresh, headroom, max_headroom;
    double want_refresh, want_headroom, want_max;
  };
  const std::vector<Case> cases = {
      {"zero refresh, headroom below 1", 0.0, 0.5, 0.5, 1.0, 1.0, 1.0},
      {"refresh above 1000, headrooms not finite", 5000.0, kNaN, kInf, 1000.0, 1.0, 1.0},
      {"refresh not finite", kNaN, 2.5, 4.0, 60.0, 2.5, 4.0},
      {"refresh -inf", -kInf, 1.0, 1.0, 60.0, 1.0, 1.0},
      {"in range", 144.0, 1.5, 3.0, 144.0, 1.5, 3.0},
  };
  const std::vector<uint8_t> icc(200, 0x5a);
  auto platform = std::make_shared<WindowLikePlatform>();
  SurfacePlayer p;
  p.load();
  p.expect_state(PlaybackState::Ready);

  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    DisplayEnvironment env;
    env.refresh_rate_hz = k.refresh;
    env.edr_headroom = k.headroom;
    env.max_edr_headroom = k.max_headroom;
    env.icc_profile = icc;
    env.supports_display_p3 = true;
    for (const bool by_attach : {false, true}) {
      SCOPED_TRACE(by_attach ? "attach" : "update");
      // Either way a new session on the same surface: answered, the attach leaves the queue
      // empty, so the refusing send of the update finds room.
      p.attach(platform, 640, 360, by_attach ? env : control::default_display_environment());
      p.expect_state(PlaybackState::Playing);
      if (!by_attach) {
        p.player->update_display_environment(env);
        p.barrier();
      }
      ASSERT_TRUE(platform->inner->host()->tick());
      const auto applied = platform->inner->renderer->applied_settings();
      ASSERT_FALSE(applied.empty());
      const auto settings = rp::renderer_settings_from(applied.back());
      EXPECT_EQ(settings.refresh_rate_hz, k.want_refresh);
      EXPECT_EQ(settings.edr_headroom, k.want_headroom);
      EXPECT_EQ(settings.max_edr_headroom, k.want_max);
      EXPECT_EQ(settings.icc_profile, icc);
      EXPECT_TRUE(settings.supports_display_p3);
      EXPECT_EQ(p.player->stats().edr_headroom, k.want_headroom);
    }
  }
}

TEST(RenderSurfaceTeardown, ReleasingThePlayerWithResizesAndAnAttachPendingLetsEverySurfaceGo) {
  auto first = std::make_shared<WindowLikePlatform>();
  auto second = std::make_shared<WindowLikePlatform>();
  {
    SurfacePlayer p;
    p.attach(first);
    p.load();
    p.expect_state(PlaybackState::Playing);
    p.player->resize(800, 450, 1.0);
    // The attach's answer is not waited for: the player goes while it may still be queued.
    auto surface = test_surface(second);
    auto [tx, rx] = zandrel::bounded_channel<std::optional<PlayerError>>(1);
    (void)p.player->send_command(
        command::AttachSurface{std::move(surface), control::default_display_environment(), std::move(tx)}, true);
    p.player->resize(1024, 576, 1.0);
  }
  EXPECT_EQ(first.use_count(), 1) << "the player or a session still holds the first surface";
  EXPECT_EQ(second.use_count(), 1) << "the player or a session still holds the second surface";
  EXPECT_EQ(first->inner->renderer.use_count(), 1) << "a session still holds the first renderer";
  EXPECT_EQ(second->inner->renderer.use_count(), 1) << "a session still holds the second renderer";
}

}  // namespace render_surface_test
}  // namespace control_thread_test
