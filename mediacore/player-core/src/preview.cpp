#include "zandrel/player_core/preview/preview.h"

#include <algorithm>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

namespace zandrel::player_core {

namespace preview_impl {

// A request's own reader over the context's source: its reads stop when the request's token or
// the context source's token is cancelled, and cancelling it stops nothing else.
class RequestSource final : public ByteSource {
 public:
  RequestSource(std::shared_ptr<CancellableSource> inner, CancelToken token)
      : inner_(std::move(inner)), token_(std::move(token)) {}
  SourceResult<size_t> read_at(uint64_t offset, uint8_t* dst, size_t len) override {
    return read_at_with_token(offset, dst, len, token_);
  }
  SourceResult<size_t> read_at_with_token(uint64_t offset, uint8_t* dst, size_t len, const CancelToken& t) override {
    if (token_.is_cancelled()) return SourceError::cancelled();
    return inner_->read_at_with_token(offset, dst, len, t);
  }
  SourceResult<SharedSource> open_related(const std::string& url, const CancelToken& t) override {
    if (token_.is_cancelled()) return SourceError::cancelled();
    return inner_->open_related(url, t);
  }
  std::optional<std::string> hls_playlist_url() override { return inner_->hls_playlist_url(); }
  std::optional<CancelToken> cancel_token() override { return token_; }
  std::optional<uint64_t> size() override { return inner_->size(); }
  bool is_seekable() override { return inner_->is_seekable(); }
  void cancel() override { token_.cancel(); }

