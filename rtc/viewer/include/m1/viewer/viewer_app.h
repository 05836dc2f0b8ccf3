#pragma once

// The viewer program's spine: one top-level X window, a UI thread that polls the X connection,
// its message queue and a timer, the engine on a thread of its own, and the shutdown order.

#include <X11/Xlib.h>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "m1/engine.h"
#include "m1/viewer/control_text_queue.h"
#include "m1/viewer/remote_cursor.h"
#include "m1/viewer/ui_message_queue.h"
#include "m1/viewer/viewer_clipboard.h"
#include "m1/viewer/viewer_controls.h"
#include "m1/viewer/viewer_input.h"
#include "m1/viewer/viewer_keys.h"
#include "m1/viewer/viewer_renderer.h"
#include "m1/viewer/viewer_session.h"
#include "m1/viewer/viewer_settings.h"

namespace m1::viewer {

// The ClientMessage that carries a viewer command (data.l[0] = command id).
inline constexpr const char* kViewerCommandAtom = "_ORVANE_VIEWER_COMMAND";

class ViewerApp final : private m1::ViewerSessionPort, private ViewerInputPort {
 public:
  ViewerApp();
  ~ViewerApp() override;
  ViewerApp(const ViewerApp&) = delete;
  ViewerApp& operator=(const ViewerApp&) = delete;

  // Window, renderer, timer; the window is shown last. False ends the program with 1.
  bool initialize();
  // The engine configuration with the viewer's callbacks (the app outlives the engine).
  M1EngineConfig make_engine_config();
  void attach_engine(M1Engine* engine);
  void start_clipboard();
  bool start_engine_thread();
  // The UI loop; its result is the UI result.
  int run_loop();
  // Stops the renderer and the engine's run, joins; returns the engine's result.
  int shutdown();
  // The render thread ended on its own (not by closing): the run failed.
  bool render_failed() const { return render_failed_; }

  // Under the engine lock: false without an engine.
  bool transmit_control(std::string_view text) override;

 private:
  // What the session asks of the program (UI thread).
  bool set_audio_enabled(bool enabled) override;
  void reset_input() override { input_.reset_input(); }
  uint32_t input_sequence() const override { return input_.sequence(); }
  void send_key(uint16_t virtual_key, bool down) override { input_.send_key(virtual_key, down); }
  uint64_t clear_frame() override { return renderer_.clear_frame(); }
  void resize_renderer() override { layout_step(); }
  uint64_t set_render_target(bool one_to_one, bool sharpening) override;
  void clear_remote_cursor() override;
  void apply_cursor_text(std::string_view text) override;
  void invalidate_window() override { renderer_.invalidate(); }
  bool toggle_fullscreen() override;
  void request_close() override { on_close(); }
  void write_stdout(std::string_view line) override;
  void write_stderr(std::string_view line) override;

  // What input capture asks of the program (UI thread).
  bool send_input(const uint8_t* record, size_t length) override;
  int64_t now_us() override;
  uint64_t sender_time_us() override;
  bool arm_move_timer(int64_t delay_us) override;
  void disarm_move_timer() override;
  InputView input_view() override;
  bool overlay_hit_test(int x, int y) override;
  bool overlay_pointer_moved(int x, int y, bool buttons_held) override;
  int overlay_open_page() override { return controls_.open_page(); }
  void overlay_close_menu() override { controls_.close_menu(); }
  void run_command(int command) override;
  void release_capture() override;
  void handle_input_event(XEvent& event);
  // The pointer's cursor: the host's over the video while connected, else the arrow.
  void update_cursor();
  // Xft.dpi changed: the cursor, the overlay and the layout follow it.
  void on_dpi_change();
  // The overlay's next timer work, on its own timerfd (absolute, monotonic).
  void arm_overlay_timer();
  // The keyboard grab follows focus, mapping and streaming.
  void update_keyboard_grab();

  void submit_decoded(const m1::VideoFrame& frame, const m1::ViewerDecodeInfo& info);
  void arm_status_timer();
  void handle_event(XEvent& event);
  void handle_message(uint32_t message);
  void on_close();
  void layout_step();
  void drain_control_texts();
  void on_frame_presented();
  void quit(int code);

  ViewerSettings settings_;
  RendererOptions renderer_options_;
  Display* display_ = nullptr;
  std::atomic<bool> display_lost_{false};
  Window window_ = 0;
  Atom wm_protocols_ = 0, wm_delete_ = 0, command_atom_ = 0;
  int timer_fd_ = -1;
  int move_timer_fd_ = -1;  // input pacing, microseconds
  int overlay_timer_fd_ = -1;
  int64_t overlay_timer_at_ = -1;  // armed deadline, -1 none
  UiMessageQueue ui_;
  ViewerRenderer renderer_;
  ViewerInput input_;
  std::unique_ptr<ViewerKeys> keys_;
  KeyboardGrab keyboard_grab_;
  bool focused_ = false;
  int dpi_ = 96;
  // The last pointer position in the window, when it is inside.
  bool pointer_inside_ = false;
  int pointer_x_ = 0, pointer_y_ = 0;
  RemoteCursor cursor_;
  ViewerClipboard clipboard_;
  m1::ControlTextQueue texts_;
  ViewerControls controls_;
  std::unique_ptr<m1::ViewerSession> session_;

  std::mutex engine_lock_;
  M1Engine* engine_ = nullptr;
  std::thread engine_thread_;
  std::atomic<int> engine_result_{0};

  bool closing_ = false;
  bool quit_ = false;
  int quit_code_ = 0;
  bool render_failed_ = false;
  bool mapped_ = false;
  bool fullscreen_ = false;
  int32_t client_width_ = 1, client_height_ = 1;
};

}  // namespace m1::viewer
