#pragma once

// Which HEVC encode modes the capture's graphics device really sustains: each mode of the
// ladder is tried with a real encode of moving test pictures, the whole probe bounded to two
// seconds of wall time whatever the drivers do.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "m1/desktop/display_info.h"
#include "m1/desktop/mf_hardware_encoder.h"
#include "m1/desktop/nv12.h"
#include "m1/video_codec_settings.h"

namespace m1 {

struct MfHevcMode {
  uint32_t width = 0, height = 0, fps = 0;
};

// One passed mode: the transform that passed, its bit-rate ceiling and what its SPS said.
struct MfHevcModeResult {
  orvane_m0::MfTransformId transform;
  uint32_t max_bitrate_bps = 0;
  uint8_t level_idc = 0;
  bool tier_flag = false;
};

// The probe's findings: a row per ladder mode, and how many modes from the first passed.
struct MfHevcProbeResult {
  std::array<std::optional<MfHevcModeResult>, 4> modes;
  uint32_t count = 0;
  MfHevcCapabilities capabilities() const { return MfHevcCapabilities{count}; }
};

using ProbeClock = std::chrono::steady_clock;

// general_level_idc for a luma sample rate: 123 (4.1), 150 (5), 153 (5.1) or 156 (5.2).
uint32_t hevc_level_for_rate(uint32_t width, uint32_t height, uint32_t fps);
// Highest bit rate of a level and tier.
uint32_t hevc_max_bitrate_for_level(uint8_t level_idc, bool high_tier);
// Modes of the ladder worth trying for these displays (at least 1).
uint32_t mf_modes_to_try(const std::vector<DisplayInfo>& displays);
// The four moving test pictures of a mode; none when the deadline passes first.
std::vector<Nv12Buffer> mf_probe_pictures(uint32_t width, uint32_t height, ProbeClock::time_point deadline);

// Where a probe body publishes: under the shared state's lock, and only before the deadline.
class MfProbeSink {
 public:
  struct State;
  MfProbeSink(std::shared_ptr<State> state, ProbeClock::time_point deadline)
      : state_(std::move(state)), deadline_(deadline) {}
  void publish(const MfHevcProbeResult& result);
  ProbeClock::time_point deadline() const { return deadline_; }

 private:
  std::shared_ptr<State> state_;
  ProbeClock::time_point deadline_;
};

using MfProbeBody = std::function<void(MfProbeSink& sink)>;
// Starts `run` on a new thread and detaches it; throws std::system_error when it cannot.
using ProbeThreadStarter = std::function<void(std::function<void()> run)>;
ProbeThreadStarter default_probe_thread_starter();

// Runs `body` on its own thread; returns what it published when it ends or at the deadline,
// whichever comes first. A failed thread start throws std::system_error.
MfHevcProbeResult bounded_mf_probe(ProbeClock::time_point deadline, MfProbeBody body,
                                   const ProbeThreadStarter& start = default_probe_thread_starter());

// The accept test of a mode: encodes the pictures until enough outputs came in order, of the
// mode's size, Main 8-bit 4:2:0 at an acceptable level, with parameter sets, at real-time pace.
// On success `result` holds the transform's row. `now_us` is the monotonic clock; `rejection`
// receives why a transform was rejected.
bool mf_motion_test(orvane_m0::IEncoder& encoder, const MfHevcMode& mode, const std::vector<Nv12Buffer>& pictures,
                    ProbeClock::time_point deadline, const orvane_m0::MfTransformId& transform,
                    MfHevcModeResult& result, const std::function<int64_t()>& now_us = nullptr,
                    const char** rejection = nullptr);

// The probe of the render device of an X display ("" for $DISPLAY): the device, the displays'
// modes to try, and the encode test of each. Writes "rtc_mf_hevc_probe tiers=..." to standard
// output. `body` replaces the device work (tests); the probe never throws.
MfHevcProbeResult probe_mf_hevc(const std::string& display_name, MfProbeBody body = nullptr,
                                const ProbeThreadStarter& start = default_probe_thread_starter());
// The device work of the probe.
void mf_probe_body(const std::string& display_name, MfProbeSink& sink);

}  // namespace m1
