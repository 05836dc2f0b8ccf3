#include "m1/viewer/viewer_app.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/timerfd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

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

// Packed I420 pictures from the engine's frame sink, copied: the sink's bytes live only for the call.
RenderPicture copy_i420(const m1::VideoFrame& frame) {
  RenderPicture p;
  const size_t w = static_cast<size_t>(frame.width), h = static_cast<size_t>(frame.height);
  const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  if (frame.width < 2 || frame.height < 2 || !frame.data || frame.size < w * h + 2 * cw * ch) return p;
  auto bytes = std::make_shared<std::vector<uint8_t>>(frame.data, frame.data + w * h + 2 * cw * ch);
  p.width = frame.width;
  p.height = frame.height;
  p.planes = {bytes->data(), bytes->data() + w * h, bytes->data() + w * h + cw * ch};
  p.strides = {frame.width, static_cast<int32_t>(cw), static_cast<int32_t>(cw)};
  p.rtp_timestamp = static_cast<uint32_t>(frame.timestamp_us * 9 / 100);
  p.frame_id = frame.id;
  p.keep = std::move(bytes);
  return p;
}

}  // namespace

bool accepted_control_text(std::string_view t) {
  for (std::string_view prefix :
       {"cursor\t", "display\tlist\t", "display\tpending\t", "display\tfailed\t", "link\tstats\t", "quality\tstate\t",
        "quality\tlan\t", "audio\tstate\t", "input_privilege\t"})
    if (t.starts_with(prefix)) return true;
  return t == "display\tsync\t1";
}

class ViewerApp::FrameSink final : public m1::VideoFrameSink {
 public:
  explicit FrameSink(ViewerRenderer& renderer) : renderer_(renderer) {}
  void on_frame(const m1::VideoFrame& frame) override { renderer_.submit_frame(copy_i420(frame)); }

 private:
  ViewerRenderer& renderer_;
};

namespace {
class Decoders final : public m1::VideoDecoderFactory {
 public:
  explicit Decoders(std::shared_ptr<m1::VideoFrameSink> sink) : sink_(std::move(sink)) {}
  std::vector<m1::SdpVideoFormat> supported_formats() const override {
    return m1::desktop_video_formats(false, m1::video_codec_from_env(), false, m1::color_depth_from_env(), false);
  }
  std::shared_ptr<m1::VideoFrameSink> frame_sink() override { return sink_; }

 private:
  std::shared_ptr<m1::VideoFrameSink> sink_;
};
}  // namespace

ViewerApp::ViewerApp()
    : settings_(read_viewer_settings()),
      renderer_options_(RendererOptions::from_env()),
      input_([this](const uint8_t* record, size_t length) {
        std::lock_guard lock(engine_lock_);
        return engine_ && m1_send_input(engine_, record, length) != 0;
      }) {
  pending_quality_ = settings_.initial_quality;
}

