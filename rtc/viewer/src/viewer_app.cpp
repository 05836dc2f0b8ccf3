#include "m1/viewer/viewer_app.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/timerfd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "m1/host/x11_support.h"
#include "m1/viewer/viewer_dpi.h"

namespace m1::viewer {

namespace {

constexpr unsigned long kBackground = (15ul << 16) | (17ul << 8) | 23ul;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// The monitor under the pointer (RandR), else the first one, else the whole screen.
Rect monitor_under_pointer(Display* d) {
  const Window root = DefaultRootWindow(d);
  Rect screen{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
  Window r, c;
  int px = 0, py = 0, wx, wy;
  unsigned mask;
  const bool pointer = XQueryPointer(d, root, &r, &c, &px, &py, &wx, &wy, &mask);
  int n = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &n);
  if (!monitors || n <= 0) {
    if (monitors) XRRFreeMonitors(monitors);
    return screen;
  }
  Rect chosen{monitors[0].x, monitors[0].y, monitors[0].width, monitors[0].height};
  for (int i = 0; i < n; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    if (m.primary) chosen = {m.x, m.y, m.width, m.height};
  }
  for (int i = 0; pointer && i < n; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    if (px >= m.x && px < m.x + m.width && py >= m.y && py < m.y + m.height) {
      chosen = {m.x, m.y, m.width, m.height};
      break;
    }
  }
  XRRFreeMonitors(monitors);
  return chosen;
}

void set_utf8_property(Display* d, Window w, const char* name, const std::string& value) {
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, w, XInternAtom(d, name, False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
}

}  // namespace

namespace {
int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The refresh rate of the screen's current mode (RandR), 0 when unknown.
int refresh_rate(Display* d) {
  XRRScreenConfiguration* config = XRRGetScreenInfo(d, DefaultRootWindow(d));
  if (!config) return 0;
  const int rate = XRRConfigCurrentRate(config);
  XRRFreeScreenConfigInfo(config);
  return rate;
}
}  // namespace

ViewerApp::ViewerApp()
    : settings_(read_viewer_settings()),
      renderer_options_(RendererOptions::from_env()),
      input_(static_cast<ViewerInputPort&>(*this)),
      texts_([this] { return ui_.post(kControlTextsMessage); },
             [this](std::string_view text) { clipboard_.receive(text); }),
      controls_([this](int command) { run_command(command); }, steady_ms,
                [this](OverlayScene scene) { renderer_.set_overlays(std::move(scene)); }, nullptr) {
  m1::ViewerSessionSettings session_settings;
  session_settings.audio_enabled = settings_.audio_enabled;
  session_settings.initial_quality = settings_.initial_quality;
  session_settings.show_stats = settings_.show_stats;
  session_settings.sharpening = renderer_options_.sharpen;
  session_settings.peer_name = settings_.peer_name;
  m1::ViewerSessionPort& port = *this;
  session_ = std::make_unique<m1::ViewerSession>(std::move(session_settings), port, &controls_, steady_ms);
}

ViewerApp::~ViewerApp() {
  renderer_.request_stop();
  renderer_.join();
  clipboard_.stop();
  if (timer_fd_ >= 0) ::close(timer_fd_);
  if (move_timer_fd_ >= 0) ::close(move_timer_fd_);
  if (overlay_timer_fd_ >= 0) ::close(overlay_timer_fd_);
  if (display_ && !display_lost_) {
    cursor_.release(display_);
    if (window_) XDestroyWindow(display_, window_);
  }
  if (display_) m1::host::close_display(display_, display_lost_);
}

bool ViewerApp::initialize() {
  if (!ui_.valid()) return false;
  display_ = XOpenDisplay(nullptr);
  if (!display_) return false;
  // A server that goes away ends the run through the loop, not inside Xlib.
  m1::host::survive_lost_connection(display_, display_lost_);
  const Rect area = monitor_under_pointer(display_);
  const int width = std::max(1, area.w * 85 / 100), height = std::max(1, area.h * 85 / 100);
  const int x = area.x + (area.w - width) / 2, y = area.y + (area.h - height) / 2;

  XSetWindowAttributes attrs{};
  attrs.background_pixel = kBackground;
  attrs.event_mask = StructureNotifyMask | ExposureMask | FocusChangeMask | KeyPressMask | KeyReleaseMask |
                     ButtonPressMask | ButtonReleaseMask | PointerMotionMask | EnterWindowMask | LeaveWindowMask;
  window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWBackPixel | CWEventMask, &attrs);
  if (!window_) return false;
  client_width_ = width;
  client_height_ = height;

