#include "application/sharing/answering_service.h"

#include <utility>

#include "application/session/assistant_realtime_gateway.h"

namespace velmora {

void AnsweringService::listenTo(RealtimeEventGateway* gateway, std::function<void(const RealtimeEvent&)> onEvent,
                                std::function<void()> onConnected) {
  if (!gateway) return;
  events_ = gateway->events().listen(std::move(onEvent));
  states_ =
      gateway->connectionStates().listen([onConnected = std::move(onConnected)](const RealtimeConnectionState& state) {
        if (state == RealtimeConnectionState::connected) onConnected();
      });
}

void AnsweringService::stopListening() {
  events_.reset();
  states_.reset();
}

}  // namespace velmora
