// Placeholder bodies until the player object lands.
#include "zandrel/player/player.h"

#include <stdexcept>

namespace zandrel::player {
namespace {
[[noreturn]] void absent() { throw std::logic_error("player not built yet"); }
}  // namespace
ffi::Ref<PlaybackTeardown> PlaybackTeardown::completed() { absent(); }
void PlaybackTeardown::wait() { absent(); }
PlayerShared::~PlayerShared() = default;
ffi::Ref<Player> Player::ctor_new(PlayerConfig, ffi::Ref<PlayerListener>) { absent(); }
void Player::load(MediaSource) { absent(); }
void Player::load_with_options(MediaSource, LoadOptions) { absent(); }
void Player::load_with_presentation_tag(MediaSource, LoadOptions, uint64_t) { absent(); }
void Player::load_custom(ffi::Ref<CustomDataSource>, std::string, std::optional<std::string>) { absent(); }
void Player::cancel_windows_load(uint64_t) { absent(); }
void Player::stop() { absent(); }
ffi::Ref<PlaybackTeardown> Player::begin_stop() { absent(); }
ffi::Ref<PlaybackTeardown> Player::begin_detach_layer() { absent(); }
void Player::detach_layer() { absent(); }
void Player::set_volume(float) { absent(); }
void Player::set_muted(bool) { absent(); }
void Player::set_video_params(VideoParams) { absent(); }
void Player::set_compare_split(std::optional<float>) { absent(); }
PlayerSnapshot Player::snapshot() { absent(); }
PlaybackStats Player::stats() { absent(); }
DiagnosticsReport Player::export_diagnostics() { absent(); }
std::string Player::export_diagnostics_json() { absent(); }
CoreVersions core_versions() { absent(); }
}  // namespace zandrel::player
