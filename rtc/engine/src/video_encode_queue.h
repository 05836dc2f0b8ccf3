#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "m1/media.h"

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
  std::thread thread_;
};

}  // namespace m1
