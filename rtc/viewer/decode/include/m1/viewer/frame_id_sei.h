#pragma once

#include <cstddef>
#include <cstdint>

namespace m1 {

// The frame id the host puts into an access unit as a user-data SEI (start code; NAL header 0x06
// for H.264, 0x50 0x01 for HEVC; payload type 5, size 24; a fixed 16-byte identifier; eight
// hexadecimal digits, most significant first, either case; 0x80). The first well-formed message
// in the bytes gives the id; 0 when there is none (0 also means "no id").
uint32_t read_frame_id_sei(const uint8_t* data, size_t size, bool is_hevc);

}  // namespace m1
