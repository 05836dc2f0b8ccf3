// "zandrel-control": every piece of a player's media work. Commands come in on three queues,
// one regular command per round, the priority queue drained every round; what the thread
// decides reaches the host through the snapshot, the statistics and the event queue only.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "controller.h"
#include "zandrel/player/custom_source.h"
#include "zandrel/player/player_error.h"
#include "zandrel/render_placebo/placebo_offscreen_renderer.h"
#include "zandrel/render_placebo/renderer_settings.h"
#include "zandrel/shared/library_log.h"
#include "zandrel/shared/url.h"
#include "zandrel/source/locator.h"

namespace zandrel::player {

namespace pc = ::zandrel::player_core;
namespace rp = ::zandrel::render_placebo;
using namespace std::chrono_literals;

// ---- shared pieces declared for the player --------------------------------------------------

bool RenderGate::install(CancelToken token) {
  std::lock_guard lock(m_);
  if (pending_detaches_ > 0) return false;
  in_flight_ = std::move(token);
  return true;
}

void RenderGate::begin_detach() {
  std::optional<CancelToken> taken;
  {
    std::lock_guard lock(m_);
    if (pending_detaches_ < std::numeric_limits<uint32_t>::max()) ++pending_detaches_;
    taken = std::exchange(in_flight_, std::nullopt);
  }
  if (taken) taken->cancel();
}

void RenderGate::end_detach() {
  std::lock_guard lock(m_);
  if (pending_detaches_ > 0) --pending_detaches_;
}

uint32_t RenderGate::pending_detaches() const {
  std::lock_guard lock(m_);
  return pending_detaches_;
}

bool kept_after_stop(const PlayerCommand& command) {
  return std::visit(
      [](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        // The priority commands are never judged by epoch; the settings outlive a stop, and so
        // does an attach: the host was told it succeeded, and a stop ends the media, not its window.
        return std::is_same_v<T, command::Stop> || std::is_same_v<T, command::DetachSurface> ||
               std::is_same_v<T, command::Shutdown> || std::is_same_v<T, command::SetUrlRefresh> ||
               std::is_same_v<T, command::AttachSurface> || std::is_same_v<T, command::SetVolume> ||
               std::is_same_v<T, command::SetMuted> || std::is_same_v<T, command::SetAudioParams> ||
               std::is_same_v<T, command::SetVideoParams> || std::is_same_v<T, command::SetCompareSplit> ||
               std::is_same_v<T, command::SetSpeed> || std::is_same_v<T, command::UpdateDisplayEnvironment> ||
               std::is_same_v<T, command::SetSubtitleParams> || std::is_same_v<T, command::ReportThermalHint>;
      },
      command.body);
}

// ---- the rules ------------------------------------------------------------------------------

namespace control {

std::string display_path(const std::string& uri) {
  const auto sep = uri.find("://");
  if (sep == std::string::npos) return uri;  // a local path: '@', '?' and '#' are its own
  std::string scheme = uri.substr(0, sep);
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (scheme == "file") return uri;
  // What the sources' own log lines write for a URL.
  if (const auto url = parse_url(uri)) return url->loggable();
  // Not a URL the parser reads: still no userinfo, query or fragment.
  std::string kept = uri.substr(0, uri.find_first_of("?#"));
  const size_t authority_end = std::min(kept.find('/', sep + 3), kept.size());
  const size_t at = kept.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at != std::string::npos && at > sep) kept.erase(sep + 3, at - sep - 2);
  return kept;
}

std::optional<int64_t> match_track_preference(const std::vector<TrackInfo>& tracks, TrackKind kind,
                                              const std::optional<TrackPreference>& preference) {
  if (!preference) return std::nullopt;
  const TrackPreference& p = *preference;
  if (p.title.empty() && !p.language && !p.codec) {
    if (!p.stream_index) return std::nullopt;
    for (const auto& t : tracks)
      if (t.kind == kind && t.id == *p.stream_index) return t.id;
    return std::nullopt;
  }
  std::optional<int64_t> first;
  for (const auto& t : tracks) {
    if (t.kind != kind || t.label != p.title || t.language != p.language) continue;
    if (p.codec && t.codec != *p.codec) continue;
    if (!first) {
      first = t.id;
      if (!p.stream_index || *first == *p.stream_index) return first;
    } else if (t.id == *p.stream_index) {
      return t.id;
    }
  }
  return first;
}

PlayerError input_error_to_player_error(const media::MediaInputError& e) {
  using Kind = media::MediaInputError::Kind;
  switch (e.kind) {
    case Kind::InvalidPath:
      return source_error("invalid source path");
    case Kind::OpenFailed:
    case Kind::StreamInfoFailed:
      return format_error(e.text);
    case Kind::InvalidMetadata:
      return format_error("invalid stream metadata");
    case Kind::ByteSource:
      break;
  }
  return source_error(e.text);
}

std::vector<TrackInfo> tracks_from_streams(const std::vector<media::StreamInfo>& streams) {
  std::vector<TrackInfo> tracks;
  bool video_selected = false, audio_selected = false;
  for (const auto& s : streams) {
    TrackInfo t;
    if (s.kind == "video")
      t.kind = TrackKind::Video;
    else if (s.kind == "audio")
      t.kind = TrackKind::Audio;
    else if (s.kind == "subtitle")
      t.kind = TrackKind::Subtitle;
    else
      continue;
    constexpr uint64_t kMaxId = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    t.id = static_cast<int64_t>(std::min(s.index, kMaxId));
    t.source = TrackSource::Embedded;
    t.label = s.title ? *s.title : s.kind + " " + std::to_string(s.index + 1);
    t.language = s.language;
    t.codec = s.codec;
    t.is_default = s.is_default;
    if (t.kind == TrackKind::Video && !video_selected) t.selected = video_selected = true;
    if (t.kind == TrackKind::Audio && !audio_selected) t.selected = audio_selected = true;
    tracks.push_back(std::move(t));
  }
  return tracks;
}

VideoParams default_video_params() {
  VideoParams p;
  p.hardware_decode = true;
  p.deinterlace = true;
  p.quality_preset = QualityPreset::Balanced;
  p.tone_mapping = ToneMappingMode::Auto;
  p.color_management = ColorManagementMode::System;
  p.aspect_mode = AspectMode::Auto;
  p.upscaler_preset = UpscalerPreset::Off;
  p.deband_mode = DebandMode::Auto;
  return p;
}

DisplayEnvironment default_display_environment() {
  DisplayEnvironment d;
  d.edr_headroom = 1.0;
  d.max_edr_headroom = 1.0;
  d.refresh_rate_hz = 60.0;
  return d;
}

std::optional<float> sanitize_compare_split(std::optional<float> split) {
  if (!split || !std::isfinite(*split)) return std::nullopt;
  return std::clamp(*split, 0.05f, 0.95f);
}

VideoParams sanitize_video_params(VideoParams p) {
  const auto limit = [](float v, float lo, float hi) { return std::isfinite(v) ? std::clamp(v, lo, hi) : 0.0f; };
  p.compare_split = sanitize_compare_split(p.compare_split);
  for (float* v : {&p.brightness, &p.contrast, &p.saturation, &p.gamma, &p.hue}) *v = limit(*v, -1.0f, 1.0f);
  for (float* v : {&p.sharpen_strength, &p.clarity_strength}) *v = limit(*v, 0.0f, 1.0f);
  return p;
}

pc::RenderSettings build_render_settings(const VideoParams& p, const DisplayEnvironment& d, QualityPreset preset) {
  // The exported enums count from 1, the renderer's bytes from 0.
  const auto byte = [](auto e) { return static_cast<uint8_t>(static_cast<int32_t>(e) - 1); };
  rp::RendererSettings r;
  r.color_management = static_cast<rp::ColorManagementMode>(byte(p.color_management));
  r.quality_preset = static_cast<rp::QualityPreset>(byte(preset));
  r.tone_mapping = static_cast<rp::ToneMappingMode>(byte(p.tone_mapping));
  r.deinterlace = p.deinterlace;
  r.brightness = p.brightness;
  r.contrast = p.contrast;
  r.saturation = p.saturation;
  r.gamma = p.gamma;
  r.hue = p.hue;
  r.edr_headroom = d.edr_headroom;
  r.max_edr_headroom = d.max_edr_headroom;
  r.refresh_rate_hz = d.refresh_rate_hz;
  r.supports_display_p3 = d.supports_display_p3.value_or(false);
  if (d.icc_profile) r.icc_profile = std::vector<uint8_t>(d.icc_profile->begin(), d.icc_profile->end());
  pc::RenderSettings s = rp::render_settings_from(r);
  switch (p.aspect_mode) {
    case AspectMode::Ratio16x9:
      s.aspect_mode = pc::AspectMode::Wide16x9;
      break;
    case AspectMode::Ratio4x3:
      s.aspect_mode = pc::AspectMode::Standard4x3;
      break;
    case AspectMode::Ratio235:
      s.aspect_mode = pc::AspectMode::Cinema235;
      break;
    case AspectMode::Fill:
      s.aspect_mode = pc::AspectMode::Fill;
      break;
    case AspectMode::Auto:
      s.aspect_mode = pc::AspectMode::Picture;
      break;
  }
  s.rotation_quarter_turns = static_cast<uint8_t>(((p.rotation_degrees % 360 + 360) % 360) / 90);
  s.flip_horizontal = p.mirror_horizontal;
  s.flip_vertical = p.mirror_vertical;
  s.compare_split_enabled = p.compare_split.has_value();
  s.compare_split = p.compare_split.value_or(0.5f);
  s.enhancement_values = {p.sharpen_strength, p.clarity_strength};
  s.enhancement_flags = {byte(p.upscaler_preset), byte(p.deband_mode), static_cast<uint8_t>(p.chroma_enhance ? 1 : 0)};
  auto shaders = std::make_shared<std::vector<pc::UserShader>>();
  for (const auto& c : p.custom_shaders) shaders->push_back(pc::UserShader{c.id, c.file_name, c.source, c.enabled});
  s.user_shaders = std::move(shaders);
  return s;
}

std::optional<int64_t> PositionReporter::next(const PlayerSnapshot& s, pc::MonoInstant now) {
  const bool moving = s.seeking || s.state == PlaybackState::Playing || s.state == PlaybackState::Buffering;
  const bool due = moving ? now - last_at_ >= 100ms : s.position_ms != last_;
  if (!due) return std::nullopt;
  last_ = s.position_ms;
  last_at_ = now;
  return s.position_ms;
}

}  // namespace control

