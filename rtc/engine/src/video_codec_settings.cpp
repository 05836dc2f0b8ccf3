#include "m1/video_codec_settings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace m1 {

namespace {
const char* env_or_null(const char* name) { return std::getenv(name); }

bool param_is(const SdpVideoFormat& f, const char* key, const char* value) {
  auto it = f.parameters.find(key);
  return it != f.parameters.end() && it->second == value;
}

SdpVideoFormat h264_format(const char* profile_level_id) {
  return SdpVideoFormat{
      "H264", {{"profile-level-id", profile_level_id}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}}};
}
}  // namespace

int video_codec_from_env() {
  const char* v = env_or_null("M1_VIDEO_CODEC");
  if (!v) return 0;
  if (std::strcmp(v, "h264") == 0) return 1;
  if (std::strcmp(v, "h265") == 0) return 2;
  return 0;
}

int color_depth_from_env() {
  const char* v = env_or_null("M1_COLOR_DEPTH");
  if (!v) return 0;
  if (std::strcmp(v, "8") == 0) return 1;
  if (std::strcmp(v, "10") == 0) return 2;
  return 0;
}

SdpVideoFormat make_hevc_format(bool main10, bool level156) {
  return SdpVideoFormat{"H265",
                        {{"profile-id", main10 ? "2" : "1"},
                         {"tier-flag", "1"},
                         {"level-id", level156 ? "156" : "153"},
                         {"tx-mode", "SRST"}}};
}

bool is_hevc_main10(const SdpVideoFormat& format) {
  return format.name == "H265" && param_is(format, "profile-id", "2");
}

bool is_hevc_level156_high_tier(const SdpVideoFormat& format) {
  return format.name == "H265" && param_is(format, "level-id", "156") && param_is(format, "tier-flag", "1");
}

std::vector<SdpVideoFormat> desktop_video_formats(bool hevc_main, int codec, bool hevc_main10, int depth,
                                                  bool level156) {
  std::vector<SdpVideoFormat> out;
  if (codec != 1) {
    if (depth != 1) {
      if (hevc_main10) out.push_back(make_hevc_format(true, false));
      if (depth == 2) return out;
    }
    if (hevc_main) out.push_back(make_hevc_format(false, level156));
  }
  if (codec != 2) {
    out.push_back(h264_format("640034"));
    out.push_back(h264_format("42e034"));
  }
  return out;
}

std::vector<SdpVideoFormat> host_video_formats(bool shared_device, const HevcProbe& probe, uint32_t tiers) {
  const int codec = video_codec_from_env();
  const int depth = color_depth_from_env();
  const char* exp = env_or_null("M1_WIN_P010_EXPERIMENT");
  const bool experiment = exp && std::strcmp(exp, "1") == 0;
  bool hevc_main = false, hevc_main10 = false, level156 = false;
  if (shared_device || codec == 1 || !probe) {
    hevc_main = shared_device && tiers != 0;
    level156 = tiers == 4;
  } else {
    hevc_main = depth != 2 && probe(false, false);
    hevc_main10 = (depth == 2 || (depth == 0 && experiment)) && probe(true, false);
    level156 = hevc_main && probe(false, true);
  }
  return desktop_video_formats(hevc_main, codec, hevc_main10, depth, level156);
}

VideoSize fit_video_size(int32_t width, int32_t height, uint32_t height_limit) {
  if (width < 2 || height < 2) return {0, 0};
  const uint32_t limit = std::min<uint32_t>(height_limit, 2160);
  const double scale = std::min({1.0, 3840.0 / width, static_cast<double>(limit) / height});
  int32_t w = static_cast<int32_t>(scale * width) & ~1;
  int32_t h = static_cast<int32_t>(scale * height) & ~1;
  if (w <= 2) w = 2;
  if (h <= 2) h = 2;
  return {w, h};
}

std::vector<std::pair<size_t, size_t>> find_nal_units(const uint8_t* d, size_t n) {
  std::vector<size_t> starts;  // index of the first payload byte after each start code
  std::vector<size_t> code_begin;
  for (size_t i = 0; i + 2 < n; ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      size_t begin = (i > 0 && d[i - 1] == 0) ? i - 1 : i;
      code_begin.push_back(begin);
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<std::pair<size_t, size_t>> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? code_begin[k + 1] : n;
    if (end > starts[k]) units.emplace_back(starts[k], end - starts[k]);
  }
  return units;
}

std::vector<uint8_t> unescape_rbsp(const uint8_t* d, size_t n) {
  std::vector<uint8_t> out;
  if (!d) return out;
  out.reserve(n);
  size_t zeros = 0;
  for (size_t i = 0; i < n; ++i) {
    if (zeros >= 2 && d[i] == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(d[i]);
    zeros = d[i] == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::pair<const uint8_t*, size_t> H264ParameterSets::carry(const uint8_t* data, size_t size, bool key_frame) {
  if (!data) return {data, size};
  bool sps = false, pps = false;
  std::vector<uint8_t> seen;
  // Parameter sets come before a picture's first slice.
  for (auto [off, len] : find_nal_units(data, size)) {
    const int type = data[off] & 0x1F;
    if (type >= 1 && type <= 5) break;
    if (type != 7 && type != 8) continue;
    (type == 7 ? sps : pps) = true;
    seen.insert(seen.end(), {0, 0, 0, 1});
    seen.insert(seen.end(), data + off, data + off + len);
  }
  if (sps && pps) sets_ = std::move(seen);
  if (!key_frame || (sps && pps) || sets_.empty()) return {data, size};
  out_.assign(sets_.begin(), sets_.end());
  out_.insert(out_.end(), data, data + size);
  return {out_.data(), out_.size()};
}

HevcStreamInfo inspect_hevc_parameter_sets(const uint8_t* data, size_t size) {
  HevcStreamInfo info;
  if (!data) return info;
  for (auto [off, len] : find_nal_units(data, size)) {
    if (len <= 1) continue;
    const uint8_t* u = data + off;
    const int type = (u[0] >> 1) & 0x3F;
    if (type == 19 || type == 20)
      info.has_idr = 1;
    else if (type == 32)
      info.has_vps = 1;
    else if (type == 34)
      info.has_pps = 1;
    else if (type == 33) {
      info.profile = info.tier = info.level = 0;
      if (len >= 15) {
        auto rbsp = unescape_rbsp(u + 2, len - 2);
        if (rbsp.size() > 12) {
          info.profile = rbsp[1] & 0x1F;
          info.tier = (rbsp[1] >> 5) & 1;
          info.level = rbsp[12];
        }
      }
    }
  }
  return info;
}

uint32_t pick_encode_mode(const MfHevcCapabilities& caps, uint32_t width, uint32_t height, uint32_t fps) {
  const uint32_t n = std::min<uint32_t>(caps.count, 4);
  if (n == 0) return 0;
  for (uint32_t i = 0; i + 1 < n; ++i) {
    const auto& m = kEncodeModeLadder[i];
    if (m.width >= width && m.height >= height && m.fps >= fps) return i;
  }
  return n - 1;
}

}  // namespace m1
