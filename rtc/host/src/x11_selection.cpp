#include "m1/host/x11_selection.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>

#include "m1/host/x11_support.h"

namespace m1::host {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

constexpr size_t kMaxTargets = 1024;

}  // namespace

X11Selection::~X11Selection() { close_display(display_, lost_); }

bool X11Selection::open(const std::string& name) {
  ignore_x_errors();
  display_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display_) return false;
  survive_lost_connection(display_, lost_);
  int error_base;
  if (!XFixesQueryExtension(display_, &fixes_event_, &error_base)) return false;
  window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(display_, window_, PropertyChangeMask);
  clipboard_ = atom("CLIPBOARD");
  targets_ = atom("TARGETS");
  utf8_ = atom("UTF8_STRING");
  incr_ = atom("INCR");
  property_ = atom("M1_CLIPBOARD");
  XFixesSelectSelectionInput(display_, window_, clipboard_, XFixesSetSelectionOwnerNotifyMask);
  XSync(display_, False);
  return true;
}

bool X11Selection::handle(XEvent& e) {
  if (e.type == fixes_event_ + XFixesSelectionNotify) {
    const auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(e);
    if (notify.selection == clipboard_) {
      ++owner_changes_;
      if (owner_observer_) owner_observer_(notify.owner);
    }
    return true;
  }
  if (e.type == SelectionClear) {
    if (e.xselectionclear.selection == clipboard_) {
      owning_ = false;
      owned_.clear();
    }
    return true;
  }
  if (e.type == SelectionRequest) {
    serve(e.xselectionrequest);
    return true;
  }
  return false;
}

void X11Selection::serve(const XSelectionRequestEvent& request) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = request.display;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  const Atom into = request.property == None ? request.target : request.property;
  if (owning_ && request.selection == clipboard_) {
    if (request.target == targets_) {
      const Atom offered[] = {targets_, utf8_};
      XChangeProperty(display_, request.requestor, into, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 2);
      reply.property = into;
    } else if (request.target == utf8_) {
      XChangeProperty(display_, request.requestor, into, utf8_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(owned_.data()), static_cast<int>(owned_.size()));
      reply.property = into;
    }
  }
  XSendEvent(display_, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
  XFlush(display_);
}

void X11Selection::drain() {
  while (!lost_ && XPending(display_)) {
    XEvent e;
    XNextEvent(display_, &e);
    handle(e);
  }
}

bool X11Selection::give_up_now() { return give_up_ && give_up_(); }

bool X11Selection::wait_for(int ms, const std::function<bool(const XEvent&)>& want, XEvent& out) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    while (!lost_ && XPending(display_)) {
      XNextEvent(display_, &out);
      if (want(out)) return true;
      handle(out);
    }
    const int left = remaining_ms(deadline);
    if (left == 0 || lost_) return false;
    pollfd p[2] = {{ConnectionNumber(display_), POLLIN, 0}, {give_up_fd_, POLLIN, 0}};
    if (poll(p, 2, left) < 0 && errno != EINTR) return false;
    if ((p[1].revents & POLLIN) && give_up_now()) return false;
  }
}

std::optional<uint64_t> X11Selection::own(std::string text) {
  owned_ = std::move(text);
  owning_ = true;
  XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
  if (XGetSelectionOwner(display_, clipboard_) != window_) {
    owning_ = false;
    owned_.clear();
    return std::nullopt;
  }
  XSync(display_, False);  // our own owner change is queued by now
  drain();
  return owner_changes_;
}

std::optional<X11Selection::Data> X11Selection::take_property(unsigned long bytes) {
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, window_, property_, 0, static_cast<long>((bytes + 3) / 4), False, AnyPropertyType,
                         &type, &format, &items, &after, &data) != Success)
    return std::nullopt;
  std::optional<Data> out;
  if (after == 0 && (data || items == 0)) {
    Data d{type, format, {}};
    // Xlib hands 16- and 32-bit items as shorts and longs.
    if (format == 8) {
      d.bytes.assign(reinterpret_cast<const char*>(data), items);
      out = std::move(d);
    } else if (format == 16) {
      for (unsigned long i = 0; i < items; ++i) {
        const uint16_t v = static_cast<uint16_t>(reinterpret_cast<const unsigned short*>(data)[i]);
        d.bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
      }
      out = std::move(d);
    } else if (format == 32) {
      for (unsigned long i = 0; i < items; ++i) {
        const uint32_t v = static_cast<uint32_t>(reinterpret_cast<const unsigned long*>(data)[i]);
        d.bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
      }
      out = std::move(d);
    }
  }
  if (data) XFree(data);
  return out;
}

