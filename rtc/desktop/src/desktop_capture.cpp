#include "m1/desktop/desktop_capture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "m1/desktop/input_desktop.h"
#include "steady_time.h"

namespace m1 {
namespace {

// After the last change the screen counts as quiet this long; its picture is then offered once
// more, so a last change lost on the way still reaches the viewer soon.
constexpr int64_t kQuietRepeatMs = 100;

}  // namespace

Nv12Frame::~Nv12Frame() {
  if (slot_flags && stamp.slot < slot_flags->size()) (*slot_flags)[stamp.slot].store(false);
}

DesktopCapture::DesktopCapture(std::shared_ptr<QualityProfile> quality, std::string x_display)
    : static_video_(StaticDesktopVideo::from_environment()),
      encoder_health_(std::make_shared<DesktopEncoderHealth>()),
      quality_(quality ? std::move(quality) : std::make_shared<QualityProfile>()),
      duplicator_(std::move(x_display)),
      slot_busy_(std::make_shared<SlotFlags>()) {}

DesktopCapture::~DesktopCapture() { stop(); }

bool DesktopCapture::initialize() {
  const uint32_t limit = std::getenv("M1_WEAK_PROFILE") ? 720 : 0;
  if (!duplicator_.initialize(0, limit)) return false;
  set_display(duplicator_.display_info());
  return true;
}

void DesktopCapture::set_display(const DisplayInfo& info) {
  std::lock_guard lock(display_lock_);
  display_ = info;
  out_width_ = duplicator_.out_width();
  out_height_ = duplicator_.out_height();
}

DisplayInfo DesktopCapture::current_display() const {
  std::lock_guard lock(display_lock_);
  return display_;
}

std::vector<DisplayInfo> DesktopCapture::enumerate_displays() const { return duplicator_.enumerate_displays(); }

bool DesktopCapture::request_display_switch(uint32_t id, uint16_t token) {
  if (id == kNoDisplay) return false;
  if (token != 0) failed_token_ = 0;
  pending_switch_ = static_cast<uint64_t>(token) << 32 | id;
  return true;
}

void DesktopCapture::set_on_display_changed(std::function<void(const DisplayInfo&)> callback) {
  on_display_changed_ = std::move(callback);
}

void DesktopCapture::start() {
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { run(); });  // throws std::system_error when it cannot start
}

void DesktopCapture::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void DesktopCapture::set_sink(std::function<void(const VideoFrame&)> sink) {
  std::lock_guard lock(sink_lock_);
  sink_ = std::move(sink);
}

int32_t DesktopCapture::width() const {
  std::lock_guard lock(display_lock_);
  return out_width_;
}

int32_t DesktopCapture::height() const {
  std::lock_guard lock(display_lock_);
  return out_height_;
}

int32_t DesktopCapture::fps() const {
  std::lock_guard lock(quality_->lock);
  return static_cast<int32_t>(quality_->snapshot_locked().fps);
}

bool DesktopCapture::any_slot_busy() const {
  return std::any_of(slot_busy_->begin(), slot_busy_->end(), [](const std::atomic<bool>& b) { return b.load(); });
}

bool DesktopCapture::wait(int64_t until_us) {
  // Short steps, so a stop request is seen within a few milliseconds.
  for (;;) {
    if (stop_) return false;
    const int64_t left = until_us - steady_us();
    if (left <= 0) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(std::min<int64_t>(left, 20000)));
  }
}

void DesktopCapture::deliver(std::shared_ptr<const Nv12Frame> frame) {
  VideoFrame v;
  v.width = static_cast<int32_t>(frame->width);
  v.height = static_cast<int32_t>(frame->height);
  v.timestamp_us = steady_us();
  v.id = static_cast<uint16_t>(frame->stamp.capture_id & 0xFFFF);
  v.native = std::const_pointer_cast<Nv12Frame>(std::move(frame));
  // Slots keep their cadence while pictures come one after another; after an idle spell (or a
  // late turn) the next interval counts from now.
  if (slot_interval_us_ > 0 && v.timestamp_us - last_slot_us_ < 2 * slot_interval_us_)
    last_slot_us_ += slot_interval_us_;
  else
    last_slot_us_ = v.timestamp_us;
  last_delivery_us_ = v.timestamp_us;
  last_delivery_ms_ = v.timestamp_us / 1000;
  static_video_->count(StaticDesktopVideo::kCaptureEmit);
  std::lock_guard lock(sink_lock_);
  if (sink_) sink_(v);
}

std::shared_ptr<const Nv12Frame> DesktopCapture::repeat_of(const std::shared_ptr<const Nv12Frame>& held,
                                                           uint32_t kind) {
  auto r = std::make_shared<Nv12Frame>();
  r->width = held->width;
  r->height = held->height;
  r->stamp = held->stamp;
  r->stamp.acquire_us = static_cast<uint64_t>(steady_us());
  r->switch_token = held->switch_token;
  r->image = held->image;
  r->repeated_frame = held;
  r->repeat_kind = kind;
  r->generation = held->generation;
  r->refresh_snapshot = static_video_->refresh_word.load();
  return r;
}

