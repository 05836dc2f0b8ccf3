#pragma once

// The viewer's session state on the UI thread: what the engine's callbacks and the host's
// control texts do to it, the display-switch handshake, quality and audio requests, presented
// frames, and the toolbar, pages, status card, notices and statistics built from it, with the
// commands that come back. No window system here: the window, renderer, input and overlay are
// reached through the two ports, and time through an injectable clock.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "m1/viewer/viewer_decoder.h"

namespace m1 {

// Command ids of the toolbar, pages, status card and shortcuts.
enum ViewerCommand : int {
  kCmdAudio = 1001,
  kCmdQualityLow = 1002,
  kCmdQualityBalanced = 1003,
  kCmdQualityBest = 1004,
  kCmdFullscreen = 1005,
  kCmdQualityPage = 1006,
  kCmdDisplayPage = 1007,
  kCmdQuickPage = 1008,
  kCmdStats = 1009,
  kCmdPin = 1010,
  kCmdDisconnectPage = 1011,
  kCmdDisconnect = 1012,
  kCmdClosePage = 1013,
  kCmdOneToOne = 1014,
  kCmdSharpening = 1015,
  kCmdToolbar = 1016,
  kCmdSwitchApp = 1017,
  kCmdSwitchWindow = 1018,
  kCmdQualityLan = 1019,
  kCmdDisplayFirst = 1100,  // + index of the display
};

// One entry of a list handed to the overlay. Texts are UTF-8; a glyph is one icon-font
// character (Segoe MDL2 Assets code points) or empty.
struct ViewerToolbarItem {
  int command = 0;  // 0 for headers and information lines
  std::string title;
  std::string glyph;
  bool enabled = true;
  bool active = false;
  bool destructive = false;
  int level = -1;  // latency: 0 good, 1 fair, 2 poor, -1 none
  bool header = false;
  bool operator==(const ViewerToolbarItem&) const = default;
};

// The renderer's report of the last presented frame.
struct ViewerPresentedFrame {
  bool valid = false;
  uint64_t epoch = 0;
  uint64_t submission = 0;
  int32_t width = 0, height = 0;  // of the remote frame
  ViewerDecodeInfo codec;
  std::array<float, 4> video_rect{0, 0, 1, 1};     // where the picture lies, fractions of the client area
  std::array<float, 4> source_window{0, 0, 1, 1};  // the part of the frame shown, fractions of the frame
  uint16_t frame_id = 0;
};

// The viewer's settings from its environment, read by the program.
struct ViewerSessionSettings {
  std::optional<bool> audio_enabled;  // M1_VIEWER_AUDIO_ENABLED "1"/"0"; absent otherwise
  std::string initial_quality;        // "low", "balanced" or empty
  bool show_stats = false;
  bool sharpening = false;  // the renderer's initial sharpening
  std::string peer_name;    // empty: no name
};

// What the session asks of the rest of the viewer, on the UI thread.
class ViewerSessionPort {
 public:
  virtual ~ViewerSessionPort() = default;
  // One control text to the host ("ctrl"); false when it was not sent.
  virtual bool transmit_control(std::string_view text) = 0;
  // Remote audio on or off (the engine's switch, under its lock); its result.
  virtual bool set_audio_enabled(bool enabled) = 0;
  // Releases everything held and blocks pointer input until the next frame (input capture).
  virtual void reset_input() = 0;
  virtual uint32_t input_sequence() const = 0;
  // One key record through the input's key writer, no scan code.
  virtual void send_key(uint16_t virtual_key, bool down) = 0;
  // The renderer drops its frame; the last submission number.
  virtual uint64_t clear_frame() = 0;
  // The renderer follows the client size again (0 x 0 while minimised).
  virtual void resize_renderer() = 0;
  // The renderer's target with the picture mode; the epoch it returns.
  virtual uint64_t set_render_target(bool one_to_one, bool sharpening) = 0;
  virtual void clear_remote_cursor() = 0;
  // A cursor text for the remote cursor; shows the new cursor when the pointer is over the video.
  virtual void apply_cursor_text(std::string_view text) = 0;
  virtual void invalidate_window() = 0;
  // Enters or leaves fullscreen; whether the window is fullscreen afterwards.
  virtual bool toggle_fullscreen() = 0;
  // Closes the viewer as the window's close does.
  virtual void request_close() = 0;
  // Lines of the viewer's own: standard output (flushed) and standard error.
  virtual void write_stdout(std::string_view line) = 0;
  virtual void write_stderr(std::string_view line) = 0;
};

// The overlay's surfaces, on the UI thread.
class ViewerOverlayPort {
 public:
  virtual ~ViewerOverlayPort() = default;
  virtual void set_toolbar(std::vector<ViewerToolbarItem> items) = 0;
  // Replaces the page's list only while that page is open.
  virtual void update_menu(int page, std::vector<ViewerToolbarItem> items) = 0;
  // Opens the page, or closes it when it is the one open.
  virtual void open_menu(int page, std::vector<ViewerToolbarItem> items) = 0;
  virtual void close_menu() = 0;
  virtual void set_status(std::vector<ViewerToolbarItem> items) = 0;
  virtual void set_toast(std::vector<ViewerToolbarItem> items) = 0;
  virtual void set_stats(std::vector<ViewerToolbarItem> items) = 0;
  virtual void toggle_expanded() = 0;
  virtual void toggle_pin() = 0;
  virtual bool is_pinned() const = 0;
  // Re-places the overlay over the window (after fullscreen changes).
  virtual void relayout() = 0;
};

class ViewerSession {
 public:
  enum State : int { kNegotiating = 0, kWaitingFirstFrame = 1, kStreaming = 2, kInterrupted = 3 };
  static constexpr int64_t kSwitchNoticeMs = 12000;
  static constexpr size_t kMaxDisplays = 64;

