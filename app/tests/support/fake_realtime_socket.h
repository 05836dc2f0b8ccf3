#pragma once

// The account socket as its listeners see it: the test adds events and connection states.
#include <nlohmann/json.hpp>

#include "application/session/assistant_realtime_gateway.h"

namespace velmora::test_support {

class FakeRealtimeSocket final : public RealtimeEventGateway {
 public:
  Broadcast<RealtimeEvent>& events() override { return events_; }
  Broadcast<RealtimeConnectionState>& connectionStates() override { return states_; }
  void connect() override {}
  void disconnect() override {}

  // An account event as the service pushes it: {device_id, payload: entity}.
  void push(const char* type, nlohmann::ordered_json entity, const char* deviceId = "dev-a") {
    RealtimeEvent event;
    event.type = QString::fromUtf8(type);
    event.payload = {{"device_id", deviceId}, {"payload", std::move(entity)}};
    events_.add(event);
  }

  Broadcast<RealtimeEvent> events_;
  Broadcast<RealtimeConnectionState> states_;
};

}  // namespace velmora::test_support
