// Round step 8 of the control thread: what the running session reports, observed once a round:
// its workers' events, the presented position and statistics, the first picture, buffering, the
// A-B loop and the end of the input.
#include "presentation_tick.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "controller.h"
#include "zandrel/shared/playback_rules.h"

namespace zandrel::player {

namespace control {

std::optional<std::string> dolby_vision_text(bool configuration, bool rpu, uint8_t profile, uint8_t compatibility) {
  if (!configuration) return rpu ? std::optional<std::string>("Dolby Vision (RPU)") : std::nullopt;
  if (profile == 8) {
    if (compatibility == 1) return "Profile 8.1";
    if (compatibility == 4) return "Profile 8.4";
    return "Profile 8";
  }
  if (profile == 7) return rpu ? "Profile 7 (RPU)" : "Profile 7 (base layer)";
  if (!rpu) return std::nullopt;
  if (profile == 5) return "Profile 5 (RPU)";
  return "Dolby Vision (RPU)";
}

std::string device_lost_text(uint64_t presentation_tag, uint32_t code) {
  char hex[11];
  std::snprintf(hex, sizeof hex, "0x%08x", code);
  return "DXGI device lost:" + std::to_string(presentation_tag) + ":" + hex;
}

uint8_t buffering_percent(int64_t buffered_ms, int64_t target_ms) {
  int64_t scaled;
  if (__builtin_mul_overflow(buffered_ms, int64_t{100}, &scaled))
    scaled = buffered_ms < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return static_cast<uint8_t>(std::clamp<int64_t>(scaled / std::max<int64_t>(target_ms, 1), 0, 99));
}

}  // namespace control

namespace control_impl {

namespace {
namespace presentation_tick_detail {

constexpr auto kBufferCheckInterval = std::chrono::milliseconds(75);
constexpr auto kFpsWindow = std::chrono::milliseconds(500);
constexpr int64_t kEndSlackMs = 50;
constexpr int64_t kMinBufferTargetMs = 16;

constexpr const char* kDolbyVisionFormat = "Dolby Vision Profile 5";
constexpr const char* kDolbyVisionDetail = "The decoded frames have no usable Dolby Vision RPU.";

std::optional<std::string> text_or_none(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

// Texts in the statistics are written only when they changed.
void replace(std::optional<std::string>& field, std::optional<std::string> value) {
  if (field != value) field = std::move(value);
}

int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return r;
}

PlayerEvent::CustomShaderFailed shader_failure_event(const pc::CustomShaderFailure& f) {
  const bool runtime = f.failure_kind_2;
  return PlayerEvent::CustomShaderFailed{f.shader_id, f.message,
                                         runtime ? CustomShaderFailureKind::Runtime : CustomShaderFailureKind::Parse,
                                         runtime ? std::optional<uint64_t>(f.value) : std::nullopt};
}

// The renderer's bytes count from 0, the exported enums from 1; bytes past the end read as the
// first variant.
EnhancementActivity enhancement_activity(const pc::EnhancementReport& r) {
  const auto upscaler = [](uint8_t b) { return static_cast<UpscalerPreset>(b <= 4 ? b + 1 : 1); };
  const auto deband = [](uint8_t b) { return static_cast<DebandMode>(b <= 4 ? b + 1 : 1); };
  EnhancementActivity a;
  a.requested_upscaler = upscaler(r.requested_upscaler);
  a.effective_upscaler = upscaler(r.effective_upscaler);
  a.upscaler_bypassed_no_scale = r.upscaler_bypassed_no_scale;
  a.upscaler_bypassed_ratio = r.upscaler_bypassed_ratio;
  a.upscaler_downgraded = r.upscaler_downgraded;
  a.anime_restore = r.anime_restore;
  a.anime_restore_bypassed_hdr = r.anime_restore_bypassed_hdr;
  a.sharpen_strength = r.sharpen_strength;
  a.clarity_strength = r.clarity_strength;
  a.deband_active = r.deband_active;
  a.deband_mode = deband(r.deband_mode);
  a.chroma_active = r.chroma_active;
  a.chroma_bypassed_format = r.chroma_bypassed_format;
  a.failed_hooks = r.failed_hooks;
  return a;
}

}  // namespace presentation_tick_detail
}  // namespace

using namespace presentation_tick_detail;

void Controller::publish_video_info(const media::VideoStreamInfo& info) {
  uint32_t width = info.width, height = info.height;
  if (info.rotation == 90 || info.rotation == 270) std::swap(width, height);
  rec().stats.with([&](PlaybackStats& s) {
    s.video_codec = info.codec;
    s.decode_mode = info.decode_mode;
    s.width = width;
    s.height = height;
    s.transfer_function = info.transfer;
    s.hdr_max_nits = info.peak_luminance;
    s.bit_depth = info.bit_depth;
  });
  const double dar = static_cast<double>(width) / static_cast<double>(height == 0 ? 1 : height);
  send(PlayerEvent{PlayerEvent::VideoSizeChanged{width, height, dar}});
}

// The session's events, applied in the order the session hands them out; false once a
// reaction has taken the session away.
bool Controller::apply_worker_event(pc::WorkerEvent& event) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, pc::event::SeekCompleted>) {
          if (!st_.pending_seek.active || st_.pending_seek.generation != e.generation) return;
          st_.pending_seek = Pending{};
          rec().snapshot.with([&](PlayerSnapshot& s) {
            s.seeking = s.buffering = false;
            s.position_ms = e.position_ms;
          });
          send(PlayerEvent{PlayerEvent::SeekCompleted{e.position_ms}});
          subtitle_seek_completed(e.position_ms);
        } else if constexpr (std::is_same_v<E, pc::event::VideoStreamChanged>) {
          publish_video_info(e.info);
        } else if constexpr (std::is_same_v<E, pc::event::AudioStreamChanged>) {
          std::optional<int32_t> id;
          if (e.stream.stream) id = e.stream.stream->stream_index;
          st_.selected_audio = id;
          for (auto& t : st_.tracks)
            if (t.kind == TrackKind::Audio) t.selected = id && t.id == *id;
          send(PlayerEvent{PlayerEvent::TracksChanged{st_.tracks}});
          rec().stats.with([&](PlaybackStats& s) { s.audio_codec = id ? e.stream.codec : std::nullopt; });
        } else if constexpr (std::is_same_v<E, pc::event::VideoEnded>) {
          if (e.generation == pc::session_generation(*st_.session)) st_.end_pending = Pending{true, e.generation};
        } else if constexpr (std::is_same_v<E, pc::event::VideoLagging>) {
          // The picture fell too far behind the clock: the decoding restarts where the clock is.
          if (!await_restart(pc::session_seek(*st_.session, e.clock_ms, false))) return;
        } else if constexpr (std::is_same_v<E, pc::event::Error>) {
          fail_playback(PlayerError{PlayerError::Decoder{e.message}});
        } else if constexpr (std::is_same_v<E, pc::event::ShaderHookDisabled>) {
          send(PlayerEvent{PlayerEvent::ShaderHookDisabled{e.signature}});
        } else if constexpr (std::is_same_v<E, pc::event::CustomShaderFailed>) {
          send(PlayerEvent{shader_failure_event(e.failure)});
        } else if constexpr (std::is_same_v<E, pc::event::DeviceLost>) {
          // The last clock position stays in the snapshot, for a later session to start there.
          const int64_t position = pc::session_clock_position(*st_.session);
          dispose_session();
          rec().snapshot.with([&](PlayerSnapshot& s) { s.position_ms = position; });
          fail_playback(PlayerError{
              PlayerError::Render{control::device_lost_text(st_.presentation_tag, static_cast<uint32_t>(e.code))}});
        } else if constexpr (std::is_same_v<E, pc::event::HwDecodeFallback>) {
          rec().stats.with([](PlaybackStats& s) { s.decode_mode = "software"; });
          send(PlayerEvent{PlayerEvent::HwDecodeFallback{e.reason}});
        } else if constexpr (std::is_same_v<E, pc::event::SoftwareFallbackRequest>) {
          // Pictures the renderer cannot take from the hardware decoder: decode in software.
          auto done = pc::session_fallback_to_software(*st_.session, e.position_ms);
          if (!done) fail_playback(PlayerError{PlayerError::Decoder{done.error()}});
        } else if constexpr (std::is_same_v<E, pc::event::HdrMetadataUnsupported>) {
          if (st_.dv_warning_sent) return;
          st_.dv_warning_sent = true;
          send(PlayerEvent{PlayerEvent::UnsupportedHdrFormat{kDolbyVisionFormat, kDolbyVisionDetail}});
        } else if constexpr (std::is_same_v<E, pc::event::StepPresented>) {
          // A frame step showed its picture: the sound follows it there.
          pc::session_resync_audio(*st_.session, e.position_ms);
          rec().snapshot.with([&](PlayerSnapshot& s) { s.position_ms = e.position_ms; });
        } else if constexpr (std::is_same_v<E, pc::event::StepSeek>) {
          // A step back past what the presenter holds.
          seek_to(e.position_ms, SeekMode::Exact);
        } else {
          static_assert(sizeof(E) == 0, "every worker event has its reaction");
        }
      },
      event);
  return st_.session != nullptr;
}

