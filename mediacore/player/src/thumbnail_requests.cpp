// Thumbnails of the playing media for the host's seek bar: the control thread hands out the
// media's preview service, the caller's thread makes (or finds in its cache) the picture.
#include <utility>

#include "zandrel/player/pictures.h"
#include "zandrel/player/player.h"
#include "zandrel/player/player_error.h"

namespace zandrel::player {

namespace {
namespace thumbnail_requests_detail {

std::shared_ptr<pc::PreviewContext> ask_preview_service(Player& player, bool clear_cache) {
  return player.ask_answer<std::shared_ptr<pc::PreviewContext>>([clear_cache](auto reply) {
    return command::QueryPreviewService{std::move(reply), clear_cache};
  });
}

}  // namespace thumbnail_requests_detail
}  // namespace

namespace trd = thumbnail_requests_detail;

namespace pictures {

EncodedImage thumbnail_from(const std::shared_ptr<pc::PreviewContext>& service, int64_t position_ms, uint32_t max_width,
                            const std::optional<CancelToken>& request) {
  if (!service) throw source_error(kNoActiveMedia);
  auto made = request ? pc::generate_thumbnail_cancellable(*service, position_ms, max_width, *request)
                      : pc::generate_thumbnail(*service, position_ms, max_width);
  if (!made) throw PlayerError{PlayerError::Render{std::move(made.error())}};
  // The cached bytes stay shared with the cache; the host gets its own copy.
  const pc::EncodedImage& image = made.value();
  return EncodedImage{image.width, image.height, ffi::Bytes(image.png_bytes->begin(), image.png_bytes->end())};
}

}  // namespace pictures

EncodedImage Player::thumbnail(int64_t position_ms, uint32_t max_width) {
  return pictures::thumbnail_from(trd::ask_preview_service(*this, false), position_ms, max_width, std::nullopt);
}

void Player::clear_thumbnail_cache() {
  if (auto service = trd::ask_preview_service(*this, true)) pc::clear_preview_cache(*service);
}

ffi::Ref<ThumbnailExtraction> ThumbnailExtraction::ctor_new() { return ffi::Ref<ThumbnailExtraction>::make(); }

EncodedImage ThumbnailExtraction::extract(ffi::Ref<Player> player, int64_t position_ms, uint32_t max_width) {
  if (token_.is_cancelled()) throw source_error(pictures::kThumbnailRequestCancelled);
  return pictures::thumbnail_from(trd::ask_preview_service(*player, false), position_ms, max_width, token_);
}

void ThumbnailExtraction::cancel() { token_.cancel(); }

}  // namespace zandrel::player
