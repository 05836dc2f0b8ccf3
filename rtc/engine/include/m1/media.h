#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "m1/video_codec_settings.h"

namespace m1 {

// One raw picture in I420 layout (planes packed, stride = width).
struct VideoFrame {
  int32_t width = 0;
  int32_t height = 0;
  int64_t timestamp_us = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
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
};

class VideoDecoderFactory {
 public:
  virtual ~VideoDecoderFactory() = default;
  virtual std::vector<SdpVideoFormat> supported_formats() const = 0;
  // Where decoded pictures go; may be null.
  virtual std::shared_ptr<VideoFrameSink> frame_sink() = 0;
};

}  // namespace m1
