#include "application/remote_files/native_media_preview.h"

#include <cstdint>
#include <exception>
#include <utility>

#include "data/thumbnails/native_shared_thumbnail.h"

namespace velmora {

namespace {

using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodResponse;

EncodableValue text(const QString& value) { return EncodableValue(value.toStdString()); }

bool answeredTrue(const MethodResponse& response) {
  return response.kind == MethodResponse::Kind::kSuccess && response.value.is<bool>() && response.value.as<bool>();
}

// Parameters, not captures: the handler's closure may go while an event is still handled.
QCoro::Task<EncodableValue> passOn(NativeMediaPreview::EventHandler handler, channels::MethodCall call) {
  if (call.arguments.is<std::string>()) {
    const QString id = QString::fromStdString(call.arguments.as<std::string>());
    try {
      co_await handler(QString::fromStdString(call.method), id);
    } catch (...) {
      // The host only hears that the event arrived.
    }
  }
  co_return EncodableValue();
}

}  // namespace

NativeMediaPreview::NativeMediaPreview(channels::BinaryMessenger& messenger, WindowsPlayerSidecar::StartFunction start,
                                       Clock& clock)
    : messenger_(messenger),
      clock_(clock),
      events_(messenger, kChannel),
      sidecar_(std::make_unique<WindowsPlayerSidecar>(
          attachFunction(), start ? std::move(start) : WindowsPlayerSidecar::startPlayer(), clock)) {}

NativeMediaPreview::~NativeMediaPreview() { shutDown(); }

void NativeMediaPreview::shutDown() {
  detach();
  sidecar_.reset();
  shutDown_ = true;
}

void NativeMediaPreview::listen(EventHandler handler) {
  if (shutDown_) return;
  listening_ = true;
  if (sidecar_) sidecar_->setEventHandler(handler);
  events_.setAsyncMethodCallHandler([handler](channels::MethodCall call) { return passOn(handler, std::move(call)); });
}

void NativeMediaPreview::detach() {
  if (sidecar_) sidecar_->setEventHandler(nullptr);
  if (listening_) events_.clearHandler();
  listening_ = false;
}

QCoro::Task<bool> NativeMediaPreview::open(QString previewId, QString title, QUrl url) {
  WindowsPlayerStart start = WindowsPlayerStart::unavailable;
  if (sidecar_) start = co_await sidecar_->open(previewId, title, url);
  if (start == WindowsPlayerStart::opened) co_return true;
  if (start == WindowsPlayerStart::cancelled) co_return false;
  if (shutDown_) co_return false;
  // No player: the host's own window.
  channels::MethodChannel channel(messenger_, kChannel);
  EncodableValue argument(EncodableMap{{EncodableValue("id"), text(previewId)},
                                       {EncodableValue("title"), text(title)},
                                       {EncodableValue("url"), text(url.toString(QUrl::FullyEncoded))}});
  const MethodResponse response = co_await channel.respond(std::string("open"), std::move(argument));
  co_return answeredTrue(response);
}

QCoro::Task<void> NativeMediaPreview::close(QString previewId) {
  if (sidecar_) {
    const bool player = co_await sidecar_->close(previewId);
    if (player) co_return;
  }
  EncodableValue argument = text(previewId);
  co_await notify(std::string("close"), std::move(argument));
}

QCoro::Task<void> NativeMediaPreview::failureReason(QString previewId, QString message) {
  EncodableValue argument(
      EncodableMap{{EncodableValue("id"), text(previewId)}, {EncodableValue("message"), text(message)}});
  co_await notify(std::string("failureReason"), std::move(argument));
}

QCoro::Task<void> NativeMediaPreview::notify(std::string method, EncodableValue argument) {
  // A host without the window has nothing to close or to tell.
  if (shutDown_) co_return;
  channels::MethodChannel channel(messenger_, kChannel);
  co_await channel.respond(std::move(method), std::move(argument));
}

QCoro::Task<std::optional<QByteArray>> NativeMediaPreview::decodeImage(std::filesystem::path path) {
  if (shutDown_) co_return std::nullopt;
  NativeSharedThumbnail thumbnails(messenger_, clock_);
  try {
    std::optional<QByteArray> bytes = co_await thumbnails.decodeImage(std::move(path));
    co_return bytes;
  } catch (...) {
    // A reply that is no answer decodes nothing.
  }
  co_return std::nullopt;
}

QCoro::Task<bool> NativeMediaPreview::attachJob(std::int64_t processId) {
  if (shutDown_) co_return false;
  channels::MethodChannel channel(messenger_, kChannel);
  // Small integers travel as 32-bit ones, as the standard codec writes them.
  const EncodableValue argument = processId >= INT32_MIN && processId <= INT32_MAX
                                      ? EncodableValue(static_cast<std::int32_t>(processId))
                                      : EncodableValue(processId);
  const MethodResponse response = co_await channel.respond("attachPlayerJob", argument);
  co_return answeredTrue(response);
}

}  // namespace velmora
