#include "m1/host/clipboard_sync.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "m1/host/peer_texts.h"
#include "m1/host/thread_name.h"
#include "m1/host/x11_selection.h"

namespace m1::host {

// The worker's X connection, its window and what it owns; touched by the worker alone.
struct ClipboardSync::X : X11Selection {};

namespace {
// How long each step of reading another program's text may take: a busy machine answers late,
// and a read given up loses that copy.
constexpr int kReadStepMs = 500;
}  // namespace

// Reads wait on the other program; stop cuts them short through the wake counter.
void ClipboardSync::configure(X& x) {
  x.set_read_step_ms(kReadStepMs);
  x.set_give_up(wake_fd_, [this] {
    uint64_t count;
    if (::read(wake_fd_, &count, sizeof count) < 0) {
      // Nothing to take: the flag below decides.
    }
    std::lock_guard wake(wake_lock_);
    return !running_;
  });
}

ClipboardSync::ClipboardSync(std::string display_name, Clock clock)
    : display_name_(std::move(display_name)), clock_(std::move(clock)) {}

ClipboardSync::~ClipboardSync() { stop(); }

bool ClipboardSync::start(Sink sink, bool acks_enabled) {
  std::lock_guard wake(wake_lock_);
  if (!sink || running_) return false;
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  sink_ = std::move(sink);
  {
    std::lock_guard state(state_lock_);
    acks_enabled_ = acks_enabled;
  }
  // Owner changes count from here: whatever is on the clipboard now is never sent.
  auto x = std::make_unique<X>();
  if (x->open(display_name_))
    configure(*x);
  else
    x.reset();
  running_ = true;
  worker_ = std::thread([this, x = std::move(x)]() mutable { run(std::move(x)); });
  return true;
}

void ClipboardSync::stop() {
  {
    std::lock_guard wake(wake_lock_);
    if (!running_) return;
    running_ = false;
    const uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) {
      // The counter cannot overflow with one write; the worker sees running_ at its next pass.
    }
  }
  worker_.join();
  std::lock_guard wake(wake_lock_);
  ::close(wake_fd_);
  wake_fd_ = -1;
  sink_ = nullptr;
  std::lock_guard state(state_lock_);
  pending_text_.reset();
  last_received_seq_ = sent_counter_ = echo_clipboard_seq_ = echo_hash_ = 0;
  session_seq_active_ = false;
}

void ClipboardSync::poke() {
  std::lock_guard wake(wake_lock_);
  const uint64_t one = 1;
  if (running_ && ::write(wake_fd_, &one, sizeof one) < 0) {
    // Only a full counter fails, and then the worker is awake anyway.
  }
}

void ClipboardSync::set_enabled(bool enabled) {
  std::lock_guard state(state_lock_);
  const bool was = enabled_.exchange(enabled);
  if (was && !enabled) {
    pending_text_.reset();
    echo_clipboard_seq_ = echo_hash_ = 0;
    if (!session_seq_active_) last_received_seq_ = sent_counter_ = 0;
  }
}

void ClipboardSync::handle_control_text(std::string_view text) {
  if (text == "clip\tsession_seq\t1") {
    std::lock_guard state(state_lock_);
    if (acks_enabled_) session_seq_active_ = true;
    return;
  }
  auto clip = parse_clip_text(text);
  if (!clip) return;
  std::lock_guard state(state_lock_);
  if (!enabled_ || clip->seq <= last_received_seq_) return;
  last_received_seq_ = pending_seq_ = clip->seq;
  pending_text_ = std::move(clip->text);
}

void ClipboardSync::run(std::unique_ptr<X> x) {
  set_thread_name("Quorvel clipboard sync");
  {
    std::lock_guard state(state_lock_);
    last_seen_seq_ = 0;
  }
  while (true) {
    {
      std::lock_guard wake(wake_lock_);
      if (!running_) break;
    }
    const auto since = clock_();
    // A connection whose server went away is dropped: as before any display.
    if (x && x->lost()) x.reset();
    if (!x) {
      // No display yet: try again each pass; what was copied meanwhile counts as there before.
      x = std::make_unique<X>();
      if (x->open(display_name_))
        configure(*x);
      else
        x.reset();
    } else {
      sync_step(*x);
      if (pass_observer_) pass_observer_();
    }
    wait_and_serve(x.get(), since);
  }
}

void ClipboardSync::wait_and_serve(X* x, std::chrono::steady_clock::time_point since) {
  while (true) {
    if (x) x->drain();
    {
      std::lock_guard wake(wake_lock_);
      if (!running_) return;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(since + kPeriod - clock_()).count();
    if (left <= 0) return;
    const bool watch = x && !x->lost();
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {watch ? ConnectionNumber(x->display()) : -1, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) return;
    uint64_t count;
    if ((fds[0].revents & POLLIN) && ::read(wake_fd_, &count, sizeof count) < 0) {
      // Nothing to take: another look at the clock and the flag does no harm.
    }
  }
}

void ClipboardSync::sync_step(X& x) {
  // Apply the peer's newest text.
  std::optional<uint64_t> ack;
  {
    std::lock_guard state(state_lock_);
    if (pending_text_) {
      const std::string text = std::move(*pending_text_);
      pending_text_.reset();
      if (const auto seq = x.own(text)) {
        echo_clipboard_seq_ = last_seen_seq_ = *seq;
        echo_hash_ = fnv1a(text);
        if (acks_enabled_) ack = pending_seq_;
      }
    }
  }
  if (ack && enabled_ && sink_) sink_("clip\tack\t" + std::to_string(*ack));

  // Poll for a change made here.
  x.drain();
  const uint64_t s = x.owner_changes();
  if (!enabled_) {
    std::lock_guard state(state_lock_);
    last_seen_seq_ = s;
    return;
  }
  {
    std::lock_guard state(state_lock_);
    if (s == last_seen_seq_) return;
    last_seen_seq_ = s;
  }
  const auto text = x.read_text();
  if (!text || !clipboard_text_acceptable(*text)) return;
  const uint64_t h = fnv1a(*text);
  {
    std::lock_guard state(state_lock_);
    if (s == echo_clipboard_seq_ || h == echo_hash_) {
      echo_clipboard_seq_ = echo_hash_ = 0;
      return;
    }
  }
  const std::string payload = base64_encode(*text);
  std::string line;
  {
    std::lock_guard state(state_lock_);
    // A text whose line the engine's channel cannot carry whole is over the limit, as a longer
    // text is: not sent, and no number used up.
    line = "clip\ttext\t" + std::to_string(sent_counter_ + 1) + "\t" + payload;
    if (line.size() > kClipMaxLine) return;
    ++sent_counter_;
  }
  if (sink_) sink_(line);
}

}  // namespace m1::host
