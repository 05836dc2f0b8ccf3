#include <atomic>
#include <system_error>
#include <utility>

#include "player_probe_impl.h"
#include "zandrel/shared/io_runtime.h"
#include "zandrel/shared/library_log.h"
#include "zandrel/shared/thread_names.h"
#include "zandrel/source/http_client.h"

namespace zandrel::player_probe {

namespace pc = ::zandrel::player_core;
namespace pl = ::zandrel::platform_linux;
using test_support::RecordingLiveRenderer;
using test_support::SteppedPresenterHost;

struct RigSurface {
  std::shared_ptr<SteppedPresenterHost> host;
  std::shared_ptr<RecordingLiveRenderer> renderer = std::make_shared<RecordingLiveRenderer>();
  std::chrono::nanoseconds period{SteppedPresenterHost::kDefaultPeriod};
  bool threaded = false;
  std::atomic<uint64_t> vsync_sources{0};
  std::atomic<uint64_t> blank_presents{0};
};

namespace {
namespace rig_detail {

// The presenter's "now" on the rig's pacing clock.
class PacingNow final : public pc::MonotonicClock {
 public:
  explicit PacingNow(std::shared_ptr<pl::ManualPacingClock> c) : c_(std::move(c)) {}
  pc::MonoInstant now() const override { return c_->now(); }

 private:
  std::shared_ptr<pl::ManualPacingClock> c_;
};

// What a session owns of the rig's one stepped host: a later session's attach is not undone when
// an earlier session lets its own go.
class ForwardingHost final : public pc::PresenterHost {
 public:
  explicit ForwardingHost(std::shared_ptr<SteppedPresenterHost> host) : host_(std::move(host)) {}
  ~ForwardingHost() override { detach(); }
  std::optional<std::string> attach(pc::VsyncCallback callback) override {
    auto error = host_->attach(std::move(callback));
    attached_ = !error;
    return error;
  }
  void detach() override {
    if (!attached_) return;
    attached_ = false;
    host_->detach();
  }

 private:
  std::shared_ptr<SteppedPresenterHost> host_;
  bool attached_ = false;
};

class RigPlatform final : public player::SessionPlatform {
 public:
  RigPlatform(std::shared_ptr<RigSurface> surface, std::shared_ptr<const pc::MonotonicClock> clock,
              std::shared_ptr<pl::ManualPacingClock> pacing, SurfaceOptions options)
      : surface_(std::move(surface)),
        clock_(std::move(clock)),
        pacing_(std::move(pacing)),
        options_(std::move(options)) {}

  media::Result<std::unique_ptr<pc::PresenterHost>, std::string> new_vsync_source() override {
    ++surface_->vsync_sources;
    if (options_.vsync_error) return *options_.vsync_error;
    return std::unique_ptr<pc::PresenterHost>(std::make_unique<ForwardingHost>(surface_->host));
  }
  std::unique_ptr<pl::AudioOutput> new_audio_output() override {
    if (!options_.audio) return nullptr;
    pl::NullAudioOutput::Options o;
    o.clock = pacing_;  // none (steady rig): the queue drains as fast as it fills
    return std::make_unique<pl::NullAudioOutput>(std::move(o));
  }
  pc::LiveRendererFactory renderer_factory() override {
    return [renderer = surface_->renderer](
               const pc::LiveRendererRequest&) -> media::Result<pc::CreatedLiveRenderer, pc::RenderError> {
      return pc::CreatedLiveRenderer{renderer, nullptr};
    };
  }
  const pc::MonotonicClock* presenter_clock() override { return clock_ ? clock_.get() : &pc::steady_monotonic_clock(); }
  void present_blank() override { ++surface_->blank_presents; }

