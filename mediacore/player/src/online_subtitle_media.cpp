// Placeholder until online subtitle media lands.
#include "zandrel/player/online_subtitle_media.h"

#include "controller.h"
#include "zandrel/player/player.h"
#include "zandrel/player/player_error.h"

namespace zandrel::player {

ffi::Ref<OnlineSubtitleMedia> OnlineSubtitleMedia::ctor_capture(ffi::Ref<Player>) {
  throw internal_error("no active media");
}
std::optional<std::string> OnlineSubtitleMedia::movie_hash() { return std::nullopt; }
int64_t OnlineSubtitleMedia::attach(std::string, std::string, std::optional<std::string>, ffi::Bytes, bool) {
  throw internal_error("unavailable");
}
void OnlineSubtitleMedia::cancel() { token_.cancel(); }

namespace control_impl {
void Controller::on(command::CaptureSubtitleMedia&) {}
void Controller::on(command::AttachOnlineSubtitle&) {}
}  // namespace control_impl

}  // namespace zandrel::player
