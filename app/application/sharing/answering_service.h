#pragma once

#include <functional>
#include <optional>

#include "application/sharing/sharing_service.h"
#include "core/broadcast.h"
#include "domain/session/realtime_event.h"

namespace velmora {

class RealtimeEventGateway;

// A sharing service that answers the account's realtime events while it runs: its start and stop
// take effect at once, as begin and halt.
class AnsweringService : public SharingService {
 public:
  QCoro::Task<void> start(AssistantScope) override {
    begin();
    co_return;
  }
  QCoro::Task<void> stop() override {
    halt();
    co_return;
  }
  // Starts answering (again, when running).
  virtual void begin() = 0;
  // Stops answering and cancels what runs without waiting for it.
  virtual void halt() = 0;

 protected:
  // Hands the gateway's events to `onEvent` and calls `onConnected` each time the socket is
  // connected (again); no gateway: neither.
  void listenTo(RealtimeEventGateway* gateway, std::function<void(const RealtimeEvent&)> onEvent,
                std::function<void()> onConnected);
  void stopListening();

 private:
  std::optional<Broadcast<RealtimeEvent>::Subscription> events_;
  std::optional<Broadcast<RealtimeConnectionState>::Subscription> states_;
};

}  // namespace velmora