 private:
  std::shared_ptr<RigSurface> surface_;
  std::shared_ptr<const pc::MonotonicClock> clock_;
  std::shared_ptr<pl::ManualPacingClock> pacing_;
  SurfaceOptions options_;
};

[[noreturn]] void invalid(std::string message) { throw ProbeError{ProbeError::Invalid{std::move(message)}}; }

// Counts what reaches it; installed by a host before any player.
class CountingSubscriber final : public library_log::Subscriber {
 public:
  library_log::Level max_level() const override { return library_log::Level::Trace; }
  void on_record(const library_log::Record&) override { lines.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<uint64_t> lines{0};
};

std::shared_ptr<CountingSubscriber>& counter() {
  static auto c = std::make_shared<CountingSubscriber>();
  return c;
}

}  // namespace rig_detail
}  // namespace

PlayerRig::PlayerRig(RigOptions options) : options_(std::move(options)) {
  if (options_.failing_thread && *options_.failing_thread != player::kControlThreadName &&
      *options_.failing_thread != player::kEventThreadName) {
    rig_detail::invalid("unknown player thread: " + *options_.failing_thread);
  }
  if (options_.manual_clock) {
    pacing_ = std::make_shared<pl::ManualPacingClock>();
    clock_ = std::make_shared<rig_detail::PacingNow>(pacing_);
  }
}

PlayerRig::~PlayerRig() = default;

ffi::Ref<PlayerRig> PlayerRig::ctor_new(RigOptions options) { return ffi::Ref<PlayerRig>::make(std::move(options)); }

ffi::Ref<player::Player> PlayerRig::new_player(player::PlayerConfig config, ffi::Ref<player::PlayerListener> listener) {
  player::PlayerHooks hooks;
  hooks.clock = clock_;
  hooks.start_thread = [failing = options_.failing_thread](const std::string& name,
                                                           std::function<void()> body) -> std::thread {
    // As a thread the system cannot make.
    if (failing && name == *failing)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return start_named_thread(name, std::move(body));
  };
  return player::Player::make(std::move(config), std::move(listener), std::move(hooks));
}

std::optional<player::PlayerError> PlayerRig::attach_surface(ffi::Ref<player::Player> player, SurfaceOptions options) {
  if (!player) rig_detail::invalid("no player");
  if (options.width == 0 || options.height == 0) rig_detail::invalid("surface size must not be zero");
  auto surface = std::make_shared<RigSurface>();
  if (options.tick_period_ms > 0) surface->period = std::chrono::milliseconds(options.tick_period_ms);
  surface->threaded = options.threaded_host;
  if (pacing_) {
    surface->host = std::make_shared<SteppedPresenterHost>(std::static_pointer_cast<pl::PacingClock>(pacing_),
                                                           surface->period, options.threaded_host);
  } else {
    surface->host =
        std::make_shared<SteppedPresenterHost>(pc::steady_monotonic_clock(), surface->period, options.threaded_host);
  }
  auto changes = std::make_shared<player::SurfaceChanges>();
  static std::atomic<pc::SurfaceHandle> next_handle{0x5000};
  changes->handle = next_handle.fetch_add(1);
  changes->width = options.width;
  changes->height = options.height;
  changes->platform = std::make_shared<rig_detail::RigPlatform>(
      surface, clock_ ? clock_ : std::shared_ptr<const pc::MonotonicClock>(), pacing_, options);
  {
    std::lock_guard lock(m_);
    surface_ = surface;
    owed_ = std::chrono::nanoseconds(0);
  }
  player::DisplayEnvironment env;
  env.edr_headroom = 1.0;
  env.max_edr_headroom = 1.0;
  env.refresh_rate_hz = 1e9 / static_cast<double>(surface->period.count());
  return player->attach_surface(std::move(changes), std::move(env));
}

uint64_t PlayerRig::advance(uint32_t ms) {
  std::lock_guard serial(advance_m_);
  std::shared_ptr<RigSurface> surface;
  {
    std::lock_guard lock(m_);
    surface = surface_;
  }
  uint64_t ran = 0;
  auto left = std::chrono::nanoseconds(std::chrono::milliseconds(ms));
  while (left.count() > 0) {
    auto step = left;
    std::chrono::nanoseconds owed;
    {
      std::lock_guard lock(m_);
      if (surface && owed_ + step > surface->period) step = surface->period - owed_;
      owed_ += step;
      elapsed_ += step;
      owed = owed_;
    }
    left -= step;
    if (pacing_) pacing_->advance(step);
    if (!surface || owed < surface->period) continue;
    {
      std::lock_guard lock(m_);
      owed_ -= surface->period;
    }
    if (surface->threaded) {
      surface->host->request_ticks(1);
      if (surface->host->wait_ticks() && surface->host->attached()) ++ran;
    } else if (surface->host->tick()) {
      ++ran;
    }
  }
  return ran;
}

int64_t PlayerRig::elapsed_ms() {
  std::lock_guard lock(m_);
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count();
}

SurfaceReport PlayerRig::surface() {
  std::shared_ptr<RigSurface> surface;
  {
    std::lock_guard lock(m_);
    surface = surface_;
  }
  SurfaceReport r;
  if (!surface) return r;
  r.attached = surface->host->attached();
  r.vsync_sources = surface->vsync_sources.load();
  r.ticks = surface->host->ticks_run();
  r.renders = surface->renderer->renders().size();
  r.pushed_frames = surface->renderer->pushed_pts().size();
  r.shown_pts = surface->renderer->shown_pts();
  r.blank_presents = surface->blank_presents.load();
  return r;
}

void probe_trust_certificate(std::string pem) { http_trust_test_certificate(pem); }

bool probe_install_log_counter() { return library_log::install_subscriber_if_none(rig_detail::counter()); }

uint64_t probe_log_lines() { return rig_detail::counter()->lines.load(); }

void probe_log(uint8_t level, std::string target, std::string message, std::vector<ProbeLogField> fields) {
  if (level < 1 || level > 5) rig_detail::invalid("log level must be 1 to 5, not " + std::to_string(level));
  std::vector<library_log::Field> out;
  for (auto& f : fields) {
    if (f.text) {
      out.push_back(library_log::Field::text(std::move(f.name), std::move(*f.text)));
    } else if (f.boolean) {
      out.push_back(library_log::Field::boolean(std::move(f.name), *f.boolean));
    } else if (f.integer) {
      out.push_back(library_log::Field::integer(std::move(f.name), *f.integer));
    } else if (f.real32) {
      out.push_back(library_log::Field::real(std::move(f.name), *f.real32));
    } else {
      rig_detail::invalid("log field " + f.name + " has no value");
    }
  }
  library_log::log(static_cast<library_log::Level>(level), target, message, std::move(out));
}

ffi::Ref<player::NativeUrlRefresh> probe_native_url_refresh(std::optional<player::MediaSource> replacement) {
  return player::make_native_url_refresh(
      [replacement = std::move(replacement)](const std::string&, const std::string&, const std::string&,
                                             player::NativeRefreshDone done) { done(replacement); });
}

bool probe_on_io_worker() {
  auto runtime = shared_io_runtime();
  auto* rt = std::get_if<IoRuntime*>(&runtime);
  return rt && (*rt)->on_worker_thread();
}

}  // namespace zandrel::player_probe
