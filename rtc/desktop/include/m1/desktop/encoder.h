#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "m1/desktop/nv12.h"

namespace orvane_m0 {

// One encoder's output.
struct EncodedFrame {
  std::vector<uint8_t> data;  // one Annex-B access unit
  bool key_frame = false;
  uint32_t encode_us = 0, submit_us = 0, wait_us = 0, query_us = 0, polls = 0;
  std::optional<uint64_t> timestamp_us;  // the input's timestamp, carried to the output
  uint32_t coded_width = 0, coded_height = 0;
  bool input_accepted = false;  // the backend took the input
  bool awaiting_input = false;  // no output yet, which is no error
};

// A backend of the desktop encoder. Failures are results, never exceptions.
class IEncoder {
 public:
  virtual ~IEncoder() = default;
  virtual bool initialize(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_bps) = 0;
  // True only when `out` holds an encoded frame.
  virtual bool encode(const m1::Nv12Image& picture, uint64_t timestamp_us, bool key_frame, EncodedFrame& out) = 0;
  virtual bool set_bitrate(uint32_t bitrate_bps) = 0;
};

// The "openh264" backend: OpenH264 in camera real-time mode, constrained baseline, BT.709
// limited range signalled in the VUI, at most 4.5 Mbit/s; a frame its rate control skips is
// `awaiting_input`.
class SoftwareEncoder final : public IEncoder {
 public:
  static constexpr uint32_t kMinBps = 100000, kMaxBps = 4500000;
  SoftwareEncoder();
  ~SoftwareEncoder() override;
  bool initialize(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_bps) override;
  bool encode(const m1::Nv12Image& picture, uint64_t timestamp_us, bool key_frame, EncodedFrame& out) override;
  bool set_bitrate(uint32_t bitrate_bps) override;
  // What was last given to OpenH264, for tests.
  uint32_t start_bitrate_bps() const { return start_bps_; }
  uint32_t applied_bitrate_bps() const { return applied_bps_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint32_t width_ = 0, height_ = 0, fps_ = 0, start_bps_ = 0, applied_bps_ = 0;
  std::vector<uint8_t> i420_;
};

// Null when OpenH264 cannot be created.
std::unique_ptr<SoftwareEncoder> create_software_encoder();

}  // namespace orvane_m0
