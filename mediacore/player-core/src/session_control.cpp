// Session control from the player's control thread: every operation writes shared cells, takes a
// new generation where decoding restarts and queues worker commands; none waits for a worker.
#include <limits>
#include <mutex>
#include <utility>

#include "zandrel/player_core/session/session.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace zandrel::player_core {

namespace {
namespace session_control_detail {

int64_t minus_saturating(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return r;
}

// The audio target may lie before 0: the worker fills the gap with silence.
WorkerCommand audio_seek(int64_t target_ms, bool exact, uint64_t generation) {
  return {WorkerCommand::Kind::Seek, exact, target_ms, generation, std::nullopt};
}

bool audio_running(const PlaybackSession& s) { return s.audio && !s.audio->controls().stop.load(); }

// The audio timeline is the presentation timeline minus the audio delay. The delay as session
// control last set it lives in the clock (the worker keeps the one it started with for its gate).
int64_t current_delay(const PlaybackSession& s) { return s.clock->audio_delay_ms(); }

// A new generation: the video pipeline's waits for room end now, so that its threads drop what
// they hold at once instead of after their period.
uint64_t next_generation(PlaybackSession& s) {
  const uint64_t g = s.generation->advance();
  if (s.video) s.video->wake_waits();
  return g;
}

// The video command, then (with audio) the audio command, both of one new generation.
media::Result<uint64_t, std::string> restart(PlaybackSession& s, const WorkerCommand& video_command,
                                             const WorkerCommand& audio_command) {
  if (s.video->stopped()) return std::string(kVideoWorkerStoppedText);
  s.video->commands().push(video_command);
  if (s.audio) {
    if (!audio_running(s)) return std::string(kAudioWorkerStoppedText);
    s.audio->commands().push(audio_command);
  }
  return video_command.generation;
}

media::Result<uint64_t, std::string> restart_with_seeks(PlaybackSession& s, int64_t p, bool exact) {
  // A position before the start is the start, for both timelines.
  if (p < 0) p = 0;
  const uint64_t g = next_generation(s);
  s.clock->rebase(p);
  const int64_t audio_target = minus_saturating(p, current_delay(s));
  return restart(s, WorkerCommand::seek(p, exact, g), audio_seek(audio_target, exact, g));
}

}  // namespace session_control_detail
}  // namespace

using namespace session_control_detail;

media::Result<uint64_t, std::string> session_seek(PlaybackSession& s, int64_t target_ms, bool exact) {
  return restart_with_seeks(s, target_ms, exact);
}

media::Result<uint64_t, std::string> session_set_speed(PlaybackSession& s, uint32_t percent, int64_t position_ms) {
  const uint32_t speed = clamp_speed_percent(percent);
  s.clock->set_speed(speed);
  s.clock->rebase(position_ms);
  // The clamped value: the worker divides its silence fill by this speed.
  if (s.audio) s.audio->controls().speed.store(speed);
  return restart_with_seeks(s, position_ms, true);
}

media::Result<uint64_t, std::string> session_switch_video_track(PlaybackSession& s, std::optional<uint32_t> stream) {
  const int64_t p = s.clock->position_ms();
  const uint64_t g = next_generation(s);
  s.clock->rebase(p);
  return restart(s, WorkerCommand::switch_track(p, g, stream),
                 audio_seek(minus_saturating(p, current_delay(s)), true, g));
}

media::Result<uint64_t, std::string> session_switch_audio_track(PlaybackSession& s, std::optional<uint32_t> stream) {
  if (!s.audio) return std::string(kAudioUnavailableText);
  const int64_t p = s.clock->position_ms();
  const uint64_t g = next_generation(s);
  s.clock->rebase(p);
  // Audio first here: the new track is what was asked for, the video seek only follows it.
  if (!audio_running(s)) return std::string(kAudioWorkerStoppedText);
  s.audio->commands().push(WorkerCommand::switch_track(minus_saturating(p, current_delay(s)), g, stream));
  if (s.video->stopped()) return std::string(kVideoWorkerStoppedText);
  s.video->commands().push(WorkerCommand::seek(p, true, g));
  return g;
}

media::Result<std::optional<uint64_t>, std::string> session_set_audio_params(PlaybackSession& s, AudioParams params) {
  if (!s.audio) return std::optional<uint64_t>();
  params = sanitize_audio_params(params);
  AudioControls& c = s.audio->controls();
  c.volume.store(params.volume);
  c.muted.store(params.muted);
  c.drc.store(params.drc_enabled);
  if (params.delay_ms == s.clock->audio_delay_ms()) return std::optional<uint64_t>();
  const int64_t p = s.clock->position_ms();
  s.clock->set_audio_delay(params.delay_ms);
  auto g = restart_with_seeks(s, p, true);
  if (!g) return g.error();
  return std::optional<uint64_t>(g.value());
}

void session_set_paused(PlaybackSession& s, bool paused) {
  s.video_paused->store(paused);
  s.clock->set_paused(paused);
  if (s.audio) s.audio->controls().paused.store(paused);
}

void session_step_frame(PlaybackSession& s, uint8_t direction) {
  s.video_paused->store(true);
  s.clock->set_paused(true);
  if (s.audio) s.audio->controls().paused.store(true);
  // A full channel drops the request.
  (void)s.step_sender.try_send(direction);
}

media::Result<media::Ok, std::string> session_fallback_to_software(PlaybackSession& s, int64_t position_ms) {
  if (s.video->stopped()) return std::string(kVideoWorkerStoppedText);
  s.video->commands().push(WorkerCommand::fallback_to_software(position_ms, s.generation->current()));
  s.software_decoding->store(true);
  return media::Ok{};
}

