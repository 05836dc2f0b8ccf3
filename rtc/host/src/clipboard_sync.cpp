#include "m1/host/clipboard_sync.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <atomic>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "m1/host/peer_texts.h"
#include "m1/host/thread_name.h"
#include "m1/host/x11_support.h"

namespace m1::host {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPollMs = 250;
constexpr int kReadLimitMs = 60;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// The worker's X connection, its window and what it owns; touched by the worker alone.
struct ClipboardSync::X {
  Display* display = nullptr;
  std::atomic<bool> lost{false};  // the server went away: the worker drops this connection
  Window window = 0;
  int fixes_event = 0;
  Atom clipboard = 0, targets = 0, utf8 = 0, incr = 0, property = 0;
  uint64_t owner_changes = 0;  // the clipboard's sequence number
  std::string owned;           // what the host offers while it owns CLIPBOARD
  bool owning = false;

  bool open(const std::string& name) {
    ignore_x_errors();
    display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) return false;
    survive_lost_connection(display, lost);
    int error_base;
    if (!XFixesQueryExtension(display, &fixes_event, &error_base)) return false;
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(display, window, PropertyChangeMask);
    clipboard = XInternAtom(display, "CLIPBOARD", False);
    targets = XInternAtom(display, "TARGETS", False);
    utf8 = XInternAtom(display, "UTF8_STRING", False);
    incr = XInternAtom(display, "INCR", False);
    property = XInternAtom(display, "M1_CLIPBOARD", False);
    XFixesSelectSelectionInput(display, window, clipboard, XFixesSetSelectionOwnerNotifyMask);
    XSync(display, False);
    return true;
  }
  ~X() { close_display(display, lost); }

  // Serves requests for what we own and counts owner changes; other events are the caller's.
  bool handle(XEvent& e) {
    if (e.type == fixes_event + XFixesSelectionNotify) {
      if (reinterpret_cast<XFixesSelectionNotifyEvent&>(e).selection == clipboard) ++owner_changes;
      return true;
    }
    if (e.type == SelectionClear) {
      if (e.xselectionclear.selection == clipboard) {
        owning = false;
        owned.clear();
      }
      return true;
    }
    if (e.type == SelectionRequest) {
      serve(e.xselectionrequest);
      return true;
    }
    return false;
  }

  void serve(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    const Atom into = request.property == None ? request.target : request.property;
    if (owning && request.selection == clipboard) {
      if (request.target == targets) {
        const Atom offered[] = {targets, utf8};
        XChangeProperty(display, request.requestor, into, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 2);
        reply.property = into;
      } else if (request.target == utf8) {
        XChangeProperty(display, request.requestor, into, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(owned.data()), static_cast<int>(owned.size()));
        reply.property = into;
      }
    }
    XSendEvent(display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
  }

  void drain() {
    while (!lost && XPending(display)) {
      XEvent e;
      XNextEvent(display, &e);
      handle(e);
    }
  }

  // Waits up to `ms` for an event that `want` accepts, serving everything else meanwhile.
  template <typename Want>
  bool wait_for(int ms, Want want, XEvent& out) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (true) {
      while (!lost && XPending(display)) {
        XNextEvent(display, &out);
        if (want(out)) return true;
        handle(out);
      }
      const int left = remaining_ms(deadline);
      if (left == 0 || lost) return false;
      pollfd p{ConnectionNumber(display), POLLIN, 0};
      if (poll(&p, 1, left) < 0 && errno != EINTR) return false;
    }
  }

  // Takes CLIPBOARD with `text`; the sequence number that includes our own change, or nothing.
  std::optional<uint64_t> write(const std::string& text) {
    owned = text;
    owning = true;
    XSetSelectionOwner(display, clipboard, window, CurrentTime);
    if (XGetSelectionOwner(display, clipboard) != window) {
      owning = false;
      owned.clear();
      return std::nullopt;
    }
    XSync(display, False);  // our own owner change is queued by now
    drain();
    return owner_changes;
  }

