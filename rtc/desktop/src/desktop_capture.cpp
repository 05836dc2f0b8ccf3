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

// The capture thread's state from one turn to the next.
struct DesktopCapture::Loop {
  uint32_t refresh_hz = 0;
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
};

// What one turn took from its slot.
struct DesktopCapture::Take {
  uint32_t slot = 0;
  uint64_t word = 0;  // the refresh word at the turn's start
  bool resend = false;
  CaptureStamp stamp;
  int result = 0;  // 1 a new image, 0 nothing new, below 0 a failure
  bool reconverted = false;
  int64_t now = 0;
};

void DesktopCapture::run() {
  Loop loop;
  loop.refresh_hz = current_display().refresh_hz;
  while (!stop_) {
    if (const Turn turn = recover(loop, steady_ms()); turn != Turn::Go) {
      if (turn == Turn::Stop) break;
      continue;
    }
    const ProfileTarget profile = quality_->snapshot();
    if (!pace(loop, profile)) break;
    if (const Turn turn = apply_bit_depth(loop); turn != Turn::Go) {
      if (turn == Turn::Stop) break;
      continue;
    }
    apply_display_switch(loop);
    Take take;
    take.word = static_video_->refresh_word.load();
    take.resend = settle_pictures(loop, take.word);
    const int slot = claim_slot(loop);
    if (slot < 0) {
      if (!wait(steady_us() + 1000)) break;
      continue;
    }
    take.slot = static_cast<uint32_t>(slot);
    take.result =
        duplicator_.acquire_frame(take.slot, take.resend ? 0 : 16, take.stamp, loop.held && static_video_->enabled);
    take.now = steady_ms();
    if (take.result == 0 && idle_turn(loop, take)) continue;
    if (take.result < 0) {
      free_slot(take.slot);
      enter_recovery(loop, take.now);
      continue;
    }
    deliver_new_frame(loop, take, profile);
  }
  loop.held.reset();
  loop.newest.reset();
}

void DesktopCapture::reset_pictures(Loop& loop) {
  StaticDesktopVideo& sv = *static_video_;
  loop.held.reset();
  loop.newest.reset();
  loop.decision.last_change_ms = loop.decision.last_emit_ms = -1;
  sv.advance_epoch();
  if (sv.enabled) sv.generation.fetch_add(1);
}

void DesktopCapture::enter_recovery(Loop& loop, int64_t now) {
  if (loop.recovery_start < 0) {
    std::fprintf(stderr, "rtc_capture_recovering platform=windows\n");
    loop.recovery_start = now;
    loop.next_reinit = now;
    recovering_ = true;
  }
  loop.reinit_ok = false;
  reset_pictures(loop);
}

void DesktopCapture::free_slot(uint32_t slot) { (*slot_busy_)[slot].store(false); }

// Reopens the output with back-off until an image comes, for 12 s at most.
DesktopCapture::Turn DesktopCapture::recover(Loop& loop, int64_t now) {
  if (loop.recovery_start >= 0 && now - loop.recovery_start > 11999) {
    recovery_timed_out_ = true;
    return Turn::Stop;
  }
  if (loop.recovery_start >= 0 && now >= loop.next_reinit) {
    loop.next_reinit = now + loop.backoff;
    loop.backoff = std::min<int64_t>(loop.backoff * 2, 2000);
    loop.reinit_ok = false;
    reset_pictures(loop);
    if (!any_slot_busy() && attach_input_desktop()) {
      const uint32_t current = current_display().id;
      if (duplicator_.open_output(current) || (current != 0 && duplicator_.open_output(0))) {
        loop.reinit_ok = true;
        static_video_->request_refresh();
        loop.next_reinit = std::max(loop.next_reinit, now + 1500);
        DisplayInfo info = duplicator_.display_info();
        info.refresh_hz = loop.refresh_hz = info.refresh_hz;
        set_display(info);
        if (on_display_changed_) on_display_changed_(info);
      }
    }
  }
  if (loop.recovery_start >= 0 && !loop.reinit_ok) return wait(steady_us() + 20000) ? Turn::Again : Turn::Stop;
  return Turn::Go;
}