void session_resync_audio(PlaybackSession& s, int64_t position_ms) {
  if (!audio_running(s)) return;
  s.audio->commands().push(audio_seek(minus_saturating(position_ms, current_delay(s)), true, s.generation->current()));
}

void session_set_output_size(PlaybackSession& s, int32_t width, int32_t height) {
  // A side not above 0 is no size; the presenter would retry the failing resize on every tick.
  if (width <= 0 || height <= 0) return;
  s.output_size->store(pack_output_size(static_cast<uint32_t>(width), static_cast<uint32_t>(height)));
}

void session_update_render_settings(PlaybackSession& s, RenderSettings settings) {
  s.render_settings->update(std::move(settings));
}

void session_set_compare_split(PlaybackSession& s, bool enabled, float split) {
  s.render_settings->set_compare_split(enabled, split);
}

void session_update_subtitle_render(PlaybackSession& s, SharedSubtitleSource primary, SharedSubtitleSource secondary,
                                    SubtitleParams primary_params, SubtitleParams secondary_params) {
  s.subtitle_render->publish({std::move(primary), primary_params}, {std::move(secondary), secondary_params});
}

int64_t session_clock_position(const PlaybackSession& s) { return s.clock->position_ms(); }

uint64_t session_generation(const PlaybackSession& s) { return s.generation->current(); }

std::optional<int64_t> session_presented_position(const PlaybackSession& s) {
  return s.presented_frame->position_ms(s.generation->current());
}

bool session_has_presented_frame(const PlaybackSession& s) { return s.presented_frame->shown(); }

std::optional<CapturedFrame> session_capture_current_frame(const PlaybackSession& s) {
  const auto shown = s.presented_frame->load();
  const uint64_t g = s.generation->current();
  if (!shown || !shown->frame || shown->frame->generation != g) return std::nullopt;
  auto captured = capture_presented_frame(*shown, s.subtitle_render->snapshot(), s.shader_cache_dir);
  if (!captured || s.generation->current() != g) return std::nullopt;
  return captured;
}

std::string session_decode_mode(const PlaybackSession& s) { return decode_mode_text(s.stats->frame_map_path.load()); }

bool session_start_pending(const PlaybackSession& s) { return !s.start_gate->released.load(); }

uint64_t session_skipped_audio_packets(const PlaybackSession& s) { return s.audio ? s.audio->skipped_packets() : 0; }

SessionStatsSnapshot session_stats_snapshot(const PlaybackSession& s) {
  const SessionStats& st = *s.stats;
  SessionStatsSnapshot out;
  out.rendered_frames = st.rendered_frames.load();
  out.skipped_present_ticks = st.skipped_present_ticks.load();
  out.dropped_frames = st.dropped_frames.load();
  out.av_sync_ms = static_cast<double>(st.av_sync_us.load()) / 1000.0;
  out.presented_position_ms = st.presenter_position_ms.load();
  out.queued_until_ms = st.buffered_until_ms.load();
  out.buffer_target_ms = st.queue_latency_ms.load();
  const auto shown = s.presented_frame->load();
  if (!shown || !shown->frame || shown->frame->generation != s.generation->current()) return out;
  std::optional<PresentedDescription> description;
  {
    std::lock_guard lock(st.m);
    description = st.description;
  }
  if (!description) return out;
  const media::DecodedVideoFrame& f = *shown->frame;
  PresentedPictureStats p;
  p.picture = std::move(description->picture);
  if (f.frame && f.frame->color_range != AVCOL_RANGE_UNSPECIFIED) {
    if (const char* name = av_color_range_name(f.frame->color_range)) p.color_range = name;
  }
  p.peak_luminance = f.peak_luminance;
  p.bit_depth = f.bit_depth;
  p.dolby_vision = f.has_dolby_vision;
  p.dolby_vision_profile = f.dolby_vision_profile;
  p.dolby_vision_compatibility = f.dolby_vision_compatibility;
  p.dolby_vision_rpu = f.has_dolby_vision_rpu;
  p.enhancement = description->enhancement;
  out.picture = std::move(p);
  return out;
}

void session_collect_wait_channels(PlaybackSession& s, std::vector<detail::ChannelCore*>& channels) {
  channels.push_back(s.presenter_events.core());
  channels.push_back(s.video->events().core());
  if (s.audio) channels.push_back(s.audio->events().core());
}

std::optional<WorkerEvent> session_next_worker_event(PlaybackSession& s) {
  auto e = s.merge->next();
  if (e) {
    if (const auto* changed = std::get_if<event::AudioStreamChanged>(&*e))
      s.audio_stream_open->store(changed->stream.stream.has_value());
  }
  return e;
}

bool session_worker_channels_closed(const PlaybackSession& s) { return s.merge->closed(); }

BufferingVerdict buffering_verdict(std::optional<MonoInstant>& low_since, MonoInstant now, int64_t buffered_ms,
                                   int64_t target_ms, bool applies, bool buffering, bool at_end) {
  const auto keep_or_resume = [&](bool resume) { return resume ? BufferingVerdict::Resume : BufferingVerdict::Keep; };
  if (!applies) {
    low_since.reset();
    return keep_or_resume(buffering);
  }
  const int64_t half = target_ms / 2;
  if (buffered_ms >= half) {
    low_since.reset();
    return keep_or_resume(buffering && (at_end || buffered_ms >= target_ms));
  }
  if (at_end) {
    low_since.reset();
    return keep_or_resume(buffering);
  }
  if (!low_since) low_since = now;
  if (buffering) return keep_or_resume(buffered_ms >= target_ms);
  return now - *low_since >= std::chrono::milliseconds(140) ? BufferingVerdict::Stall : BufferingVerdict::Keep;
}

}  // namespace zandrel::player_core
