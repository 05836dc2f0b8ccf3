#pragma once
// The video decoder: one video stream of a medium on its own input over the byte source,
// decoded in software or on a hardware device, picture by picture into DecodedVideoFrames.
// The reading half (input, seeks) and the decoding half (VideoCodec) may live on different
// threads; each half belongs to one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zandrel/media_ffmpeg/audio_decoder.h"
#include "zandrel/media_ffmpeg/decode_error.h"
#include "zandrel/media_ffmpeg/media_input.h"
#include "zandrel/media_ffmpeg/stream_info.h"

struct AVCodecContext;
struct AVFrame;
struct AVStream;

namespace zandrel::media {

// The renderer's GPU device as a decoder sees it: attaching it makes a codec context decode
// into device pictures. The D3D11VA bridge fills this seam; false means it could not attach.
class HardwareDevice {
 public:
  virtual ~HardwareDevice() = default;
  virtual bool attach(AVCodecContext* context) = 0;
};

inline constexpr const char* kDecodeModeHardware = "d3d11va-zerocopy";
inline constexpr const char* kDecodeModeSoftware = "software";
inline constexpr const char* kHardwareApiName = "D3D11VA";

// The names of the transfer characteristics the renderer knows; none for the others.
std::optional<std::string> transfer_name(int transfer);
// Clockwise display rotation (0, 90, 180, 270) of a counterclockwise display-matrix angle.
int32_t rotation_from_angle(double counterclockwise_degrees);
int32_t stream_rotation_degrees(const AVStream* stream);
// 1 / frame rate truncated to whole milliseconds, 33 when the rate is not a positive number.
uint64_t frame_duration_ms(double frame_rate);

struct DecodedVideoFrame {
  std::optional<std::string> transfer;
  int64_t pts_ms = 0;
  uint64_t duration_ms = 0;
  uint64_t generation = 0;
  OwnedFrame frame;
  int32_t rotation = 0;
  float peak_luminance = 0;
  uint8_t dolby_vision_compatibility = 0;
  uint8_t bit_depth = 0;
  bool has_dolby_vision = false;
  uint8_t dolby_vision_profile = 0;
  bool is_hardware = false;
  bool has_dolby_vision_rpu = false;
  bool interlaced = false;
  bool top_field_first = false;
};
// The picture referenced again; none when FFmpeg cannot.
std::optional<DecodedVideoFrame> clone_video_frame(const DecodedVideoFrame& frame);

class VideoCodec {
 public:
  VideoStreamInfo info;
  std::optional<std::string> fallback_reason;
  std::unique_ptr<AVCodecContext, CodecContextDeleter> context;
  std::string decode_mode = kDecodeModeSoftware;
  uint64_t last_generation = 0;
  bool hardware = false;
  // A flush asked for and not done yet: the next packet decides whether it is needed.
  bool flush_pending = false;
  // The end of the input was sent: only a flush makes the decoder take packets again.
  bool drained = false;
  // H.264 decoders go on from an IDR without a flush (which would free and rebuild all their
  // per-picture tables); their pictures carry their own packet's generation, so the ones still
  // in the decoder from before a seek are told apart.
  bool continues_at_idr = false;
  int nal_length_size = 0;
};

struct VideoDecoder {
  VideoStreamInfo info;
  MediaInput input;
  VideoCodec codec;
};

Result<VideoDecoder, DecodeError> open_video_decoder(SharedSource source, const std::optional<std::string>& name_hint,
                                                     std::optional<int> stream, bool keyframes_only,
                                                     std::shared_ptr<HardwareDevice> device);
// Thumbnails: automatic stream, software, key frames only.
inline Result<VideoDecoder, DecodeError> open_keyframe_decoder(SharedSource s, const std::optional<std::string>& n) {
  return open_video_decoder(std::move(s), n, std::nullopt, true, nullptr);
}
inline Result<VideoDecoder, DecodeError> open_video_decoder_hw(SharedSource s, const std::optional<std::string>& n,
                                                               std::optional<int> stream,
                                                               std::shared_ptr<HardwareDevice> device) {
  return open_video_decoder(std::move(s), n, stream, false, std::move(device));
}
inline Result<VideoDecoder, DecodeError> open_video_decoder_sw(SharedSource s, const std::optional<std::string>& n,
                                                               std::optional<int> stream) {
  return open_video_decoder(std::move(s), n, stream, false, nullptr);
}

Result<std::optional<MediaPacket>, DecodeError> read_video_packet(VideoDecoder& decoder, uint64_t generation);
// True when the decoder is full: receive pictures, then send the same packet again.
Result<bool, DecodeError> video_send_packet(VideoCodec& codec, const MediaPacket* packet);
Result<std::optional<DecodedVideoFrame>, DecodeError> video_receive_frame(VideoCodec& codec);
// Drops what the decoder holds from before a seek; pictures received before the next packet is
// sent may still be old ones, with their old generation.
void video_flush(VideoCodec& codec);
Result<Ok, DecodeError> video_seek(VideoDecoder& decoder, int64_t position_ms);
// The first picture the decoder produces after the key frame at or before the position.
Result<DecodedVideoFrame, DecodeError> decode_frame_near(VideoDecoder& decoder, int64_t position_ms);

}  // namespace zandrel::media