// Paces at the profile's frame rate, and never above the rate the encoder announced. Where the
// display's refresh rate is unknown (X11) nothing else paces the capture.
bool DesktopCapture::pace(const Loop& loop, const ProfileTarget& profile) {
  uint32_t fps = std::max<uint32_t>(1, profile.fps);
  if (const uint32_t announced = encoder_health_->encode_fps.load(); announced > 0) fps = std::min(fps, announced);
  if (loop.refresh_hz == 0 || fps < 60 || fps < loop.refresh_hz) {
    slot_interval_us_ = 1000000 / fps;
    return wait(last_slot_us_ + slot_interval_us_);
  }
  slot_interval_us_ = 0;
  return true;
}

// The bit depth changes once no slot is out.
DesktopCapture::Turn DesktopCapture::apply_bit_depth(Loop& loop) {
  if (ten_bit_requested_ == loop.p010) return Turn::Go;
  loop.held.reset();
  loop.newest.reset();
  if (any_slot_busy()) return wait(steady_us() + 1000) ? Turn::Again : Turn::Stop;
  reset_pictures(loop);
  if (!duplicator_.set_p010(ten_bit_requested_)) {
    enter_recovery(loop, steady_ms());
    reset_pictures(loop);
    return Turn::Again;
  }
  loop.p010 = ten_bit_requested_;
  return Turn::Go;
}

