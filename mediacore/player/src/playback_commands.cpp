// Commands that move or steer playback: the host's side (conversions before queueing) and the
// control thread's; and the audio settings.
#include "controller.h"
#include "zandrel/player/player.h"

namespace zandrel::player {

namespace control_impl {

void Controller::on(command::Play&) {}
void Controller::on(command::Pause&) {}
void Controller::on(command::Seek&) {}
void Controller::on(command::SelectTrack&) {}
void Controller::on(command::SetSpeed&) {}
void Controller::on(command::FrameStep&) {}
void Controller::on(command::SetAbLoop&) {}
void Controller::on(command::SeekChapter&) {}
void Controller::seek_to(int64_t, SeekMode) {}
void Controller::pause_playback() {}

}  // namespace control_impl

void Player::play() {}
void Player::pause() {}
void Player::seek(int64_t, SeekMode) {}
void Player::seek_chapter(int64_t) {}
void Player::frame_step(bool) {}
void Player::set_speed(double) {}
void Player::set_ab_loop(std::optional<int64_t>, std::optional<int64_t>) {}
void Player::select_track(TrackKind, std::optional<int64_t>) {}
void Player::set_audio_params(AudioParams) {}
void Player::set_audio_equalizer(AudioEqualizerSettings) {}

std::vector<float> audio_eq_preset(AudioEqPreset) { return std::vector<float>(10, 0.0f); }

}  // namespace zandrel::player
