#pragma once

// The CLIPBOARD selection seen from one X connection of its own with a hidden window: owner
// changes (XFixes), reading a target of the current owner (INCR included, bounded), offering a
// text as the owner (TARGETS and UTF8_STRING), and handing an owned text to a clipboard manager
// before the connection goes. Used by the host's and the viewer's clipboard workers; one thread
// uses an object.

#include <X11/Xlib.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace m1::host {

// No read of a selection takes more than this many bytes: one more than the largest clipboard
// text, so that a terminating zero still fits.
inline constexpr size_t kSelectionReadLimit = 65537;

class X11Selection {
 public:
  // A target's data. Items of format 32 are packed as 32-bit values in host order, of format 16
  // as 16-bit values.
  struct Data {
    Atom type = None;
    int format = 0;
    std::string bytes;
  };

  X11Selection() = default;
  ~X11Selection();
  X11Selection(const X11Selection&) = delete;
  X11Selection& operator=(const X11Selection&) = delete;

  // `display_name` empty: $DISPLAY. False without a display or without XFixes.
  bool open(const std::string& display_name);
  Display* display() const { return display_; }
  Window window() const { return window_; }
  // The server went away: the owner drops this object.
  bool lost() const { return lost_; }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }
  Atom clipboard() const { return clipboard_; }

  // Every change of the CLIPBOARD owner counts; the observer (if any) learns the new owner.
  uint64_t owner_changes() const { return owner_changes_; }
  void observe_owner_changes(std::function<void(Window owner)> observer) { owner_observer_ = std::move(observer); }
  // While waiting for another client: when `fd` turns readable, `give_up` decides whether the
  // wait ends at once (e.g. the worker is stopping). `fd` -1: waits are not cut short.
  void set_give_up(int fd, std::function<bool()> give_up) {
    give_up_fd_ = fd;
    give_up_ = std::move(give_up);
  }
  // How long each step of a read may wait for the owner.
  void set_read_step_ms(int ms) { read_step_ms_ = ms; }

  // Serves requests for what we own and notes owner changes. False: the event is the caller's.
  bool handle(XEvent& event);
  // Handles every queued event.
  void drain();
  // Waits up to `ms` for an event that `want` accepts, handling everything else meanwhile.
  bool wait_for(int ms, const std::function<bool(const XEvent&)>& want, XEvent& out);

  // Takes CLIPBOARD with `text`: the owner-change count that includes our own change, or nothing
  // when the server kept another owner.
  std::optional<uint64_t> own(std::string text);
  bool owns() const { return owning_; }

  // `target` of the current owner, at most `max_bytes` (more is refused); nothing when the owner
  // refuses, does not answer within the read step, or sends more.
  std::optional<Data> read(Atom target, size_t max_bytes);
  // The UTF8_STRING text, at most kSelectionReadLimit bytes. Our own text when we own it.
  std::optional<std::string> read_text();
  // The owner's TARGETS list (at most 1024 atoms).
  std::optional<std::vector<Atom>> read_targets();

  // When a clipboard manager runs (CLIPBOARD_MANAGER has an owner) and we own a text: asks it to
  // keep the text and serves it until it answers or `ms` pass. True when the manager answered
  // that it took it.
  bool hand_to_manager(int ms);

 private:
  void serve(const XSelectionRequestEvent& request);
  std::optional<Data> take_property(unsigned long bytes);
  std::optional<Data> read_incr(size_t max_bytes);
  bool give_up_now();

  Display* display_ = nullptr;
  std::atomic<bool> lost_{false};
  Window window_ = 0;
  int fixes_event_ = 0;
  Atom clipboard_ = 0, targets_ = 0, utf8_ = 0, incr_ = 0, property_ = 0;
  uint64_t owner_changes_ = 0;
  std::function<void(Window)> owner_observer_;
  int give_up_fd_ = -1;
  std::function<bool()> give_up_;
  int read_step_ms_ = 60;
  std::string owned_;  // offered while we own CLIPBOARD
  bool owning_ = false;
};

}  // namespace m1::host