void DesktopCapture::apply_display_switch(Loop& loop) {
  const uint64_t request = pending_switch_.exchange(kNoDisplay);
  const uint32_t requested = static_cast<uint32_t>(request & 0xFFFFFFFFu);
  const uint16_t token = static_cast<uint16_t>(request >> 32);
  const uint32_t current = current_display().id;
  if (requested == kNoDisplay || (token == 0 && requested == current)) return;
  reset_pictures(loop);
  const int64_t give_up = steady_us() + 250000;
  while (any_slot_busy() && steady_us() < give_up && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (any_slot_busy()) {
    // The line first: whoever sees the failed token can read why.
    std::fprintf(stderr, "rtc_display_switch_timeout requested=%u\n", requested);
    if (token != 0) failed_token_ = token;
    return;
  }
  bool ok = requested == current ? duplicator_.reduplicate() : duplicator_.select_output(requested);
  if (!ok && !duplicator_.open_output(current) && current != 0) duplicator_.open_output(0);
  DisplayInfo info = duplicator_.display_info();
  loop.refresh_hz = info.refresh_hz;
  set_display(info);
  if (token == 0 || (ok && info.id == requested)) {
    applied_token_ = token;
    if (token == 0 && on_display_changed_) on_display_changed_(info);
  } else {
    failed_token_ = token;
  }
}

// A held frame of an old epoch, or one no refresh needs any more, goes. True when the encoder took
// the newest picture in without sending it: it goes again at this slot.
bool DesktopCapture::settle_pictures(Loop& loop, uint64_t word) {
  const StaticDesktopVideo& sv = *static_video_;
  if (loop.held && (StaticDesktopVideo::epoch_of(loop.held->refresh_snapshot) != StaticDesktopVideo::epoch_of(word) ||
                    (!sv.enabled && !StaticDesktopVideo::refresh_pending(word))))
    loop.held.reset();
  if (loop.newest && StaticDesktopVideo::epoch_of(loop.newest->refresh_snapshot) != StaticDesktopVideo::epoch_of(word))
    loop.newest.reset();
  return loop.newest && StaticDesktopVideo::connected(word) &&
         encoder_health_->unsent_capture.load() == loop.newest->stamp.capture_id;
}

// The first free slot from the ring's position on, or -1.
int DesktopCapture::claim_slot(const Loop& loop) {
  for (uint32_t i = 0; i < X11Duplicator::kSlots; ++i) {
    const uint32_t s = (loop.ring + i) % X11Duplicator::kSlots;
    bool expected = false;
    if ((*slot_busy_)[s].compare_exchange_strong(expected, true)) return static_cast<int>(s);
  }
  return -1;
}

// Nothing new at this slot: a key repeat when a refresh is due and the peer is there, the newest
// picture again, a repeat or refinement of an idle desktop, or the slot's image converted anew.
// True when the turn ends here, its slot freed.
bool DesktopCapture::idle_turn(Loop& loop, Take& take) {
  StaticDesktopVideo& sv = *static_video_;
  const int64_t now = take.now;
  if (now >= loop.next_input_check) {
    loop.next_input_check = now + 250;
    if (!thread_on_input_desktop()) {
      take.result = -1;
      return false;
    }
  }
  sv.count(StaticDesktopVideo::kDxgiIdle);
  uint32_t kind = 0;
  const int64_t due = encoder_health_->key_pending.load() ? 33 : 150;
  if (StaticDesktopVideo::connected(take.word) && StaticDesktopVideo::refresh_pending(take.word) &&
      now - last_delivery_ms_ >= due)
    kind = kKeyRepeatFrame;
  // The newest picture again: the encoder did not send it, or the screen went quiet after it
  // (whatever became of the last change, the viewer ends up with it).
  if (kind == 0 && loop.newest && StaticDesktopVideo::connected(take.word) &&
      (take.resend || encoder_health_->unsent_capture.load() == loop.newest->stamp.capture_id ||
       (!loop.quiet_repeat_sent && now - loop.newest_ms >= kQuietRepeatMs))) {
    loop.quiet_repeat_sent = true;
    deliver(repeat_of(loop.newest, kRepeatFrame));
    free_slot(take.slot);
    return true;
  }
  // An idle desktop under static video: repeats, a refinement, or a key repeat asked for.
  if (kind == 0 && loop.held && sv.enabled) kind = sv.static_decision(loop.decision, now, loop.held->generation);
  if (kind == 0) {
    free_slot(take.slot);
    return true;
  }
  if (loop.held) {
    deliver(repeat_of(loop.held, kind));
    free_slot(take.slot);
    return true;
  }
  if (duplicator_.reconvert(take.slot, take.stamp) != 1) {
    free_slot(take.slot);
    return true;
  }
  take.result = 1;
  take.reconverted = true;
  return false;
}

void DesktopCapture::deliver_new_frame(Loop& loop, const Take& take, const ProfileTarget& profile) {
  StaticDesktopVideo& sv = *static_video_;
  if (loop.recovery_start >= 0 && !take.reconverted) {
    loop.recovery_start = -1;
    recovering_ = false;
    loop.next_reinit = 0;
    loop.backoff = 250;
    std::fprintf(stderr, "rtc_capture_recovered platform=windows\n");
  }
  if (!take.reconverted) sv.count(StaticDesktopVideo::kDxgiChanged);
  loop.ring = (take.slot + 1) % X11Duplicator::kSlots;
  auto frame = std::make_shared<Nv12Frame>();
  frame->width = static_cast<uint32_t>(duplicator_.out_width());
  frame->height = static_cast<uint32_t>(duplicator_.out_height());
  frame->stamp = take.stamp;
  frame->switch_token = applied_token_;
  frame->image = duplicator_.slot_buffer(take.slot);
  frame->slot_flags = slot_busy_;
  // New images are counted while static video or LAN cadence is on; a reconversion keeps its count.
  const bool generations = sv.enabled || profile.lan_mode;
  frame->generation = generations ? (take.reconverted ? sv.generation.load() : sv.generation.fetch_add(1) + 1) : 0;
  frame->refresh_snapshot = take.word;
  if (sv.enabled) {
    sv.refresh_now = 0;
    loop.decision.refined = false;
    loop.decision.last_change_ms = loop.decision.last_emit_ms = take.now;
  }
  if (sv.enabled || StaticDesktopVideo::refresh_pending(take.word)) loop.held = frame;
  loop.newest = frame;
  loop.newest_ms = take.now;
  loop.quiet_repeat_sent = false;
  deliver(std::move(frame));
}

}  // namespace m1
