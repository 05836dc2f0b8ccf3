#include "zandrel/player/player_error.h"

namespace zandrel::player {

std::string display(const PlayerError& e) {
  static const char* const prefixes[] = {"source: ", "format: ", "decoder: ", "render: ", "audio: ", "internal: "};
  return std::visit([&](const auto& v) { return std::string(prefixes[e.value.index()]) + v.message; }, e.value);
}

PlayerError source_error(std::string message) { return PlayerError{PlayerError::Source{std::move(message)}}; }
PlayerError format_error(std::string message) { return PlayerError{PlayerError::Format{std::move(message)}}; }
PlayerError internal_error(std::string message) { return PlayerError{PlayerError::Internal{std::move(message)}}; }

}  // namespace zandrel::player