  // The clipboard's UTF-8 text, never more than 65536 bytes read (INCR included).
  std::optional<std::string> read() {
    if (XGetSelectionOwner(display, clipboard) == window) return owning ? std::optional(owned) : std::nullopt;
    XDeleteProperty(display, window, property);
    XConvertSelection(display, clipboard, utf8, property, window, CurrentTime);
    XFlush(display);
    XEvent e;
    const bool notified = wait_for(
        kReadLimitMs, [&](const XEvent& ev) { return ev.type == SelectionNotify && ev.xselection.requestor == window; },
        e);
    if (!notified || e.xselection.property == None) return std::nullopt;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &type, &format, &items, &after,
                           &data) != Success)
      return std::nullopt;
    if (data) XFree(data);
    if (type == incr) return read_incr();
    std::optional<std::string> out;
    if (type == utf8 && format == 8 && after <= kClipMaxBytes) out = take_property(after);
    XDeleteProperty(display, window, property);
    return out;
  }

  std::optional<std::string> take_property(unsigned long bytes) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, static_cast<long>((bytes + 3) / 4), False, utf8, &type,
                           &format, &items, &after, &data) != Success)
      return std::nullopt;
    std::optional<std::string> out;
    if (data && format == 8 && after == 0) out = std::string(reinterpret_cast<char*>(data), items);
    if (data) XFree(data);
    return out;
  }

  // Chunks one by one, each awaited within the read limit; more than the limit abandons it.
  std::optional<std::string> read_incr() {
    XDeleteProperty(display, window, property);  // starts the transfer
    XFlush(display);
    std::string text;
    while (true) {
      XEvent e;
      if (!wait_for(
              kReadLimitMs,
              [&](const XEvent& ev) {
                return ev.type == PropertyNotify && ev.xproperty.window == window && ev.xproperty.atom == property &&
                       ev.xproperty.state == PropertyNewValue;
              },
              e))
        return std::nullopt;
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &type, &format, &items, &after,
                             &data) != Success)
        return std::nullopt;
      if (data) XFree(data);
      if (after == 0) {
        XDeleteProperty(display, window, property);
        XFlush(display);
        return text;
      }
      if (type != utf8 || format != 8 || text.size() + after > kClipMaxBytes) {
        XDeleteProperty(display, window, property);
        return std::nullopt;
      }
      auto chunk = take_property(after);
      XDeleteProperty(display, window, property);
      XFlush(display);
      if (!chunk) return std::nullopt;
      text += *chunk;
    }
  }
};

ClipboardSync::ClipboardSync(std::string display_name) : display_name_(std::move(display_name)) {}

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
  if (!x->open(display_name_)) x.reset();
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
    // A connection whose server went away is dropped: as before any display.
    if (x && x->lost) x.reset();
    if (!x) {
      // No display yet: try again each pass; what was copied meanwhile counts as there before.
      x = std::make_unique<X>();
      if (!x->open(display_name_)) x.reset();
    } else {
      sync_step(*x);
      if (pass_observer_) pass_observer_();
    }
    X none;
    wait_and_serve(x ? *x : none, kPollMs);
  }
}

void ClipboardSync::wait_and_serve(X& x, int milliseconds) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (true) {
    if (x.display) x.drain();
    const int left = remaining_ms(deadline);
    if (left == 0) return;
    const bool watch = x.display && !x.lost;
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {watch ? ConnectionNumber(x.display) : -1, POLLIN, 0}};
    if (poll(fds, 2, left) < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) return;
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
      if (const auto seq = x.write(text)) {
        echo_clipboard_seq_ = last_seen_seq_ = *seq;
        echo_hash_ = fnv1a(text);
        if (acks_enabled_) ack = pending_seq_;
      }
    }
  }
  if (ack && enabled_ && sink_) sink_("clip\tack\t" + std::to_string(*ack));

  // Poll for a change made here.
  x.drain();
  const uint64_t s = x.owner_changes;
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
  const auto text = x.read();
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
