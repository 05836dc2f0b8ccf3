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
#include "m1/viewer/ui_message_queue.h"
#include "m1/viewer/viewer_renderer.h"
#include "m1/viewer/viewer_seams.h"
#include "m1/viewer/viewer_settings.h"

namespace m1::viewer {

// The ClientMessage that carries a viewer command (data.l[0] = command id).
inline constexpr const char* kViewerCommandAtom = "_ORVANE_VIEWER_COMMAND";

// Which peer texts reach the UI thread ("clip\t" texts go to the clipboard directly).
bool accepted_control_text(std::string_view text);

class ViewerApp {
 public:
  ViewerApp();
  ~ViewerApp();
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
  bool transmit_control(std::string_view text);

 private:
  class FrameSink;

  void handle_event(XEvent& event);
  void handle_message(uint32_t message);
  void on_close();
  void layout_step();
  void drain_control_texts();
  void on_frame_presented();
  void on_engine_text(std::string_view text);
  void run_command(long command);
  void quit(int code);

  ViewerSettings settings_;
  RendererOptions renderer_options_;
  Display* display_ = nullptr;
  Window window_ = 0;
  Atom wm_protocols_ = 0, wm_delete_ = 0, command_atom_ = 0;
  int timer_fd_ = -1;
  UiMessageQueue ui_;
  ControlTextQueue texts_{ui_};
  ViewerRenderer renderer_;
  ViewerInput input_;
  RemoteCursor cursor_;
  ViewerClipboard clipboard_;

  std::mutex engine_lock_;
  M1Engine* engine_ = nullptr;
  std::thread engine_thread_;
  std::atomic<int> engine_result_{0};

  bool closing_ = false;
  bool quit_ = false;
  int quit_code_ = 0;
  bool render_failed_ = false;
  bool first_frame_presented_ = false;
  bool mapped_ = false;
  int32_t client_width_ = 1, client_height_ = 1;
  bool one_to_one_ = false;
  bool sharpen_ = false;
  uint64_t target_epoch_ = 0;
  int32_t remote_width_ = 0, remote_height_ = 0;
  bool control_ready_ = false;
  bool first_frame_streamed_ = false;
  std::string pending_quality_;
};

}  // namespace m1::viewer
