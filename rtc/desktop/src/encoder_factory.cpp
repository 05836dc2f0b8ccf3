// The host's encoder factory and the backends it can make.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "m1/desktop/amf_encoder.h"
#include "m1/desktop/desktop_encoder.h"
#include "m1/desktop/hevc_probe.h"
#include "m1/desktop/mf_hardware_encoder.h"

namespace m1 {
namespace {

bool encoder_env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, value) == 0;
}

int hex_byte(const std::string& s, size_t at) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const int hi = digit(s[at]), lo = digit(s[at + 1]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

struct H264ProfileLevel {
  bool high = false;
  uint32_t level = 0;
};
std::optional<H264ProfileLevel> read_profile_level(const SdpVideoFormat& format) {
  const auto it = format.parameters.find("profile-level-id");
  if (it == format.parameters.end() || it->second.size() != 6) return std::nullopt;
  const int profile = hex_byte(it->second, 0), constraints = hex_byte(it->second, 2), level = hex_byte(it->second, 4);
  if (profile < 0 || constraints < 0 || level < 0) return std::nullopt;
  return H264ProfileLevel{profile == 100, static_cast<uint32_t>(level)};
}

const SdpVideoFormat kConstrainedBaseline{"H264", {{"profile-level-id", "42e034"}, {"packetization-mode", "1"}}};

}  // namespace

const char* encoder_kind_text(uint32_t kind) {
  switch (kind) {
    case kKindAmf:
      return "amf";
    case kKindMf:
      return "mf";
    case kKindMfMemory:
      return "mf-memory";
    default:
      return "openh264";
  }
}

EncoderBackendMaker encoder_backends_for(const SdpVideoFormat& format) {
  const auto pl = read_profile_level(format);
  return [pl](uint32_t kind) -> std::unique_ptr<orvane_m0::IEncoder> {
    switch (kind) {
      case kKindAmf:
        return std::make_unique<orvane_m0::AmfEncoder>(std::getenv("M1_WEAK_PROFILE") != nullptr, pl && pl->high, false,
                                                       false);
      case kKindMf:
      case kKindMfMemory: {
        if (!pl) return nullptr;
        const bool memory = kind == kKindMfMemory;
        // The GPU flavour works on the capture's device: the render node behind the display.
        auto device = memory ? nullptr : orvane_m0::RenderDevice::open_for_display("");
        return std::make_unique<orvane_m0::MfHardwareEncoder>(
            orvane_m0::MfCodec::kH264, pl->high ? 100u : 256u, pl->level, memory, std::nullopt,
            orvane_m0::MfHardwareEncoder::Clock::time_point::max(), nullptr, std::move(device));
      }
      default:
        return orvane_m0::create_software_encoder();
    }
  };
}

EncoderBackendMaker default_encoder_backends() { return encoder_backends_for(kConstrainedBaseline); }

DesktopEncoderFactory::DesktopEncoderFactory(DesktopEncoder::Shared shared, EncoderBackendMaker backends,
                                             HevcProbeRunner probe)
    : shared_(std::move(shared)), backends_(std::move(backends)) {
  // One device captures and encodes here, so the probe decides whether HEVC is offered.
  if (video_codec_from_env() != 1 && color_depth_from_env() != 2 && !encoder_env_is("M1_WIN_ENCODER", "software")) {
    try {
      hevc_caps_ = probe ? probe() : probe_mf_hevc("");
    } catch (const std::exception& e) {
      // A probe that cannot run leaves the host on H.264, never ends it.
      std::fprintf(stderr, "rtc_mf_hevc_probe_failed reason=exception error=\"%s\"\n", e.what());
      hevc_caps_ = {};
    }
  }
  formats_ = host_video_formats(true, nullptr, hevc_caps_.count);
  const uint32_t n = std::min<uint32_t>(hevc_caps_.count, 4);
  if (n != 0 && shared_.quality) {
    auto row_caps = [&](uint32_t i, bool active) {
      const EncodeMode& m = kEncodeModeLadder[i];
      const auto& r = hevc_caps_.modes[i];
      return ProfileCaps{r ? r->max_bitrate_bps : 0, m.fps, m.height, active};
    };
    std::lock_guard lock(shared_.quality->lock);
    shared_.quality->hevc_caps_60 = row_caps(std::min<uint32_t>(n, 3) - 1, true);
    shared_.quality->hevc_caps_120 = row_caps(3, n == 4);
  }
}

std::unique_ptr<VideoEncoder> DesktopEncoderFactory::create(const SdpVideoFormat& format) {
  if (format.name != "H264") return nullptr;
  return std::make_unique<DesktopEncoder>(format, shared_, backends_ ? backends_ : encoder_backends_for(format));
}

}  // namespace m1
