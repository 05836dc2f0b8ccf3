#pragma once

// Readers of what reaches the lending side: its environment and the peer's texts.

#include <optional>
#include <string_view>

#include <QString>

namespace m1::peripheral {

// M1_PERIPHERAL_PEER_NAME (UTF-8): used with 1 to 159 UTF-16 units, else "对端设备".
QString peer_name_from(const char* value);
// M1_PERIPHERAL_DIAGNOSTICS: exactly "1".
bool diagnostics_from(const char* value);

struct PeerRequest {
  enum Kind { Reclaim, SetModes } kind = Reclaim;
  bool keyboard = false, mouse = false;
};
// "peripheral\treclaim", or "peripheral\tset\t" with two decimal numbers (non-zero lends; what
// follows the second is not read). Anything else: nothing.
std::optional<PeerRequest> parse_peer_text(std::string_view text);

}  // namespace m1::peripheral
