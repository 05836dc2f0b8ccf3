// Screenshots and covers for hosts: the picture last presented, copied on the control thread and
// rendered again here, and covers of local files decoded from a preview service of their own.
#include <utility>

#include "control_thread.h"
#include "zandrel/player/pictures.h"
#include "zandrel/player/player.h"
#include "zandrel/player/player_error.h"
#include "zandrel/render_placebo/placebo_offscreen_renderer.h"
#include "zandrel/source/local_file_source.h"

namespace zandrel::player {

namespace {
namespace picture_requests_detail {

PlayerError render_error(std::string message) { return PlayerError{PlayerError::Render{std::move(message)}}; }

EncodedImage to_image(media::Result<pc::EncodedImage, std::string> made) {
  if (!made) throw render_error(std::move(made.error()));
  const pc::EncodedImage& image = made.value();
  return EncodedImage{image.width, image.height, ffi::Bytes(image.png_bytes->begin(), image.png_bytes->end())};
}

std::optional<command::CapturedPicture> ask_captured_frame(Player& player) {
  return player.ask_answer<std::optional<command::CapturedPicture>>(
      [](auto reply) { return command::QueryCapturedFrame{std::move(reply)}; });
}

}  // namespace picture_requests_detail
}  // namespace

namespace prd = picture_requests_detail;

namespace pictures {

EncodedImage screenshot_from(std::optional<command::CapturedPicture> captured, bool include_subtitles) {
  if (!captured) throw prd::render_error(kNoPresentedFrame);
  return prd::to_image(pc::render_screenshot(std::move(captured->frame), std::move(captured->settings),
                                             include_subtitles, captured->renderers));
}

EncodedImage cover_from_capture(std::optional<command::CapturedPicture> captured, uint32_t max_width,
                                const CancelToken& token) {
  if (!captured) throw prd::render_error(kNoPresentedFrame);
  // A cover is the picture alone, drawn with the renderer's own defaults.
  pc::CapturedFrame picture;
  picture.frame = std::move(captured->frame.frame);
  picture.shader_cache_dir = std::move(captured->frame.shader_cache_dir);
  return prd::to_image(pc::capture_cover_from_frame(picture, max_width, token, captured->renderers));
}

EncodedImage cover_from_file(const std::string& path, uint32_t max_width, std::optional<std::string> cache_directory,
                             const CancelToken& token, std::shared_ptr<pc::OffscreenRendererFactory> renderers) {
  if (token.is_cancelled()) throw source_error(source_error_text(SourceError::cancelled()));
  // open(2) would stop at the NUL and open another file.
  if (path.find('\0') != std::string::npos) throw source_error(kInvalidSourcePath);
  auto file = open_local_file(path, token);
  if (!file.ok()) throw source_error(source_error_text(file.error()));
  // The service is this call's alone: the file, its reader and the demuxer go when it returns.
  auto service = pc::preview_context_new(file.value(), path, std::move(cache_directory), std::move(renderers));
  auto made = pc::generate_preview(*service, pc::PreviewMode::Cover, 0, max_width, std::nullopt);
  if (!made) {
    const pc::PreviewError& e = made.error();
    if (e.kind == pc::PreviewError::Kind::Input) throw control::input_error_to_player_error(e.input);
    throw prd::render_error(e.message);
  }
  const pc::EncodedImage& image = made.value();
  return EncodedImage{image.width, image.height, ffi::Bytes(image.png_bytes->begin(), image.png_bytes->end())};
}

}  // namespace pictures

EncodedImage Player::screenshot(ScreenshotOptions opts) {
  return pictures::screenshot_from(prd::ask_captured_frame(*this), opts.include_subtitles);
}

ffi::Ref<CoverExtraction> CoverExtraction::ctor_new() { return ffi::Ref<CoverExtraction>::make(); }

EncodedImage CoverExtraction::capture(ffi::Ref<Player> player, uint32_t max_width) {
  return pictures::cover_from_capture(prd::ask_captured_frame(*player), max_width, token_);
}

EncodedImage CoverExtraction::extract(std::string path, uint32_t max_width,
                                      std::optional<std::string> cache_directory) {
  return pictures::cover_from_file(path, max_width, std::move(cache_directory), token_,
                                   render_placebo::placebo_offscreen_renderers());
}

void CoverExtraction::cancel() { token_.cancel(); }

EncodedImage extract_media_cover(std::string path, uint32_t max_width) {
  return CoverExtraction::ctor_new()->extract(std::move(path), max_width, std::nullopt);
}

}  // namespace zandrel::player