 private:
  std::shared_ptr<CancellableSource> inner_;
  CancelToken token_;
};

PreviewError cancelled() { return PreviewError::text(kPreviewCancelled); }

}  // namespace preview_impl

bool CancellableLock::lock(const CancelToken& token) {
  // Registered before the mutex is taken: the callback runs at once when already cancelled.
  auto wake = token.on_cancel([this] {
    std::lock_guard l(m_);
    cv_.notify_all();
  });
  std::unique_lock l(m_);
  ++waiters_;
  cv_.notify_all();
  cv_.wait(l, [&] { return !held_ || token.is_cancelled(); });
  --waiters_;
  cv_.notify_all();
  if (token.is_cancelled()) return false;
  held_ = true;
  return true;
}

bool CancellableLock::try_lock() {
  std::lock_guard l(m_);
  if (held_) return false;
  held_ = true;
  return true;
}

void CancellableLock::unlock() {
  std::lock_guard l(m_);
  held_ = false;
  cv_.notify_all();
}

size_t CancellableLock::waiters() const {
  std::lock_guard l(m_);
  return waiters_;
}

bool CancellableLock::wait_for_waiters(size_t n, std::chrono::milliseconds cap) const {
  std::unique_lock l(m_);
  return cv_.wait_for(l, cap, [&] { return waiters_ >= n; });
}

CancellableLockGuard& CancellableLockGuard::operator=(CancellableLockGuard&& o) noexcept {
  if (this != &o) {
    release();
    lock_ = o.lock_;
    o.lock_ = nullptr;
  }
  return *this;
}

void CancellableLockGuard::release() {
  if (lock_) lock_->unlock();
  lock_ = nullptr;
}

std::shared_ptr<PreviewContext> preview_context_new(SharedSource source, std::optional<std::string> name,
                                                    std::optional<std::string> shader_cache_dir,
                                                    std::shared_ptr<OffscreenRendererFactory> renderers) {
  auto c = std::make_shared<PreviewContext>();
  c->name = std::move(name);
  c->shader_cache_dir = std::move(shader_cache_dir);
  c->source = cancellable_source(std::move(source));
  c->renderers = renderers ? std::move(renderers) : default_offscreen_renderers();
  return c;
}

std::string preview_error_text(const PreviewError& e) {
  if (e.kind == PreviewError::Kind::Input) return media::input_error_text(e.input);
  return e.message;
}

CancellableLock& preview_render_lock() {
  static CancellableLock lock;
  return lock;
}

media::Result<CancellableLockGuard, std::string> lock_preview_renderer(const CancelToken& token) {
  if (!preview_render_lock().lock(token)) return std::string(kPreviewCancelled);
  return CancellableLockGuard(preview_render_lock());
}

media::Result<media::VideoDecoder, PreviewError> open_preview_decoder(const std::optional<std::string>& name,
                                                                      SharedSource reader) {
  auto d = media::open_keyframe_decoder(std::move(reader), name);
  if (d) return std::move(d.value());
  if (d.error().kind == media::DecodeError::Kind::Input) return PreviewError::from_input(d.error().input);
  return PreviewError::text(media::decode_error_text(d.error()));
}

media::Result<EncodedImage, std::string> encode_preview_png(const RgbaPicture& picture) {
  auto png = encode_png_image(picture);
  if (!png) return render_error_text(png.error());
  EncodedImage image;
  image.width = picture.width;
  image.height = picture.height;
  image.png_bytes = std::make_shared<const std::vector<uint8_t>>(std::move(png.value()));
  return image;
}

int64_t cover_position_ms(std::optional<int64_t> duration_us) {
  if (!duration_us || *duration_us <= 0) return kCoverLatestMs;
  return std::min<int64_t>(*duration_us / 10000, kCoverLatestMs);
}

std::optional<PreviewSize> preview_output_size(int64_t picture_width, int64_t picture_height, int32_t rotation,
                                               uint32_t max_width) {
  int64_t w = std::max<int64_t>(picture_width, 0);
  int64_t h = std::max<int64_t>(picture_height, 0);
  if (rotation == 90 || rotation == 270) std::swap(w, h);
  if (w == 0 || h == 0) return std::nullopt;
  const int64_t out_w = std::min<int64_t>({int64_t{max_width}, kPreviewMaxWidth, w});
  // Picture sides come from 32-bit fields, so the product fits 64 bits; the height cannot
  // exceed the displayed height, which fits 32.
  const int64_t out_h = std::max<int64_t>(out_w * h / w, 1);
  return PreviewSize{static_cast<uint32_t>(out_w), static_cast<uint32_t>(out_h)};
}

media::Result<EncodedImage, PreviewError> generate_preview(PreviewContext& c, PreviewMode mode, int64_t position_ms,
                                                           uint32_t max_width,
                                                           const std::optional<CancelToken>& request) {
  if (max_width == 0) return PreviewError::text(kThumbnailWidthNotPositive);
  if (!c.source->is_seekable()) return PreviewError::text(kThumbnailSeekUnsupported);
  const CancelToken source_token = source_cancel_token(*c.source).value_or(CancelToken());
  const CancelToken token = request ? *request : source_token;
  auto is_cancelled = [&] { return token.is_cancelled() || source_token.is_cancelled(); };

  if (!c.lock.lock(token)) return preview_impl::cancelled();
  CancellableLockGuard context_guard(c.lock);
  if (is_cancelled()) return preview_impl::cancelled();

  const uint32_t width_key = std::min(max_width, kPreviewMaxWidth);
  if (mode == PreviewMode::Thumbnail && !c.cache.empty()) {
    const uint64_t bucket =
        static_cast<uint64_t>(std::max<int64_t>(position_ms, 0)) / kPreviewBucketMs * kPreviewBucketMs;
    auto hit = std::find_if(c.cache.begin(), c.cache.end(), [&](const PreviewCacheEntry& e) {
      return e.bucket_ms == bucket && e.width_key == width_key;
    });
    if (hit != c.cache.end()) {
      c.cache.splice(c.cache.end(), c.cache, hit);
      return c.cache.back().image;
    }
  }

  auto render_guard = lock_preview_renderer(token);
  if (!render_guard) return preview_impl::cancelled();

  // A request's own decoder reads through a token cancelled by the request or the source.
  std::optional<CancelToken::Registration> follow_source;
  std::optional<media::VideoDecoder> own_decoder;
  media::VideoDecoder* decoder = nullptr;
  if (request) {
    CancelToken reads = request->child();
    follow_source = source_token.on_cancel([reads] { reads.cancel(); });
    auto opened = open_preview_decoder(c.name, std::make_shared<preview_impl::RequestSource>(c.source, reads));
    if (!opened) return opened.error();
    own_decoder = std::move(opened.value());
    decoder = &*own_decoder;
  } else {
    if (!c.decoder) {
      auto opened = open_preview_decoder(c.name, c.source);
      if (!opened) return opened.error();
      c.decoder = std::move(opened.value());
    }
    decoder = &*c.decoder;
  }

  int64_t target = std::max<int64_t>(position_ms, 0);
  if (mode == PreviewMode::Cover) {
    const AVFormatContext* format = decoder->input.format();
    std::optional<int64_t> duration;
    if (format && format->duration != AV_NOPTS_VALUE) duration = format->duration;
    target = cover_position_ms(duration);
  }
  const int64_t bucket = target / static_cast<int64_t>(kPreviewBucketMs) * static_cast<int64_t>(kPreviewBucketMs);

  auto frame = media::decode_frame_near(*decoder, bucket);
  if (!frame) {
    // A decoder left mid-failure (a cancelled or failed read) is opened afresh next time.
    if (!request) c.decoder.reset();
    return PreviewError::text(media::decode_error_text(frame.error()));
  }
  const AVFrame* picture = frame.value().frame.get();
  auto size = preview_output_size(picture ? picture->width : 0, picture ? picture->height : 0, frame.value().rotation,
                                  max_width);
  if (!size) return PreviewError::text(kEmptyVideoFrame);
  if (is_cancelled()) return preview_impl::cancelled();

  if (!c.renderer) {
    auto made = c.renderers->create(c.shader_cache_dir);
    if (!made) return PreviewError::text(render_error_text(made.error()));
    c.renderer = std::move(made.value());
  }
  auto rgba = c.renderer->render_frame_to_rgba(frame.value(), size->width, size->height);
  if (!rgba) {
    // Whatever state made it fail is not carried into the next picture.
    c.renderer.reset();
    return PreviewError::text(render_error_text(rgba.error()));
  }
  auto image = encode_preview_png(rgba.value());
  if (!image) return PreviewError::text(image.error());
  if (is_cancelled()) return preview_impl::cancelled();

  if (c.cache.size() >= kPreviewCacheEntries) c.cache.pop_front();
  c.cache.push_back({static_cast<uint64_t>(bucket), width_key, image.value()});
  return image.value();
}

namespace preview_impl {

media::Result<EncodedImage, std::string> as_text(media::Result<EncodedImage, PreviewError> r) {
  if (r) return std::move(r.value());
  return preview_error_text(r.error());
}

}  // namespace preview_impl

media::Result<EncodedImage, std::string> generate_thumbnail(PreviewContext& context, int64_t position_ms,
                                                            uint32_t max_width) {
  return preview_impl::as_text(generate_preview(context, PreviewMode::Thumbnail, position_ms, max_width, std::nullopt));
}

media::Result<EncodedImage, std::string> generate_thumbnail_cancellable(PreviewContext& context, int64_t position_ms,
                                                                        uint32_t max_width,
                                                                        const CancelToken& request) {
  return preview_impl::as_text(generate_preview(context, PreviewMode::Thumbnail, position_ms, max_width, request));
}

media::Result<EncodedImage, std::string> generate_cover_image(PreviewContext& context, uint32_t max_width) {
  return preview_impl::as_text(generate_preview(context, PreviewMode::Cover, 0, max_width, std::nullopt));
}

void clear_preview_cache(PreviewContext& context) {
  // A plain wait: clearing is never cancelled.
  context.lock.lock(CancelToken());
  CancellableLockGuard guard(context.lock);
  context.decoder.reset();
  context.cache.clear();
}

}  // namespace zandrel::player_core
