// The host's encoder factory and the backends it can make.

#include <memory>

#include "m1/desktop/desktop_encoder.h"

namespace m1 {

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

EncoderBackendMaker default_encoder_backends() {
  return [](uint32_t kind) -> std::unique_ptr<orvane_m0::IEncoder> {
    if (kind == kKindOpenH264) return orvane_m0::create_software_encoder();
    return nullptr;
  };
}

DesktopEncoderFactory::DesktopEncoderFactory(DesktopEncoder::Shared shared, EncoderBackendMaker backends)
    : shared_(std::move(shared)), backends_(std::move(backends)) {
  // No HEVC encoder exists here, so no HEVC format is offered.
  formats_ = host_video_formats(true, nullptr, 0);
}

std::unique_ptr<VideoEncoder> DesktopEncoderFactory::create(const SdpVideoFormat& format) {
  if (format.name != "H264") return nullptr;
  return std::make_unique<DesktopEncoder>(format, shared_, backends_);
}

}  // namespace m1
