#pragma once
// The rules the presentation tick applies, apart from the controller that runs them.

#include <cstdint>
#include <optional>
#include <string>

namespace zandrel::player::control {

// The statistics' name of the picture's Dolby Vision form; none for a picture without one.
std::optional<std::string> dolby_vision_text(bool configuration, bool rpu, uint8_t profile, uint8_t compatibility);

// "DXGI device lost:<tag>:0x<code as eight lower-case hexadecimal digits>".
std::string device_lost_text(uint64_t presentation_tag, uint32_t code);

// How full the buffer is while buffering, 0..99; 100 only comes with the resume. `target_ms`
// is at least 1.
uint8_t buffering_percent(int64_t buffered_ms, int64_t target_ms);

}  // namespace zandrel::player::control
