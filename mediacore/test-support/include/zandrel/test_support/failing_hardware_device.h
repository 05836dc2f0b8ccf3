#pragma once
// A stand-in for the renderer's GPU device: attaching it makes a decoder count as a zero-copy
// hardware decoder (it still decodes in system memory), and the pictures of chosen packets
// fail to get their buffers, so decoding those packets fails.

#include <atomic>
#include <cstdint>
#include <set>

#include "zandrel/media_ffmpeg/video_decoder.h"

namespace zandrel::test_support {

class FailingHardwareDevice final : public media::HardwareDevice {
 public:
  // Pictures are counted from 1 over every decoder this device was attached to.
  explicit FailingHardwareDevice(std::set<uint64_t> failing_pictures = {}, bool attachable = true)
      : failing_(std::move(failing_pictures)), attachable_(attachable) {}

  bool attach(AVCodecContext* context) override;

  uint64_t attaches() const { return attaches_.load(); }
  uint64_t pictures() const { return pictures_.load(); }
  uint64_t failures() const { return failures_.load(); }

 private:
  static int get_buffer(AVCodecContext* context, AVFrame* frame, int flags);

  const std::set<uint64_t> failing_;
  const bool attachable_;
  std::atomic<uint64_t> attaches_{0};
  std::atomic<uint64_t> pictures_{0};
  std::atomic<uint64_t> failures_{0};
};

}  // namespace zandrel::test_support
