#include "video_encode_queue.h"

#include <utility>

#include "engine_log.h"

namespace m1 {

VideoEncodeQueue::VideoEncodeQueue(std::unique_ptr<VideoEncoder> encoder, VideoEncoderSettings settings,
                                   EncodedImageCallback output)
    : encoder_(std::move(encoder)), settings_(settings), output_(std::move(output)) {
  thread_ = std::thread([this] { loop(); });
}

VideoEncodeQueue::~VideoEncodeQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    waiting_.reset();
  }
  cv_.notify_all();
  thread_.join();
}

void VideoEncodeQueue::push(const VideoFrame& frame) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (waiting_) ++replaced_;
    waiting_ = frame;
    if (!frame.native && frame.data) {
      waiting_bytes_.assign(frame.data, frame.data + frame.size);
      waiting_->data = nullptr;
    } else {
      waiting_bytes_.clear();
    }
  }
  cv_.notify_one();
}

void VideoEncodeQueue::request_key_frame() {
  std::lock_guard lock(mutex_);
  key_requested_ = true;
}

uint64_t VideoEncodeQueue::replaced() const {
  std::lock_guard lock(mutex_);
  return replaced_;
}

void VideoEncodeQueue::loop() {
  // Every call of the encoder comes from this one thread; it is initialised with the first frame.
  bool initialised = false, ready = false;
  std::vector<uint8_t> bytes;
  for (;;) {
    VideoFrame frame;
    bool key = false;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || waiting_.has_value(); });
      if (stopping_) break;
      frame = std::move(*waiting_);
      waiting_.reset();
      bytes.swap(waiting_bytes_);
      key = key_requested_;
      key_requested_ = false;
    }
    if (!frame.native) {
      frame.data = bytes.data();
      frame.size = bytes.size();
    }
    if (!initialised) {
      initialised = true;
      if (frame.width > 0 && frame.height > 0) {
        settings_.width = frame.width;
        settings_.height = frame.height;
      }
      ready = encoder_->register_callback(output_) == VideoEncoder::kOk &&
              encoder_->init_encode(settings_) == VideoEncoder::kOk;
      if (!ready) engine_log.error("rtc_video_encoder_unavailable");
    }
    if (ready) encoder_->encode(frame, key);
  }
  if (initialised) encoder_->release();
}

}  // namespace m1
