#include "m1/desktop/amf_encoder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace orvane_m0 {

const char* amf_runtime_path() { return M1_AMF_RUNTIME_PATH; }

AmfRateLimits amf_h264_4k_rate_limits(uint32_t bitrate_bps, uint32_t fps) {
  const int64_t frame_bits = fps ? bitrate_bps / fps : 0;
  return {std::clamp<int64_t>(frame_bits * 6, 1200000, 3600000), std::clamp<int64_t>(frame_bits * 4, 800000, 2400000)};
}

AmfRateLimits amf_hevc_rate_limits(uint32_t bitrate_bps, uint32_t fps) {
  const int64_t frame_bits = fps ? bitrate_bps / fps : 0;
  return {std::clamp<int64_t>(frame_bits * 3, 360000, 1600000), std::clamp<int64_t>(frame_bits * 2, 240000, 1000000)};
}

bool amf_idr_due(uint64_t frames_submitted, uint32_t fps, bool key_frame_requested) {
  const uint64_t period = uint64_t{10} * fps;
  return key_frame_requested || period == 0 || frames_submitted % period == 0;
}

std::vector<AmfProperty> amf_h264_properties(const AmfSettings& s) {
  std::vector<AmfProperty> p = {
      {"Usage", int64_t{1}, "usage"},
      {"QualityPreset", int64_t{1}, "quality preset"},
      {"FrameSize", AmfSize{s.width, s.height}, "size"},
      {"FrameRate", AmfRate{s.fps, 1}, "frame rate"},
      {"RateControlMethod", int64_t{1}, "rate control"},
      {"TargetBitrate", int64_t{s.bitrate_bps}, "bitrate"},
      {"BPicturesPattern", int64_t{0}, "B frames"},
      {"IDRPeriod", int64_t{10} * s.fps, "IDR period"},
      {"LowLatencyInternal", true, "low latency"},
      {"HalfPixel", !s.weak, "half-pixel motion"},
      {"QuarterPixel", !s.weak, "quarter-pixel motion"},
  };
  if (s.weak) {
    p.push_back({"VBVBufferSize", int64_t{s.bitrate_bps / 12}, "weak VBV"});
    p.push_back({"InitialVBVBufferFullness", int64_t{32}, "weak VBV fullness"});
    p.push_back({"MaxAUSize", int64_t{s.bitrate_bps / 10}, "weak max access unit"});
  }
  p.push_back({"Profile", int64_t{s.high_profile ? 100 : 256},
               s.high_profile ? "AVC High profile" : "AVC Constrained Baseline profile"});
  p.push_back({"ProfileLevel", int64_t{52}, "AVC level 5.2"});
  if (s.high_profile) p.push_back({"CABACEnable", int64_t{1}, "AVC CABAC"});
  p.push_back({"MaxNumRefFrames", int64_t{1}, "reference frames"});
  if (!s.weak && s.width >= 3840 && s.height >= 2160) {
    p.push_back({"HighMotionQualityBoostEnable", false, "4K motion quality boost", false});
    const AmfRateLimits l = amf_h264_4k_rate_limits(s.bitrate_bps, s.fps);
    p.push_back({"VBVBufferSize", l.vbv_bits, "4K VBV", false});
    p.push_back({"MaxAUSize", l.max_au_bits, "4K max access unit", false});
  }
  return p;
}

std::vector<AmfProperty> amf_hevc_properties(const AmfSettings& s) {
  const char* label = "HEVC property";
  std::vector<AmfProperty> p = {
      {"HevcUsage", int64_t{1}, label},
      {"HevcFrameSize", AmfSize{s.width, s.height}, label},
      {"HevcFrameRate", AmfRate{s.fps, 1}, label},
      {"HevcProfile", int64_t{s.ten_bit ? 2 : 1}, label},
  };
  if (s.ten_bit) p.push_back({"HevcColorBitDepth", int64_t{10}, label});
  p.push_back({"HevcTier", int64_t{1}, label});
  p.push_back({"HevcProfileLevel", int64_t{s.fps > 60 ? 156 : 153}, label});
  p.push_back({"HevcRateControlMethod", int64_t{3}, label});
  p.push_back({"HevcTargetBitrate", int64_t{s.bitrate_bps}, label});
  if (s.fps > 60) {
    p.push_back({"HevcEnforceHRD", true, label});
    p.push_back({"HevcFillerDataEnable", false, label});
    const AmfRateLimits l = amf_hevc_rate_limits(s.bitrate_bps, s.fps);
    p.push_back({"HevcVBVBufferSize", l.vbv_bits, "HEVC VBV"});
    p.push_back({"HevcMaxAUSize", l.max_au_bits, "HEVC max access unit"});
  }
  p.push_back({"HevcNominalRange", int64_t{0}, label});
  p.push_back({"HevcOutColorPrimaries", int64_t{1}, label});
  p.push_back({"HevcOutColorTransferChar", int64_t{1}, label});
  p.push_back({"HevcOutColorProfile", int64_t{1}, label});
  return p;
}

