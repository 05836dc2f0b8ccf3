#include "data/thumbnails/native_shared_thumbnail.h"

#include <memory>
#include <stdexcept>

#include "channels/method_channel.h"
#include "core/async.h"
#include "core/off_thread.h"
#include "data/thumbnails/thumbnail_image.h"
#include "domain/thumbnails/shared_thumbnail.h"

namespace velmora {

namespace {

struct Wait {
  Completer<void> done;
  std::optional<channels::MethodResponse> response;  // absent: the wait ran out
  std::unique_ptr<ClockTimer> timer;
};

}  // namespace

QCoro::Task<std::optional<QByteArray>> NativeSharedThumbnail::call(std::string method, std::string path,
                                                                   std::chrono::milliseconds wait) {
  auto state = std::make_shared<Wait>();
  std::weak_ptr<Wait> weak = state;
  state->timer = clock_.createTimer([weak] {
    if (auto s = weak.lock(); s && !s->done.isCompleted()) s->done.complete();
  });
  state->timer->start(wait, false);
  channels::MethodChannel channel(messenger_, kChannel);
  auto onReply = [state](channels::MethodResponse response) {
    if (state->done.isCompleted()) return;
    state->response = std::move(response);
    state->done.complete();
  };
  channel.invokeMethod(method, channels::EncodableValue(path), onReply);
  co_await state->done;
  state->timer->stop();
  if (!state->response) co_return std::nullopt;
  const channels::MethodResponse& response = *state->response;
  using Kind = channels::MethodResponse::Kind;
  if (response.kind == Kind::kMalformed) throw std::runtime_error("malformed reply on " + std::string(kChannel));
  if (response.kind != Kind::kSuccess || !response.value.is<std::vector<uint8_t>>()) co_return std::nullopt;
  const auto& bytes = response.value.as<std::vector<uint8_t>>();
  std::optional<QByteArray> result =
      QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  co_return result;
}

QCoro::Task<std::optional<QByteArray>> NativeSharedThumbnail::encode(std::filesystem::path file) {
  const std::string path = file.string();
  const auto kind = sharedThumbnailKindOf(path);
  if (!kind) co_return std::nullopt;
  std::optional<QByteArray> made = co_await call("generate", path, kHostWait);
  if (made && validFileThumbnail(*made)) co_return made;
  if (*kind != SharedThumbnailKind::image) co_return std::nullopt;
  auto fallback = [path] { return imageFallbackThumbnail(path); };
  std::optional<QByteArray> own = co_await offUiThread(std::move(fallback));
  co_return own;
}

QCoro::Task<std::optional<QByteArray>> NativeSharedThumbnail::decodeImage(std::filesystem::path file) {
  // The host's own queue bounds the work; a generous wait only guards a host that never answers.
  std::optional<QByteArray> decoded = co_await call("decodeImage", file.string(), std::chrono::minutes(2));
  co_return decoded;
}

}  // namespace velmora
