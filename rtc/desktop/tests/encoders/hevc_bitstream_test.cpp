// Readers of encoder output: NAL units, the HEVC SPS, access units, and the hardware encoder's
// fix-ups of what it hands out (parameter sets put back in front of key frames, the key-frame
// wait after a stream change). Inputs are built bit by bit here; real streams are in the
// motion tests.

#include "m1/desktop/hevc_bitstream.h"

#include <gtest/gtest.h>

#include "m1/desktop/mf_hardware_encoder.h"
#include "m1/video_codec_settings.h"

namespace m1 {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace orvane_m0;

class BitWriter {
 public:
  void u(uint32_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) bit((v >> i) & 1);
  }
  void ue(uint32_t v) {
    const uint64_t x = uint64_t{v} + 1;
    unsigned len = 0;
    while ((x >> len) > 1) ++len;
    u(0, len);
    for (unsigned i = len + 1; i-- > 0;) bit(static_cast<uint32_t>((x >> i) & 1));
  }
  // Trailing bits, then emulation prevention as an encoder writes it.
  Bytes finish() {
    bit(1);
    while (n_ % 8) bit(0);
    Bytes out;
    size_t zeros = 0;
    for (uint8_t b : bytes_) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  void bit(uint32_t b) {
    if (n_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<uint8_t>(0x80 >> (n_ % 8));
    ++n_;
  }
  Bytes bytes_;
  size_t n_ = 0;
};

struct SpsSpec {
  uint32_t profile = 1, level = 153, tier = 1, sub_layers_minus1 = 0;
  uint32_t chroma = 1, width = 1920, height = 1080;
  uint32_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  uint32_t luma_minus8 = 0, chroma_minus8 = 0;
};

// One SPS NAL unit (2-byte header, no start code).
Bytes make_sps(const SpsSpec& s) {
  BitWriter w;
  w.u(0, 4);
  w.u(s.sub_layers_minus1, 3);
  w.u(1, 1);
  w.u(0, 2);
  w.u(s.tier, 1);
  w.u(s.profile, 5);
  w.u(1u << (31 - s.profile), 32);
  w.u(0b1001, 4);
  w.u(0, 32), w.u(0, 12);  // 43 constraint bits and one more
  w.u(s.level, 8);
  for (uint32_t i = 0; i < s.sub_layers_minus1; ++i) w.u(0b11, 2);  // profile and level present
  if (s.sub_layers_minus1 > 0)
    for (uint32_t i = s.sub_layers_minus1; i < 8; ++i) w.u(0, 2);
  for (uint32_t i = 0; i < s.sub_layers_minus1; ++i) {
    for (int k = 0; k < 11; ++k) w.u(0, 8);
    w.u(120, 8);
  }
  w.ue(0);
  w.ue(s.chroma);
  if (s.chroma == 3) w.u(0, 1);
  w.ue(s.width);
  w.ue(s.height);
  const bool crop = s.crop_left || s.crop_right || s.crop_top || s.crop_bottom;
  w.u(crop, 1);
  if (crop) w.ue(s.crop_left), w.ue(s.crop_right), w.ue(s.crop_top), w.ue(s.crop_bottom);
  w.ue(s.luma_minus8);
  w.ue(s.chroma_minus8);
  w.ue(4);  // log2_max_pic_order_cnt_lsb_minus4, as the rest of a real one follows
  Bytes nal = {0x42, 0x01};
  const Bytes body = w.finish();
  nal.insert(nal.end(), body.begin(), body.end());
  return nal;
}

Bytes with_code(uint8_t header0, Bytes body = {0xAF, 0x11, 0x22}) {
  Bytes out = {0, 0, 0, 1, header0, 0x01};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
Bytes unit(uint8_t type, Bytes body = {0xAF, 0x11, 0x22}) { return with_code(static_cast<uint8_t>(type << 1), body); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<uint8_t> types_of(const Bytes& au) {
  std::vector<uint8_t> t;
  for (const auto& u : scan_hevc_nal_units(au.data(), au.size())) t.push_back(u.type);
  return t;
}

TEST(HevcNalScan, StartCodesAndUnitsLeftOut) {
  // Three- and four-byte codes; a unit of two bytes, one with the forbidden bit and one with
  // temporal id 0 are left out; bytes before the first code belong to none.
  const Bytes au = {0xEE, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 1,    0x42, 0x01, 0,    0, 1, 0xC4, 0x01,
                    0x55, 0, 0, 1, 0x44, 0x00, 0x66, 0, 0, 1, 0x26, 0x01, 0xAF, 0x00, 0, 0, 1};
  const auto units = scan_hevc_nal_units(au.data(), au.size());
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0], (NalUnit{1, 4, 7, 32}));
  // Padding zeros end no unit, and a code at the very end begins none.
  EXPECT_EQ(units[1], (NalUnit{25, 28, 31, 19}));
  EXPECT_TRUE(scan_hevc_nal_units(nullptr, 10).empty());
  const Bytes codes_only = {0, 0, 1, 0, 0, 1};
  EXPECT_TRUE(scan_hevc_nal_units(codes_only.data(), codes_only.size()).empty());
  // H.264: the low five bits.
  const Bytes h264 = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88};
  const auto h = scan_h264_nal_units(h264.data(), h264.size());
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].type, 7);
  EXPECT_EQ(h[1].type, 8);
  EXPECT_EQ(h[2].type, 5);
  EXPECT_EQ(h[2].end, h264.size());
}