AmfEncoder::AmfEncoder(bool weak, bool high_profile, bool hevc, bool ten_bit)
    : weak_(weak), high_profile_(high_profile), hevc_(hevc), ten_bit_(ten_bit) {}

AmfEncoder::~AmfEncoder() {
  if (runtime_) ::dlclose(runtime_);
  if (query_timer_ >= 0) ::close(query_timer_);
}

bool AmfEncoder::initialize(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_bps) {
  if (fps == 0) {
    std::fprintf(stderr, "AMF: frame rate must be greater than zero\n");
    return false;
  }
  fps_ = fps;
  if (query_timer_ < 0) query_timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (query_timer_ < 0) {
    std::fprintf(stderr, "AMF: high-resolution timer creation failed (%lu)\n", static_cast<unsigned long>(errno));
    return false;
  }
  // Only the installed runtime: never found through a search path or the environment, and
  // never one that others than root could have replaced.
  const char* path = amf_runtime_path();
  struct stat st;
  unsigned long error = 0;
  if (::stat(path, &st) != 0)
    error = static_cast<unsigned long>(errno);
  else if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    error = EPERM;
  else if (!(runtime_ = ::dlopen(path, RTLD_NOW | RTLD_LOCAL)))
    error = ENOEXEC;
  if (error != 0) {
    std::fprintf(stderr, "AMF: installed runtime load failed (%lu)\n", error);
    return false;
  }
  if (!::dlsym(runtime_, "AMFInit")) return false;
  // The runtime's factory, context and component interfaces are not built in.
  const AmfSettings settings{width, height, fps, bitrate_bps, weak_, high_profile_, ten_bit_};
  const auto properties = hevc_ ? amf_hevc_properties(settings) : amf_h264_properties(settings);
  std::fprintf(stderr, "AMF: runtime found, its interfaces are not available in this build (%zu properties)\n",
               properties.size());
  return false;
}

bool AmfEncoder::encode(const m1::Nv12Image&, uint64_t, bool, EncodedFrame& out) {
  out.input_accepted = false;
  out.timestamp_us.reset();
  return false;
}

bool AmfEncoder::set_bitrate(uint32_t) { return false; }

bool AmfEncoder::apply_hevc_rate_limits(uint32_t bitrate_bps, const PropertySetter& set) {
  const AmfRateLimits l = amf_hevc_rate_limits(bitrate_bps, fps_);
  if (l.vbv_bits == hevc_vbv_bits_ && l.max_au_bits == hevc_max_au_bits_) return true;
  const int vbv_status = set("HevcVBVBufferSize", l.vbv_bits);
  const int au_status = set("HevcMaxAUSize", l.max_au_bits);
  if (std::getenv("M1_WIN_TRACE"))
    std::fprintf(stderr, "rtc_amf_hevc_rate target_bps=%u vbv_bits=%lld max_au_bits=%lld vbv_status=%d au_status=%d\n",
                 bitrate_bps, static_cast<long long>(l.vbv_bits), static_cast<long long>(l.max_au_bits), vbv_status,
                 au_status);
  if (vbv_status != 0) {
    std::fprintf(stderr, "AMF: %s failed (%d)\n", "HEVC VBV", vbv_status);
    return false;
  }
  if (au_status != 0) {
    std::fprintf(stderr, "AMF: %s failed (%d)\n", "HEVC max access unit", au_status);
    return false;
  }
  hevc_vbv_bits_ = l.vbv_bits;
  hevc_max_au_bits_ = l.max_au_bits;
  return true;
}

}  // namespace orvane_m0
