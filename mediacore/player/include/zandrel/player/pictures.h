#pragma once
// Still pictures for hosts, made on the caller's thread: thumbnails of the playing media from its
// preview service, screenshots and covers of the picture last presented, and covers of local
// files that need not be playing. The control thread only hands out the service or a copy of
// the presented picture; every decode, render and PNG encoding happens here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "player_types.h"
#include "zandrel/player/player_shared.h"
#include "zandrel/shared/cancel_token.h"

namespace zandrel::player {

class Player;

class ThumbnailExtraction : public ffi::RefCounted {
 public:
  static ffi::Ref<ThumbnailExtraction> ctor_new();
  EncodedImage extract(ffi::Ref<Player> player, int64_t position_ms, uint32_t max_width);
  void cancel();

 private:
  CancelToken token_;
};

class CoverExtraction : public ffi::RefCounted {
 public:
  static ffi::Ref<CoverExtraction> ctor_new();
  EncodedImage capture(ffi::Ref<Player> player, uint32_t max_width);
  EncodedImage extract(std::string path, uint32_t max_width, std::optional<std::string> cache_directory);
  void cancel();

 private:
  CancelToken token_;
};

// A cover of a local file that nobody can cancel, without a shader cache on disk.
EncodedImage extract_media_cover(std::string path, uint32_t max_width);

// What the exported calls do once the control thread has answered; the in-process tests call
// them with its answers. Failures are thrown as PlayerError.
namespace pictures {

inline constexpr const char* kNoActiveMedia = "no active media for thumbnails";
inline constexpr const char* kThumbnailRequestCancelled = "thumbnail request cancelled";
inline constexpr const char* kNoPresentedFrame = "no presented video frame";
inline constexpr const char* kInvalidSourcePath = "invalid source path";

// `request`: the token of a ThumbnailExtraction; none for Player.thumbnail.
EncodedImage thumbnail_from(const std::shared_ptr<pc::PreviewContext>& service, int64_t position_ms, uint32_t max_width,
                            const std::optional<CancelToken>& request);
EncodedImage screenshot_from(std::optional<command::CapturedPicture> captured, bool include_subtitles);
EncodedImage cover_from_capture(std::optional<command::CapturedPicture> captured, uint32_t max_width,
                                const CancelToken& token);
// Opens the file under `token`, decodes one picture early in it and lets everything go again.
EncodedImage cover_from_file(const std::string& path, uint32_t max_width, std::optional<std::string> cache_directory,
                             const CancelToken& token, std::shared_ptr<pc::OffscreenRendererFactory> renderers);

}  // namespace pictures

}  // namespace zandrel::player