ViewerApp::~ViewerApp() {
  renderer_.request_stop();
  renderer_.join();
  if (timer_fd_ >= 0) ::close(timer_fd_);
  if (display_) {
    if (window_) XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
}

bool ViewerApp::initialize() {
  if (!ui_.valid()) return false;
  display_ = XOpenDisplay(nullptr);
  if (!display_) return false;
  const Rect area = monitor_under_pointer(display_);
  const int width = std::max(1, area.w * 85 / 100), height = std::max(1, area.h * 85 / 100);
  const int x = area.x + (area.w - width) / 2, y = area.y + (area.h - height) / 2;

  XSetWindowAttributes attrs{};
  attrs.background_pixel = kBackground;
  attrs.event_mask = StructureNotifyMask | ExposureMask | FocusChangeMask | KeyPressMask | KeyReleaseMask |
                     ButtonPressMask | ButtonReleaseMask | PointerMotionMask | LeaveWindowMask;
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
  sharpen_ = renderer_.initial_sharpen();

  layout_step();
  renderer_.start([this](uint32_t message) { return ui_.post(message); }, kFramePresentedMessage, kCloseRequestMessage);
  XMapWindow(display_, window_);
  XFlush(display_);
  return true;
}

M1EngineConfig ViewerApp::make_engine_config() {
  M1EngineConfig config;
  config.decoder_factory = std::make_unique<Decoders>(std::make_shared<FrameSink>(renderer_));
  config.state_callback = [this](void*, int32_t state) {
    clipboard_.set_connected(state != 0);
    texts_.push(state != 0 ? "connected" : "disconnected", true);
  };
  config.control_ready_callback = [this] { texts_.push("control_ready", true); };
  config.text_callback = [this](std::string_view text) { on_engine_text(text); };
  config.user = this;
  return config;
}

void ViewerApp::on_engine_text(std::string_view text) {
  if (text.starts_with("clip\t")) {
    clipboard_.handle_control_text(text);
    return;
  }
  if (accepted_control_text(text)) texts_.push(std::string(text), false);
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
    if (quit_) break;
    XFlush(display_);
    pollfd fds[3] = {{x_fd, POLLIN, 0}, {ui_.fd(), POLLIN, 0}, {timer_fd_, POLLIN, 0}};
    const nfds_t count = timer_fd_ >= 0 ? 3 : 2;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return 1;  // the display went away
    if (count == 3 && (fds[2].revents & POLLIN)) {
      uint64_t expirations = 0;
      if (::read(timer_fd_, &expirations, sizeof expirations) > 0) input_.flush_pending_move();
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
        layout_step();
      }
      break;
    case MapNotify:
      mapped_ = true;
      layout_step();
      break;
    case UnmapNotify:
      // Hidden or iconified: nothing is drawn and nothing stays held on the peer.
      mapped_ = false;
      input_.reset_input();
      layout_step();
      break;
    case Expose:
      if (e.xexpose.count == 0) renderer_.invalidate();
      break;
    case FocusOut:
      input_.reset_input();
      break;
    case ClientMessage:
      if (e.xclient.message_type == wm_protocols_ && static_cast<Atom>(e.xclient.data.l[0]) == wm_delete_)
        on_close();
      else if (e.xclient.message_type == command_atom_)
        run_command(e.xclient.data.l[0]);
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
  {
    std::lock_guard lock(engine_lock_);
    if (engine_) m1_request_stop(engine_);
  }
  quit(0);
}

void ViewerApp::layout_step() {
  RenderTarget target;
  if (mapped_) target = {client_width_, client_height_, one_to_one_, sharpen_};
  target.one_to_one = one_to_one_;
  target.sharpen = sharpen_;
  target_epoch_ = renderer_.set_target(target);
  InputLayout layout = input_.layout();
  layout.client_width = client_width_;
  layout.client_height = client_height_;
  input_.update_layout(layout);
}

void ViewerApp::run_command(long command) {
  // Until the toolbar's commands exist: 1:1 display on and off.
  if (command == 1) {
    one_to_one_ = !one_to_one_;
    layout_step();
  }
}

void ViewerApp::drain_control_texts() {
  for (const std::string& text : texts_.take()) {
    if (text == "control_ready") {
      control_ready_ = true;
      transmit_control("display\tviewer_egl\t1");
      if (settings_.audio_enabled) {
        std::lock_guard lock(engine_lock_);
        if (engine_) m1_set_audio_enabled(engine_, *settings_.audio_enabled ? 1 : 0);
      }
    } else if (text.starts_with("cursor\t")) {
      cursor_.apply_text(text);
    }
  }
  if (control_ready_ && first_frame_streamed_ && !pending_quality_.empty() &&
      transmit_control("quality\tset\t" + pending_quality_))
    pending_quality_.clear();
}

void ViewerApp::on_frame_presented() {
  const auto [frame, fresh] = renderer_.take_presented();
  if (!fresh || frame.epoch != target_epoch_ || closing_) return;
  InputLayout layout = input_.layout();
  layout.video_rect = frame.video_rect;
  layout.source_window = frame.source_window;
  layout.video_valid = true;
  input_.update_layout(layout);
  if (frame.width != remote_width_ || frame.height != remote_height_) {
    remote_width_ = frame.width;
    remote_height_ = frame.height;
    std::fprintf(stderr, "rtc_viewer_presented size=%dx%d\n", frame.width, frame.height);
  }
  if (!first_frame_presented_) {
    first_frame_presented_ = true;
    std::fputs("viewer_first_frame\n", stdout);
    std::fflush(stdout);
  }
  first_frame_streamed_ = true;
  if (control_ready_ && !pending_quality_.empty() && transmit_control("quality\tset\t" + pending_quality_))
    pending_quality_.clear();
}

int ViewerApp::shutdown() {
  renderer_.request_stop();
  renderer_.join();
  clipboard_.stop();
  input_.reset_input();
  cursor_.clear();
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
