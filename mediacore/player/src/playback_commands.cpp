// Commands that move or steer playback: the host's side (conversions before queueing) and the
// control thread's; and the audio settings.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "controller.h"
#include "zandrel/player/player.h"
#include "zandrel/player_core/presentation/presentation.h"

namespace zandrel::player {

namespace {
namespace playback_commands_detail {

// Stream ids of the session are 32-bit; anything beyond counts as no id (the kind is disabled).
std::optional<int32_t> stream_id(std::optional<int64_t> id) {
  if (!id || *id < std::numeric_limits<int32_t>::min() || *id > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(*id);
}

// The session's stream numbers are unsigned: a negative id, which no container stream has, stays
// one no stream answers to.
std::optional<uint32_t> session_stream(std::optional<int32_t> id) {
  if (!id) return std::nullopt;
  return static_cast<uint32_t>(*id);
}

constexpr uint32_t kMinSpeedPercent = 25;
constexpr uint32_t kMaxSpeedPercent = 400;

using Gains = std::array<float, 10>;
constexpr Gains kFlat = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr Gains kDialogue = {-5, -4, -3, -1, 1, 3, 4, 2, 0, -1};
constexpr Gains kCinema = {4, 3, 2, 0, -1, 1, 2, 2, 1, 0};
constexpr Gains kMusic = {3, 3, 2, 0, -1, 0, 1, 2, 3, 2};
constexpr Gains kNight = {-7, -5, -4, -2, 0, 1, 2, 0, -2, -3};

}  // namespace playback_commands_detail
}  // namespace

namespace pcd = playback_commands_detail;

namespace control_impl {

void Controller::on(command::Play&) {
  st_.play_intent = true;
  const auto state = rec().snapshot.with([](const PlayerSnapshot& s) { return s.state; });
  if (state == PlaybackState::Ended) seek_to(0, SeekMode::Exact);
  ensure_session();
  if (!st_.session) return;
  pc::session_set_paused(*st_.session, false);
  set_state(PlaybackState::Playing);
}

void Controller::on(command::Pause&) { pause_playback(); }

void Controller::pause_playback() {
  st_.play_intent = false;
  if (!st_.session) return;
  pc::session_set_paused(*st_.session, true);
  const pc::PlaybackSession& session = *st_.session;
  rec().snapshot.with([&](PlayerSnapshot& s) {
    if (s.state != PlaybackState::Paused && !s.seeking) s.position_ms = pc::session_clock_position(session);
  });
  set_state(PlaybackState::Paused);
}

void Controller::on(command::Seek& c) { seek_to(c.target_ms, c.mode); }

void Controller::seek_to(int64_t target_ms, SeekMode mode) {
  const auto duration = rec().snapshot.with([](const PlayerSnapshot& s) { return s.duration_ms; });
  // A negative duration is not expected; the target stays at least 0 all the same.
  target_ms =
      duration ? std::clamp<int64_t>(target_ms, 0, std::max<int64_t>(*duration, 0)) : std::max<int64_t>(target_ms, 0);
  if (!st_.session) {
    rec().snapshot.with([&](PlayerSnapshot& s) { s.position_ms = target_ms; });
    send(PlayerEvent{PlayerEvent::SeekCompleted{target_ms}});
    return;
  }
  auto generation = pc::session_seek(*st_.session, target_ms, mode == SeekMode::Exact);
  if (!generation) {
    fail_playback(PlayerError{PlayerError::Decoder{generation.error()}});
    return;
  }
  // The subtitle streams restart at the target; a seek that lands elsewhere moves them again.
  feed_subtitle_workers(target_ms, true);
  st_.subtitles.seek_restart_ms = target_ms;
  st_.pending_seek = Pending{true, generation.value()};
  st_.end_pending = Pending{};
  const bool was_ended = rec().snapshot.with([&](PlayerSnapshot& s) {
    s.position_ms = target_ms;
    s.seeking = true;
    s.buffering = true;
    return s.state == PlaybackState::Ended;
  });
  if (was_ended) set_state(PlaybackState::Paused);
}

void Controller::on(command::SelectTrack& c) {
  if (c.kind == TrackKind::Subtitle) {
    select_subtitle_slot(kPrimarySlot, c.id);
    return;
  }
  const std::optional<int32_t> id = pcd::stream_id(c.id);
  if (st_.session) {
    const auto generation = c.kind == TrackKind::Audio
                                ? pc::session_switch_audio_track(*st_.session, pcd::session_stream(id))
                                : pc::session_switch_video_track(*st_.session, pcd::session_stream(id));
    if (!await_restart(generation)) return;
  } else if (c.kind == TrackKind::Audio) {
    st_.selected_audio = id;
  }
  for (auto& t : st_.tracks)
    if (t.kind == c.kind) t.selected = id && t.id == *id;
  send(PlayerEvent{PlayerEvent::TracksChanged{st_.tracks}});
}

void Controller::on(command::SetSpeed& c) {
  const auto percent = static_cast<int32_t>(std::clamp(c.percent, pcd::kMinSpeedPercent, pcd::kMaxSpeedPercent));
  if (percent == st_.speed_percent) return;
  st_.speed_percent = percent;
  if (!st_.session) return;
  const int64_t position = rec().snapshot.with([](const PlayerSnapshot& s) { return s.position_ms; });
  (void)await_restart(pc::session_set_speed(*st_.session, static_cast<uint32_t>(percent), position));
}

bool Controller::await_restart(const media::Result<uint64_t, std::string>& generation) {
  if (!generation) {
    fail_playback(PlayerError{PlayerError::Decoder{generation.error()}});
    return false;
  }
  st_.pending_seek = Pending{true, generation.value()};
  st_.end_pending = Pending{};
  rec().snapshot.with([](PlayerSnapshot& s) { s.seeking = s.buffering = true; });
  return true;
}

void Controller::on(command::FrameStep& c) {
  pause_playback();
  if (st_.session) pc::session_step_frame(*st_.session, c.forward ? pc::kStepForward : pc::kStepBackward);
}

void Controller::on(command::SetAbLoop& c) {
  const auto duration = rec().snapshot.with([](const PlayerSnapshot& s) { return s.duration_ms; });
  const bool enabled = c.a_ms && c.b_ms && *c.a_ms >= 0 && *c.a_ms < *c.b_ms && (!duration || *c.b_ms <= *duration);
  st_.ab_loop = AbLoop{enabled, c.a_ms.value_or(0), c.b_ms.value_or(0)};
}

void Controller::on(command::SeekChapter& c) {
  const auto chapter = std::find_if(st_.chapters.begin(), st_.chapters.end(),
                                    [&](const ChapterInfo& ch) { return ch.id == c.chapter_id; });
  if (chapter == st_.chapters.end()) return;
  seek_to(chapter->start_ms, SeekMode::Exact);
}

}  // namespace control_impl

void Player::play() { send_command(command::Play{}, false); }

void Player::pause() { send_command(command::Pause{}, false); }

void Player::seek(int64_t target_ms, SeekMode mode) {
  send_command(command::Seek{std::max<int64_t>(target_ms, 0), mode}, false);
}

void Player::seek_chapter(int64_t chapter_id) { send_command(command::SeekChapter{chapter_id}, false); }

void Player::frame_step(bool forward) { send_command(command::FrameStep{forward}, false); }

void Player::set_speed(double speed) {
  if (!std::isfinite(speed)) return;
  // std::round takes halves away from zero.
  const double percent = std::round(std::clamp(speed, 0.25, 4.0) * 100.0);
  send_command(command::SetSpeed{static_cast<uint32_t>(percent)}, false);
}

void Player::set_ab_loop(std::optional<int64_t> a_ms, std::optional<int64_t> b_ms) {
  send_command(command::SetAbLoop{a_ms, b_ms}, false);
}

void Player::select_track(TrackKind kind, std::optional<int64_t> id) {
  send_command(command::SelectTrack{kind, id}, false);
}

void Player::set_audio_params(AudioParams params) {
  const pc::AudioParams sanitized =
      pc::sanitize_audio_params(pc::AudioParams{params.volume, params.muted, params.delay_ms, params.drc_enabled});
  send_command(command::SetAudioParams{sanitized}, true);
}

// No command: the audio pipelines read the cell for every block they process.
void Player::set_audio_equalizer(AudioEqualizerSettings settings) {
  pc::AudioEqualizerSettings record;
  std::copy_n(settings.bands_db.begin(), std::min(settings.bands_db.size(), record.bands_db.size()),
              record.bands_db.begin());
  record.enabled = settings.enabled;
  record.dialogue_boost = settings.dialogue_boost;
  pc::store_equalizer_settings(*shared_->records->equalizer, record);
}

std::vector<float> audio_eq_preset(AudioEqPreset preset) {
  const pcd::Gains* gains = &pcd::kFlat;
  switch (preset) {
    case AudioEqPreset::Flat:
      break;
    case AudioEqPreset::Dialogue:
      gains = &pcd::kDialogue;
      break;
    case AudioEqPreset::Cinema:
      gains = &pcd::kCinema;
      break;
    case AudioEqPreset::Music:
      gains = &pcd::kMusic;
      break;
    case AudioEqPreset::Night:
      gains = &pcd::kNight;
      break;
  }
  return std::vector<float>(gains->begin(), gains->end());
}

}  // namespace zandrel::player
