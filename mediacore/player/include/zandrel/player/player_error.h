#pragma once

#include <string>

#include "player_types.h"

namespace zandrel::player {

// "source: ", "format: ", ... followed by the message.
std::string display(const PlayerError& e);
PlayerError source_error(std::string message);
PlayerError format_error(std::string message);
PlayerError internal_error(std::string message);

}  // namespace zandrel::player
