#include "domain/session/realtime_event.h"

#include <algorithm>

namespace velmora {

std::optional<RealtimeEvent> RealtimeEvent::tryDecode(const QString& message) {
  return tryDecode(message.toStdString());
}

std::optional<RealtimeEvent> RealtimeEvent::tryDecode(const std::string& utf8) {
  // Depth is bounded by the parser's recursion; a hostile socket message is small anyway and
  // the reply size of the socket is capped by the server's frame limit.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(utf8, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  RealtimeEvent event;
  if (auto it = doc.find("event_id"); it != doc.end()) {
    if (!it->is_string()) return std::nullopt;
    event.eventId = QString::fromStdString(it->get<std::string>());
  }
  if (auto it = doc.find("type"); it != doc.end()) {
    if (!it->is_string()) return std::nullopt;
    event.type = QString::fromStdString(it->get<std::string>());
  }
  if (auto it = doc.find("payload"); it != doc.end()) event.payload = std::move(*it);
  return event;
}

std::optional<nlohmann::ordered_json> warehouseEventPayload(const RealtimeEvent& event) {
  if (!event.payload.is_object()) return std::nullopt;
  auto it = event.payload.find("payload");
  if (it == event.payload.end() || !it->is_object()) return std::nullopt;
  return *it;
}

std::optional<nlohmann::ordered_json> deviceWarehouseEventPayload(const RealtimeEvent& event,
                                                                  std::initializer_list<std::string_view> types,
                                                                  const QString& deviceId) {
  const std::string type = event.type.toStdString();
  if (std::find(types.begin(), types.end(), type) == types.end()) return std::nullopt;
  if (!event.payload.is_object() || deviceId.isEmpty()) return std::nullopt;
  auto device = event.payload.find("device_id");
  if (device == event.payload.end() || !device->is_string() ||
      QString::fromStdString(device->get<std::string>()) != deviceId)
    return std::nullopt;
  return warehouseEventPayload(event);
}

const char* toString(RealtimeConnectionState state) {
  switch (state) {
    case RealtimeConnectionState::connecting:
      return "connecting";
    case RealtimeConnectionState::reconnecting:
      return "reconnecting";
    case RealtimeConnectionState::connected:
      return "connected";
    case RealtimeConnectionState::disconnected:
      break;
  }
  return "disconnected";
}

bool SeenEventIds::remember(const QString& id) {
  if (ids_.contains(id)) return false;
  if (order_.size() < capacity_) {
    order_.push_back(id);
  } else {
    ids_.remove(order_[head_]);
    order_[head_] = id;
    head_ = (head_ + 1) % capacity_;
  }
  ids_.insert(id, 1);
  return true;
}

void SeenEventIds::clear() {
  order_.clear();
  ids_.clear();
  head_ = 0;
}

}  // namespace velmora