// ---- the controller -------------------------------------------------------------------------

namespace control_impl {

Controller::Controller(ControlThreadInputs& in)
    : in_(in),
      clock_(in.clock ? in.clock.get() : &pc::steady_monotonic_clock()),
      renderers_(in.offscreen_renderers ? in.offscreen_renderers : rp::placebo_offscreen_renderers()),
      positions_(clock_->now()) {
  st_.cache = in.cache;
  st_.fps_window.start = st_.drop_window.start = clock_->now();
}

void Controller::set_state(PlaybackState state, std::optional<std::string> reason) {
  rec().snapshot.with([&](PlayerSnapshot& s) { s.state = state; });
  send(PlayerEvent{PlayerEvent::StateChanged{state, std::move(reason)}});
}

void Controller::fail_playback(PlayerError error) {
  rec().snapshot.with([](PlayerSnapshot& s) {
    s.state = PlaybackState::Error;
    s.seeking = false;
    s.buffering = false;
  });
  send(PlayerEvent{PlayerEvent::Error{std::move(error)}});
}

void Controller::dispose_session() {
  auto session = std::move(st_.session);
  st_.session_channels_closed = false;
  if (!session) return;
  pc::session_shutdown(*session);
}

void Controller::reset_media_state() {
  st_.buffering_grace.reset();
  st_.last_buffer_check.reset();
  st_.last_buffer_percent.reset();
  st_.tracks.clear();
  st_.selected_audio.reset();
  st_.preview_service.reset();
  reset_subtitle_state();
}

// Requests that hold the previous service keep it until they let go.
void Controller::install_preview_service(const OpenedSource& opened) {
  st_.preview_service = pc::preview_context_new(opened.source, st_.media->location, st_.cache.directory, renderers_);
  if (opened.local_path) register_companion_sidecars(opened);
}

bool Controller::playback_starting() const {
  if (!st_.surface || !st_.play_intent) return false;
  return !st_.session || pc::session_start_pending(*st_.session) ||
         !pc::session_presented_position(*st_.session).has_value();
}

void Controller::on(command::QueryPreviewService& c) {
  // Thumbnails wait while the first pictures are made: their decode would compete with them.
  const bool held_back = !c.clear_cache && playback_starting();
  (void)c.reply.try_send(held_back ? nullptr : st_.preview_service);
}

void Controller::on(command::QueryCapturedFrame& c) {
  std::optional<command::CapturedPicture> answer;
  if (st_.session) {
    if (auto frame = pc::session_capture_current_frame(*st_.session)) {
      answer = command::CapturedPicture{
          std::move(*frame), build_render_settings(st_.video_params, st_.display, st_.active_preset), renderers_};
    }
  }
  (void)c.reply.try_send(std::move(answer));
}

int64_t Controller::take_track_id() {
  const int64_t id = st_.next_track_id;
  if (st_.next_track_id > std::numeric_limits<int64_t>::min()) --st_.next_track_id;
  return id;
}

std::optional<PlayerError> Controller::open_load_source(const LoadSource& source, const CancelToken& token,
                                                        std::optional<OpenedSource>& opened) {
  if (const auto* custom = std::get_if<CustomLoadSource>(&source)) {
    opened = open_custom(st_.cache, custom->source, custom->hint, custom->cache_key, token);
    return std::nullopt;
  }
  const auto& locator = std::get<MediaSource>(source);
  auto result = open_media_source(to_source_config(st_.cache), MediaLocator{locator.uri, locator.headers},
                                  locator.cache_key, st_.url_refresh, token);
  if (!result.ok()) return source_error(source_error_text(result.error()));
  opened = std::move(result.value());
  return std::nullopt;
}

void Controller::on(command::Load& c) {
  if (c.token.is_cancelled()) return;
  if (st_.media) st_.media->source->cancel();
  dispose_session();
  reset_media_state();
  rec().stats.with([](PlaybackStats& s) { s = initial_stats(); });
  rec().snapshot.with([](PlayerSnapshot& s) { s.secondary_subtitle_id.reset(); });
  st_.pending_seek = st_.end_pending = Pending{};
  st_.play_intent = true;
  st_.dv_warning_sent = false;
  set_state(PlaybackState::Loading);
  st_.presentation_tag = c.presentation_tag;

  const auto* locator = std::get_if<MediaSource>(&c.source);
  const std::string path = control::display_path(locator ? locator->uri : std::get<CustomLoadSource>(c.source).hint);

  const auto started = std::chrono::steady_clock::now();
  std::optional<OpenedSource> opened;
  std::optional<PlayerError> failure = open_load_source(c.source, c.token, opened);
  std::optional<media::MediaProbe> probe;
  if (!failure) {
    auto input = media::open_media_input(opened->source, path);
    if (input && !media::stream_info_sufficient(input.value(), media::StreamKind::Video) &&
        !media::stream_info_sufficient(input.value(), media::StreamKind::Audio)) {
      auto info = media::ensure_stream_info(input.value(), media::StreamKind::Video);
      if (!info) input = info.error();
    }
    if (input) {
      auto described = media::describe_media(input->format(), path);
      if (described) {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        library_log::log(library_log::Level::Info, control::kLogTarget, control::kProbeFinishedMessage,
                         {library_log::Field::integer("probe_us", static_cast<int64_t>(us.count()))});
        probe = std::move(described.value());
      } else {
        failure = control::input_error_to_player_error(described.error());
      }
    } else {
      failure = control::input_error_to_player_error(input.error());
    }
  }

  if (c.token.is_cancelled()) {
    st_.play_intent = false;
    set_state(PlaybackState::Idle);
    return;
  }
  if (failure) {
    fail_playback(std::move(*failure));
    return;
  }

  st_.tracks = control::tracks_from_streams(probe->streams);
  for (const auto& ch : probe->chapters) st_.chapters.push_back(ChapterInfo{ch.id, ch.title, ch.start_ms, ch.end_ms});
  st_.media = OpenMedia{opened->source, opened->hint, opened->local_path};
  install_preview_service(*opened);

  const auto audio = control::match_track_preference(st_.tracks, TrackKind::Audio, c.options.audio_track);
  if (audio && *audio <= std::numeric_limits<int32_t>::max() && *audio >= std::numeric_limits<int32_t>::min())
    st_.selected_audio = static_cast<int32_t>(*audio);
  auto subtitle = control::match_track_preference(st_.tracks, TrackKind::Subtitle, c.options.subtitle_track);
  if (!subtitle) {
    for (const auto& t : st_.tracks)
      if (t.source == TrackSource::ExternalFile && t.codec == "hdmv_pgs_subtitle") {
        subtitle = t.id;
        break;
      }
  }

  std::optional<int64_t> duration;
  if (probe->duration_ms)
    duration = static_cast<int64_t>(
        std::min<uint64_t>(*probe->duration_ms, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  int64_t start = opened->source->is_seekable() ? std::max<int64_t>(c.options.position_ms, 0) : 0;
  if (duration && *duration >= 1 && start >= *duration - 1) start = *duration - 1;
  rec().snapshot.with([&](PlayerSnapshot& s) {
    s.position_ms = start;
    s.duration_ms = duration;
    s.seeking = false;
    s.buffering = false;
  });

  send(PlayerEvent{PlayerEvent::MediaInfoReady{MediaInfo{path, duration, st_.chapters}}});
  send(PlayerEvent{PlayerEvent::TracksChanged{st_.tracks}});
  if (subtitle) select_subtitle_slot(kPrimarySlot, subtitle);
  set_state(PlaybackState::Ready);
  ensure_session();
}

void Controller::ensure_session() {
  if (st_.session || !st_.media || !st_.surface) return;
  auto view = cancellable_source(st_.media->source);
  const CancelToken token = source_cancel_token(*view).value_or(CancelToken());
  // A detach on its way takes this surface: nothing may start on it.
  if (!rec().render_gate.install(token)) return;

  SessionPlatform& platform = *st_.surface->changes->platform;
  auto host = platform.new_vsync_source();
  if (!host) {
    fail_playback(PlayerError{PlayerError::Render{host.error()}});
    return;
  }
  pc::SessionStartInputs in;
  in.source = view;
  in.name_hint = st_.media->location;
  in.surface = st_.surface->changes->handle;
  in.width = static_cast<int32_t>(std::min<uint32_t>(st_.surface->width, std::numeric_limits<int32_t>::max()));
  in.height = static_cast<int32_t>(std::min<uint32_t>(st_.surface->height, std::numeric_limits<int32_t>::max()));
  in.presenter_host = std::move(host.value());
  in.audio_output = platform.new_audio_output();
  in.hardware_decoding = st_.video_params.hardware_decode;
  in.render_settings = build_render_settings(st_.video_params, st_.display, st_.active_preset);
  in.shader_cache_dir = st_.cache.directory;
  in.options.audio_stream = st_.selected_audio;
  in.options.delay_ms = st_.audio_params.delay_ms;
  in.options.volume = st_.audio_params.volume;
  in.options.muted = st_.audio_params.muted;
  in.options.drc_enabled = st_.audio_params.drc_enabled;
  in.options.start_ms = rec().snapshot.with([](const PlayerSnapshot& s) { return s.position_ms; });
  in.options.speed_percent = static_cast<uint32_t>(std::max(st_.speed_percent, 0));
  in.options.start_paused = !st_.play_intent;
  in.equalizer = rec().equalizer;
  in.renderer_factory = platform.renderer_factory();
  in.presenter_clock = platform.presenter_clock();

  auto started = pc::session_start(std::move(in));
  if (!started) {
    // A stop, a new load or a detach cancelled the start: they speak for themselves.
    if (!token.is_cancelled()) fail_playback(PlayerError{PlayerError::Decoder{started.error()}});
    return;
  }
  std::unique_ptr<pc::PlaybackSession> session = std::move(started.value());
  publish_video_info(session->video->stream_info());
  std::optional<int32_t> audio_stream;
  std::optional<std::string> audio_codec;
  if (session->audio && session->audio->stream_info()) {
    audio_stream = session->audio->stream_info()->stream_index;
    audio_codec = session->audio->stream_info()->codec;
  }
  const std::string decode_mode = pc::session_decode_mode(*session);
  rec().stats.with([&](PlaybackStats& s) {
    s.audio_codec = audio_codec;
    s.decode_mode = decode_mode;
    s.edr_headroom = st_.display.edr_headroom;
    s.active_quality_preset = st_.active_preset;
  });
  st_.selected_audio = audio_stream;
  const int64_t video_stream = session->video->stream_info().stream_index;
  st_.session = std::move(session);
  st_.session_channels_closed = false;
  for (auto& t : st_.tracks) {
    if (t.kind == TrackKind::Video) t.selected = t.id == video_stream;
    if (t.kind == TrackKind::Audio) t.selected = audio_stream && t.id == *audio_stream;
  }
  send(PlayerEvent{PlayerEvent::TracksChanged{st_.tracks}});
  publish_subtitles();
  set_state(st_.play_intent ? PlaybackState::Playing : PlaybackState::Paused);
}

void Controller::on(command::Stop& c) {
  if (st_.media) st_.media->source->cancel();
  dispose_session();
  if (st_.surface) st_.surface->changes->platform->present_blank();
  reset_media_state();
  st_.pending_seek = st_.end_pending = Pending{};
  st_.play_intent = false;
  rec().snapshot.with([&](PlayerSnapshot& s) {
    s.duration_ms.reset();
    s.secondary_subtitle_id.reset();
    s.buffered_ranges.clear();
    s.position_ms = 0;
    s.buffered_ms = 0;
    s.volume = st_.audio_params.volume;
    s.muted = st_.audio_params.muted;
    s.seeking = false;
    s.buffering = false;
    s.state = PlaybackState::Idle;
  });
  rec().stats.with([](PlaybackStats& s) { s = initial_stats(); });
  send(PlayerEvent{PlayerEvent::TracksChanged{}});
  set_state(PlaybackState::Idle);
  (void)c.completion.try_send(Completion{});
}

void Controller::release_surface() {
  if (!st_.surface) return;
  dispose_session();
  st_.surface.reset();
  st_.pending_seek = st_.end_pending = Pending{};
  const auto state = rec().snapshot.with([](const PlayerSnapshot& s) { return s.state; });
  if (st_.media && state != PlaybackState::Error) set_state(PlaybackState::Ready);
}

void Controller::on(command::DetachSurface& c) {
  if (st_.surface && c.surface && c.surface == st_.surface->changes) {
    release_surface();
  } else if (c.surface) {
    // The priority queue let the detach overtake the attach of its surface: that attach, and any
    // queued before it, must not install a surface the host has let go.
    st_.detached_queued = c.surface;
  }
  rec().render_gate.end_detach();
  (void)c.completion.try_send(Completion{});
}

void Controller::apply_audio_params(pc::AudioParams p) {
  st_.audio_params = p;
  rec().snapshot.with([&](PlayerSnapshot& s) {
    s.volume = p.volume;
    s.muted = p.muted;
  });
  if (!st_.session) return;
  auto r = pc::session_set_audio_params(*st_.session, p);
  if (!r) {
    fail_playback(PlayerError{PlayerError::Decoder{r.error()}});
    return;
  }
  if (r.value()) {
    st_.pending_seek = Pending{true, *r.value()};
    st_.end_pending = Pending{};
    rec().snapshot.with([](PlayerSnapshot& s) { s.seeking = s.buffering = true; });
  }
}

void Controller::on(command::SetVideoParams& c) {
  VideoParams p = control::sanitize_video_params(std::move(c.params));
  const bool hardware_changed = p.hardware_decode != st_.video_params.hardware_decode;
  st_.video_params = std::move(p);
  st_.active_preset = st_.video_params.quality_preset;
  if (hardware_changed) {
    const int64_t position = st_.session ? pc::session_clock_position(*st_.session) : 0;
    dispose_session();
    st_.pending_seek = st_.end_pending = Pending{};
    rec().snapshot.with([&](PlayerSnapshot& s) { s.position_ms = position; });
    ensure_session();
  } else if (st_.session) {
    pc::session_update_render_settings(*st_.session,
                                       build_render_settings(st_.video_params, st_.display, st_.active_preset));
  }
  rec().stats.with([&](PlaybackStats& s) { s.active_quality_preset = st_.active_preset; });
}

void Controller::on(command::SetCompareSplit& c) {
  const auto split = control::sanitize_compare_split(c.split);
  if (split == st_.video_params.compare_split) return;
  st_.video_params.compare_split = split;
  if (st_.session) pc::session_set_compare_split(*st_.session, split.has_value(), split.value_or(0.0f));
}

void Controller::handle_command(PlayerCommand command) {
  std::visit([this](auto& body) { on(body); }, command.body);
}

void Controller::shut_down() {
  if (st_.media) st_.media->source->cancel();
  dispose_session();
  st_.preview_service.reset();
  reset_subtitle_state();
}

void Controller::run() {
  uint64_t stop_epoch = 0;
  uint64_t timeouts = 0;
  bool regular_open = true, surface_open = true;
  for (;;) {
    // 1. How long this round may wait.
    const bool calm = rec().snapshot.with([](const PlayerSnapshot& s) {
      return (s.state == PlaybackState::Idle || s.state == PlaybackState::Paused) && !s.seeking && !s.buffering;
    });
    const auto deadline = calm && !st_.pending_seek.active ? 200ms : 25ms;

    // 2. What wakes it. A queue whose senders are all gone is always ready, so it leaves the set.
    std::vector<::zandrel::detail::ChannelCore*> wait_set{in_.priority.core()};
    if (regular_open) wait_set.push_back(in_.regular.core());
    if (surface_open) wait_set.push_back(in_.surface_signal.core());
    collect_subtitle_wait_channels(wait_set);
    if (st_.session && !st_.session_channels_closed) pc::session_collect_wait_channels(*st_.session, wait_set);
    const auto ready = select_ready(wait_set, deadline);

    // 3.
    if (!ready && timeouts < std::numeric_limits<uint64_t>::max()) ++timeouts;

    // 4. At most one regular command per round.
    std::optional<PlayerCommand> pending;
    if (ready && wait_set[*ready] == in_.regular.core()) {
      RecvError error{};
      pending = in_.regular.try_recv(&error);
      if (!pending && error == RecvError::Disconnected) regular_open = false;
    }

    // 5. The priority queue, all of it. Nobody can send a Shutdown once its senders are gone.
    for (;;) {
      RecvError error{};
      auto command = in_.priority.try_recv(&error);
      if (!command) {
        if (error != RecvError::Disconnected) break;
        shut_down();
        return;
      }
      if (std::holds_alternative<command::Shutdown>(command->body)) {
        shut_down();
        return;
      }
      if (std::holds_alternative<command::Stop>(command->body)) stop_epoch = std::max(stop_epoch, command->epoch);
      handle_command(std::move(*command));
    }

    // 6. A command that a stop made stale goes unhandled (its reply queue closes).
    if (pending && (pending->epoch >= stop_epoch || kept_after_stop(*pending))) handle_command(std::move(*pending));
    pending.reset();

    // 7. A resize signal: the latest size and scale apply now.
    if (surface_open) {
      RecvError error{};
      if (in_.surface_signal.try_recv(&error))
        apply_surface_changes();
      else if (error == RecvError::Disconnected)
        surface_open = false;
    }

    // 8.
    presentation_tick();

    // 9.
    rec().stats.with([&](PlaybackStats& s) { s.control_timeout_wakeups = timeouts; });

    // 10.
    const auto snapshot = rec().snapshot.copy();
    if (auto position = positions_.next(snapshot, clock_->now())) (void)in_.events.try_send(EventItem{*position});
  }
}

}  // namespace control_impl

void run_control_thread(ControlThreadInputs inputs) {
  {
    control_impl::Controller controller(inputs);
    controller.run();
  }
  inputs.regular.reset();
  inputs.priority.reset();
  inputs.surface_signal.reset();
  inputs.shared.reset();
  inputs.events.reset();
}

}  // namespace zandrel::player
