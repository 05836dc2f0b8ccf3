// Feeds arbitrary bytes, as an encoder's output access unit, to the NAL scanners, the HEVC SPS
// parser, the access-unit splitter and the hardware encoder's fix-ups. Nothing may crash or read
// out of bounds; units stay inside the bytes and in order; a parsed SPS is self-consistent; a
// fixed-up IDR carries VPS, SPS and PPS before its first slice.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes a seed corpus of access units there and exits.

#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "m1/desktop/hevc_bitstream.h"
#include "m1/desktop/mf_hardware_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes unit(uint8_t type, Bytes body) {
  Bytes out = {0, 0, 0, 1, static_cast<uint8_t>(type << 1), 0x01};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void write_seeds(velmora::fuzz::Seeds& seeds) {
  // A 1920x1080 Main SPS as an encoder writes it, a VPS, a PPS and slices.
  const Bytes sps = {0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x7b,
                     0xa0, 0x03, 0xc0, 0x80, 0x10, 0xe5, 0x96, 0x66, 0x69, 0x24, 0xca, 0xf0, 0x10, 0x10, 0x00};
  const Bytes vps = {0x0c, 0x01, 0xff, 0xff, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90};
  const Bytes pps = {0xc1, 0x72, 0xb4, 0x62, 0x40};
  Bytes idr;
  for (const Bytes& u : {unit(35, {0x50}), unit(32, vps), unit(33, sps), unit(34, pps), unit(19, {0xaf, 0x08, 0x40})})
    idr.insert(idr.end(), u.begin(), u.end());
  seeds.add(idr);
  seeds.add(unit(19, {0xaf, 0x08}));
  seeds.add(unit(1, {0xd0, 0x02}));
  Bytes h264 = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0, 0, 1, 0x68, 0xce, 0x3c, 0, 0, 1, 0x65, 0x88, 0x84};
  seeds.add(h264);
}

void check_units(const std::vector<m1::NalUnit>& units, size_t size) {
  size_t last_end = 0;
  for (const auto& u : units) {
    if (u.start < last_end || u.payload < u.start + 3 || u.end < u.payload || u.end > size)
      velmora::fuzz::fail("a NAL unit outside the bytes or out of order");
    last_end = u.end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto hevc = m1::scan_hevc_nal_units(data, size);
  check_units(hevc, size);
  check_units(m1::scan_h264_nal_units(data, size), size);
  for (const auto& u : hevc) {
    if (u.type != 33) continue;
    if (auto sps = m1::parse_hevc_sps(data + u.payload, u.end - u.payload)) {
      if (sps->width == 0 || sps->width > sps->coded_width || sps->height == 0 || sps->height > sps->coded_height ||
          sps->chroma_format_idc > 3 || sps->bit_depth_luma < 8 || sps->bit_depth_luma > 16)
        velmora::fuzz::fail("an SPS with impossible values was accepted");
    }
  }
  size_t total = 0;
  for (const auto& au : m1::split_hevc_access_units(data, size)) total += au.size();
  if (total > size) velmora::fuzz::fail("access units hold more bytes than the stream");

  orvane_m0::HevcParameterSets sets;
  uint32_t wait = size % 3;
  bool key = false;
  Bytes frame(data, data + size);
  if (orvane_m0::mf_hevc_output(frame, sets, wait, key) == orvane_m0::MfOutputStep::kDeliver && key) {
    int order = 0;
    for (const auto& u : m1::scan_hevc_nal_units(frame.data(), frame.size())) {
      if (u.type < 32) break;
      if (order < 3 && u.type == 32 + order) ++order;
    }
    if (order != 3) velmora::fuzz::fail("an IDR went out without VPS, SPS and PPS in front of its slices");
  }
  Bytes header;
  Bytes h264(data, data + size);
  orvane_m0::mf_h264_access_unit_fixup(h264, header, size % 2 == 0);
  return 0;
}
