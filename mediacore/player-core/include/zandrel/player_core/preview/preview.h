#pragma once
// Still pictures of a medium away from playback: key-frame thumbnails at a position and a cover
// from early in the medium, decoded from the medium's own source, rendered offscreen, encoded
// as PNG and kept in a small per-medium cache. Called on the callers' background threads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zandrel/media_ffmpeg/media_input.h"
#include "zandrel/media_ffmpeg/result.h"
#include "zandrel/media_ffmpeg/video_decoder.h"
#include "zandrel/player_core/rendering/offscreen_renderer.h"
#include "zandrel/shared/cancel_token.h"
#include "zandrel/source/byte_source.h"

namespace zandrel::player_core {

inline constexpr const char* kThumbnailWidthNotPositive = "thumbnail width must be positive";
inline constexpr const char* kThumbnailSeekUnsupported = "source does not support thumbnail seeking";
inline constexpr const char* kPreviewCancelled = "preview cancelled";
inline constexpr const char* kEmptyVideoFrame = "empty video frame";

inline constexpr uint64_t kPreviewBucketMs = 250;
inline constexpr uint32_t kPreviewMaxWidth = 1024;
inline constexpr size_t kPreviewCacheEntries = 64;
inline constexpr int64_t kCoverLatestMs = 5000;

struct EncodedImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::shared_ptr<const std::vector<uint8_t>> png_bytes;
};

// A lock whose waiting ends when a token is cancelled.
class CancellableLock {
 public:
  // False when the token was cancelled before the lock could be taken.
  bool lock(const CancelToken& token);
  bool try_lock();
  void unlock();
  // How many callers wait in lock() now (for tests that must know a caller is waiting).
  size_t waiters() const;
  // Blocks until at least `n` callers wait, or the cap passes; true when they do.
  bool wait_for_waiters(size_t n, std::chrono::milliseconds cap) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool held_ = false;
  size_t waiters_ = 0;
};

// Holds a CancellableLock until destroyed.
class CancellableLockGuard {
 public:
  CancellableLockGuard() = default;
  explicit CancellableLockGuard(CancellableLock& lock) : lock_(&lock) {}
  CancellableLockGuard(CancellableLockGuard&& o) noexcept : lock_(o.lock_) { o.lock_ = nullptr; }
  CancellableLockGuard& operator=(CancellableLockGuard&& o) noexcept;
  ~CancellableLockGuard() { release(); }
  void release();
  bool holds() const { return lock_ != nullptr; }

 private:
  CancellableLock* lock_ = nullptr;
};

struct PreviewCacheEntry {
  uint64_t bucket_ms = 0;
  uint32_t width_key = 0;
  EncodedImage image;
};

// One per medium that previews are taken from, shared by the threads that ask for them.
struct PreviewContext {
  std::optional<std::string> name;  // given to the decoder; may be a signed URL, never logged
  std::optional<std::string> shader_cache_dir;
  std::shared_ptr<CancellableSource> source;
  std::shared_ptr<OffscreenRendererFactory> renderers;
  // Guards the cache and the decoder. Taken before the process-wide render lock, never after.
  CancellableLock lock;
  std::list<PreviewCacheEntry> cache;  // least recently used first
  std::optional<media::VideoDecoder> decoder;
  // Made by `renderers` at the first picture and used for every picture after it (a fresh
  // renderer costs about three reused ones); a failed render drops it. Under `lock`.
  std::unique_ptr<OffscreenRenderer> renderer;
};

std::shared_ptr<PreviewContext> preview_context_new(
    SharedSource source, std::optional<std::string> name, std::optional<std::string> shader_cache_dir,
    std::shared_ptr<OffscreenRendererFactory> renderers = default_offscreen_renderers());

// What a preview fails with: a message, or an input error passed on as it is.
struct PreviewError {
  enum class Kind { Message, Input };
  Kind kind = Kind::Message;
  std::string message;
  media::MediaInputError input;
  static PreviewError text(std::string m) { return {Kind::Message, std::move(m), {}}; }
  static PreviewError from_input(media::MediaInputError e) { return {Kind::Input, {}, std::move(e)}; }
};
std::string preview_error_text(const PreviewError& e);

enum class PreviewMode { Thumbnail, Cover };

media::Result<EncodedImage, std::string> generate_thumbnail(PreviewContext& context, int64_t position_ms,
                                                            uint32_t max_width);
media::Result<EncodedImage, std::string> generate_thumbnail_cancellable(PreviewContext& context, int64_t position_ms,
                                                                        uint32_t max_width, const CancelToken& request);
media::Result<EncodedImage, std::string> generate_cover_image(PreviewContext& context, uint32_t max_width);
void clear_preview_cache(PreviewContext& context);

media::Result<EncodedImage, PreviewError> generate_preview(PreviewContext& context, PreviewMode mode,
                                                           int64_t position_ms, uint32_t max_width,
                                                           const std::optional<CancelToken>& request);

media::Result<EncodedImage, std::string> encode_preview_png(const RgbaPicture& picture);

// The process-wide lock that lets one offscreen preview render at a time.
CancellableLock& preview_render_lock();
media::Result<CancellableLockGuard, std::string> lock_preview_renderer(const CancelToken& token);

media::Result<media::VideoDecoder, PreviewError> open_preview_decoder(const std::optional<std::string>& name,
                                                                      SharedSource reader);

// Where a cover is taken: a tenth of the duration, at most 5 s in; 5 s when it is unknown.
int64_t cover_position_ms(std::optional<int64_t> duration_us);
// The picture's upright size for the preview: min(max width, 1024, displayed width) wide,
// never enlarged, at least one row high; none when the picture is empty.
struct PreviewSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
std::optional<PreviewSize> preview_output_size(int64_t picture_width, int64_t picture_height, int32_t rotation,
                                               uint32_t max_width);

}  // namespace zandrel::player_core