std::optional<X11Selection::Data> X11Selection::read(Atom target, size_t max_bytes) {
  XDeleteProperty(display_, window_, property_);
  XConvertSelection(display_, clipboard_, target, property_, window_, CurrentTime);
  XFlush(display_);
  XEvent e;
  const bool notified = wait_for(
      read_step_ms_,
      [&](const XEvent& ev) {
        return ev.type == SelectionNotify && ev.xselection.requestor == window_ &&
               ev.xselection.selection == clipboard_ && ev.xselection.target == target;
      },
      e);
  if (!notified || e.xselection.property == None) return std::nullopt;
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, window_, property_, 0, 0, False, AnyPropertyType, &type, &format, &items, &after,
                         &data) != Success)
    return std::nullopt;
  if (data) XFree(data);
  if (type == incr_) return read_incr(max_bytes);
  std::optional<Data> out;
  if (type != None && after <= max_bytes) out = take_property(after);
  XDeleteProperty(display_, window_, property_);
  return out;
}

// Chunks one by one, each awaited within the read step; more than `max_bytes` abandons it.
std::optional<X11Selection::Data> X11Selection::read_incr(size_t max_bytes) {
  XDeleteProperty(display_, window_, property_);  // starts the transfer
  XFlush(display_);
  std::optional<Data> whole;
  while (true) {
    XEvent e;
    if (!wait_for(
            read_step_ms_,
            [&](const XEvent& ev) {
              return ev.type == PropertyNotify && ev.xproperty.window == window_ && ev.xproperty.atom == property_ &&
                     ev.xproperty.state == PropertyNewValue;
            },
            e))
      return std::nullopt;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window_, property_, 0, 0, False, AnyPropertyType, &type, &format, &items, &after,
                           &data) != Success)
      return std::nullopt;
    if (data) XFree(data);
    if (after == 0) {
      XDeleteProperty(display_, window_, property_);
      XFlush(display_);
      if (!whole) whole = Data{type, format, {}};
      return whole;
    }
    const size_t so_far = whole ? whole->bytes.size() : 0;
    if ((whole && (type != whole->type || format != whole->format)) || so_far + after > max_bytes) {
      XDeleteProperty(display_, window_, property_);
      return std::nullopt;
    }
    auto chunk = take_property(after);
    XDeleteProperty(display_, window_, property_);
    XFlush(display_);
    if (!chunk) return std::nullopt;
    if (!whole)
      whole = std::move(chunk);
    else
      whole->bytes += chunk->bytes;
  }
}

std::optional<std::string> X11Selection::read_text() {
  if (XGetSelectionOwner(display_, clipboard_) == window_) return owning_ ? std::optional(owned_) : std::nullopt;
  auto data = read(utf8_, kSelectionReadLimit);
  if (!data || data->type != utf8_ || data->format != 8) return std::nullopt;
  return std::move(data->bytes);
}

std::optional<std::vector<Atom>> X11Selection::read_targets() {
  auto data = read(targets_, kMaxTargets * 4);
  if (!data || data->format != 32 || (data->type != XA_ATOM && data->type != targets_)) return std::nullopt;
  std::vector<Atom> out(data->bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t v;
    std::memcpy(&v, data->bytes.data() + 4 * i, 4);
    out[i] = v;
  }
  return out;
}

bool X11Selection::hand_to_manager(int ms) {
  if (!owning_ || lost_) return false;
  const Atom manager = atom("CLIPBOARD_MANAGER");
  if (XGetSelectionOwner(display_, manager) == None) return false;
  XConvertSelection(display_, manager, atom("SAVE_TARGETS"), property_, window_, CurrentTime);
  XFlush(display_);
  // The manager reads the text from us meanwhile; a stop in progress must not cut this short.
  const int fd = give_up_fd_;
  give_up_fd_ = -1;
  XEvent e;
  const bool answered = wait_for(
      ms,
      [&](const XEvent& ev) {
        return ev.type == SelectionNotify && ev.xselection.requestor == window_ && ev.xselection.selection == manager;
      },
      e);
  give_up_fd_ = fd;
  return answered && e.xselection.property != None;
}

}  // namespace m1::host
