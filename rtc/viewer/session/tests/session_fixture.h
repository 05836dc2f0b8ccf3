#pragma once

// A viewer session with recording ports and a manual clock.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "m1/viewer/viewer_session.h"

namespace m1::test {

class RecordingPort final : public ViewerSessionPort {
 public:
  bool transmit_control(std::string_view text) override {
    if (!sends_ok) return false;
    sent.emplace_back(text);
    return true;
  }
  bool set_audio_enabled(bool enabled) override {
    audio.push_back(enabled);
    return true;
  }
  void reset_input() override { ++input_resets; }
  uint32_t input_sequence() const override { return sequence; }
  void send_key(uint16_t key, bool down) override { keys.emplace_back(key, down); }
  uint64_t clear_frame() override { return last_submission; }
  void resize_renderer() override { ++resizes; }
  uint64_t set_render_target(bool one_to_one, bool sharpening) override {
    targets.emplace_back(one_to_one, sharpening);
    return ++epoch;
  }
  void clear_remote_cursor() override { ++cursor_clears; }
  void apply_cursor_text(std::string_view text) override { cursors.emplace_back(text); }
  void invalidate_window() override { ++invalidations; }
  bool toggle_fullscreen() override { return fullscreen = !fullscreen; }
  void request_close() override { ++closes; }
  void write_stdout(std::string_view line) override { out.emplace_back(line); }
  void write_stderr(std::string_view line) override { err.emplace_back(line); }

  bool sends_ok = true;
  std::vector<std::string> sent;
  std::vector<bool> audio;
  int input_resets = 0;
  uint32_t sequence = 41;
  std::vector<std::pair<uint16_t, bool>> keys;
  uint64_t last_submission = 0;
  int resizes = 0;
  std::vector<std::pair<bool, bool>> targets;
  uint64_t epoch = 0;
  int cursor_clears = 0;
  std::vector<std::string> cursors;
  int invalidations = 0;
  bool fullscreen = false;
  int closes = 0;
  std::vector<std::string> out, err;
};

class RecordingOverlay final : public ViewerOverlayPort {
 public:
  void set_toolbar(std::vector<ViewerToolbarItem> items) override { toolbar = std::move(items); }
  void update_menu(int page, std::vector<ViewerToolbarItem> items) override {
    if (page == open_page) menu = std::move(items);
  }
  void open_menu(int page, std::vector<ViewerToolbarItem> items) override {
    if (open_page == page) {
      open_page = 0;
      return;
    }
    open_page = page;
    menu = std::move(items);
  }
  void close_menu() override { open_page = 0; }
  void set_status(std::vector<ViewerToolbarItem> items) override { status = std::move(items); }
  void set_toast(std::vector<ViewerToolbarItem> items) override { toast = std::move(items); }
  void set_stats(std::vector<ViewerToolbarItem> items) override { stats = std::move(items); }
  void toggle_expanded() override { expanded = !expanded; }
  void toggle_pin() override { pinned = !pinned; }
  bool is_pinned() const override { return pinned; }
  void relayout() override { ++relayouts; }

  std::vector<ViewerToolbarItem> toolbar, menu, status, toast, stats;
  int open_page = 0;
  bool expanded = true, pinned = false;
  int relayouts = 0;

  const ViewerToolbarItem* find(int command) const {
    for (const auto& item : toolbar)
      if (item.command == command) return &item;
    return nullptr;
  }
  std::vector<std::string> titles(const std::vector<ViewerToolbarItem>& items) const {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.title);
    return out;
  }
};

struct SessionFixture {
  explicit SessionFixture(ViewerSessionSettings settings = {})
      : session(std::move(settings), port, &overlay, [this] { return now; }) {}

  void texts(std::initializer_list<std::string> list) { session.handle_control_texts(list); }
  // A frame presented with the next submission number.
  void present(uint16_t frame_id = 0, int32_t width = 1920, int32_t height = 1080) {
    ViewerPresentedFrame f;
    f.valid = true;
    f.epoch = port.epoch;
    f.submission = ++submission;
    f.width = width;
    f.height = height;
    f.frame_id = frame_id;
    session.set_render_epoch(port.epoch);
    session.on_frame_presented(f, false);
  }
  void stream() {
    texts({"connected", "control_ready"});
    present();
  }

  int64_t now = 1000;
  uint64_t submission = 0;
  RecordingPort port;
  RecordingOverlay overlay;
  ViewerSession session;
};

}  // namespace m1::test
