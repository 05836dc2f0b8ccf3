#pragma once

// The "mf" and "mf-memory" backends: a hardware video encoder of the display's graphics device.
// On X11 the device is the X server's DRI3 render node, and the encoders on offer ("transforms")
// are the VA-API encode entrypoints of the H.264 or HEVC profiles on a render node.
// What a transform does once configured (its sessions, surfaces and bitstream buffers) has no
// driver on the machines this is built and tested on; everything around it is here: the
// search, the access-unit fix-ups, the parameter-set cache, the output-type order, the time
// base and the key-frame wait after a stream change.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "m1/desktop/encoder.h"

namespace orvane_m0 {

// Identity of one transform: its kind ("<profile>/<entrypoint>") and the node it lives on.
struct MfTransformId {
  std::string clsid;
  std::string hardware_url;
  bool operator==(const MfTransformId&) const = default;
  auto operator<=>(const MfTransformId&) const = default;
};

// The graphics device of an X display: its DRI3 render node. Closed with the object.
class RenderDevice {
 public:
  // Null when the server offers no DRI3 device (Xvfb) or cannot be reached.
  static std::shared_ptr<RenderDevice> open_for_display(const std::string& display_name);
  ~RenderDevice();
  RenderDevice(const RenderDevice&) = delete;
  RenderDevice& operator=(const RenderDevice&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }  // e.g. /dev/dri/renderD128
  uint32_t vendor_id() const { return vendor_id_; }  // PCI vendor, 0 when unknown

 private:
  RenderDevice(int fd, std::string path, uint32_t vendor);
  int fd_;
  std::string path_;
  uint32_t vendor_id_;
};

enum class MfCodec { kH264, kHevc };

// One candidate of an enumeration.
struct MfCandidate {
  MfTransformId id;
  std::string friendly_name;
  int32_t va_profile = 0, va_entrypoint = 0;
};

// Encode entrypoints of `codec` on one render node (none when it has no working driver).
std::vector<MfCandidate> mf_enumerate_node(const std::string& node_path, MfCodec codec);
// Every render node of the machine, in name order.
std::vector<std::string> mf_render_nodes();

// Profile and level pairs offered with the output type, in order (duplicates left out).
std::vector<std::pair<uint32_t, uint32_t>> mf_output_type_attempts(MfCodec codec, uint32_t profile, uint32_t level);

// Sample time and duration (100-ns units) of a submission and the time base it sets.
struct MfSampleTiming {
  uint64_t base_us = 0;
  int64_t time_100ns = 0;
  int64_t duration_100ns = 0;
};
MfSampleTiming mf_sample_timing(uint64_t timestamp_us, uint64_t frames_submitted, uint64_t first_timestamp_us,
                                uint32_t fps);

// The latest VPS, SPS and PPS, each with its start code.
struct HevcParameterSets {
  std::vector<uint8_t> vps, sps, pps;
  bool complete() const { return !vps.empty() && !sps.empty() && !pps.empty(); }
  void clear() { vps.clear(), sps.clear(), pps.clear(); }
};
// Caches the parameter sets of `data` (each at most 65,536 bytes with its start code).
void mf_cache_hevc_parameter_sets(const std::vector<uint8_t>& data, HevcParameterSets& sets);

enum class MfFixup { kNotIdr, kIdr, kFailed };
// An IDR gets the cached VPS, SPS and PPS in front of its slices unless it holds them in
// order already; one without a cache to draw on fails.
MfFixup mf_hevc_access_unit_fixup(std::vector<uint8_t>& frame, const HevcParameterSets& sets);
// Caches the SPS and PPS of a frame holding both; a key frame (as given, or holding an IDR
// slice) lacking either gets the cache in front. Returns whether the frame is a key frame.
bool mf_h264_access_unit_fixup(std::vector<uint8_t>& frame, std::vector<uint8_t>& sequence_header, bool key_frame);

// What becomes of one HEVC output after scanning and fix-up.
enum class MfOutputStep { kDeliver, kDropAskKeyFrame, kFail };
MfOutputStep mf_hevc_output(std::vector<uint8_t>& data, HevcParameterSets& sets, uint32_t& key_frame_wait,
                            bool& key_frame);

// The output type's sequence header (1..196,608 bytes; larger ones are ignored).
void mf_take_sequence_header(const std::vector<uint8_t>& blob, MfCodec codec, HevcParameterSets& sets,
                             std::vector<uint8_t>& sequence_header);

class MfHardwareEncoder final : public IEncoder {
 public:
  using Clock = std::chrono::steady_clock;
  using AcceptTest = std::function<bool(MfHardwareEncoder&, const MfTransformId&)>;
  MfHardwareEncoder(MfCodec codec, uint32_t profile, uint32_t level, bool memory_input,
                    std::optional<MfTransformId> preferred_transform = std::nullopt,
                    Clock::time_point deadline = Clock::time_point::max(), AcceptTest accept_test = nullptr,
                    std::shared_ptr<RenderDevice> device = nullptr);
  ~MfHardwareEncoder() override;

  bool initialize(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_bps) override;
  bool encode(const m1::Nv12Image& picture, uint64_t timestamp_us, bool key_frame, EncodedFrame& out) override;
  bool set_bitrate(uint32_t bitrate_bps) override;

  bool async() const { return async_; }
  uint32_t negotiated_profile() const { return negotiated_profile_; }
  uint32_t negotiated_level() const { return negotiated_level_; }
  // Identities tried during the last initialisation, in order (HEVC only).
  const std::vector<MfTransformId>& tried() const { return tried_order_; }

 private:
  bool try_candidates(const std::vector<MfCandidate>& candidates, const char* list, uint32_t bitrate_bps);
  bool configure(const MfCandidate& candidate, uint32_t bitrate_bps);
  void reset_after_rejection();
  bool deadline_passed() const { return Clock::now() >= deadline_; }

  std::deque<EncodedFrame> output_queue_;
  std::shared_ptr<RenderDevice> device_;
  bool transform_ = false;  // a configured transform exists
  bool async_ = false;
  bool memory_input_;
  uint32_t profile_, level_;
  bool hevc_;
  uint32_t key_frame_wait_ = 0;
  std::optional<MfTransformId> preferred_transform_;
  Clock::time_point deadline_;
  AcceptTest accept_test_;
  HevcParameterSets parameter_sets_;
  uint32_t coded_width_ = 0, coded_height_ = 0;
  uint32_t negotiated_profile_ = 0, negotiated_level_ = 0;
  uint32_t pending_input_requests_ = 0;
  std::vector<uint8_t> sequence_header_;
  uint32_t width_ = 0, height_ = 0, fps_ = 60;
  uint64_t frames_submitted_ = 0, first_timestamp_us_ = 0;
  std::set<MfTransformId> tried_;
  std::vector<MfTransformId> tried_order_;
};

}  // namespace orvane_m0