// Takes the session's events until none is left, applying them when `report` holds. Woken for
// nothing the merge passes on (an audio end, a stale generation), the channel is empty again;
// only one whose senders are all gone stays ready with nothing to take and would keep the
// round's wait from blocking. (A channel merely ready again may hold a message sent since.)
void Controller::take_worker_events(bool report) {
  while (st_.session) {
    auto event = pc::session_next_worker_event(*st_.session);
    if (!event) break;
    if (report && !apply_worker_event(*event)) return;
  }
  if (st_.session && pc::session_worker_channels_closed(*st_.session)) st_.session_channels_closed = true;
}

void Controller::publish_session_stats(const pc::SessionStatsSnapshot& stats, pc::MonoInstant now) {
  const uint64_t skipped_audio = pc::session_skipped_audio_packets(*st_.session);
  const std::string decode_mode = pc::session_decode_mode(*st_.session);
  rec().stats.with([&](PlaybackStats& s) {
    s.rendered_frames = stats.rendered_frames;
    s.skipped_present_ticks = stats.skipped_present_ticks;
    s.dropped_frames = stats.dropped_frames;
    s.av_sync_ms = stats.av_sync_ms;
    s.skipped_audio_packets = skipped_audio;
    if (s.decode_mode != decode_mode) s.decode_mode = decode_mode;
    if (const auto& p = stats.picture) {
      if (p->enhancement)
        s.enhancement = enhancement_activity(*p->enhancement);
      else
        s.enhancement.reset();
      replace(s.transfer_function, text_or_none(p->picture.transfer));
      s.hdr_max_nits = p->peak_luminance;
      s.bit_depth = p->bit_depth;
      replace(s.color_matrix, text_or_none(p->picture.matrix));
      replace(s.color_primaries, text_or_none(p->picture.primaries));
      replace(s.color_range, p->color_range);
      replace(s.color_output, text_or_none(p->picture.output_mode));
      replace(s.dolby_vision, control::dolby_vision_text(p->dolby_vision, p->dolby_vision_rpu, p->dolby_vision_profile,
                                                         p->dolby_vision_compatibility));
    } else {
      s.enhancement.reset();
    }
    s.edr_headroom = st_.display.edr_headroom;
    s.active_quality_preset = st_.active_preset;

    const auto elapsed = now - st_.fps_window.start;
    if (elapsed >= kFpsWindow) {
      const uint64_t frames = stats.rendered_frames >= st_.fps_window.frames_at_start
                                  ? stats.rendered_frames - st_.fps_window.frames_at_start
                                  : 0;
      const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 0x1p-52);
      s.fps = static_cast<double>(frames) / seconds;
      st_.fps_window = FrameWindow{now, stats.rendered_frames};
    }
  });
}