  // `now_ms`: a monotonic clock in milliseconds (tests give a manual one). `overlay` may be null
  // (no overlay: commands do nothing).
  ViewerSession(ViewerSessionSettings settings, ViewerSessionPort& port, ViewerOverlayPort* overlay,
                std::function<int64_t()> now_ms);

  // Handles the texts taken from the control-text queue, in order, then refreshes the toolbar.
  void handle_control_texts(const std::vector<std::string>& texts);
  // The renderer presented a frame. `closing`: the window is closing.
  void on_frame_presented(const ViewerPresentedFrame& frame, bool closing);
  void on_command(int command);
  // The epoch of the renderer's last target (set by the program on its own layout changes).
  void set_render_epoch(uint64_t epoch) { render_epoch_ = epoch; }
  // The local monitor's refresh rate (0 unknown); refreshes the status.
  void set_local_refresh_rate(int hz);
  void set_overlay(ViewerOverlayPort* overlay) { overlay_ = overlay; }

  void refresh_toolbar();
  void refresh_status();
  std::vector<ViewerToolbarItem> build_toolbar() const;
  std::vector<ViewerToolbarItem> build_page(int command) const;
  std::vector<ViewerToolbarItem> build_status_card() const;
  std::vector<ViewerToolbarItem> build_stats() const;
  // When the switching notice changes its text, or nothing: the program refreshes the status then.
  std::optional<int64_t> next_status_change_ms() const;

