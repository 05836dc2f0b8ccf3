#include "application/thumbnails/shared_thumbnail_relay.h"

#include "application/thumbnails/shared_thumbnail_source.h"
#include "core/async.h"
#include "domain/thumbnails/shared_thumbnail.h"

namespace velmora {

SharedThumbnailRelaySource::SharedThumbnailRelaySource(RealtimeEventGateway& gateway, SharedThumbnailSource& source,
                                                       std::function<QString()> deviceId, ApiFactory api)
    : gateway_(gateway), source_(source), deviceId_(std::move(deviceId)), api_(std::move(api)) {}

SharedThumbnailRelaySource::~SharedThumbnailRelaySource() {
  *alive_ = false;
  stopListening();
}

void SharedThumbnailRelaySource::startListening() {
  stopListening();
  subscription_.emplace(gateway_.events().listen([this](const RealtimeEvent& event) { handle(event); }));
}

void SharedThumbnailRelaySource::stopListening() {
  if (subscription_) subscription_->cancel();
  subscription_.reset();
  Running running;
  running.swap(*running_);
  for (auto& [id, token] : running) token->cancel();
}

void SharedThumbnailRelaySource::handle(const RealtimeEvent& event) {
  const auto entity = deviceWarehouseEventPayload(event, {"warehouse_computer_thumbnail.requested"}, deviceId_());
  if (!entity) return;
  auto request = ThumbnailRelayRequest::fromEntity(*entity);
  if (!request) return;
  if (running_->size() >= kMaxAnswers || running_->count(request->id)) return;
  auto token = std::make_shared<RemoteFileCancellation>();
  running_->emplace(request->id, token);
  detach(answer(std::move(*request), token));
}

QCoro::Task<void> SharedThumbnailRelaySource::answer(ThumbnailRelayRequest request,
                                                     std::shared_ptr<RemoteFileCancellation> token) {
  std::shared_ptr<bool> alive = alive_;
  std::shared_ptr<Running> running = running_;
  try {
    std::optional<QByteArray> jpeg = co_await source_.resolve(request.folderLocalId, request.path, request.expected());
    if (*alive && !token->isCancelled()) {
      std::unique_ptr<SharedThumbnailApi> api = api_();
      co_await api->complete(request.id, jpeg, token);
    }
  } catch (...) {
    // Unknown shares, changed files and failed uploads all end here, silently.
  }
  if (auto it = running->find(request.id); it != running->end() && it->second == token) running->erase(it);
}

}  // namespace velmora
