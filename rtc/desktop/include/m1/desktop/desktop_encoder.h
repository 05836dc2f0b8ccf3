#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "m1/desktop/desktop_capture.h"
#include "m1/desktop/display_switch_token.h"
#include "m1/desktop/encoder.h"
#include "m1/desktop/hevc_probe.h"
#include "m1/engine.h"
#include "m1/media.h"

namespace m1 {

// Backend kinds, in the order the choice falls back through them.
enum EncoderKind : uint32_t { kKindAmf = 0, kKindMf = 1, kKindMfMemory = 2, kKindOpenH264 = 3 };
const char* encoder_kind_text(uint32_t kind);

// Makes the backend of a kind, or null when it does not exist here. The default makes only
// "openh264": the hardware backends have no counterpart on this platform.
using EncoderBackendMaker = std::function<std::unique_ptr<orvane_m0::IEncoder>(uint32_t kind)>;
EncoderBackendMaker default_encoder_backends();
// The backends for a negotiated H.264 format: "amf" (AmfEncoder), "mf" and "mf-memory"
// (MfHardwareEncoder on the display's render device, with the format's profile and level;
// none when its profile-level-id cannot be read) and "openh264". The default is for the
// Constrained Baseline format.
EncoderBackendMaker encoder_backends_for(const SdpVideoFormat& format);

struct EncodePlan {
  uint32_t width = 0, height = 0, fps = 0;
  bool operator==(const EncodePlan&) const = default;
};
// Encode size and frame rate of an H.264 kind for an input size and a profile snapshot.
EncodePlan plan_h264_encode(uint32_t kind, int32_t input_width, int32_t input_height, const ProfileTarget& snapshot,
                            uint32_t max_fps);

// The H.264 desktop encoder made for the negotiated format: picks a backend (falling back
// amf -> mf -> mf-memory -> openh264), brings frames to the encode size, asks for key frames when
// the viewer needs one (first frame, refresh, display switch, picture loss), drops frames of an
// old capture epoch, appends the switch token, and records failures in the shared health.
class DesktopEncoder final : public VideoEncoder {
 public:
  struct Shared {
    std::shared_ptr<QualityProfile> quality;
    std::shared_ptr<StaticDesktopVideo> static_video;
    std::shared_ptr<DesktopEncoderHealth> health;
  };
  DesktopEncoder(SdpVideoFormat format, Shared shared, EncoderBackendMaker backends,
                 std::function<int64_t()> now_ms = nullptr);
  ~DesktopEncoder() override;

  int32_t init_encode(const VideoEncoderSettings& settings) override;
  int32_t register_callback(EncodedImageCallback callback) override;
  int32_t release() override;
  int32_t encode(const VideoFrame& frame, bool key_frame) override;
  void set_rates(uint32_t bitrate_bps, double fps) override;
  uint32_t applied_bitrate() const override { return applied_bps_; }

  uint32_t kind() const { return kind_.load(); }
  bool has_backend() const { return backend_ != nullptr; }
  EncodePlan plan() const { return {encode_width_, encode_height_, encode_fps_}; }
  uint32_t applied_bps() const { return applied_bps_; }
  // The target rate for the profile cap `p` under the current kind.
  uint32_t target_bitrate(uint32_t p) const;

 private:
  struct Record {
    CaptureStamp stamp;
    uint32_t rtp_timestamp = 0;
    int64_t capture_ms = 0;
    uint64_t snapshot = 0;
    uint16_t token = 0;
    uint32_t generation = 0;
    // For the per-frame trace: when the capture handed the picture over, when its encode began,
    // how long the scaling took, and which repeat it is (0 for a new picture).
    int64_t delivered_us = 0;
    int64_t encode_start_us = 0;
    uint32_t scale_us = 0;
    uint32_t repeat_kind = 0;
  };
  bool choose_backend(uint32_t first_kind);
  void teardown();
  int32_t deliver(orvane_m0::EncodedFrame& out);
  int32_t runtime_failure();
  void ask_key_frame();
  void write_sample(const std::vector<uint8_t>& bytes);
  int64_t now() const { return now_ms_(); }

  SdpVideoFormat format_;
  Shared shared_;
  EncoderBackendMaker backends_;
  std::function<int64_t()> now_ms_;
  std::unique_ptr<orvane_m0::IEncoder> backend_;
  std::unique_ptr<GpuScaler> scaler_;
  std::deque<Record> pending_;
  EncodedImageCallback callback_;
  uint32_t requested_bps_ = 0, applied_bps_ = 0, logged_bps_ = 0;
  uint32_t encode_fps_ = 0, max_fps_ = 60;
  int32_t input_width_ = 0, input_height_ = 0;
  uint32_t encode_width_ = 0, encode_height_ = 0;
  bool trace_ = false;
  bool software_fallback_ = true;
  bool software_first_ = false;
  bool first_frame_delivered_ = false;
  uint16_t last_token_ = 0;
  std::atomic<uint32_t> kind_{0};
  int sample_fd_ = -1;
  uint32_t sample_frames_ = 0;
  uint32_t generation_ = 0;
};

// The host's encoder factory: each H.264 format made into a DesktopEncoder sharing the
// capture's records (the desktop encoder encodes H.264 only).
//
// When made, it probes the display's HEVC encode modes once, unless M1_WIN_ENCODER is exactly
// "software" or the settings ask for H.264 only or 10-bit only; HEVC is offered only when a mode
// passed. `backends` null: encoder_backends_for the created format. `probe` replaces the probe
// (tests).
using HevcProbeRunner = std::function<MfHevcProbeResult()>;
class DesktopEncoderFactory final : public VideoEncoderFactory {
 public:
  DesktopEncoderFactory(DesktopEncoder::Shared shared, EncoderBackendMaker backends = nullptr,
                        HevcProbeRunner probe = nullptr);
  std::vector<SdpVideoFormat> supported_formats() const override { return formats_; }
  std::unique_ptr<VideoEncoder> create(const SdpVideoFormat& format) override;
  const MfHevcProbeResult& hevc_caps() const { return hevc_caps_; }

 private:
  DesktopEncoder::Shared shared_;
  EncoderBackendMaker backends_;
  std::vector<SdpVideoFormat> formats_;
  MfHevcProbeResult hevc_caps_;
};

}  // namespace m1
