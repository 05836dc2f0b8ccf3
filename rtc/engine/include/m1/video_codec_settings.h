#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace m1 {

// A video format as announced in SDP: the codec name and its fmtp parameters.
struct SdpVideoFormat {
  std::string name;
  std::map<std::string, std::string> parameters;
  bool operator==(const SdpVideoFormat&) const = default;
};

// 0 any codec, 1 H.264 only, 2 H.265 only.
int video_codec_from_env();
// 0 automatic, 1 8-bit only, 2 10-bit only.
int color_depth_from_env();

SdpVideoFormat make_hevc_format(bool main10, bool level156);
bool is_hevc_main10(const SdpVideoFormat& format);
bool is_hevc_level156_high_tier(const SdpVideoFormat& format);
// Whether `other` names the stream `local` describes: same codec name (case-insensitive); for
// H.264 the same profile (the level aside) and packetization mode, for H.265 the same profile-id.
bool is_same_video_format(const SdpVideoFormat& local, const SdpVideoFormat& other);

// The host's preference order of formats for the given capabilities and settings.
std::vector<SdpVideoFormat> desktop_video_formats(bool hevc_main, int codec, bool hevc_main10, int depth,
                                                  bool level156);

// Probe of a separate encoder device: encodes a 3840x2160 picture as Main or Main10 at 60 or 120 fps.
using HevcProbe = std::function<bool(bool main10, bool at_120)>;
// `shared_device`: the encoder device is the capture device. `probe` is used only for a separate device.
std::vector<SdpVideoFormat> host_video_formats(bool shared_device, const HevcProbe& probe, uint32_t tiers);

struct VideoSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const VideoSize&) const = default;
};
VideoSize fit_video_size(int32_t width, int32_t height, uint32_t height_limit);

struct HevcStreamInfo {
  uint8_t profile = 0;
  uint8_t tier = 0;
  uint8_t level = 0;
  uint8_t has_vps = 0;
  uint8_t has_pps = 0;
  uint8_t has_idr = 0;
};
HevcStreamInfo inspect_hevc_parameter_sets(const uint8_t* data, size_t size);

// NAL units between Annex B start codes (00 00 01 or 00 00 00 01): where each one's header byte
// is and its length.
std::vector<std::pair<size_t, size_t>> find_nal_units(const uint8_t* data, size_t size);

// The payload of a NAL unit with its emulation-prevention bytes (the 03 after two zero bytes)
// removed; nothing for a null pointer.
std::vector<uint8_t> unescape_rbsp(const uint8_t* data, size_t size);

// Keeps an H.264 key frame's parameter sets once at its head. The payloader's own repeat of them
// goes before every slice of a key frame, and a parser on the way starts a new picture at each, so
// a picture of several slices reached the decoder in pieces.
class H264ParameterSets {
 public:
  // The bytes to send for an access unit: a key frame without SPS and PPS gets the last ones seen
  // ahead of it; anything else goes as it is. Valid until the next call.
  std::pair<const uint8_t*, size_t> carry(const uint8_t* data, size_t size, bool key_frame);

 private:
  std::vector<uint8_t> sets_;  // the last SPS and PPS, each behind a start code
  std::vector<uint8_t> out_;
};

struct MfHevcCapabilities {
  uint32_t count = 0;  // rows of the encode-mode ladder the hardware sustains, from the top
};
struct EncodeMode {
  uint32_t width;
  uint32_t height;
  uint32_t fps;
};
inline constexpr EncodeMode kEncodeModeLadder[4] = {
    {1920, 1080, 60}, {2560, 1440, 60}, {3840, 2160, 60}, {3840, 2160, 120}};
uint32_t pick_encode_mode(const MfHevcCapabilities& caps, uint32_t width, uint32_t height, uint32_t fps);

}  // namespace m1
