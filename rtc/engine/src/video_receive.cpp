#include "m1/video_receive.h"

namespace m1 {

uint64_t ReceiveTimeline::begin_stream() {
  std::lock_guard lock(mutex_);
  return ++streams_;
}

std::optional<uint32_t> ReceiveTimeline::map(uint64_t stream, uint32_t rtp_timestamp) {
  std::lock_guard lock(mutex_);
  if (stream != current_) {
    // Only a newer stream takes over: the old one may still deliver while it closes.
    if (stream < current_) return std::nullopt;
    current_ = stream;
    offset_ = any_ ? last_ + kFrameTicks - rtp_timestamp : 0;
  }
  last_ = rtp_timestamp + offset_;
  any_ = true;
  return last_;
}

AccessUnitReceiver::AccessUnitReceiver(std::unique_ptr<VideoDecoder> decoder, std::shared_ptr<ReceiveTimeline> timeline,
                                       DecodedImageCallback on_decoded, std::function<void()> request_key_frame)
    : decoder_(std::move(decoder)),
      timeline_(timeline ? std::move(timeline) : std::make_shared<ReceiveTimeline>()),
      stream_(timeline_->begin_stream()),
      on_decoded_(std::move(on_decoded)),
      request_key_frame_(std::move(request_key_frame)) {}

AccessUnitReceiver::~AccessUnitReceiver() {
  if (decoder_ && started_) decoder_->release();
}

bool AccessUnitReceiver::start(const VideoDecoderSettings& settings) {
  if (!decoder_ || !decoder_->configure(settings)) return false;
  decoder_->register_decode_complete_callback(
      [this](const VideoFrame& frame) { return on_decoded_ ? on_decoded_(frame) : 0; });
  started_ = true;
  return true;
}

int32_t AccessUnitReceiver::on_access_unit(const uint8_t* data, size_t size, bool key_frame, uint32_t rtp_timestamp,
                                           int64_t render_time_ms) {
  if (!started_) return VideoDecoder::kUninitialized;
  EncodedImage image;
  image.data = data;
  image.size = size;
  image.key_frame = key_frame;
  const auto time = timeline_->map(stream_, rtp_timestamp);
  if (!time) return VideoDecoder::kOk;  // a stream that a newer one replaced
  image.rtp_timestamp = *time;
  const int32_t result = decoder_->decode(image, render_time_ms);
  if (result == VideoDecoder::kError) {
    ++key_requests_;
    if (request_key_frame_) request_key_frame_();
  }
  return result;
}

}  // namespace m1