TEST(HevcSpsParser, ReadsWhatTheEncoderWrote) {
  struct Case {
    const char* name;
    SpsSpec spec;
    uint32_t width, height;
  } cases[] = {
      {"1080p Main", {}, 1920, 1080},
      {"cropped 4:2:0 (offsets in chroma units)", {.width = 1376, .height = 768, .crop_right = 5}, 1366, 768},
      {"cropped 4:4:4", {.chroma = 3, .width = 1376, .height = 776, .crop_right = 10, .crop_bottom = 8}, 1366, 768},
      {"Main10", {.profile = 2, .luma_minus8 = 2, .chroma_minus8 = 2}, 1920, 1080},
      {"sub-layers", {.level = 156, .sub_layers_minus1 = 2, .width = 3840, .height = 2160}, 3840, 2160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes nal = make_sps(c.spec);
    const auto sps = parse_hevc_sps(nal.data(), nal.size());
    ASSERT_TRUE(sps);
    EXPECT_EQ(sps->profile_idc, c.spec.profile);
    EXPECT_EQ(sps->level_idc, c.spec.level);
    EXPECT_EQ(sps->tier_flag, c.spec.tier == 1);
    EXPECT_EQ(sps->chroma_format_idc, c.spec.chroma);
    EXPECT_EQ(sps->bit_depth_luma, 8 + c.spec.luma_minus8);
    EXPECT_EQ(sps->coded_width, c.spec.width);
    EXPECT_EQ(sps->width, c.width);
    EXPECT_EQ(sps->height, c.height);
    // The summary reader agrees on profile, tier and level.
    const Bytes au = cat({{0, 0, 0, 1}, nal});
    const HevcStreamInfo info = inspect_hevc_parameter_sets(au.data(), au.size());
    EXPECT_EQ(info.profile, c.spec.profile);
    EXPECT_EQ(info.level, c.spec.level);
  }
}

TEST(HevcSpsParser, RefusesCutAndImpossibleUnits) {
  const Bytes good = make_sps({});
  // Every cut ends before the bit depths: nothing, never a read past the end.
  for (size_t n = 0; n + 2 < good.size(); ++n) EXPECT_FALSE(parse_hevc_sps(good.data(), n)) << n;
  struct Case {
    const char* name;
    SpsSpec spec;
  } cases[] = {
      {"chroma format 4", {.chroma = 4}},
      {"zero width", {.width = 0}},
      {"crop as wide as the picture", {.width = 64, .height = 64, .crop_left = 16, .crop_right = 16}},
      {"bit depth 17", {.luma_minus8 = 9}},
  };
  for (const auto& c : cases) {
    const Bytes nal = make_sps(c.spec);
    EXPECT_FALSE(parse_hevc_sps(nal.data(), nal.size())) << c.name;
  }
  Bytes pps = good;
  pps[0] = 34 << 1;
  EXPECT_FALSE(parse_hevc_sps(pps.data(), pps.size()));
}

TEST(HevcAccessUnits, SplitAtDelimitersParameterSetsAndFirstSlices) {
  const Bytes first_slice = {0x80, 0x11}, next_slice = {0x40, 0x22};
  const Bytes stream = cat({unit(35), unit(32), unit(33), unit(34), unit(19, first_slice), unit(19, next_slice),
                            unit(1, first_slice), unit(39), unit(1, first_slice), unit(1, next_slice)});
  const auto aus = split_hevc_access_units(stream.data(), stream.size());
  ASSERT_EQ(aus.size(), 3u);
  EXPECT_EQ(types_of(aus[0]), (std::vector<uint8_t>{35, 32, 33, 34, 19, 19}));
  EXPECT_EQ(types_of(aus[1]), (std::vector<uint8_t>{1}));
  EXPECT_EQ(types_of(aus[2]), (std::vector<uint8_t>{39, 1, 1}));
}

HevcParameterSets cached_sets() {
  HevcParameterSets sets;
  mf_cache_hevc_parameter_sets(cat({unit(32, {0xA1, 1, 1}), unit(33, {0xA2, 2, 2}), unit(34, {0xA3, 3, 3})}), sets);
  return sets;
}

TEST(MfHevcFixup, ParameterSetsGoInFrontOfIdrPictures) {
  const HevcParameterSets sets = cached_sets();
  ASSERT_TRUE(sets.complete());
  struct Case {
    const char* name;
    Bytes frame;
    bool have_cache;
    MfFixup result;
    std::vector<uint8_t> types;  // after the fix-up
  } cases[] = {
      {"IDR with its sets in order",
       cat({unit(32), unit(39), unit(33), unit(34), unit(19)}),
       true,
       MfFixup::kIdr,
       {32, 39, 33, 34, 19}},
      {"IDR with its sets, then a delimiter",
       cat({unit(32), unit(33), unit(34), unit(35), unit(19)}),
       true,
       MfFixup::kIdr,
       {32, 33, 34, 35, 19}},
      {"bare IDR after a delimiter",
       cat({unit(35), unit(19), unit(19)}),
       true,
       MfFixup::kIdr,
       {35, 32, 33, 34, 19, 19}},
      {"IDR with sets out of order",
       cat({unit(34), unit(33), unit(32), unit(39), unit(20)}),
       true,
       MfFixup::kIdr,
       {32, 33, 34, 39, 20}},
      {"IDR before any sets were seen", cat({unit(19)}), false, MfFixup::kFailed, {19}},
      {"a trailing picture is left alone", cat({unit(1)}), false, MfFixup::kNotIdr, {1}},
      {"a CRA picture is no IDR", cat({unit(21), unit(19)}), true, MfFixup::kNotIdr, {21, 19}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes frame = c.frame;
    EXPECT_EQ(mf_hevc_access_unit_fixup(frame, c.have_cache ? sets : HevcParameterSets{}), c.result);
    EXPECT_EQ(types_of(frame), c.types);
    // Sets already in order leave the frame as it was, byte for byte.
    if (c.types == types_of(c.frame)) {
      EXPECT_EQ(frame, c.frame);
    }
    if (c.result == MfFixup::kIdr && c.types.size() == 6) {
      // The cached units themselves, byte for byte, after the delimiter.
      EXPECT_EQ(Bytes(frame.begin() + 9, frame.begin() + 9 + sets.vps.size()), sets.vps);
    }
  }
}

// Zero padding after a cached set is not part of it: put in front of the next unit it would
// swallow that unit's start code, or become one (found by fuzzing).
TEST(MfHevcFixup, PaddedParameterSetsStayWholeInFront) {
  HevcParameterSets sets;
  mf_cache_hevc_parameter_sets(cat({unit(32, {0xA1, 1, 0, 0}), unit(33, {0xA2, 2, 0}), unit(34, {0xA3, 0, 0})}), sets);
  EXPECT_EQ(sets.pps, (Bytes{0, 0, 0, 1, 0x44, 0x01, 0xA3}));
  Bytes idr = cat({unit(39), unit(19)});
  ASSERT_EQ(mf_hevc_access_unit_fixup(idr, sets), MfFixup::kIdr);
  EXPECT_EQ(types_of(idr), (std::vector<uint8_t>{32, 33, 34, 39, 19}));
  // A code in the last bytes of an output is no part of the unit before it either.
  const Bytes tail = cat({unit(34, {0xA4, 4}), Bytes{0, 0, 1}});
  mf_cache_hevc_parameter_sets(tail, sets);
  EXPECT_EQ(sets.pps, (Bytes{0, 0, 0, 1, 0x44, 0x01, 0xA4, 4}));
}

TEST(MfHevcFixup, OversizedParameterSetsAreNotCached) {
  HevcParameterSets sets = cached_sets();
  const Bytes old_vps = sets.vps;
  Bytes big(65536 - 6 + 1, 0xAB);  // with code and header: 65,537 bytes
  mf_cache_hevc_parameter_sets(unit(32, big), sets);
  EXPECT_EQ(sets.vps, old_vps);
  big.pop_back();
  mf_cache_hevc_parameter_sets(unit(32, big), sets);
  EXPECT_EQ(sets.vps.size(), 65536u);
  // A sequence header above 196,608 bytes is ignored as a whole.
  HevcParameterSets from_header;
  Bytes seq;
  mf_take_sequence_header(cat({unit(32), Bytes(196608, 0xAB)}), MfCodec::kHevc, from_header, seq);
  EXPECT_TRUE(from_header.vps.empty());
  mf_take_sequence_header(cat({unit(32), unit(33), unit(34)}), MfCodec::kHevc, from_header, seq);
  EXPECT_TRUE(from_header.complete());
  EXPECT_TRUE(seq.empty());
  // 196,608 bytes exactly is still a header: for HEVC its sets, for H.264 the whole blob.
  HevcParameterSets at_limit;
  const Bytes header_at_limit = cat({unit(32), unit(33), unit(34), unit(39, Bytes(196608 - 27 - 6, 0xAB))});
  ASSERT_EQ(header_at_limit.size(), 196608u);
  mf_take_sequence_header(header_at_limit, MfCodec::kHevc, at_limit, seq);
  EXPECT_TRUE(at_limit.complete());
  Bytes h264_header(196608, 0xCD);
  h264_header[3] = 1;
  mf_take_sequence_header(h264_header, MfCodec::kH264, at_limit, seq);
  EXPECT_EQ(seq, h264_header);
  h264_header.push_back(0xCD);
  mf_take_sequence_header(h264_header, MfCodec::kH264, at_limit, seq);
  EXPECT_EQ(seq.size(), 196608u);  // a larger one leaves the last one
  mf_take_sequence_header({}, MfCodec::kH264, at_limit, seq);
  EXPECT_EQ(seq.size(), 196608u);
}

// After a stream change non-IDR outputs are dropped while key frames are asked for; the sixth
// such output fails; a good IDR ends the wait.
TEST(MfHevcFixup, KeyFrameWaitAfterAStreamChange) {
  HevcParameterSets sets = cached_sets();
  uint32_t wait = 1;
  bool key = true;
  for (int i = 0; i < 5; ++i) {
    Bytes delta = unit(1);
    EXPECT_EQ(mf_hevc_output(delta, sets, wait, key), MfOutputStep::kDropAskKeyFrame) << i;
    EXPECT_FALSE(key);
  }
  Bytes delta = unit(1);
  EXPECT_EQ(mf_hevc_output(delta, sets, wait, key), MfOutputStep::kFail);

  wait = 1;
  Bytes idr = unit(19);
  EXPECT_EQ(mf_hevc_output(idr, sets, wait, key), MfOutputStep::kDeliver);
  EXPECT_TRUE(key);
  EXPECT_EQ(wait, 0u);
  EXPECT_EQ(types_of(idr), (std::vector<uint8_t>{32, 33, 34, 19}));
  Bytes later = unit(1);
  EXPECT_EQ(mf_hevc_output(later, sets, wait, key), MfOutputStep::kDeliver);
  // Sets that come with an output replace the cache before the fix-up uses it.
  HevcParameterSets none;
  uint32_t no_wait = 0;
  Bytes own = cat({unit(32, {0xB1, 9, 9}), unit(33), unit(34), unit(19)});
  EXPECT_EQ(mf_hevc_output(own, none, no_wait, key), MfOutputStep::kDeliver);
  EXPECT_EQ(none.vps, unit(32, {0xB1, 9, 9}));
}

TEST(MfH264Fixup, KeyFramesGetTheCachedSequenceHeader) {
  const Bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F}, pps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C};
  const Bytes idr = {0, 0, 0, 1, 0x65, 0x88, 0x84}, delta = {0, 0, 0, 1, 0x41, 0x9A, 0x02};
  Bytes header;
  Bytes own = cat({sps, pps, idr});
  EXPECT_TRUE(mf_h264_access_unit_fixup(own, header, false));
  EXPECT_EQ(own, cat({sps, pps, idr}));  // unchanged, and the cache refreshed
  EXPECT_EQ(header, cat({sps, pps}));
  Bytes bare = idr;
  EXPECT_TRUE(mf_h264_access_unit_fixup(bare, header, false));
  EXPECT_EQ(bare, cat({sps, pps, idr}));
  Bytes d = delta;
  EXPECT_FALSE(mf_h264_access_unit_fixup(d, header, false));
  EXPECT_EQ(d, delta);
  // A clean point without an IDR slice counts as a key frame too.
  Bytes clean = delta;
  EXPECT_TRUE(mf_h264_access_unit_fixup(clean, header, true));
  EXPECT_EQ(clean, cat({sps, pps, delta}));
  // An SPS alone does not replace the cache.
  Bytes only_sps = cat({{0, 0, 0, 1, 0x67, 0x64}, idr});
  mf_h264_access_unit_fixup(only_sps, header, false);
  EXPECT_EQ(header, cat({sps, pps}));
}

