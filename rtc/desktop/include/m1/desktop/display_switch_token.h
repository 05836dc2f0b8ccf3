#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace m1 {

// The in-band display-switch token appended to an H.264 access unit (user data SEI): start code,
// NAL type 6, payload type 5, size 24, a fixed 16-byte identifier, the token as eight lowercase
// hexadecimal digits, and the trailing bits.
std::vector<uint8_t> display_switch_token_sei(uint16_t token);
// The token carried by such an SEI in an access unit, or nothing (the viewer's reader: any bytes).
std::optional<uint16_t> find_display_switch_token(const uint8_t* data, size_t size);

}  // namespace m1
