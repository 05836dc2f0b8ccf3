#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "m1/media.h"
#include "m1/video_codec_settings.h"

namespace m1 {

// The encoder thread of a video source whose encoder comes from the host's factory: it keeps one
// waiting frame (a newer one replaces it, so a slow encoder never builds a backlog and frees the
// source's buffers), encodes on its own thread and hands access units to `output`. A key request
// (picture loss from the peer) goes with the next frame encoded.
class VideoEncodeQueue {
 public:
  VideoEncodeQueue(std::unique_ptr<VideoEncoder> encoder, VideoEncoderSettings settings, EncodedImageCallback output);
  // Stops the thread (a frame being encoded finishes), drops the waiting frame, releases the encoder.
  ~VideoEncodeQueue();
  VideoEncodeQueue(const VideoEncodeQueue&) = delete;
  VideoEncodeQueue& operator=(const VideoEncodeQueue&) = delete;

  // Any thread. Raw pictures are copied; native buffers are held by reference.
  void push(const VideoFrame& frame);
  void request_key_frame();
  // Frames replaced while waiting, for tests and statistics.
  uint64_t replaced() const;
  // Rates for the encoder, applied on its thread before the next frame (zero leaves one as it was).
  void set_rates(uint32_t bitrate_bps, double fps);
  // Access units the encoder delivered.
  uint64_t frames_encoded() const { return frames_encoded_.load(); }
  // The size of the last access unit the encoder delivered ({0, 0} before any): an encoder may
  // scale the picture it is given.
  VideoSize output_size() const {
    const uint64_t packed = output_size_.load();
    return {static_cast<int32_t>(packed >> 32), static_cast<int32_t>(packed & 0xffffffffu)};
  }
  // The rate the encoder says it applies, else the last one given to it (0 before any).
  uint32_t target_bitrate() const;

 private:
  void loop();

  std::unique_ptr<VideoEncoder> encoder_;
  VideoEncoderSettings settings_;
  EncodedImageCallback output_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<VideoFrame> waiting_;
  std::vector<uint8_t> waiting_bytes_;
  bool key_requested_ = false;
  bool stopping_ = false;
  uint64_t replaced_ = 0;
  uint32_t pending_bps_ = 0;  // rates not yet given to the encoder
  double pending_fps_ = 0;
  bool rates_pending_ = false;
  std::atomic<uint64_t> frames_encoded_{0};
  std::atomic<uint64_t> output_size_{0};  // width << 32 | height
  std::atomic<uint32_t> given_bps_{0};
  std::atomic<uint32_t> applied_bps_{0};
  std::thread thread_;
};

}  // namespace m1