void Controller::buffering_check(pc::SessionStatsSnapshot& stats, pc::MonoInstant now) {
  if (!st_.media || (st_.last_buffer_check && now - *st_.last_buffer_check < kBufferCheckInterval)) return;
  st_.last_buffer_check = now;
  auto report = st_.media->source->cache_stats();
  if (!report) return;
  stats = pc::session_stats_snapshot(*st_.session);
  const bool start_pending = pc::session_start_pending(*st_.session);
  const int64_t presented = stats.presented_position_ms;
  const int64_t buffered = std::max<int64_t>(sat_sub(stats.queued_until_ms, presented), 0);
  const int64_t target = std::max(stats.buffer_target_ms, kMinBufferTargetMs);
  std::optional<pc::BufferingVerdict> verdict;
  int64_t buffered_ms = 0;
  PlaybackState before = PlaybackState::Idle;
  rec().snapshot.with([&](PlayerSnapshot& s) {
    before = s.state;
    const auto spans = library::buffered_time_ranges(report->size, report->cached_ranges, s.duration_ms, presented,
                                                     stats.queued_until_ms);
    s.buffered_ranges.clear();
    for (const auto& span : spans) {
      s.buffered_ranges.push_back(TimeRange{span.start_ms, span.end_ms});
      if (span.start_ms <= presented && presented <= span.end_ms) buffered_ms = span.end_ms - presented;
    }
    s.buffered_ms = buffered_ms;
    const bool buffering = s.state == PlaybackState::Buffering;
    if (st_.play_intent && (s.state == PlaybackState::Playing || buffering) && !start_pending) {
      const auto v = pc::buffering_verdict(st_.buffering_grace, now, buffered, target, report->pending_reads != 0,
                                           buffering, st_.end_pending.active);
      if (v != pc::BufferingVerdict::Keep) verdict = v;
    }
    if (verdict == pc::BufferingVerdict::Stall)
      s.buffering = true;
    else if (verdict == pc::BufferingVerdict::Resume)
      s.buffering = s.seeking;
    else
      s.buffering = buffering || s.seeking;
  });
  rec().stats.with([&](PlaybackStats& s) {
    s.download_bytes_per_sec = report->download_bytes_per_sec;
    s.cache_hit_ratio = report->cache_hit_ratio;
    s.buffered_ms = buffered_ms;
  });
  if (verdict == pc::BufferingVerdict::Stall) {
    pc::session_set_paused(*st_.session, true);
    set_state(PlaybackState::Buffering);
  } else if (verdict == pc::BufferingVerdict::Resume) {
    pc::session_set_paused(*st_.session, false);
    set_state(PlaybackState::Playing);
  }
  if (before == PlaybackState::Buffering || verdict == pc::BufferingVerdict::Stall) {
    const uint8_t percent =
        verdict == pc::BufferingVerdict::Resume ? uint8_t{100} : control::buffering_percent(buffered, target);
    if (st_.last_buffer_percent != percent) {
      st_.last_buffer_percent = percent;
      send(PlayerEvent{PlayerEvent::BufferingProgress{static_cast<float>(percent)}});
    }
  } else {
    st_.last_buffer_percent.reset();
  }
}

