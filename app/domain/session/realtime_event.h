#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <QHash>
#include <QString>

namespace velmora {

// The envelope of every message on the account and QR-login sockets.
struct RealtimeEvent {
  QString eventId;
  QString type;
  nlohmann::ordered_json payload;  // null when absent

  // The event in one raw text message, or nothing when it is not one (not JSON, not an object,
  // `event_id` or `type` present but not a string).
  static std::optional<RealtimeEvent> tryDecode(const QString& message);
  static std::optional<RealtimeEvent> tryDecode(const std::string& utf8);
};

// The entity object of an account ("warehouse") event: payload.payload when both are objects.
std::optional<nlohmann::ordered_json> warehouseEventPayload(const RealtimeEvent& event);
// The same, for an event of one of `types` whose "device_id" is `deviceId` (never for an empty
// one): the account's events addressed to this computer.
std::optional<nlohmann::ordered_json> deviceWarehouseEventPayload(const RealtimeEvent& event,
                                                                  std::initializer_list<std::string_view> types,
                                                                  const QString& deviceId);

enum class RealtimeConnectionState { connecting, reconnecting, connected, disconnected };
const char* toString(RealtimeConnectionState state);

// Remembers the last `capacity` non-empty event ids, oldest forgotten first.
class SeenEventIds {
 public:
  explicit SeenEventIds(size_t capacity) : capacity_(capacity) {}
  // True when the id is new (and now remembered).
  bool remember(const QString& id);
  void clear();
  size_t size() const { return order_.size(); }

 private:
  size_t capacity_;
  std::vector<QString> order_;  // a ring once full
  size_t head_ = 0;
  QHash<QString, int> ids_;
};

}  // namespace velmora
