// Session start-up: the audio worker opens on its own thread while this thread makes the
// renderer and the video worker; then the clock, the shared cells and the presenter, which the
// host starts ticking. Teardown cancels the reads before any join.
#include "zandrel/player_core/session/session.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

#include "zandrel/shared/thread_names.h"

namespace zandrel::player_core {

namespace {
namespace session_start_detail {

using AudioStartResult = std::variant<std::unique_ptr<AudioWorker>, std::string>;

// Joins on every way out of the start, so that no path leaves the audio start running.
struct JoinOnExit {
  std::thread& thread;
  ~JoinOnExit() {
    if (thread.joinable()) thread.join();
  }
};

// The output's clock while the audio worker has a stream open. Without one nothing is ever
// played, and the output's standing position would hold the picture at the start for good.
class OpenStreamAudioClock final : public AudioOutputClock {
 public:
  OpenStreamAudioClock(std::shared_ptr<platform_linux::AudioOutputClock> clock, std::shared_ptr<std::atomic<bool>> open)
      : clock_(std::move(clock)), open_(std::move(open)) {}
  std::optional<int64_t> position_ms(MonoInstant now, uint64_t generation) override {
    if (!open_->load()) return std::nullopt;
    return clock_->position_ms(now, generation);
  }
  bool is_stale(MonoInstant now) override { return !open_->load() || clock_->is_stale(now); }
  bool is_running() override { return open_->load() && clock_->is_running(); }