  // State read by input capture, the program and tests.
  int state() const { return state_; }
  bool connected() const { return connected_; }
  // Pointer and key input flow only while streaming, with no display switch running.
  bool input_flows() const { return state_ == kStreaming && !switching_; }
  bool video_rect_valid() const { return video_rect_valid_; }
  void invalidate_video_rect() { video_rect_valid_ = false; }
  const std::array<float, 4>& video_rect() const { return video_rect_; }
  const std::array<float, 4>& source_window() const { return source_window_; }
  int32_t remote_width() const { return remote_width_; }
  int32_t remote_height() const { return remote_height_; }
  bool one_to_one() const { return one_to_one_; }
  bool sharpening() const { return sharpening_; }
  bool fullscreen() const { return fullscreen_; }
  bool show_stats() const { return show_stats_; }
  bool audio_off() const { return audio_off_; }
  bool audio_available() const { return audio_available_; }
  const std::string& quality_mode() const { return quality_mode_; }
  const std::string& pending_quality() const { return pending_quality_; }
  bool lan_capability_valid() const { return lan_.valid; }
  const std::string& lan_reason() const { return lan_reason_; }
  bool link_stats_valid() const { return link_valid_; }
  double round_trip_ms() const { return rtt_ms_; }
  const std::string& route_label() const { return route_label_; }
  bool input_privilege_blocked() const { return privilege_blocked_; }
  const std::string& current_display() const { return current_display_; }
  const std::vector<std::string>& display_ids() const { return display_ids_; }
  const std::vector<std::string>& display_labels() const { return display_labels_; }
  bool display_menu_enabled() const { return display_menu_enabled_; }
  bool switching() const { return switching_; }
  uint16_t pending_token() const { return pending_token_; }
  const std::string& requested_display() const { return requested_display_; }
  bool host_supports_sync() const { return host_sync_; }

 private:
  struct LanCapability {
    int width = 0, height = 0, fps = 0;
    bool valid = false;
  };
  void handle_text(const std::string& text);
  void on_connected();
  void on_disconnected();
  void on_control_ready();
  void on_display_list(std::string_view text);
  void on_display_pending(std::string_view text);
  void on_display_failed(std::string_view text);
  void on_quality_lan(std::string_view text);
  void on_audio_state(std::string_view text);
  void set_display_list(std::string_view current, std::string_view entries);
  void select_display_sync(const std::string& id);
  void select_display(size_t index);
  void apply_link_stats(std::string_view text);
  void flush_pending_quality();
  void send_quality(const char* mode);
  bool switch_notice_expired() const;

  ViewerSessionPort& port_;
  ViewerOverlayPort* overlay_;
  std::function<int64_t()> now_ms_;
  std::string peer_name_;
  bool audio_option_;

  int state_ = kNegotiating;
  bool connected_ = false;
  bool has_streamed_ = false;
  uint64_t submission_at_disconnect_ = 0;
  uint64_t submission_at_transition_ = 0;
  bool control_ready_ = false;
  bool first_frame_streamed_ = false;
  bool first_frame_of_run_ = false;
  uint64_t render_epoch_ = 0;

  std::string pending_quality_;
  std::string quality_mode_ = "best";
  LanCapability lan_;
  std::string lan_reason_ = "capability";
  bool audio_available_ = false;
  bool audio_off_ = false;
  double rtt_ms_ = 0, fps_ = 0, kbps_ = 0;
  bool link_valid_ = false;
  std::string route_label_;
  bool privilege_blocked_ = false;

  std::string current_display_;
  std::vector<std::string> display_ids_;
  std::vector<std::string> display_labels_;
  bool display_menu_enabled_ = false;
  bool switching_ = false;
  std::string requested_display_;
  uint16_t pending_token_ = 0;
  bool ack_sent_ = false;
  bool select_sync_sent_ = false;
  int64_t switch_start_ms_ = 0;
  bool host_sync_ = false;

  int32_t remote_width_ = 0, remote_height_ = 0;
  ViewerDecodeInfo codec_;
  std::array<float, 4> video_rect_{0, 0, 1, 1};
  std::array<float, 4> source_window_{0, 0, 1, 1};
  bool video_rect_valid_ = false;

  bool show_stats_ = false;
  bool fullscreen_ = false;
  bool one_to_one_ = false;
  bool sharpening_ = false;
  int refresh_hz_ = 0;
};

}  // namespace m1
