#include "m1/desktop/hevc_bitstream.h"

#include "m1/video_codec_settings.h"

namespace m1 {
namespace {

// Start codes at i with the payload at i + 3; a 00 before 00 00 01 belongs to the code. Zero
// bytes after a unit are stream padding, not part of it (a unit ends with its stop bit), and a
// code at the very end begins no unit: so no unit ends in bytes that would read as a start code
// once it is put in front of another.
std::vector<NalUnit> split_units(const uint8_t* d, size_t n) {
  std::vector<NalUnit> units;
  if (!d) return units;
  for (size_t i = 0; i + 2 < n; ++i) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
    NalUnit u;
    u.start = (i > 0 && d[i - 1] == 0) ? i - 1 : i;
    u.payload = i + 3;
    if (!units.empty()) units.back().end = u.start;
    units.push_back(u);
    i += 2;
  }
  if (!units.empty()) units.back().end = n;
  std::vector<NalUnit> kept;
  for (auto u : units) {
    while (u.end > u.payload && d[u.end - 1] == 0) --u.end;
    if (u.end > u.payload) kept.push_back(u);
  }
  return kept;
}

// Exp-Golomb and fixed-width reads that fail instead of reading past the end.
class BitReader {
 public:
  BitReader(const std::vector<uint8_t>& bytes) : d_(bytes.data()), bits_(bytes.size() * 8) {}
  bool ok() const { return ok_; }
  uint32_t u(unsigned n) {
    uint32_t v = 0;
    for (unsigned k = 0; k < n; ++k) v = (v << 1) | bit();
    return v;
  }
  void skip(size_t n) {
    if (pos_ + n > bits_) {
      ok_ = false;
      pos_ = bits_;
    } else {
      pos_ += n;
    }
  }
  uint32_t ue() {
    unsigned zeros = 0;
    while (ok_ && bit() == 0) {
      if (++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    if (!ok_) return 0;
    const uint64_t v = (uint64_t{1} << zeros) - 1 + u(zeros);
    if (v > UINT32_MAX) ok_ = false;
    return static_cast<uint32_t>(v);
  }

 private:
  uint32_t bit() {
    if (pos_ >= bits_) {
      ok_ = false;
      return 0;
    }
    const uint32_t b = (d_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  const uint8_t* d_;
  size_t bits_, pos_ = 0;
  bool ok_ = true;
};

bool is_slice(uint8_t type) { return type < 32; }

}  // namespace

std::vector<NalUnit> scan_h264_nal_units(const uint8_t* data, size_t size) {
  auto units = split_units(data, size);
  for (auto& u : units) u.type = u.end > u.payload ? data[u.payload] & 0x1F : 0;
  return units;
}

std::vector<NalUnit> scan_hevc_nal_units(const uint8_t* data, size_t size) {
  std::vector<NalUnit> kept;
  for (auto u : split_units(data, size)) {
    if (u.end - u.payload <= 2) continue;
    const uint8_t h0 = data[u.payload], h1 = data[u.payload + 1];
    if ((h0 & 0x80) != 0 || (h1 & 0x07) == 0) continue;
    u.type = (h0 >> 1) & 0x3F;
    kept.push_back(u);
  }
  return kept;
}

std::optional<HevcSps> parse_hevc_sps(const uint8_t* nal, size_t size) {
  if (!nal || size < 3 || ((nal[0] >> 1) & 0x3F) != 33) return std::nullopt;
  const std::vector<uint8_t> rbsp = unescape_rbsp(nal + 2, size - 2);
  BitReader r(rbsp);
  HevcSps sps;
  r.skip(4);  // sps_video_parameter_set_id
  const uint32_t max_sub_layers_minus1 = r.u(3);
  if (max_sub_layers_minus1 > 6) return std::nullopt;
  r.skip(1);  // temporal_id_nesting
  // profile_tier_level
  r.skip(2);  // profile space
  sps.tier_flag = r.u(1) != 0;
  sps.profile_idc = static_cast<uint8_t>(r.u(5));
  r.skip(32 + 4 + 43 + 1);  // compatibility flags, source flags, constraint bits
  sps.level_idc = static_cast<uint8_t>(r.u(8));
  bool profile_present[8] = {}, level_present[8] = {};
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    profile_present[i] = r.u(1) != 0;
    level_present[i] = r.u(1) != 0;
  }
  if (max_sub_layers_minus1 > 0)
    for (uint32_t i = max_sub_layers_minus1; i < 8; ++i) r.skip(2);
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile_present[i]) r.skip(88);
    if (level_present[i]) r.skip(8);
  }
  if (r.ue() > 15) return std::nullopt;  // sps_seq_parameter_set_id
  sps.chroma_format_idc = r.ue();
  if (sps.chroma_format_idc > 3) return std::nullopt;
  bool separate_planes = false;
  if (sps.chroma_format_idc == 3) separate_planes = r.u(1) != 0;
  sps.coded_width = r.ue();
  sps.coded_height = r.ue();
  if (sps.coded_width == 0 || sps.coded_height == 0 || sps.coded_width > 16888 || sps.coded_height > 16888)
    return std::nullopt;
  const uint32_t chroma = separate_planes ? 0 : sps.chroma_format_idc;
  const uint32_t sub_w = chroma == 1 || chroma == 2 ? 2 : 1, sub_h = chroma == 1 ? 2 : 1;
  uint64_t crop_w = 0, crop_h = 0;
  if (r.u(1)) {
    const uint64_t left = r.ue(), right = r.ue(), top = r.ue(), bottom = r.ue();
    crop_w = (left + right) * sub_w;
    crop_h = (top + bottom) * sub_h;
  }
  if (crop_w >= sps.coded_width || crop_h >= sps.coded_height) return std::nullopt;
  sps.width = sps.coded_width - static_cast<uint32_t>(crop_w);
  sps.height = sps.coded_height - static_cast<uint32_t>(crop_h);
  const uint32_t luma_minus8 = r.ue(), chroma_minus8 = r.ue();
  if (luma_minus8 > 8 || chroma_minus8 > 8 || !r.ok()) return std::nullopt;
  sps.bit_depth_luma = luma_minus8 + 8;
  sps.bit_depth_chroma = chroma_minus8 + 8;
  return sps;
}

std::vector<std::vector<uint8_t>> split_hevc_access_units(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> out;
  bool slice_seen = false;
  size_t begin = 0;
  bool open = false;
  for (const NalUnit& u : scan_hevc_nal_units(data, size)) {
    bool starts = false;
    if (u.type == 35 || u.type == 32 || u.type == 33 || u.type == 34 || u.type == 39) {
      starts = slice_seen;
    } else if (is_slice(u.type)) {
      // first_slice_segment_in_pic_flag: the first bit after the 2-byte header.
      starts = slice_seen && (data[u.payload + 2] & 0x80) != 0;
    }
    if (starts && open) {
      out.emplace_back(data + begin, data + u.start);
      begin = u.start;
      slice_seen = false;
    }
    if (!open) {
      begin = u.start;
      open = true;
    }
    if (is_slice(u.type)) slice_seen = true;
  }
  if (open) out.emplace_back(data + begin, data + size);
  return out;
}

}  // namespace m1
