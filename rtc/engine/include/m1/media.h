#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "m1/video_codec_settings.h"

namespace m1 {

// A picture held by its source in a form only that source's encoders read (the desktop's
// converted images). The source keeps it from being overwritten while a reference lives.
class NativeVideoBuffer {
 public:
  virtual ~NativeVideoBuffer() = default;
};

// One picture: raw I420 (planes packed, stride = width) or a native buffer.
struct VideoFrame {
  int32_t width = 0;
  int32_t height = 0;
  int64_t timestamp_us = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
  std::shared_ptr<NativeVideoBuffer> native;
  uint16_t id = 0;
  uint32_t rtp_timestamp = 0;  // received video: the 90 kHz time of the access unit it came from
};

// One encoded access unit (Annex B) handed to the packetiser.
struct EncodedImage {
  const uint8_t* data = nullptr;
  size_t size = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool key_frame = false;
  uint32_t rtp_timestamp = 0;
  int64_t capture_time_ms = 0;
};

// Where an encoder's access units go; false when the packetiser did not take it.
using EncodedImageCallback = std::function<bool(const EncodedImage&)>;

struct VideoEncoderSettings {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t max_fps = 30;
  uint32_t start_bitrate_kbps = 0;
};

// An encoder made by the host's encoder factory for the negotiated format. All calls come from
// one thread (the transport's encoder thread).
class VideoEncoder {
 public:
  static constexpr int32_t kOk = 0, kNoOutput = 1, kError = -1, kUninitialized = -7;
  virtual ~VideoEncoder() = default;
  virtual int32_t init_encode(const VideoEncoderSettings& settings) = 0;
  virtual int32_t register_callback(EncodedImageCallback callback) = 0;
  virtual int32_t release() = 0;
  // `key_frame`: the peer asked for a key frame (picture loss).
  virtual int32_t encode(const VideoFrame& frame, bool key_frame) = 0;
  // Zero is ignored.
  virtual void set_rates(uint32_t bitrate_bps, double fps) = 0;
  // The bit rate the encoder works to now; 0 when it cannot say.
  virtual uint32_t applied_bitrate() const { return 0; }
};

// A source of raw pictures; the transport installs a sink and the source pushes from its own thread.
class VideoTrackSource {
 public:
  virtual ~VideoTrackSource() = default;
  virtual void set_sink(std::function<void(const VideoFrame&)> sink) = 0;
  virtual int32_t width() const = 0;
  virtual int32_t height() const = 0;
  virtual int32_t fps() const = 0;
};

class VideoFrameSink {
 public:
  virtual ~VideoFrameSink() = default;
  virtual void on_frame(const VideoFrame& frame) = 0;
};

class VideoEncoderFactory {
 public:
  virtual ~VideoEncoderFactory() = default;
  virtual std::vector<SdpVideoFormat> supported_formats() const = 0;
  // An encoder for one of the supported formats; null leaves encoding to the transport's own
  // encoder (raw pictures only).
  virtual std::unique_ptr<VideoEncoder> create(const SdpVideoFormat&) { return nullptr; }
};

struct VideoDecoderSettings {
  int32_t max_width = 0;  // 0: not known
  int32_t max_height = 0;
  int32_t cores = 1;  // threads the decoder may use
};

struct VideoDecoderInfo {
  std::string implementation_name;
  bool hardware_accelerated = false;
};

// Where a decoder's pictures go; its result is the receiver's status (0 taken).
using DecodedImageCallback = std::function<int32_t(const VideoFrame&)>;

// A decoder made by the viewer's decoder factory for the negotiated format. The transport calls
// it in this order: configure, register_decode_complete_callback, decode any number of times,
// release; decode and the callback run on the transport's receive thread.
class VideoDecoder {
 public:
  static constexpr int32_t kOk = 0, kError = -1, kUninitialized = -7;
  virtual ~VideoDecoder() = default;
  virtual bool configure(const VideoDecoderSettings& settings) = 0;
  virtual int32_t register_decode_complete_callback(DecodedImageCallback callback) = 0;
  // One whole Annex-B access unit with its key flag and RTP timestamp. kError asks the sender for
  // a key frame.
  virtual int32_t decode(const EncodedImage& image, int64_t render_time_ms) = 0;
  virtual int32_t release() = 0;
  virtual VideoDecoderInfo decoder_info() const = 0;
};

class VideoDecoderFactory {
 public:
  virtual ~VideoDecoderFactory() = default;
  virtual std::vector<SdpVideoFormat> supported_formats() const = 0;
  // Where pictures decoded by the transport's own decoder go; may be null.
  virtual std::shared_ptr<VideoFrameSink> frame_sink() = 0;
  // A decoder for the negotiated format; null leaves decoding to the transport (pictures then go
  // to frame_sink).
  virtual std::unique_ptr<VideoDecoder> create(const SdpVideoFormat&) { return nullptr; }
};

}  // namespace m1
