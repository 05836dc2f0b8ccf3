#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// What a peripheral source's state line says is lent right now.
struct PeripheralLendingState {
  bool keyboard = false;
  bool mouse = false;
  bool elevatedBlocked = false;
  friend bool operator==(const PeripheralLendingState&, const PeripheralLendingState&) = default;
};

// "peripheral\tstate\tK\tM\tE", exactly five fields; a flag is set when its field is "1".
std::optional<PeripheralLendingState> readPeripheralStateLine(std::string_view line);

// A line of the peripheral viewer program, as the sharing controller takes it. Every kind has
// its exact number of fields; anything else is not read.
struct PeripheralViewerLine {
  enum class Kind { controlReady, state, rtt, reclaim, error };
  static constexpr int kMaxRttMs = 2500;

  Kind kind = Kind::controlReady;
  PeripheralLendingState state;  // state
  int rttMs = 0;                 // rtt: whole milliseconds, 0 to kMaxRttMs
  std::string reason;            // error: non-empty
};

// "peripheral\tcontrol_ready", "peripheral\tstate\tK\tM\tE", "peripheral\trtt\tMS",
// "peripheral\treclaim" or "peripheral\terror\tREASON".
std::optional<PeripheralViewerLine> readPeripheralViewerLine(std::string_view line);

}  // namespace velmora