void DesktopCapture::run() {
  StaticDesktopVideo& sv = *static_video_;
  uint32_t refresh_hz = current_display().refresh_hz;
  int64_t recovery_start = -1, next_reinit = 0, backoff = 250;
  bool reinit_ok = false;
  std::shared_ptr<const Nv12Frame> held;
  // The newest picture taken, with its time, and whether the quiet repeat of it went out.
  std::shared_ptr<const Nv12Frame> newest;
  int64_t newest_ms = 0;
  bool quiet_repeat_sent = true;
  int64_t next_input_check = 0;
  uint32_t ring = 0;
  bool p010 = false;
  StaticDecisionState decision;
  auto reset = [&] {
    held.reset();
    newest.reset();
    decision.last_change_ms = decision.last_emit_ms = -1;
    sv.advance_epoch();
    if (sv.enabled) sv.generation.fetch_add(1);
  };
  auto enter_recovery = [&](int64_t now) {
    if (recovery_start < 0) {
      std::fprintf(stderr, "rtc_capture_recovering platform=windows\n");
      recovery_start = now;
      next_reinit = now;
      recovering_ = true;
    }
    reinit_ok = false;
    reset();
  };

  while (!stop_) {
    int64_t now = steady_ms();
    // 1-3. Recovery: reopen with back-off until an image comes, for 12 s at most.
    if (recovery_start >= 0 && now - recovery_start > 11999) {
      recovery_timed_out_ = true;
      break;
    }
    if (recovery_start >= 0 && now >= next_reinit) {
      next_reinit = now + backoff;
      backoff = std::min<int64_t>(backoff * 2, 2000);
      reinit_ok = false;
      reset();
      if (!any_slot_busy() && attach_input_desktop()) {
        const uint32_t current = current_display().id;
        if (duplicator_.open_output(current) || (current != 0 && duplicator_.open_output(0))) {
          reinit_ok = true;
          sv.request_refresh();
          next_reinit = std::max(next_reinit, now + 1500);
          DisplayInfo info = duplicator_.display_info();
          info.refresh_hz = refresh_hz = info.refresh_hz;
          set_display(info);
          if (on_display_changed_) on_display_changed_(info);
        }
      }
    }
    if (recovery_start >= 0 && !reinit_ok) {
      if (!wait(steady_us() + 20000)) break;
      continue;
    }

    // 4-5. Pacing at the profile's frame rate, and never above the rate the encoder announced.
    // Where the display's refresh rate is unknown (X11) nothing else paces the capture.
    const ProfileTarget profile = quality_->snapshot();
    uint32_t fps = std::max<uint32_t>(1, profile.fps);
    if (const uint32_t announced = encoder_health_->encode_fps.load(); announced > 0) fps = std::min(fps, announced);
    if (refresh_hz == 0 || fps < 60 || fps < refresh_hz) {
      slot_interval_us_ = 1000000 / fps;
      if (!wait(last_slot_us_ + slot_interval_us_)) break;
    } else {
      slot_interval_us_ = 0;
    }

    // 6. Bit depth.
    if (ten_bit_requested_ != p010) {
      held.reset();
      newest.reset();
      if (any_slot_busy()) {
        if (!wait(steady_us() + 1000)) break;
        continue;
      }
      reset();
      if (!duplicator_.set_p010(ten_bit_requested_)) {
        enter_recovery(steady_ms());
        reset();
        continue;
      }
      p010 = ten_bit_requested_;
    }

    // 7. Display switch.
    const uint64_t request = pending_switch_.exchange(kNoDisplay);
    const uint32_t requested = static_cast<uint32_t>(request & 0xFFFFFFFFu);
    const uint16_t token = static_cast<uint16_t>(request >> 32);
    const uint32_t current = current_display().id;
    if (requested != kNoDisplay && (token != 0 || requested != current)) {
      reset();
      const int64_t give_up = steady_us() + 250000;
      while (any_slot_busy() && steady_us() < give_up && !stop_)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (any_slot_busy()) {
        // The line first: whoever sees the failed token can read why.
        std::fprintf(stderr, "rtc_display_switch_timeout requested=%u\n", requested);
        if (token != 0) failed_token_ = token;
      } else {
        bool ok = requested == current ? duplicator_.reduplicate() : duplicator_.select_output(requested);
        if (!ok && !duplicator_.open_output(current) && current != 0) duplicator_.open_output(0);
        DisplayInfo info = duplicator_.display_info();
        refresh_hz = info.refresh_hz;
        set_display(info);
        if (token == 0 || (ok && info.id == requested)) {
          applied_token_ = token;
          if (token == 0 && on_display_changed_) on_display_changed_(info);
        } else {
          failed_token_ = token;
        }
      }
    }

    // 8. A held frame of an old epoch, or one no refresh needs any more, goes.
    const uint64_t word = sv.refresh_word.load();
    if (held && (StaticDesktopVideo::epoch_of(held->refresh_snapshot) != StaticDesktopVideo::epoch_of(word) ||
                 (!sv.enabled && !StaticDesktopVideo::refresh_pending(word))))
      held.reset();
    if (newest && StaticDesktopVideo::epoch_of(newest->refresh_snapshot) != StaticDesktopVideo::epoch_of(word))
      newest.reset();
    // 9. The encoder took the newest picture in without sending it: it goes again at this slot.
    const bool resend = newest && StaticDesktopVideo::connected(word) &&
                        encoder_health_->unsent_capture.load() == newest->stamp.capture_id;

    // 10. Claim a slot.
    int slot = -1;
    for (uint32_t i = 0; i < X11Duplicator::kSlots; ++i) {
      const uint32_t s = (ring + i) % X11Duplicator::kSlots;
      bool expected = false;
      if ((*slot_busy_)[s].compare_exchange_strong(expected, true)) {
        slot = static_cast<int>(s);
        break;
      }
    }
    if (slot < 0) {
      if (!wait(steady_us() + 1000)) break;
      continue;
    }
    auto free_slot = [&] { (*slot_busy_)[static_cast<size_t>(slot)].store(false); };

    // 11. Acquire.
    CaptureStamp stamp;
    int result = duplicator_.acquire_frame(static_cast<uint32_t>(slot), resend ? 0 : 16, stamp, held && sv.enabled);
    bool reconverted = false;
    now = steady_ms();
    if (result == 0) {
      // 12. Nothing new: a key repeat when a refresh is due and the peer is there.
      if (now >= next_input_check) {
        next_input_check = now + 250;
        if (!thread_on_input_desktop()) result = -1;
      }
      if (result == 0) {
        sv.count(StaticDesktopVideo::kDxgiIdle);
        uint32_t kind = 0;
        const int64_t due = encoder_health_->key_pending.load() ? 33 : 150;
        if (StaticDesktopVideo::connected(word) && StaticDesktopVideo::refresh_pending(word) &&
            now - last_delivery_ms_ >= due)
          kind = kKeyRepeatFrame;
        // The newest picture again: the encoder did not send it, or the screen went quiet after it
        // (whatever became of the last change, the viewer ends up with it).
        if (kind == 0 && newest && StaticDesktopVideo::connected(word) &&
            (resend || encoder_health_->unsent_capture.load() == newest->stamp.capture_id ||
             (!quiet_repeat_sent && now - newest_ms >= kQuietRepeatMs))) {
          quiet_repeat_sent = true;
          deliver(repeat_of(newest, kRepeatFrame));
          free_slot();
          continue;
        }
        // An idle desktop under static video: repeats, a refinement, or a key repeat asked for.
        if (kind == 0 && held && sv.enabled) kind = sv.static_decision(decision, now, held->generation);
        if (kind == 0) {
          free_slot();
          continue;
        }
        if (held) {
          deliver(repeat_of(held, kind));
          free_slot();
          continue;
        }
        if (duplicator_.reconvert(static_cast<uint32_t>(slot), stamp) != 1) {
          free_slot();
          continue;
        }
        result = 1;
        reconverted = true;
      }
    }
    if (result < 0) {
      // 13. Failure: recovery.
      free_slot();
      enter_recovery(now);
      continue;
    }
    // 14. A new frame.
    if (recovery_start >= 0 && !reconverted) {
      recovery_start = -1;
      recovering_ = false;
      next_reinit = 0;
      backoff = 250;
      std::fprintf(stderr, "rtc_capture_recovered platform=windows\n");
    }
    if (!reconverted) sv.count(StaticDesktopVideo::kDxgiChanged);
    ring = (static_cast<uint32_t>(slot) + 1) % X11Duplicator::kSlots;
    auto frame = std::make_shared<Nv12Frame>();
    frame->width = static_cast<uint32_t>(duplicator_.out_width());
    frame->height = static_cast<uint32_t>(duplicator_.out_height());
    frame->stamp = stamp;
    frame->switch_token = applied_token_;
    frame->image = duplicator_.slot_buffer(static_cast<uint32_t>(slot));
    frame->slot_flags = slot_busy_;
    // New images are counted while static video or LAN cadence is on; a reconversion keeps its count.
    const bool generations = sv.enabled || profile.lan_mode;
    frame->generation = generations ? (reconverted ? sv.generation.load() : sv.generation.fetch_add(1) + 1) : 0;
    frame->refresh_snapshot = word;
    if (sv.enabled) {
      sv.refresh_now = 0;
      decision.refined = false;
      decision.last_change_ms = decision.last_emit_ms = now;
    }
    if (sv.enabled || StaticDesktopVideo::refresh_pending(word)) held = frame;
    newest = frame;
    newest_ms = now;
    quiet_repeat_sent = false;
    deliver(std::move(frame));
  }
  held.reset();
  newest.reset();
  (void)p010;
}

}  // namespace m1
