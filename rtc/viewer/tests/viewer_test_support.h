#pragma once

// Shared by the viewer program's tests: finding the viewer's window, reading its properties and
// pixels, and relaying signalling between the viewer and a host process.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/signal_lines.h"

namespace m1::viewer::testing {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::command_with_body;
using testing_support::hex;
using testing_support::split;
using testing_support::to_command;
using testing_support::unhex;

inline ChildProcess::Options env(std::map<std::string, std::string> vars) {
  ChildProcess::Options o;
  o.captureStderr = true;
  o.env = std::move(vars);
  o.env["M1_TEST_LOOPBACK_ICE"] = "1";
  o.unsetEnv = {
      "M1_VIDEO_CODEC",      "M1_COLOR_DEPTH",          "M1_REMOTE_PLATFORM",        "M1_WINDOWS_APP_USER_MODEL_ID",
      "M1_REMOTE_PEER_NAME", "M1_VIEWER_AUDIO_ENABLED", "M1_VIEWER_INITIAL_QUALITY", "M1_STATS_LOG"};
  for (const auto& [k, v] : o.env) std::erase(o.unsetEnv, k);
  return o;
}

// Reads the viewer's window on a connection of the test's own.
class WindowProbe {
 public:
  explicit WindowProbe(const std::string& display) : d(XOpenDisplay(display.c_str())) {
    // The viewer's window and its damage object go away with the viewer: errors about them are
    // expected after it ended.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    int error_base = 0;
    XDamageQueryExtension(d, &damage_event_, &error_base);
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, False);
  }
  ~WindowProbe() {
    if (d) XCloseDisplay(d);
  }

  // Checks `ready` after every event of the display (maps, configures, damage of the watched
  // window) until it holds or `limit` passes.
  bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      drain();
      if (ready()) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      // A round trip in `ready` reads the events that came before its reply into Xlib's queue,
      // where the socket no longer shows them; and the drain's XDamageSubtract must leave.
      if (XEventsQueued(d, QueuedAfterFlush) > 0) continue;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left));
    }
  }
  // Windows mapped on the display since the probe opened.
  int maps_seen() {
    XSync(d, False);
    drain();
    return maps_;
  }
  // Damage events of `w` wake `wait_until`.
  void watch(Window w) {
    XDamageCreate(d, w, XDamageReportNonEmpty);
    XSync(d, False);
  }
  WindowProbe(const WindowProbe&) = delete;
  WindowProbe& operator=(const WindowProbe&) = delete;

  // The top-level window whose _NET_WM_PID is `pid` (mapped or not).
  std::optional<Window> find(pid_t pid) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned n = 0;
    std::optional<Window> found;
    if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &n)) return found;
    const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    for (unsigned i = 0; i < n && !found; ++i) {
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                             &data) == Success &&
          data && count == 1 && static_cast<pid_t>(*reinterpret_cast<long*>(data)) == pid)
        found = children[i];
      if (data) XFree(data);
    }
    if (children) XFree(children);
    return found;
  }

  // Waits (bounded) for the window of `pid` to be mapped; watches it. The viewer maps it after its
  // renderer is up, which on the software driver of a loaded machine can take many seconds.
  std::optional<Window> wait_mapped(pid_t pid, std::chrono::milliseconds limit = 60s) {
    std::optional<Window> mapped;
    wait_until(
        [&] {
          auto w = find(pid);
          XWindowAttributes a;
          if (w && XGetWindowAttributes(d, *w, &a) && a.map_state == IsViewable) mapped = w;
          return mapped.has_value();
        },
        limit);
    if (mapped) watch(*mapped);
    return mapped;
  }

  std::string utf8_property(Window w, const char* name) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 4096, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        data)
      out.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return out;
  }

  std::pair<std::string, std::string> wm_class(Window w) {
    XClassHint hint{};
    std::pair<std::string, std::string> out;
    if (XGetClassHint(d, w, &hint)) {
      out = {hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    return out;
  }

  std::array<int, 4> geometry(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(d, w, &a);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
  }

  // RGB of one pixel of the window.
  std::array<int, 3> pixel(Window w, int x, int y) {
    XImage* image = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return {-1, -1, -1};
    const unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return {static_cast<int>((p >> 16) & 255), static_cast<int>((p >> 8) & 255), static_cast<int>(p & 255)};
  }

  void send_command(Window w, long command) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "_ORVANE_VIEWER_COMMAND", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = command;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
  }

  void send_delete(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
  }

  Display* d;

 private:
  void drain() {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MapNotify) ++maps_;
      if (e.type == damage_event_ + XDamageNotify)
        XDamageSubtract(d, reinterpret_cast<XDamageNotifyEvent*>(&e)->damage, None, None);
    }
  }
  int damage_event_ = 0;
  int maps_ = 0;
};

// Relays the signalling lines of two engine processes; every other line is kept per side.
class Relay {
 public:
  Relay(ChildProcess& viewer, ChildProcess& host) : viewer_(viewer), host_(host) {}
  // Relays until `done`; false after `limit`.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pump(5ms);
    }
    return true;
  }
  void pump(std::chrono::milliseconds wait) {
    for (auto [from, to, lines] :
         {std::tuple{&viewer_, &host_, &viewer_lines}, std::tuple{&host_, &viewer_, &host_lines}}) {
      auto line = from->readLine(wait);
      if (!line) continue;
      auto cmd = to_command(*line);
      if (!cmd) {
        lines->push_back(*line);
        continue;
      }
      const auto f = split(*line, '\t');
      if (rewrite_candidate && f[1] == "candidate") cmd = command_with_body(*line, rewrite_candidate(unhex(f[5])));
      try {
        to->write(*cmd);
      } catch (const std::runtime_error&) {
        // A side that has ended (after "bye") takes no more lines.
      }
    }
  }
  bool viewer_said(const std::string& line, std::chrono::milliseconds limit = 30s) {
    return until([&] { return count(viewer_lines, line) > 0; }, limit);
  }
  bool host_said(const std::string& line, std::chrono::milliseconds limit = 30s) {
    return until([&] { return count(host_lines, line) > 0; }, limit);
  }
  static size_t count(const std::vector<std::string>& lines, const std::string& line) {
    size_t n = 0;
    for (const auto& l : lines) n += l == line;
    return n;
  }

  std::vector<std::string> viewer_lines, host_lines;
  // Changes each signalled candidate (its text) on the way to the other side.
  std::function<std::string(const std::string&)> rewrite_candidate;

 private:
  ChildProcess& viewer_;
  ChildProcess& host_;
};

}  // namespace m1::viewer::testing