 private:
  std::shared_ptr<platform_linux::AudioOutputClock> clock_;
  std::shared_ptr<std::atomic<bool>> open_;
};

uint64_t nominal_frame_us(double rate) {
  if (!std::isfinite(rate) || rate <= 0) return kUnknownFrameRateUs;
  const double us = 1e6 / rate;
  if (!std::isfinite(us) || us >= 18446744073709551615.0) return kUnknownFrameRateUs;
  const auto whole = static_cast<uint64_t>(us);
  return whole < 1 ? 1 : whole;
}

}  // namespace session_start_detail
}  // namespace

using namespace session_start_detail;

AudioParams sanitize_audio_params(AudioParams params) {
  params.volume = std::isfinite(params.volume) ? std::clamp(params.volume, 0.0f, 2.0f) : 1.0f;
  params.delay_ms = clamp_audio_delay_ms(params.delay_ms);
  return params;
}

namespace {
namespace session_start_detail {

// Starts the audio worker on a thread of its own; its outcome lands in `result`. An empty
// optional when the thread started (or there is no output), the thread's failure otherwise.
std::optional<std::string> start_audio_beside(SessionStartInputs& in, int64_t start, const AudioParams& audio_params,
                                              uint32_t speed, const std::shared_ptr<GenerationCounter>& generation,
                                              const std::shared_ptr<StartGate>& gate,
                                              std::optional<AudioStartResult>& result, std::thread& thread) {
  if (!in.audio_output) return std::nullopt;
  AudioStartParams params;
  params.stream = in.options.audio_stream;
  params.delay_ms = audio_params.delay_ms;
  params.volume = audio_params.volume;
  params.muted = audio_params.muted;
  params.drc_enabled = audio_params.drc_enabled;
  params.gate = gate;
  params.start_position_ms = start;
  params.speed = speed;
  params.start_paused = in.options.start_paused;
  std::function<void()> body = [&in, &result, &generation, params] {
    try {
      result = AudioWorker::start(in.source, in.name_hint, std::move(in.audio_output), params, in.equalizer, generation,
                                  in.audio_tap);
    } catch (...) {
      result = std::string(kAudioStartPanickedText);
    }
  };
  try {
    thread = in.start_thread ? in.start_thread("zandrel-audio-start", std::move(body))
                             : start_named_thread("zandrel-audio-start", std::move(body));
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

struct VideoSide {
  CreatedLiveRenderer created;
  std::unique_ptr<VideoWorker> video;
  std::optional<std::string> error;
};

// The renderer, then the video worker on the renderer's device.
VideoSide start_video_side(SessionStartInputs& in, int64_t start,
                           const std::shared_ptr<GenerationCounter>& generation) {
  VideoSide side;
  if (!in.renderer_factory) {
    side.error = kRendererInitFailed;
    return side;
  }
  auto made = in.renderer_factory(LiveRendererRequest{in.surface, in.width, in.height, in.shader_cache_dir});
  if (!made) {
    side.error = render_error_text(made.error());
    return side;
  }
  side.created = std::move(made.value());
  auto device = in.hardware_decoding ? side.created.hardware_device : nullptr;
  auto started = start_video_worker(in.source, in.name_hint, generation, in.hardware_decoding, start, device);
  if (started)
    side.video = std::move(started.value());
  else
    side.error = media::decode_error_text(started.error());
  return side;
}

// The clock and the cells the presenter and the control thread share.
void fill_session_cells(PlaybackSession& session, SessionStartInputs& in, int64_t start,
                        const AudioParams& audio_params, uint32_t speed,
                        std::shared_ptr<AudioOutputClock>& audio_clock) {
  const SessionStartOptions& o = in.options;
  session.audio_stream_open =
      std::make_shared<std::atomic<bool>>(session.audio && session.audio->stream_info().has_value());
  if (session.audio)
    audio_clock = std::make_shared<OpenStreamAudioClock>(session.audio->clock(), session.audio_stream_open);
  session.clock = std::make_shared<PlaybackClock>(
      session.generation, audio_clock, PlaybackClockStart{start, audio_params.delay_ms, speed, o.start_paused});

  session.output_size = std::make_shared<std::atomic<uint64_t>>(0);
  session.video_paused = std::make_shared<std::atomic<bool>>(o.start_paused);
  session.stats = std::make_shared<SessionStats>();
  session.stats->presenter_position_ms.store(start);
  session.render_settings = std::make_shared<RenderSettingsCell>(std::move(in.render_settings));
  session.software_decoding = std::make_shared<std::atomic<bool>>(false);
  session.subtitle_render = std::make_shared<SubtitleRenderSettings>();
  session.presented_frame = std::make_shared<PresentedFrameSlot>();
}

PresenterSetup presenter_setup(PlaybackSession& session, SessionStartInputs& in, CreatedLiveRenderer& created,
                               Sender<PresenterMessage> events, Receiver<uint8_t> step_requests,
                               const std::shared_ptr<AudioOutputClock>& audio_clock) {
  PresenterSetup setup;
  setup.renderer = std::move(created.renderer);
  setup.frames = session.video->frames();
  setup.events = std::move(events);
  setup.step_requests = std::move(step_requests);
  setup.generation = session.generation;
  setup.clock = session.clock;
  setup.output_size = session.output_size;
  setup.video_paused = session.video_paused;
  setup.software_decoding = session.software_decoding;
  setup.render_settings = session.render_settings;
  setup.subtitle_settings = session.subtitle_render;
  setup.gate = session.start_gate;
  setup.stats = session.stats;
  setup.presented_slot = session.presented_frame;
  if (session.audio) setup.audio_active = [clock = audio_clock] { return clock->is_running(); };
  setup.nominal_frame_us = nominal_frame_us(session.video->stream_info().frame_rate);
  setup.output_width = static_cast<uint32_t>(std::max(in.width, 0));
  setup.output_height = static_cast<uint32_t>(std::max(in.height, 0));
  if (in.presenter_clock) setup.now_clock = in.presenter_clock;
  return setup;
}

}  // namespace session_start_detail
}  // namespace

media::Result<std::unique_ptr<PlaybackSession>, std::string> session_start(SessionStartInputs in) {
  const SessionStartOptions& o = in.options;
  const int64_t start = in.source->is_seekable() && o.start_ms > 0 ? o.start_ms : 0;
  const AudioParams audio_params = sanitize_audio_params({o.volume, o.muted, o.delay_ms, o.drc_enabled});
  const uint32_t speed = clamp_speed_percent(o.speed_percent);

  auto generation = std::make_shared<GenerationCounter>();
  auto gate = std::make_shared<StartGate>(generation->current());

  // The audio start runs beside the renderer and the video worker; it is joined before the
  // outcome of either is looked at.
  std::optional<AudioStartResult> audio_result;
  std::thread audio_thread;
  JoinOnExit join_audio{audio_thread};
  if (auto failed = start_audio_beside(in, start, audio_params, speed, generation, gate, audio_result, audio_thread))
    return *failed;
  VideoSide video = start_video_side(in, start, generation);

  if (audio_thread.joinable()) audio_thread.join();
  std::unique_ptr<AudioWorker> audio;
  std::optional<std::string> audio_error;
  if (audio_result) {
    if (auto* worker = std::get_if<std::unique_ptr<AudioWorker>>(&*audio_result)) {
      audio = std::move(*worker);
    } else {
      audio_error = std::get<std::string>(*audio_result);
    }
  }
  // The video side's text wins when both failed; whatever was started stops as it goes.
  if (video.error) return *video.error;
  if (audio_error) return *audio_error;

  auto session = std::make_unique<PlaybackSession>();
  session->source = in.source;
  session->shader_cache_dir = in.shader_cache_dir;
  session->start_gate = gate;
  session->generation = generation;
  session->audio = std::move(audio);
  session->video = std::move(video.video);
  std::shared_ptr<AudioOutputClock> audio_clock;
  fill_session_cells(*session, in, start, audio_params, speed, audio_clock);
  auto [event_tx, event_rx] = bounded_channel<PresenterMessage>(kPresenterEventCapacity);
  session->presenter_events = std::move(event_rx);
  auto [step_tx, step_rx] = bounded_channel<uint8_t>(kStepRequestCapacity);
  session->step_sender = std::move(step_tx);

  std::optional<Receiver<AudioWorkerEvent>> audio_events;
  if (session->audio) audio_events = session->audio->events();
  session->merge =
      std::make_unique<WorkerEventMerge>(session->clock, session->presenter_events, session->video->events(),
                                         std::move(audio_events), session->software_decoding);

  PresenterSetup setup =
      presenter_setup(*session, in, video.created, std::move(event_tx), std::move(step_rx), audio_clock);
  session->presenter_host = std::move(in.presenter_host);
  if (!session->presenter_host) return std::string("no presenter host");
  auto presenter = std::make_shared<Presenter>(std::move(setup));
  if (auto refused = session->presenter_host->attach(Presenter::into_callback(std::move(presenter)))) {
    // Dropping the half-built session stops both workers; the player's source stays usable.
    session->source.reset();
    return *refused;
  }
  return session;
}

void session_shutdown(PlaybackSession& s) {
  // Cancelled first, so that no join below waits on a blocked read.
  if (s.source) s.source->cancel();
  if (s.presenter_host) s.presenter_host->detach();
  if (s.presented_frame) s.presented_frame->clear();
  if (s.audio) s.audio->stop();
  if (s.video) stop_video_worker(*s.video);
}

PlaybackSession::~PlaybackSession() { session_shutdown(*this); }

}  // namespace zandrel::player_core