TEST(MfOutputTypes, AttemptOrder) {
  using P = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(mf_output_type_attempts(MfCodec::kH264, 100, 52), (P{{100, 52}, {100, 0}, {77, 0}, {66, 0}, {0, 0}}));
  EXPECT_EQ(mf_output_type_attempts(MfCodec::kH264, 77, 0), (P{{77, 0}, {66, 0}, {0, 0}}));
  EXPECT_EQ(mf_output_type_attempts(MfCodec::kHevc, 1, 153), (P{{1, 153}, {1, 0}, {0, 0}}));
  EXPECT_EQ(mf_output_type_attempts(MfCodec::kHevc, 1, 0), (P{{1, 0}, {0, 0}}));
}

TEST(MfSubmission, TimeBaseIsTheFirstAcceptedInput) {
  auto t = mf_sample_timing(5000000, 0, 0, 60);
  EXPECT_EQ(t.base_us, 5000000u);
  EXPECT_EQ(t.time_100ns, 0);
  EXPECT_EQ(t.duration_100ns, 166666);
  t = mf_sample_timing(5033333, 1, 5000000, 30);
  EXPECT_EQ(t.base_us, 5000000u);
  EXPECT_EQ(t.time_100ns, 333330);
  EXPECT_EQ(t.duration_100ns, 333333);
  EXPECT_EQ(mf_sample_timing(1, 0, 0, 0).duration_100ns, 166666);  // fps 0 counts as 60
}

}  // namespace
}  // namespace m1
