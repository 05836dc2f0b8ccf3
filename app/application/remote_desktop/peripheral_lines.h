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

// A line of the peripheral viewer program, as the sharing controller takes it. A state line
// needs its three flags and an error line its reason, later fields are left alone; a round-trip
// line is exactly its number; a kind not known here reads as `other`.
struct PeripheralViewerLine {
  enum class Kind { controlReady, state, rtt, reclaim, error, other };
  static constexpr int kMaxRttMs = 2500;

  Kind kind = Kind::controlReady;
  PeripheralLendingState state;  // state
  int rttMs = 0;                 // rtt: whole milliseconds, 0 to kMaxRttMs
  std::string reason;            // error: non-empty
};

// "peripheral\tcontrol_ready", "peripheral\tstate\tK\tM\tE", "peripheral\trtt\tMS",
// "peripheral\treclaim", "peripheral\terror\tREASON" or another "peripheral\tKIND".
std::optional<PeripheralViewerLine> readPeripheralViewerLine(std::string_view line);

}  // namespace velmora