  XSizeHints* hints = XAllocSizeHints();
  hints->flags = PPosition | PSize | PMinSize;
  hints->x = x;
  hints->y = y;
  hints->width = width;
  hints->height = height;
  hints->min_width = 420;
  hints->min_height = 295;
  XSetWMNormalHints(display_, window_, hints);
  XFree(hints);
  std::string instance = "orvane_native_rtc_viewer";
  XClassHint class_hint{instance.data(), settings_.app_id.data()};
  XSetClassHint(display_, window_, &class_hint);
  set_utf8_property(display_, window_, "_NET_WM_NAME", settings_.title);
  set_utf8_property(display_, window_, "WM_NAME", settings_.title);
  const long pid = static_cast<long>(getpid());
  XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  wm_protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
  wm_delete_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
  command_atom_ = XInternAtom(display_, kViewerCommandAtom, False);
  XSetWMProtocols(display_, window_, &wm_delete_, 1);
  XSync(display_, False);

  // The render thread presents through its own connection to the same display.
  if (!renderer_.initialize(DisplayString(display_), window_, renderer_options_)) return false;
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  // Without it pointer moves are sent at once, unpaced.
  move_timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  overlay_timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  keys_ = std::make_unique<ViewerKeys>(display_);
  watch_dpi_changes(display_);
  dpi_ = read_xft_dpi(display_);
  controls_.set_dpi(dpi_);
  controls_.set_client_size(width, height);
  controls_.set_visible(!settings_.click_arm);
  XDefineCursor(display_, window_, cursor_.arrow(display_));

