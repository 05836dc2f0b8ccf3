// Placeholder until the subtitle commands land.
#include "controller.h"
#include "zandrel/player/player.h"
#include "zandrel/player/player_error.h"

namespace zandrel::player {

void Player::select_secondary_subtitle(std::optional<int64_t>) {}
void Player::set_subtitle_params(SubtitleParams) {}
void Player::set_subtitle_display_mode(int64_t, SubtitleDisplayMode) {}
int64_t Player::add_external_subtitle(MediaSource) { throw internal_error("receiving on a closed channel"); }
int64_t Player::create_dynamic_subtitle_track(std::string, std::optional<std::string>) { return 0; }
void Player::upsert_subtitle_cue(int64_t, SubtitleCue) {}
void Player::upsert_subtitle_cues(int64_t, std::vector<SubtitleCue>) {}
void Player::clear_dynamic_subtitle_track(int64_t) {}

namespace control_impl {
void Controller::on(command::AddExternalSubtitle&) {}
void Controller::on(command::SetSubtitleParams&) {}
void Controller::on(command::SelectSecondarySubtitle&) {}
void Controller::on(command::CreateDynamicSubtitleTrack&) {}
void Controller::on(command::UpsertSubtitleCues&) {}
void Controller::on(command::SetSubtitleDisplayMode&) {}
void Controller::on(command::ClearDynamicSubtitleTrack&) {}
}  // namespace control_impl

}  // namespace zandrel::player
