#include "video_encode_queue.h"

#include <utility>

#include "engine_log.h"

namespace m1 {

VideoEncodeQueue::VideoEncodeQueue(std::unique_ptr<VideoEncoder> encoder, VideoEncoderSettings settings,
                                   EncodedImageCallback output)
    : encoder_(std::move(encoder)), settings_(settings), given_bps_(settings.start_bitrate_kbps * 1000) {
  output_ = [this, out = std::move(output)](const EncodedImage& image) {
    ++frames_encoded_;
    output_size_ = uint64_t{static_cast<uint32_t>(image.width)} << 32 | static_cast<uint32_t>(image.height);
    return out(image);
  };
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

void VideoEncodeQueue::set_rates(uint32_t bitrate_bps, double fps) {
  std::lock_guard lock(mutex_);
  if (bitrate_bps > 0) pending_bps_ = given_bps_ = bitrate_bps;
  if (fps > 0) pending_fps_ = fps;
  rates_pending_ = true;
}

uint32_t VideoEncodeQueue::target_bitrate() const {
  const uint32_t applied = applied_bps_.load();
  return applied > 0 ? applied : given_bps_.load();
}

void VideoEncodeQueue::loop() {
  // Every call of the encoder comes from this one thread; it is initialised with the first frame.
  bool initialised = false, ready = false;
  std::vector<uint8_t> bytes;
  for (;;) {
    VideoFrame frame;
    bool key = false;
    uint32_t bps = 0;
    double fps = 0;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || waiting_.has_value(); });
      if (stopping_) break;
      frame = std::move(*waiting_);
      waiting_.reset();
      bytes.swap(waiting_bytes_);
      key = key_requested_;
      key_requested_ = false;
      if (rates_pending_) {
        bps = pending_bps_;
        fps = pending_fps_;
        rates_pending_ = false;
      }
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
    if (!ready) continue;
    if (bps > 0 || fps > 0) encoder_->set_rates(bps, fps);
    encoder_->encode(frame, key);
    applied_bps_ = encoder_->applied_bitrate();
  }
  if (initialised) encoder_->release();
}

}  // namespace m1
