#pragma once
// What a seek needs to know of an H.264 access unit before it is decoded.

#include <cstddef>
#include <cstdint>

namespace zandrel::media {

// The NAL length field of avcC extradata (1, 2 or 4 bytes); 0 for start codes (Annex B),
// also when the extradata is not avcC.
int h264_nal_length_size(const uint8_t* extradata, size_t size);

// True when the access unit holds an IDR slice, which drops every earlier reference: a decoder
// can go on from it without a flush. Units that cannot be read whole count as no IDR.
bool h264_access_unit_is_idr(const uint8_t* data, size_t size, int nal_length_size);

}  // namespace zandrel::media