void Controller::end_check(int64_t presented) {
  if (!st_.end_pending.active) return;
  if (st_.end_pending.generation != pc::session_generation(*st_.session)) {
    st_.end_pending = Pending{};
    return;
  }
  const auto [state, duration] = rec().snapshot.with([](const PlayerSnapshot& s) {
    return std::pair{s.state, s.duration_ms};
  });
  if (duration && presented < sat_sub(*duration, kEndSlackMs)) return;
  // Nothing leaves Error by itself: a failed session that still reaches its end stays failed.
  if (state == PlaybackState::Error) return;
  st_.end_pending = Pending{};
  st_.play_intent = false;
  pc::session_set_paused(*st_.session, true);
  set_state(PlaybackState::Ended);
  send(PlayerEvent{PlayerEvent::EndOfFile{}});
}

void Controller::presentation_tick() {
  // A stop or a new load on its way (its cancel comes before its command) has cancelled the
  // media's reads: nothing of the old media is observed until that command is handled. What the
  // session's workers report for their failed reads is taken all the same, or it would wake
  // every round.
  if (st_.media) {
    const auto token = source_cancel_token(*st_.media->source);
    if (token && token->is_cancelled()) {
      take_worker_events(false);
      discard_subtitle_worker_errors();
      return;
    }
  }

  subtitle_tick();

  if (!st_.session) return;
  // A detach on its way cancelled the session's own reads (its view's token): the session goes
  // with the detach, and what fails for the cancel is nobody's failure.
  if (const auto token = source_cancel_token(*st_.session->source); token && token->is_cancelled()) {
    take_worker_events(false);
    return;
  }

  take_worker_events(true);
  if (!st_.session) return;

  pc::SessionStatsSnapshot stats = pc::session_stats_snapshot(*st_.session);
  if (!st_.pending_seek.active) feed_subtitle_workers(stats.presented_position_ms, false);

  rec().snapshot.with([&](PlayerSnapshot& s) {
    if (s.state != PlaybackState::Paused && !s.seeking) s.position_ms = stats.presented_position_ms;
  });

  const pc::MonoInstant now = clock_->now();
  publish_session_stats(stats, now);

  if (!st_.first_frame_presented && pc::session_has_presented_frame(*st_.session)) {
    st_.first_frame_presented = true;
    send(PlayerEvent{PlayerEvent::FirstFramePresented{st_.presentation_tag}});
    apply_deferred_subtitles();
  }

  drop_check(stats.dropped_frames, now);

  buffering_check(stats, now);

  const int64_t presented = stats.presented_position_ms;
  if (st_.play_intent && !st_.pending_seek.active && st_.ab_loop.enabled && presented >= st_.ab_loop.b_ms) {
    seek_to(st_.ab_loop.a_ms, SeekMode::Exact);
    return;
  }

  end_check(presented);
}

}  // namespace control_impl

}  // namespace zandrel::player
