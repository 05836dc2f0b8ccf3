#pragma once
// Descriptions of the stream a video or audio decoder was opened on. Plain records: the
// workers' events carry them, so they stay free of FFmpeg types.

#include <cstdint>
#include <optional>
#include <string>

namespace zandrel::media {

struct VideoStreamInfo {
  std::string codec;
  std::string decode_mode;  // "d3d11va-zerocopy" or "software"
  double frame_rate = 0;
  std::optional<std::string> transfer;
  int32_t stream_index = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t time_base_num = 0;
  int32_t time_base_den = 0;
  int32_t rotation = 0;  // clockwise: 0, 90, 180 or 270
  // The container's sample aspect ratio; 0/0 when it states none.
  int32_t sample_aspect_num = 0;
  int32_t sample_aspect_den = 0;
  float peak_luminance = 0;
  bool has_dolby_vision = false;
  uint8_t dolby_vision_profile = 0;
  uint8_t bit_depth = 0;
  uint8_t dolby_vision_compatibility = 0;
  bool operator==(const VideoStreamInfo&) const = default;
};

struct AudioStreamInfo {
  std::string codec;
  int32_t stream_index = 0;
  uint32_t sample_rate = 0;
  int32_t time_base_num = 0;
  int32_t time_base_den = 0;
  uint16_t channels = 0;
  bool operator==(const AudioStreamInfo&) const = default;
};

}  // namespace zandrel::media
