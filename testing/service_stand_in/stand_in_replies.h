#pragma once
// The replies and field readers every route of the stand-in uses.

#include <nlohmann/json.hpp>
#include <string>

#include <QString>

#include "service_stand_in/service_stand_in.h"

namespace velmora::stand_in {

inline ScriptedReply ok(const nlohmann::ordered_json& data) { return ScriptedReply::json(200, {{"data", data}}); }

inline ScriptedReply refused(int status, const char* message) {
  return ScriptedReply::json(status, {{"message", message}});
}

// A string member of a request body, or "" when it is missing or not a string.
inline std::string textOf(const nlohmann::ordered_json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline QString text(const nlohmann::ordered_json& body, const char* key) {
  return QString::fromStdString(textOf(body, key));
}

}  // namespace velmora::stand_in
