#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QString>

#include "application/session/assistant_realtime_gateway.h"
#include "application/sharing/sharing_service.h"
#include "core/broadcast.h"
#include "data/thumbnails/shared_thumbnail_api.h"
#include "domain/thumbnails/shared_thumbnail.h"

namespace velmora {

class SharedThumbnailSource;

// Answers the service when another device asks for the thumbnail of one of this computer's
// shared files ("warehouse_computer_thumbnail.requested"): the thumbnail source makes it (only
// for the version the requester saw) and it is uploaded, or an empty answer when there is none.
// At most four answers run; more requests, repeated ids and malformed ones are dropped. Never
// reports to the user.
class SharedThumbnailRelaySource : public SharingService {
 public:
  static constexpr std::size_t kMaxAnswers = 4;
  using ApiFactory = std::function<std::unique_ptr<SharedThumbnailApi>()>;

  SharedThumbnailRelaySource(RealtimeEventGateway& gateway, SharedThumbnailSource& source,
                             std::function<QString()> deviceId, ApiFactory api);
  ~SharedThumbnailRelaySource() override;

  // Stops, then listens to the account socket's events.
  void startListening();
  // Stops listening and cancels every answer under way (none of them is sent).
  void stopListening();
  std::size_t running() const { return running_->size(); }

  QCoro::Task<void> start(AssistantScope) override {
    startListening();
    co_return;
  }
  QCoro::Task<void> stop() override {
    stopListening();
    co_return;
  }

 private:
  using Running = std::map<QString, std::shared_ptr<RemoteFileCancellation>>;
  void handle(const RealtimeEvent& event);
  QCoro::Task<void> answer(ThumbnailRelayRequest request, std::shared_ptr<RemoteFileCancellation> token);

  RealtimeEventGateway& gateway_;
  SharedThumbnailSource& source_;
  std::function<QString()> deviceId_;
  ApiFactory api_;
  std::optional<Broadcast<RealtimeEvent>::Subscription> subscription_;
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
