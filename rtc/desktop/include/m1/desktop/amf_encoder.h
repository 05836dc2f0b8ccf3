#pragma once

// The "amf" backend: the graphics maker's encode runtime, loaded at run time from the system's
// library folder by its absolute path only. Its interfaces are not part of this build (their
// declarations are not available here): after the runtime is found, initialisation stops. The
// values it would be configured with are computed here and tested.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "m1/desktop/encoder.h"

namespace orvane_m0 {

// The runtime's only accepted place.
const char* amf_runtime_path();

struct AmfRateLimits {
  int64_t vbv_bits = 0, max_au_bits = 0;
  bool operator==(const AmfRateLimits&) const = default;
};
// 4K H.264: six and four frames' worth of bits, within 1.2-3.6 and 0.8-2.4 Mbit.
AmfRateLimits amf_h264_4k_rate_limits(uint32_t bitrate_bps, uint32_t fps);
// HEVC above 60 fps: three and two frames' worth, within 360k-1.6M and 240k-1M bits.
AmfRateLimits amf_hevc_rate_limits(uint32_t bitrate_bps, uint32_t fps);
// Frame 0, every 10 x fps frames and every requested key frame are IDR pictures with headers.
bool amf_idr_due(uint64_t frames_submitted, uint32_t fps, bool key_frame_requested);

struct AmfSize {
  uint32_t width, height;
  bool operator==(const AmfSize&) const = default;
};
struct AmfRate {
  uint32_t num, den;
  bool operator==(const AmfRate&) const = default;
};
using AmfValue = std::variant<int64_t, bool, AmfSize, AmfRate>;
struct AmfProperty {
  std::string name;
  AmfValue value;
  std::string label;
  bool required = true;  // a refused optional one is only logged
  bool operator==(const AmfProperty&) const = default;
};
struct AmfSettings {
  uint32_t width = 0, height = 0, fps = 0, bitrate_bps = 0;
  bool weak = false, high_profile = false, ten_bit = false;
};
// The component's properties, in the order they are set.
std::vector<AmfProperty> amf_h264_properties(const AmfSettings& s);
std::vector<AmfProperty> amf_hevc_properties(const AmfSettings& s);

class AmfEncoder final : public IEncoder {
 public:
  // Sets one property; the runtime's result, 0 for success.
  using PropertySetter = std::function<int(const char* name, int64_t value)>;
  AmfEncoder(bool weak, bool high_profile, bool hevc, bool ten_bit);
  ~AmfEncoder() override;

  bool initialize(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_bps) override;
  bool encode(const m1::Nv12Image& picture, uint64_t timestamp_us, bool key_frame, EncodedFrame& out) override;
  bool set_bitrate(uint32_t bitrate_bps) override;

  // The HEVC limits above 60 fps, set only when they differ from the last ones set.
  bool apply_hevc_rate_limits(uint32_t bitrate_bps, const PropertySetter& set);

 private:
  int64_t hevc_vbv_bits_ = 0, hevc_max_au_bits_ = 0;
  void* runtime_ = nullptr;
  int query_timer_ = -1;
  uint32_t fps_ = 60;
  bool weak_, high_profile_, hevc_, ten_bit_;
};

}  // namespace orvane_m0
