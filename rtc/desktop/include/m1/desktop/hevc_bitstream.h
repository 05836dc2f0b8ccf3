#pragma once

// Readers of Annex-B video bytes that come out of hardware encoders (and, in tests, of streams
// made elsewhere): NAL units between start codes, the HEVC sequence parameter set, and access
// units of an elementary stream. Every reader takes untrusted bytes and never reads past them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace m1 {

// One NAL unit: `start` is where its start code begins, `payload` where its header begins,
// `end` one past its last byte.
struct NalUnit {
  size_t start = 0, payload = 0, end = 0;
  uint8_t type = 0;
  bool operator==(const NalUnit&) const = default;
};

// Units between start codes (00 00 01 or 00 00 00 01), without the zero bytes that pad them;
// empty ones are left out. The type is H.264's: the low five bits of the first byte.
std::vector<NalUnit> scan_h264_nal_units(const uint8_t* data, size_t size);

// The same split with HEVC's type (bits 1..6 of the first byte). Units of at most two bytes,
// with the forbidden bit set or with a temporal id of 0 are left out.
std::vector<NalUnit> scan_hevc_nal_units(const uint8_t* data, size_t size);

struct HevcSps {
  uint8_t profile_idc = 0;
  bool tier_flag = false;
  uint8_t level_idc = 0;
  uint32_t chroma_format_idc = 0;
  uint32_t bit_depth_luma = 0, bit_depth_chroma = 0;
  uint32_t coded_width = 0, coded_height = 0;  // pic_width/height_in_luma_samples
  uint32_t width = 0, height = 0;              // after the conformance window
};
// Parses one SPS NAL unit, its 2-byte header included and without a start code. Nothing when
// it is not an SPS, is cut short or holds values no stream may have.
std::optional<HevcSps> parse_hevc_sps(const uint8_t* nal, size_t size);

// Splits an HEVC elementary stream into access units (byte ranges): a new one begins at an
// access-unit delimiter, a VPS, SPS, PPS or prefix SEI after a slice, or at a slice that is the
// first of its picture.
std::vector<std::vector<uint8_t>> split_hevc_access_units(const uint8_t* data, size_t size);

}  // namespace m1