  session_->set_local_refresh_rate(refresh_rate(display_));
  session_->refresh_toolbar();
  layout_step();
  renderer_.start([this](uint32_t message) { return ui_.post(message); }, kFramePresentedMessage, kCloseRequestMessage);
  XMapWindow(display_, window_);
  XFlush(display_);
  return true;
}

M1EngineConfig ViewerApp::make_engine_config() {
  M1EngineConfig config;
  config.decoder_factory = std::make_unique<m1::ViewerDecoderFactory>(
      [this](const m1::VideoFrame& frame, const m1::ViewerDecodeInfo& info) { submit_decoded(frame, info); });
  config.state_callback = [this](void*, int32_t state) {
    clipboard_.set_enabled(state != 0);
    texts_.queue_own(state != 0 ? "connected" : "disconnected");
  };
  config.control_ready_callback = [this] { texts_.queue_own("control_ready"); };
  config.text_callback = [this](std::string_view text) { texts_.on_engine_text(text); };
  config.user = this;
  return config;
}

// Decoder threads: the decoder's own picture by reference, when the renderer can draw it.
void ViewerApp::submit_decoded(const m1::VideoFrame& frame, const m1::ViewerDecodeInfo& info) {
  const m1::DecodedPicture* picture = m1::decoded_picture(frame);
  if (!picture || !picture->is_8bit_i420()) return;
  RenderPicture p;
  p.width = picture->width();
  p.height = picture->height();
  p.full_range = picture->full_range();
  for (int i = 0; i < 3; ++i) {
    p.planes[static_cast<size_t>(i)] = picture->plane(i);
    p.strides[static_cast<size_t>(i)] = picture->stride(i);
  }
  p.rtp_timestamp = frame.rtp_timestamp;
  p.frame_id = frame.id;
  p.info = {info.codec, info.hardware};
  p.keep = frame.native;
  renderer_.submit_frame(std::move(p));
}

void ViewerApp::attach_engine(M1Engine* engine) {
  std::lock_guard lock(engine_lock_);
  engine_ = engine;
  if (settings_.audio_enabled == false) m1_set_audio_enabled(engine_, 0);
}

void ViewerApp::start_clipboard() {
  clipboard_.start([this](std::string_view text) { return transmit_control(text); });
}

bool ViewerApp::start_engine_thread() {
  M1Engine* engine = nullptr;
  {
    std::lock_guard lock(engine_lock_);
    engine = engine_;
  }
  try {
    engine_thread_ = std::thread([this, engine] {
      engine_result_ = m1_run(engine);
      ui_.post(kCloseMessage);
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool ViewerApp::transmit_control(std::string_view text) {
  std::lock_guard lock(engine_lock_);
  return engine_ && m1_send_control(engine_, text.data(), text.size()) != 0;
}

void ViewerApp::quit(int code) {
  quit_ = true;
  quit_code_ = code;
}

int ViewerApp::run_loop() {
  const int x_fd = ConnectionNumber(display_);
  while (!quit_) {
    while (!quit_ && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      handle_event(event);
    }
    if (display_lost_) return 1;
    if (quit_) break;
    update_keyboard_grab();
    // The grab waits for the server's reply: events that came meanwhile are in Xlib's queue, not
    // on the socket that poll watches.
    if (XEventsQueued(display_, QueuedAlready) > 0) continue;
    arm_overlay_timer();
    XFlush(display_);
    // A timer that could not be made is polled as -1, which poll skips.
    pollfd fds[5] = {{x_fd, POLLIN, 0},
                     {ui_.fd(), POLLIN, 0},
                     {timer_fd_, POLLIN, 0},
                     {move_timer_fd_, POLLIN, 0},
                     {overlay_timer_fd_, POLLIN, 0}};
    if (::poll(fds, 5, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 || display_lost_) {  // the display went away
      display_lost_ = true;
      return 1;
    }
    uint64_t expirations = 0;
    if ((fds[3].revents & POLLIN) && ::read(move_timer_fd_, &expirations, sizeof expirations) > 0)
      input_.on_move_timer();
    if ((fds[4].revents & POLLIN) && ::read(overlay_timer_fd_, &expirations, sizeof expirations) > 0) {
      overlay_timer_at_ = -1;
      controls_.on_timer();
    }
    if (fds[2].revents & POLLIN) {
      if (::read(timer_fd_, &expirations, sizeof expirations) > 0) {
        session_->refresh_status();  // the switching notice changes its text
        arm_status_timer();
      }
    }
    if (fds[1].revents & POLLIN)
      for (uint32_t message : ui_.take()) {
        handle_message(message);
        if (quit_) break;
      }
  }
  return quit_code_;
}

void ViewerApp::handle_event(XEvent& e) {
  switch (e.type) {
    case ConfigureNotify:
      if (e.xconfigure.width != client_width_ || e.xconfigure.height != client_height_) {
        client_width_ = std::max(1, e.xconfigure.width);
        client_height_ = std::max(1, e.xconfigure.height);
        controls_.set_client_size(client_width_, client_height_);
        layout_step();
      }
      break;
    case MapNotify:
      mapped_ = true;
      controls_.set_window_shown(true);
      layout_step();
      break;
    case KeyPress:
    case KeyRelease:
    case ButtonPress:
    case ButtonRelease:
    case MotionNotify:
    case EnterNotify:
    case LeaveNotify:
    case FocusIn:
    case FocusOut:
    case MappingNotify:
      handle_input_event(e);
      break;
    case UnmapNotify:
      // Hidden or iconified: nothing is drawn and nothing stays held on the peer.
      mapped_ = false;
      input_.reset_input();
      controls_.set_window_shown(false);
      layout_step();
      break;
    case PropertyNotify:
      if (is_dpi_change_event(display_, e)) on_dpi_change();
      break;
    case Expose:
      if (e.xexpose.count == 0) renderer_.invalidate();
      break;
    case ClientMessage:
      if (e.xclient.message_type == wm_protocols_ && static_cast<Atom>(e.xclient.data.l[0]) == wm_delete_)
        on_close();
      else if (e.xclient.message_type == command_atom_) {
        session_->on_command(static_cast<int>(e.xclient.data.l[0]));
        arm_status_timer();
      }
      break;
    default:
      break;
  }
}

void ViewerApp::handle_message(uint32_t message) {
  switch (message) {
    case kControlTextsMessage:
      drain_control_texts();
      break;
    case kFramePresentedMessage:
      on_frame_presented();
      break;
    case kCloseRequestMessage:
      // The render thread ended without being asked: the session cannot show anything more.
      if (!closing_) {
        render_failed_ = true;
        on_close();
      }
      break;
    case kCloseMessage:
      on_close();
      break;
    default:
      break;
  }
}

void ViewerApp::on_close() {
  if (closing_) return;
  closing_ = true;
  renderer_.request_stop();
  input_.reset_input();
  update_keyboard_grab();
  {
    std::lock_guard lock(engine_lock_);
    if (engine_) m1_request_stop(engine_);
  }
  quit(0);
}

void ViewerApp::layout_step() {
  // Pointer input waits for a frame of the new layout.
  input_.on_layout_change();
  session_->invalidate_video_rect();
  session_->set_render_epoch(set_render_target(session_->one_to_one(), session_->sharpening()));
}

uint64_t ViewerApp::set_render_target(bool one_to_one, bool sharpening) {
  RenderTarget target;
  if (mapped_) {
    target.width = client_width_;
    target.height = client_height_;
  }
  target.one_to_one = one_to_one;
  target.sharpen = sharpening;
  return renderer_.set_target(target);
}

bool ViewerApp::set_audio_enabled(bool enabled) {
  std::lock_guard lock(engine_lock_);
  return engine_ && m1_set_audio_enabled(engine_, enabled ? 1 : 0) != 0;
}

// Asks the window manager for the fullscreen state (EWMH); without one nothing changes.
bool ViewerApp::toggle_fullscreen() {
  fullscreen_ = !fullscreen_;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window_;
  e.xclient.message_type = XInternAtom(display_, "_NET_WM_STATE", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = fullscreen_ ? 1 : 0;
  e.xclient.data.l[1] = static_cast<long>(XInternAtom(display_, "_NET_WM_STATE_FULLSCREEN", False));
  XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(display_);
  return fullscreen_;
}

void ViewerApp::write_stdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void ViewerApp::write_stderr(std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); }

void ViewerApp::arm_status_timer() {
  if (timer_fd_ < 0) return;
  itimerspec due{};
  if (const auto at = session_->next_status_change_ms()) {
    const int64_t wait = std::max<int64_t>(1, *at - steady_ms());
    due.it_value.tv_sec = wait / 1000;
    due.it_value.tv_nsec = (wait % 1000) * 1000000;
  }
  timerfd_settime(timer_fd_, 0, &due, nullptr);
}

void ViewerApp::drain_control_texts() {
  session_->handle_control_texts(texts_.take_all());
  arm_status_timer();
}

void ViewerApp::on_frame_presented() {
  const auto [presented, fresh] = renderer_.take_presented();
  m1::ViewerPresentedFrame frame;
  frame.valid = fresh;
  frame.epoch = presented.epoch;
  frame.submission = presented.submission;
  frame.width = presented.width;
  frame.height = presented.height;
  frame.codec = {presented.info.codec, presented.info.hardware};
  frame.video_rect = presented.video_rect;
  frame.source_window = presented.source_window;
  frame.frame_id = presented.frame_id;
  session_->on_frame_presented(frame, closing_);
}

void ViewerApp::handle_input_event(XEvent& e) {
  switch (e.type) {
    case KeyPress:
    case KeyRelease:
      if (auto key = keys_->translate(e.xkey)) input_.on_key(*key);
      break;
    case ButtonPress:
    case ButtonRelease: {
      const bool down = e.type == ButtonPress;
      const int x = e.xbutton.x, y = e.xbutton.y;
      // A click on the overlay (and the release of a press it took) is its own, never the host's;
      // the move before it still goes out first.
      input_.flush_pending_move();
      if (controls_.pointer_button(x, y, static_cast<int>(e.xbutton.button), down)) {
        update_cursor();
        break;
      }
      switch (e.xbutton.button) {
        case Button1:
          input_.on_mouse_button(PointerButton::kLeft, down, x, y);
          break;
        case Button2:
          input_.on_mouse_button(PointerButton::kMiddle, down, x, y);
          break;
        case Button3:
          input_.on_mouse_button(PointerButton::kRight, down, x, y);
          break;
        // Wheel notches are presses; their releases carry nothing.
        case Button4:
          if (down) input_.on_mouse_wheel(120, 0, x, y);
          break;
        case Button5:
          if (down) input_.on_mouse_wheel(-120, 0, x, y);
          break;
        case 6:
          if (down) input_.on_mouse_wheel(0, -120, x, y);
          break;
        case 7:
          if (down) input_.on_mouse_wheel(0, 120, x, y);
          break;
        default:
          break;
      }
      break;
    }
    case MotionNotify:
      pointer_inside_ = true;
      pointer_x_ = e.xmotion.x;
      pointer_y_ = e.xmotion.y;
      input_.on_mouse_move(e.xmotion.x, e.xmotion.y);
      update_cursor();
      break;
    case EnterNotify:
      pointer_inside_ = true;
      pointer_x_ = e.xcrossing.x;
      pointer_y_ = e.xcrossing.y;
      update_cursor();
      break;
    case LeaveNotify:
      if (e.xcrossing.mode == NotifyNormal) {
        pointer_inside_ = false;
        controls_.pointer_left();
      }
      // Another client's pointer grab takes the buttons held here; our own ungrab says nothing.
      if (e.xcrossing.mode == NotifyGrab)
        input_.on_capture_lost();
      else if (e.xcrossing.mode == NotifyNormal)
        input_.on_pointer_left();
      break;
    case FocusIn:
    case FocusOut:
      // Keyboard grabs (ours or another client's) move no focus; pointer-only focus is none.
      if (e.xfocus.mode == NotifyGrab || e.xfocus.mode == NotifyUngrab || e.xfocus.detail == NotifyPointer) {
        // Keys go elsewhere now (another client's grab while ours is not held, or the pointer left
        // a window that had the focus only through it): nothing may stay held on the peer.
        const bool pointer_focus_left = e.xfocus.detail == NotifyPointer && e.xfocus.mode == NotifyNormal;
        const bool taken_by_another = e.xfocus.mode == NotifyGrab && !keyboard_grab_.held();
        if (e.type == FocusOut && (pointer_focus_left || taken_by_another)) input_.on_focus_out();
        break;
      }
      keys_->forget_held();
      focused_ = e.type == FocusIn;
      // The keyboard goes back to the window with the focus before the peer hears the release.
      update_keyboard_grab();
      if (!focused_) input_.on_focus_out();
      break;
    case MappingNotify:
      ViewerKeys::on_mapping_notify(e);
      break;
    default:
      break;
  }
}

void ViewerApp::update_keyboard_grab() {
  // Never without the focus: the grab would take the keyboard from the window that has it.
  const bool want = focused_ && mapped_ && !closing_ && session_->state() == m1::ViewerSession::kStreaming;
  if (want == keyboard_grab_.held()) return;
  keyboard_grab_.update(display_, window_, want);
  XFlush(display_);
}

bool ViewerApp::send_input(const uint8_t* record, size_t length) {
  std::lock_guard lock(engine_lock_);
  return engine_ && m1_send_input(engine_, record, length) != 0;
}

int64_t ViewerApp::now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

uint64_t ViewerApp::sender_time_us() {
  // Microseconds since 1601-01-01 UTC.
  constexpr uint64_t kEpochOffsetUs = 11644473600ull * 1000000ull;
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000ull + static_cast<uint64_t>(t.tv_nsec / 1000) + kEpochOffsetUs;
}

bool ViewerApp::arm_move_timer(int64_t delay_us) {
  if (move_timer_fd_ < 0 || delay_us <= 0) return false;
  itimerspec due{};
  due.it_value.tv_sec = static_cast<time_t>(delay_us / 1000000);
  due.it_value.tv_nsec = static_cast<long>(delay_us % 1000000) * 1000;
  return timerfd_settime(move_timer_fd_, 0, &due, nullptr) == 0;
}

void ViewerApp::disarm_move_timer() {
  if (move_timer_fd_ < 0) return;
  const itimerspec off{};
  timerfd_settime(move_timer_fd_, 0, &off, nullptr);
}

InputView ViewerApp::input_view() {
  InputView v;
  v.client_width = client_width_;
  v.client_height = client_height_;
  v.video_rect = session_->video_rect();
  v.source_window = session_->source_window();
  v.remote_width = session_->remote_width();
  v.remote_height = session_->remote_height();
  v.video_valid = session_->video_rect_valid();
  v.flows = session_->input_flows();
  return v;
}

bool ViewerApp::overlay_hit_test(int x, int y) { return controls_.hit_test(x, y); }

bool ViewerApp::overlay_pointer_moved(int x, int y, bool buttons_held) {
  return controls_.pointer_moved(x, y, buttons_held);
}

void ViewerApp::apply_cursor_text(std::string_view text) {
  if (cursor_.apply_text(display_, text, dpi_)) update_cursor();
}

void ViewerApp::clear_remote_cursor() {
  cursor_.clear(display_);
  update_cursor();
}

void ViewerApp::update_cursor() {
  if (!display_ || closing_) return;
  const bool over_video = pointer_inside_ && session_->connected() && !controls_.hit_test(pointer_x_, pointer_y_) &&
                          pointer_in_video(input_view(), pointer_x_, pointer_y_);
  cursor_.show(display_, window_, over_video);
}

void ViewerApp::on_dpi_change() {
  const int dpi = read_xft_dpi(display_);
  if (dpi == dpi_) return;
  dpi_ = dpi;
  cursor_.rebuild_for_dpi(display_, dpi_);
  controls_.set_dpi(dpi_);
  controls_.layout();
  layout_step();
  update_cursor();
}

void ViewerApp::arm_overlay_timer() {
  if (overlay_timer_fd_ < 0) return;
  const int64_t at = controls_.next_deadline_ms().value_or(-1);
  if (at == overlay_timer_at_) return;
  overlay_timer_at_ = at;
  // The overlay's clock is the steady clock, which is CLOCK_MONOTONIC here.
  itimerspec due{};
  if (at >= 0) {
    const int64_t when = std::max<int64_t>(at, 1);
    due.it_value.tv_sec = static_cast<time_t>(when / 1000);
    due.it_value.tv_nsec = static_cast<long>(when % 1000) * 1000000;
  }
  timerfd_settime(overlay_timer_fd_, TFD_TIMER_ABSTIME, &due, nullptr);
}

void ViewerApp::run_command(int command) {
  session_->on_command(command);
  arm_status_timer();
}

void ViewerApp::release_capture() {
  if (display_) XUngrabPointer(display_, CurrentTime);
}

int ViewerApp::shutdown() {
  renderer_.request_stop();
  renderer_.join();
  clipboard_.stop();
  input_.reset_input();
  if (display_ && !display_lost_) cursor_.clear(display_);
  M1Engine* engine = nullptr;
  {
    std::lock_guard lock(engine_lock_);
    engine = engine_;
  }
  if (engine) m1_request_stop(engine);
  if (engine_thread_.joinable() && engine_thread_.get_id() != std::this_thread::get_id()) engine_thread_.join();
  ui_.close();
  {
    std::lock_guard lock(engine_lock_);
    engine_ = nullptr;
  }
  return engine_result_;
}

}  // namespace m1::viewer
