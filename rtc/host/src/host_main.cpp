// orvane_native_rtc_host: serves one remote-desktop session as the host. Builds the host's
// components, wires them into the engine's configuration, hands the main thread to the
// engine's loop and tears everything down, releasing whatever is still pressed, when it ends.

#include <X11/Xlib.h>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "m1/engine.h"
#include "m1/host/clipboard_sync.h"
#include "m1/host/cursor_monitor.h"
#include "m1/host/desktop_input.h"
#include "m1/host/display_controller.h"
#include "m1/host/host_capture.h"
#include "m1/host/keep_awake.h"
#include "m1/host/peer_texts.h"
#include "m1/host/text_route.h"
#include "m1/host/x11_input.h"
#include "m1/host/x11_support.h"
#include "m1/peer_transport.h"

namespace {

static_assert(m1::host::kClipMaxLine == m1::kMaxMessageSize, "clipboard lines must fit the engine's channel");

using namespace m1::host;

int start_failure(const char* reason) {
  std::fprintf(stdout, "rtc_desktop_health_failed reason=%s\n", reason);
  std::fflush(stdout);
  return 1;
}

// The screen saver reset of the keep-awake refresh, on the main thread's own connection.
class ScreenSaver {
 public:
  ScreenSaver() : display_(XOpenDisplay(nullptr)) {
    if (display_) survive_lost_connection(display_, lost_);
  }
  ~ScreenSaver() { close_display(display_, lost_); }
  void reset() {
    if (!display_ || lost_) return;
    XResetScreenSaver(display_);
    XFlush(display_);
  }

 private:
  Display* display_;
  std::atomic<bool> lost_{false};
};

}  // namespace

int main() {
  // Every component has its own X connection, but the capture's is shared by its thread and
  // the engine's (display list); Xlib must lock.
  if (!XInitThreads()) return start_failure("host_engine_init_failed");
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  ignore_x_errors();

  auto backend = make_xtest_backend();
  if (!backend) return start_failure("host_capture_init_failed");
  DesktopInput input(std::move(backend));
  CursorMonitor cursor;
  ClipboardSync clipboard;
  auto quality = std::make_shared<m1::QualityProfile>();

  // X11 gives every client the same right to inject input: there are no integrity levels whose
  // difference could block it, so no input-privilege report is ever due.
  std::atomic<M1Engine*> engine_slot{nullptr};
  auto context_send = [&engine_slot](std::string_view text) {
    M1Engine* engine = engine_slot.load();
    return engine && m1_send_control(engine, text.data(), text.size()) != 0;
  };

  std::shared_ptr<HostCapture> capture = make_host_capture(quality);
  if (!capture->initialize()) return start_failure("host_capture_init_failed");
  input.follow_display(capture->current_display().rect);

  DisplayController display(*capture, context_send, [&input, capture](bool open, std::optional<uint32_t> min_sequence) {
    if (open) input.follow_display(capture->current_display().rect);
    input.set_active(open, min_sequence);
  });
  capture->set_on_display_changed([&input, &display](const DisplayInfo& info) {
    input.follow_display(info.rect);
    display.publish_list();
  });

  ScreenSaver screen_saver;
  KeepAwake keep_awake(monotonic_ns, logind_inhibit_idle, [&screen_saver] { screen_saver.reset(); });

  M1EngineConfig config;
  config.video_source = capture->video_source();
  config.encoder_factory = capture->make_encoder_factory();
  config.input_callback = [&input](const uint8_t* bytes, size_t length) { input.submit(bytes, length); };
  config.text_callback = [&display, &clipboard](std::string_view text) {
    switch (route_control_text(text)) {
      case TextRoute::Display:
        display.handle_text(text);
        break;
      case TextRoute::Clipboard:
        clipboard.handle_control_text(text);
        break;
      case TextRoute::Ignored:
        break;
    }
  };
  config.control_ready_callback = [&display] { display.sync(); };
  config.watchdog_tick = [&display] { display.tick(); };
  config.capture_failed = [capture] { return capture->recovery_timed_out(); };
  config.encoder_health = capture->encoder_health();
  config.stop_predicate = [&keep_awake] {
    keep_awake.refresh();
    return false;
  };
  config.main10_callback = [capture](bool on) { capture->set_ten_bit_requested(on); };
  config.budget_change_callback = [capture] { capture->refresh_now(); };
  config.display_mode = [capture] {
    const DisplayInfo d = capture->current_display();
    return m1::DesktopDisplayMode{d.width, d.height, static_cast<int32_t>(d.refresh_hz)};
  };
  config.lan_capability_callback = [&display] { display.enable_refresh_rates(); };
  config.high_tier = true;
  config.tier_frame_rate = 60;
  config.quality_profile = quality;
  config.static_video = capture->static_video();
  config.state_callback = [&input, &display, &cursor, &clipboard](void*, int32_t state) {
    if (state == 0)
      input.set_active(false, std::nullopt);
    else if (!display.input_blocked())
      input.set_active(true, std::nullopt);
    cursor.request_resend();
    clipboard.set_enabled(state != 0);
    if (state != 0) display.sync();
  };

  M1Engine* engine = m1_create(std::move(config));
  if (!engine) return start_failure("host_engine_init_failed");
  engine_slot = engine;
  auto direct_send = [engine](std::string_view text) { return m1_send_control(engine, text.data(), text.size()) != 0; };
  cursor.start(direct_send);
  clipboard.start(direct_send, true);
  capture->start();
  keep_awake.refresh();

  const int code = m1_run(engine);

  cursor.stop();
  clipboard.stop();
  input.release_all();
  capture->stop();
  engine_slot = nullptr;
  m1_destroy(engine);
  return code;
}
