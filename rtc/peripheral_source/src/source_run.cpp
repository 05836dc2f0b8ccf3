// The lending program: a Qt loop on the main thread drives the lending state (set modes, apply,
// reclaim, state report), the X capture and the capsule; a sender thread hands the queue's
// entries to the engine; the engine runs on a thread of its own.

#include "m1/peripheral_source/source_run.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "m1/peripheral_source/block_reason.h"
#include "m1/peripheral_source/capsule.h"
#include "m1/peripheral_source/input_queue.h"
#include "m1/peripheral_source/source_keys.h"
#include "m1/peripheral_source/source_texts.h"
#include "m1/peripheral_source/x11_capture.h"

namespace m1::peripheral {

namespace {

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One write per line, so lines of different threads never interleave.
void write_line(int fd, const std::string& text) {
  std::string line = text + "\n";
  size_t at = 0;
  while (at < line.size()) {
    const ssize_t n = ::write(fd, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

constexpr uint16_t kEscape = 0x1B;

class PeripheralSource {
 public:
  PeripheralSource(QString peer_name, bool diagnostics)
      : diagnostics_(diagnostics), capsule_(std::move(peer_name), [this] { post_reclaim_request(); }) {}

  bool start(const EngineMaker& make_engine);
  void finish();

  // Engine callbacks (engine threads): they only store a flag and post to the main thread.
  static void on_state(void* user, int32_t state) {
    if (!user) return;
    auto* self = static_cast<PeripheralSource*>(user);
    self->link_up_ = state != 0;
    self->connected_ = self->link_up_ && self->channels_ready_;
    if (state != 0)
      self->post([self] { self->apply(); });
    else
      self->post_reclaim_request();
  }
  // The link reads up before its channels open; the state texts travel on the input channel, so
  // lending starts only once all of them are open.
  static void on_ready(void* user) {
    if (!user) return;
    auto* self = static_cast<PeripheralSource*>(user);
    self->channels_ready_ = true;
    self->connected_ = self->link_up_.load();
    self->post([self] { self->apply(); });
  }
  static void on_text(void* user, const char* data, size_t length) {
    if (!user || !data || length == 0) return;
    auto* self = static_cast<PeripheralSource*>(user);
    const auto request = parse_peer_text(std::string_view(data, length));
    if (!request) return;
    if (request->kind == PeerRequest::Reclaim)
      self->post_reclaim_request();
    else
      self->post([self, r = *request] { self->set_modes(r.keyboard, r.mouse); });
  }

 private:
  template <typename F>
  void post(F f) {
    QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection);
  }
  void post_reclaim_request() {
    post([this] { reclaim_request(); });
  }
  void fail_delivery() {
    if (!delivery_failed_.exchange(true)) post_reclaim_request();
  }
  void signal_sender() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }

  void set_modes(bool keyboard, bool mouse);
  void apply();
  bool bring_grabs_in_line();
  void reclaim(const std::string& reason, const std::string& text, bool elevated);
  void reclaim_request();
  void report_state(bool force);
  void queue_text(const std::string& text);
  void hotkey();

  void on_raw_key(uint32_t keycode, bool down);
  void on_key(uint32_t keycode, bool down);
  bool on_escape();
  void on_button(uint32_t button, bool down);
  void on_motion(int64_t dx, int64_t dy);

  void sender_loop(std::stop_token stop);
  void engine_loop(EngineMaker make_engine);

  const bool diagnostics_;
  Capsule capsule_;
  X11Capture capture_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::unique_ptr<SessionWatch> session_watch_;
  QTimer apply_timer_;
  InputQueue queue_;
  int wake_fd_ = -1, timer_fd_ = -1;

  std::atomic<M1Engine*> engine_{nullptr};
  std::atomic<bool> connected_{false};
  std::atomic<bool> link_up_{false};
  std::atomic<bool> channels_ready_{false};
  std::atomic<bool> delivery_failed_{false};

  // Main thread only.
  bool active_ = false, elevated_blocked_ = false;
  bool keyboard_active_ = false, mouse_active_ = false;
  uint8_t modifiers_ = 0;
  bool reported_once_ = false;
  bool last_keyboard_ = false, last_mouse_ = false, last_elevated_ = false;
  bool set_received_ = false;
  bool hotkey_pressed_ = false;
  bool reclaimed_ = false;
  bool requested_keyboard_ = false, requested_mouse_ = false;
  bool effective_keyboard_ = false, effective_mouse_ = false;
  bool grabbed_keyboard_ = false, grabbed_mouse_ = false;

  std::jthread sender_;
  std::thread engine_thread_;
};

bool PeripheralSource::start(const EngineMaker& make_engine) {
  X11Capture::Events events;
  events.raw_key = [this](uint32_t k, bool d) { on_raw_key(k, d); };
  events.key = [this](uint32_t k, bool d) { on_key(k, d); };
  events.escape_reclaims = [this] { return on_escape(); };
  events.button = [this](uint32_t b, bool d) { on_button(b, d); };
  events.motion = [this](int64_t x, int64_t y) { on_motion(x, y); };
  events.lost = [this] { reclaim("secure_desktop", "peripheral\terror\tsecure_desktop", false); };
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (!capture_.open(std::move(events)) || wake_fd_ < 0 || timer_fd_ < 0) {
    std::fputs("peripheral_source_start_failed\n", stderr);
    return false;
  }
  notifier_ = std::make_unique<QSocketNotifier>(capture_.fd(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, qApp, [this] { capture_.dispatch(); });
  // Xlib may have read events into its queue during a request (the grabs' round trips): they are
  // handled before the loop sleeps, not when the socket next happens to be readable.
  QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, qApp,
                   [this] { capture_.dispatch(); });
  // Locks and a session that stops being the active one end lending whether or not anything is lent.
  session_watch_ = std::make_unique<SessionWatch>(
      [this](const std::string& reason) { reclaim(reason, "peripheral\terror\t" + reason, false); });
  apply_timer_.setInterval(100);
  QObject::connect(&apply_timer_, &QTimer::timeout, qApp, [this] { apply(); });
  apply_timer_.start();
  sender_ = std::jthread([this](std::stop_token stop) { sender_loop(stop); });
  engine_thread_ = std::thread([this, make_engine] { engine_loop(make_engine); });
  return true;
}

void PeripheralSource::engine_loop(EngineMaker make_engine) {
  M1Engine* engine = make_engine(this, 1, nullptr, &PeripheralSource::on_state, &PeripheralSource::on_text,
                                 &PeripheralSource::on_ready);
  if (engine) {
    engine_ = engine;
    const int status = m1_run(engine);
    char line[64];
    std::snprintf(line, sizeof line, "peripheral_engine_exit status=%d", status);
    write_line(STDERR_FILENO, line);
  }
  post([this] {
    capture_.release();
    grabbed_keyboard_ = grabbed_mouse_ = false;
    QCoreApplication::exit(0);
  });
}

void PeripheralSource::finish() {
  capture_.release();
  session_watch_.reset();
  apply_timer_.stop();
  if (sender_.joinable()) {
    sender_.request_stop();
    signal_sender();
    sender_.join();
  }
  if (engine_thread_.joinable()) engine_thread_.join();
  if (M1Engine* engine = engine_.exchange(nullptr)) m1_destroy(engine);
  capsule_.hide_capsule();
  notifier_.reset();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (timer_fd_ >= 0) ::close(timer_fd_);
}

// ---- sender thread -------------------------------------------------------------------------------

void PeripheralSource::sender_loop(std::stop_token stop) {
  int64_t count = 0, sum_us = 0, max_us = 0;
  int64_t last_line_ns = steady_ns();
  auto timing_line = [&] {
    char line[192];
    std::snprintf(line, sizeof line, "rtc_peripheral_timing stage=%s count=%lld mean_us=%lld max_us=%lld seq_gaps=%llu",
                  "raw_to_send", static_cast<long long>(count), static_cast<long long>(count ? sum_us / count : 0),
                  static_cast<long long>(max_us), 0ULL);
    write_line(STDERR_FILENO, line);
    count = sum_us = max_us = 0;
  };
  while (!stop.stop_requested()) {
    const int64_t now = steady_ns();
    InputQueue::Next next = queue_.next(now);
    if (next.kind != InputQueue::Next::Entry) {
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {timer_fd_, POLLIN, 0}};
      nfds_t n = 1;
      if (next.kind == InputQueue::Next::WaitUntil) {
        const int64_t wait = next.until_ns - now;
        if (wait <= 0) continue;
        itimerspec due{};
        due.it_value.tv_sec = wait / 1'000'000'000;
        due.it_value.tv_nsec = wait % 1'000'000'000;
        if (timerfd_settime(timer_fd_, 0, &due, nullptr) != 0) break;
        n = 2;
      }
      if (::poll(fds, n, -1) < 0 && errno != EINTR) {
        fail_delivery();
        if (M1Engine* e = engine_.load()) m1_request_stop(e);
        break;
      }
      uint64_t drained;
      if (fds[0].revents & POLLIN) [[maybe_unused]]
        ssize_t r = ::read(wake_fd_, &drained, sizeof drained);
      if (n == 2 && (fds[1].revents & POLLIN)) [[maybe_unused]]
        ssize_t r = ::read(timer_fd_, &drained, sizeof drained);
      continue;
    }
    QueueEntry& entry = next.entry;
    M1Engine* engine = engine_.load();
    if (!engine) {
      fail_delivery();
      continue;
    }
    if (entry.final) {
      m1_send_input(engine, entry.record.data(), 20);
      m1_send_control(engine, entry.text.data(), entry.text.size());
      m1_request_stop(engine);
      break;
    }
    if (delivery_failed_) continue;
    if (entry.record_size == 0) {
      if (!m1_send_control(engine, entry.text.data(), entry.text.size())) fail_delivery();
      continue;
    }
    if (!m1_send_input(engine, entry.record.data(), entry.record_size)) {
      fail_delivery();
      continue;
    }
    if (entry.is_move() && diagnostics_) {
      const int64_t us = (now - entry.first_motion_ns) / 1000;
      ++count;
      sum_us += us;
      max_us = std::max(max_us, us);
      if (now - last_line_ns >= 1'000'000'000) {
        timing_line();
        last_line_ns = now;
      }
    }
  }
  if (count) timing_line();
}

// ---- lending state (main thread) -----------------------------------------------------------------

void PeripheralSource::set_modes(bool keyboard, bool mouse) {
  if (reclaimed_ || hotkey_pressed_ || delivery_failed_) return;
  set_received_ = true;
  requested_keyboard_ = keyboard;
  requested_mouse_ = mouse;
  if (!connected_) return;  // the next apply acts on it
  const bool k = effective_keyboard_, m = effective_mouse_, e = elevated_blocked_;
  active_ = true;
  keyboard_active_ = keyboard;
  mouse_active_ = mouse;
  apply();
  if ((keyboard || mouse) && k == effective_keyboard_ && m == effective_mouse_ && e == elevated_blocked_ && !reclaimed_)
    report_state(true);
}

bool PeripheralSource::bring_grabs_in_line() {
  const bool on = active_ && !elevated_blocked_;
  const bool keyboard = on && keyboard_active_;
  const bool mouse = on && mouse_active_;
  const bool ok = capture_.apply(keyboard, mouse);
  grabbed_keyboard_ = keyboard;
  grabbed_mouse_ = mouse;
  return ok;
}

void PeripheralSource::apply() {
  if (reclaimed_) return;
  if (delivery_failed_) return reclaim("input_delivery", "peripheral\terror\tinput_delivery", false);
  if (!requested_keyboard_ && !requested_mouse_) {
    effective_keyboard_ = effective_mouse_ = false;
    keyboard_active_ = mouse_active_ = false;
    bring_grabs_in_line();
    capsule_.hide_capsule();
    return report_state(false);
  }
  if (auto reason = peripheral_block_reason()) return reclaim(*reason, "peripheral\terror\t" + *reason, false);
  elevated_blocked_ = false;
  active_ = connected_;
  keyboard_active_ = requested_keyboard_;
  mouse_active_ = requested_mouse_;
  if (connected_) {
    effective_keyboard_ = requested_keyboard_;
    effective_mouse_ = requested_mouse_;
  } else {
    keyboard_active_ = mouse_active_ = false;
    modifiers_ = 0;
    effective_keyboard_ = effective_mouse_ = false;
  }
  if (!bring_grabs_in_line()) return reclaim("hook_install", "peripheral\terror\thook_install", false);
  if (effective_keyboard_ || effective_mouse_)
    capsule_.show_modes(effective_keyboard_, effective_mouse_);
  else
    capsule_.hide_capsule();
  // A request can arrive on the control channel before the others are open. Nothing is lent
  // until then, and a state of nothing lent would read to the borrower as the devices taken back.
  if (connected_) report_state(false);
}

void PeripheralSource::report_state(bool force) {
  if (!set_received_) return;
  if (!force && reported_once_ && effective_keyboard_ == last_keyboard_ && effective_mouse_ == last_mouse_ &&
      elevated_blocked_ == last_elevated_)
    return;
  last_keyboard_ = effective_keyboard_;
  last_mouse_ = effective_mouse_;
  last_elevated_ = elevated_blocked_;
  reported_once_ = true;
  char text[64];
  std::snprintf(text, sizeof text, "peripheral\tstate\t%d\t%d\t%d", effective_keyboard_ ? 1 : 0,
                effective_mouse_ ? 1 : 0, elevated_blocked_ ? 1 : 0);
  write_line(STDOUT_FILENO, text);
  if (!reclaimed_) queue_text(text);
}

void PeripheralSource::queue_text(const std::string& text) {
  if (queue_.queue_text(text, false))
    signal_sender();
  else
    fail_delivery();
}

void PeripheralSource::reclaim(const std::string& reason, const std::string& text, bool elevated) {
  if (reclaimed_) return;
  reclaimed_ = true;
  active_ = keyboard_active_ = mouse_active_ = false;
  modifiers_ = 0;
  elevated_blocked_ = elevated;
  requested_keyboard_ = requested_mouse_ = false;
  effective_keyboard_ = effective_mouse_ = false;
  capture_.release();
  grabbed_keyboard_ = grabbed_mouse_ = false;
  capsule_.hide_capsule();
  if (diagnostics_ && delivery_failed_) write_line(STDERR_FILENO, "rtc_peripheral_delivery_error stage=source count=1");
  write_line(STDERR_FILENO, "peripheral_reclaimed reason=" + reason);
  queue_.queue_text(text, true);
  signal_sender();
  report_state(false);
}

void PeripheralSource::reclaim_request() {
  if (delivery_failed_)
    reclaim("input_delivery", "peripheral\terror\tinput_delivery", false);
  else
    reclaim("local", "peripheral\treclaim", false);
}

void PeripheralSource::hotkey() {
  active_ = keyboard_active_ = mouse_active_ = false;
  modifiers_ = 0;
  hotkey_pressed_ = true;
  post_reclaim_request();
}

// ---- captured input (main thread) ----------------------------------------------------------------

void PeripheralSource::on_raw_key(uint32_t keycode, bool down) {
  const auto key = source_key(keycode);
  if (!key) return;
  const uint8_t bit = modifier_bit(key->vk);
  if (down)
    modifiers_ |= bit;
  else
    modifiers_ &= static_cast<uint8_t>(~bit);
}

void PeripheralSource::on_key(uint32_t keycode, bool down) {
  // A grabbed key cannot be passed on: once the reclaim is under way it is simply dropped.
  if (hotkey_pressed_ || delivery_failed_ || reclaimed_) return;
  const auto key = source_key(keycode);
  if (!key) return;
  if (down && key->vk == kEscape && (modifiers_ & 3) && (modifiers_ & 12)) return hotkey();
  if (!(active_ && !elevated_blocked_ && keyboard_active_)) return;
  if (queue_.queue_event(down ? 7 : 8, static_cast<int16_t>(key->vk), static_cast<int16_t>(key->scan)))
    signal_sender();
  else
    fail_delivery();
}

bool PeripheralSource::on_escape() {
  if (hotkey_pressed_ || delivery_failed_ || reclaimed_) return false;
  if ((modifiers_ & 3) && (modifiers_ & 12)) {
    hotkey();
    return true;
  }
  return false;
}

void PeripheralSource::on_button(uint32_t button, bool down) {
  if (!effective_mouse_ || hotkey_pressed_ || delivery_failed_ || reclaimed_) return;
  uint8_t kind = 0;
  int16_t a = 0, b = 0;
  switch (button) {
    case 1:
      kind = down ? 2 : 3;
      break;
    case 3:
      kind = down ? 4 : 5;
      break;
    case 2:
      kind = down ? 9 : 10;
      break;
    case 4:
    case 5:
      if (!down) return;
      kind = 6;
      b = button == 4 ? 120 : -120;
      break;
    case 6:
    case 7:
      if (!down) return;
      kind = 6;
      a = button == 6 ? -120 : 120;
      break;
    default:
      return;  // back and forward buttons stay swallowed
  }
  if (queue_.queue_event(kind, a, b))
    signal_sender();
  else
    fail_delivery();
}

void PeripheralSource::on_motion(int64_t dx, int64_t dy) {
  if (!effective_mouse_ || hotkey_pressed_ || delivery_failed_ || reclaimed_) return;
  queue_.accumulate_motion(dx, dy, steady_ns());
  signal_sender();
}

}  // namespace

int run_peripheral_source(int argc, char** argv, const EngineMaker& make_engine) {
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  QGuiApplication app(argc, argv);
  QGuiApplication::setQuitOnLastWindowClosed(false);
  int code = 1;
  {
    PeripheralSource source(peer_name_from(std::getenv("M1_PERIPHERAL_PEER_NAME")),
                            diagnostics_from(std::getenv("M1_PERIPHERAL_DIAGNOSTICS")));
    if (source.start(make_engine)) {
      QGuiApplication::exec();
      code = 0;
    }
    source.finish();
  }
  return code;
}

}  // namespace m1::peripheral
