#pragma once

// Received video on its way from the transport to a decoder of the viewer's factory: whole
// access units with their key flag and RTP time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "m1/media.h"

namespace m1 {

// One clock for the received video of a session: the RTP time of a new stream (a rebuilt
// transport, whose sender starts at a random time) continues one frame after the last access
// unit of the old one, so pictures never seem older than those already shown. Any thread.
class ReceiveTimeline {
 public:
  static constexpr uint32_t kFrameTicks = 1500;  // one frame at 60 fps on the 90 kHz clock
  // A number for a new stream.
  uint64_t begin_stream();
  // The session time of an access unit of `stream` at its own RTP time; nothing for a stream
  // older than one already mapped.
  std::optional<uint32_t> map(uint64_t stream, uint32_t rtp_timestamp);

 private:
  std::mutex mutex_;
  uint64_t streams_ = 0;
  uint64_t current_ = 0;  // the stream the offset belongs to
  uint32_t offset_ = 0;
  uint32_t last_ = 0;
  bool any_ = false;
};

// Feeds one stream's access units to its decoder. A unit the decoder cannot decode asks the
// sender for a key frame. Called on the transport's receive thread only.
class AccessUnitReceiver {
 public:
  AccessUnitReceiver(std::unique_ptr<VideoDecoder> decoder, std::shared_ptr<ReceiveTimeline> timeline,
                     DecodedImageCallback on_decoded, std::function<void()> request_key_frame);
  ~AccessUnitReceiver();
  AccessUnitReceiver(const AccessUnitReceiver&) = delete;
  AccessUnitReceiver& operator=(const AccessUnitReceiver&) = delete;

  // False when the decoder refuses its settings.
  bool start(const VideoDecoderSettings& settings);
  // Returns the decoder's result.
  int32_t on_access_unit(const uint8_t* data, size_t size, bool key_frame, uint32_t rtp_timestamp,
                         int64_t render_time_ms);
  uint64_t key_frame_requests() const { return key_requests_; }

 private:
  std::unique_ptr<VideoDecoder> decoder_;
  std::shared_ptr<ReceiveTimeline> timeline_;
  uint64_t stream_;
  DecodedImageCallback on_decoded_;
  std::function<void()> request_key_frame_;
  bool started_ = false;
  uint64_t key_requests_ = 0;
};

}  // namespace m1
