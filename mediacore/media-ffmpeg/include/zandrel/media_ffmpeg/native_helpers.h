#pragma once
// Small stateless helpers over FFmpeg used by the engine and the extraction paths: error
// constants, display rotation, colour properties of frames and streams, Dolby Vision metadata
// checks, hardware frame download, decoder threads, the log bridge's level mapping and versions.
// Null arguments give the neutral value named at each helper.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "zandrel/shared/library_log.h"

struct AVCodecContext;
struct AVFrame;
struct AVStream;

namespace zandrel::media {

// Colour description of a frame or a stream; zero where unknown.
struct FrameColorInfo {
  int32_t width = 0;
  int32_t height = 0;
  int32_t format = 0;
  int32_t bit_depth = 0;
  int32_t frame_flags = 0;  // kFrameFlag* bits; 0 for streams
  int32_t range = 0;
  int32_t primaries = 0;
  int32_t transfer = 0;
  int32_t matrix = 0;
  int32_t chroma_location = 0;
  int32_t dovi_profile = 0;        // streams only
  int32_t dovi_compatibility = 0;  // streams only
  bool dovi_usable = false;        // frames only
  float mastering_min = 0;         // nits
  float mastering_max = 0;         // nits
  uint32_t max_cll = 0;
  uint32_t max_fall = 0;
  bool operator==(const FrameColorInfo&) const = default;
};

// The interlacing bits of frame_flags (the values later FFmpeg versions give AVFrame.flags).
inline constexpr int32_t kFrameFlagInterlaced = 1 << 3;
inline constexpr int32_t kFrameFlagTopFieldFirst = 1 << 4;

int32_t averror_eof();
int32_t averror_invaliddata();
int32_t averror_exit();
int32_t averror_eagain();
int32_t avseek_size();
int32_t avfmt_flag_custom_io();

// Degrees of the stream's display matrix (counter-clockwise, as FFmpeg reports it); 0 without a
// matrix of at least 36 bytes, for a degenerate matrix or a null stream.
double stream_display_rotation(const AVStream* stream);

// Sets the decoder's thread count when n > 0.
void codec_context_set_thread_count(AVCodecContext* context, int n);

// The hardware frame's picture and properties into `destination`; AVERROR(EINVAL) for a null
// frame or one without a hardware frames context.
int download_hw_frame(AVFrame* destination, const AVFrame* hardware_frame);

// Null frame or stream: `out` is left as it is.
void frame_color_properties(const AVFrame* frame, FrameColorInfo* out);
void stream_color_properties(const AVStream* stream, FrameColorInfo* out);

bool frame_is_software(const AVFrame* frame);

// Dolby Vision metadata side data of at least 48 bytes whose header, mapping and colour blocks
// lie inside it and whose header sets the disable-residual flag.
bool dovi_metadata_usable(std::span<const uint8_t> side_data);
bool dovi_usable(const AVFrame* frame);

// FFmpeg's level to the library log's; none for quiet.
std::optional<library_log::Level> ffmpeg_log_level(int level);
// The callback installed by install_native_log_bridge: drops what is above av_log_get_level(),
// formats into 2048 bytes (longer messages are cut) and forwards under the target "ffmpeg".
void ffmpeg_log_callback(void* context, int level, const char* format, va_list arguments);
inline constexpr size_t kFfmpegLogLineBytes = 2048;

// av_version_info, "unknown" when it has none.
std::string ffmpeg_version_string();

}  // namespace zandrel::media
