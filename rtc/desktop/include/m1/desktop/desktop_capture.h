#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "m1/desktop/display_info.h"
#include "m1/desktop/nv12.h"
#include "m1/desktop/x11_duplicator.h"
#include "m1/engine.h"
#include "m1/media.h"

namespace m1 {

using SlotFlags = std::array<std::atomic<bool>, X11Duplicator::kSlots>;

// Kinds of frame: 0 a fresh image, 1 refinement, 2 repeat, 3 key repeat.
enum RepeatKind : uint32_t { kFreshFrame = 0, kRefinementFrame = 1, kRepeatFrame = 2, kKeyRepeatFrame = 3 };

// One converted desktop image as the encoder receives it. Its slot stays busy (the capture does
// not write it) until the last frame or repeat that refers to it is gone.
class Nv12Frame final : public NativeVideoBuffer {
 public:
  ~Nv12Frame() override;
  uint32_t width = 0, height = 0;
  CaptureStamp stamp;
  uint16_t switch_token = 0;
  std::shared_ptr<const Nv12Buffer> image;
  std::shared_ptr<SlotFlags> slot_flags;  // cleared on destruction; empty in repeats
  std::shared_ptr<const Nv12Frame> repeated_frame;
  uint32_t repeat_kind = kFreshFrame;
  uint32_t generation = 0;
  uint64_t refresh_snapshot = 0;
  Nv12Image picture() const { return image ? image->image() : Nv12Image{}; }
};

// The host's video source: a capture thread takes the chosen monitor's image when it changes,
// converts it into one of three NV12 slots and delivers it as a native frame; it re-sends the
// held image as a key repeat when a refresh is due on an idle desktop, recovers from a lost
// display (12 s at most), and switches monitors on request. With static video on (the shared
// record's `enabled`), an idle desktop is repeated every 500 ms (every 34 ms while a display switch
// is pending) and may be offered once as a refinement.
//
// Used by the host program: initialize, hand to the engine as its video source (with
// `static_video`, `encoder_health`, `quality` and `recovery_timed_out` for the watchdog), start
// after the engine exists, stop after its run loop returned.
class DesktopCapture final : public VideoTrackSource {
 public:
  static constexpr uint32_t kNoDisplay = 0xFFFFFFFFu;

  // `x_display`: the X display to capture (empty: $DISPLAY).
  explicit DesktopCapture(std::shared_ptr<QualityProfile> quality, std::string x_display = {});
  ~DesktopCapture() override;  // stops the thread
  DesktopCapture(const DesktopCapture&) = delete;
  DesktopCapture& operator=(const DesktopCapture&) = delete;

  // Opens the primary monitor (height limit 720 with M1_WEAK_PROFILE). False: the host's start
  // failure "host_capture_init_failed".
  bool initialize();
  DisplayInfo current_display() const;
  // The monitors of the display, each with its id for `request_display_switch`.
  std::vector<DisplayInfo> enumerate_displays() const;
  // Asks the capture thread to capture monitor `id`; a request not yet taken is replaced. A
  // non-zero token is reported back by `applied_token` or `failed_token`; token 0 switches
  // silently and calls the display-changed callback. False for kNoDisplay.
  bool request_display_switch(uint32_t id, uint16_t token);
  uint16_t applied_token() const { return applied_token_.load(); }
  uint16_t failed_token() const { return failed_token_.load(); }
  // Called on the capture thread when the display changes without a token and after every
  // successful recovery. Set before `start`.
  void set_on_display_changed(std::function<void(const DisplayInfo&)> callback);
  void set_ten_bit_requested(bool on) { ten_bit_requested_ = on; }
  // Throws std::system_error when the thread cannot start.
  void start();
  void stop();
  bool recovery_timed_out() const { return recovery_timed_out_.load(); }
  // The display was lost and is being reopened.
  bool recovering() const { return recovering_.load(); }
  // A key frame is wanted (the peer's picture loss, or the engine's refresh).
  void generate_key_frame() { static_video_->request_refresh(); }

  const std::shared_ptr<StaticDesktopVideo>& static_video() const { return static_video_; }
  const std::shared_ptr<DesktopEncoderHealth>& encoder_health() const { return encoder_health_; }
  const std::shared_ptr<QualityProfile>& quality() const { return quality_; }

  // VideoTrackSource: native frames of the captured monitor's converted size.
  void set_sink(std::function<void(const VideoFrame&)> sink) override;
  int32_t width() const override;
  int32_t height() const override;
  int32_t fps() const override;

 private:
  // The capture thread: each turn recovers, paces, applies what was asked, claims a slot and
  // delivers what it took.
  void run();
  struct Loop;
  struct Take;
  enum class Turn { Go, Again, Stop };  // Again: the next turn at once; Stop: the thread ends
  void reset_pictures(Loop& loop);
  void enter_recovery(Loop& loop, int64_t now);
  Turn recover(Loop& loop, int64_t now);
  bool pace(const Loop& loop, const ProfileTarget& profile);  // false when stop was asked
  Turn apply_bit_depth(Loop& loop);
  void apply_display_switch(Loop& loop);
  bool settle_pictures(Loop& loop, uint64_t word);
  int claim_slot(const Loop& loop);
  void free_slot(uint32_t slot);
  bool idle_turn(Loop& loop, Take& take);
  void deliver_new_frame(Loop& loop, const Take& take, const ProfileTarget& profile);
  bool any_slot_busy() const;
  void deliver(std::shared_ptr<const Nv12Frame> frame);
  std::shared_ptr<const Nv12Frame> repeat_of(const std::shared_ptr<const Nv12Frame>& held, uint32_t kind);
  void set_display(const DisplayInfo& info);
  bool wait(int64_t until_us);  // false when stop was asked

  std::shared_ptr<StaticDesktopVideo> static_video_;
  std::shared_ptr<DesktopEncoderHealth> encoder_health_;
  std::shared_ptr<QualityProfile> quality_;
  X11Duplicator duplicator_;
  std::atomic<bool> recovery_timed_out_{false};
  std::atomic<bool> recovering_{false};
  std::shared_ptr<SlotFlags> slot_busy_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> pending_switch_{kNoDisplay};
  std::atomic<bool> ten_bit_requested_{false};
  std::atomic<uint16_t> applied_token_{0};
  std::atomic<uint16_t> failed_token_{0};
  std::function<void(const DisplayInfo&)> on_display_changed_;
  mutable std::mutex display_lock_;
  DisplayInfo display_;
  int32_t out_width_ = 0, out_height_ = 0;  // under display_lock_
  std::mutex sink_lock_;
  std::function<void(const VideoFrame&)> sink_;
  int64_t last_delivery_us_ = 0;
  int64_t last_delivery_ms_ = -150;
  int64_t last_slot_us_ = 0;      // the pacing slot of the last delivery
  int64_t slot_interval_us_ = 0;  // 0: unpaced
};

}  // namespace m1
