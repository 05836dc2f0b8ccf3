#pragma once

// The viewer's on-screen controls: a toolbar that slides out of a handle at the top centre, a
// page under it, a statistics panel at the top right, a status card in the centre and a notice
// under the toolbar. There are no popup windows here: the surfaces are painted into pictures that
// the renderer draws over the video, so this class also routes the pointer events that land on
// them. It owns layout, hit tests, timers and the list comparison; it knows neither X nor the
// GPU. Everything runs on the UI thread. Coordinates are client pixels.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "m1/viewer/overlay_image.h"
#include "m1/viewer/overlay_painter.h"
#include "m1/viewer/viewer_session.h"

namespace m1::viewer {

struct OverlayRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
  bool operator==(const OverlayRect&) const = default;
};

class ViewerControls final : public m1::ViewerOverlayPort {
 public:
  enum Surface { kToolbar, kMenu, kStats, kStatus, kNotice, kTooltip, kSurfaceCount };

  // Overlay-made entries: the collapsed handle (clicking it expands) and the busy dots.
  static constexpr int kCmdHandle = 2;
  static constexpr int kCmdExpand = 1;
  static constexpr int kCmdBusyDots = 3;

  using CommandFn = std::function<void(int)>;
  using ClockFn = std::function<int64_t()>;  // monotonic milliseconds
  using SceneFn = std::function<void(OverlayScene)>;

  // Defaults: no command function, the steady clock, no scene sink, the cairo painter.
  ViewerControls();
  ViewerControls(CommandFn command, ClockFn clock, SceneFn scene, std::unique_ptr<OverlayPainter> painter);
  ~ViewerControls() override;
  ViewerControls(const ViewerControls&) = delete;
  ViewerControls& operator=(const ViewerControls&) = delete;

  // Whole overlay on or off (off with click-arming).
  void set_visible(bool visible);
  bool visible() const { return visible_; }
  // False while the main window is minimised or unmapped.
  void set_window_shown(bool shown);
  void set_client_size(int width, int height);
  // 96 = one pixel per DIP; values outside 24..960 are ignored.
  void set_dpi(int dpi);
  // Places, shows or hides every surface; repaints only what changed and hands on a new scene
  // only when it differs from the last one.
  void layout();

  // Every pointer motion over the window. Expands the toolbar over the overlay or the handle
  // (unless buttons are held for a drag that started elsewhere), updates hover and the tooltip,
  // arms the collapse countdown. Returns whether the point is over the toolbar, menu or status
  // card, i.e. must not reach the remote computer.
  bool pointer_moved(int x, int y, bool buttons_held);
  // Whether the point is over the toolbar, menu or status card (outside their rounded corners).
  bool hit_test(int x, int y) const;
  // A button press or release (X numbering: 1 left, 2 middle, 3 right, 4..7 wheel). True when the
  // overlay took it: the program must not pass it on. A left release on the surface it was
  // pressed on runs the entry's command; other buttons and wheels on a surface are swallowed.
  bool pointer_button(int x, int y, int button, bool down);
  // The pointer left the window: clears hover and the tooltip; the countdown starts on the next
  // tick.
  void pointer_left();

  // The earliest time on_timer has work (collapse tick, busy-dot pulse, tooltip delay, fade-in).
  std::optional<int64_t> next_deadline_ms() const;
  // Runs whatever is due by the clock.
  void on_timer();

  // The session's port.
  void set_toolbar(std::vector<m1::ViewerToolbarItem> items) override;
  void update_menu(int page, std::vector<m1::ViewerToolbarItem> items) override;
  void open_menu(int page, std::vector<m1::ViewerToolbarItem> items) override;
  void close_menu() override;
  void set_status(std::vector<m1::ViewerToolbarItem> items) override;
  void set_toast(std::vector<m1::ViewerToolbarItem> items) override;
  void set_stats(std::vector<m1::ViewerToolbarItem> items) override;
  void toggle_expanded() override;
  void toggle_pin() override;
  bool is_pinned() const override { return pinned_; }
  void relayout() override { layout(); }

  int open_page() const { return open_page_; }
  bool expanded() const { return expanded_; }
  // Where a surface is shown now; empty when hidden.
  OverlayRect surface_rect(Surface s) const;
  // The entries a surface shows now (the handle when collapsed, busy dots first on the card).
  const std::vector<m1::ViewerToolbarItem>& surface_entries(Surface s) const;
  int hovered(Surface s) const;
  // Scales a length in DIPs to pixels at the current DPI (rounded half away from zero).
  int px(int dips) const;

 private:
  struct SurfaceState {
    OverlayChrome chrome = OverlayChrome::kBar;
    bool horizontal = false;
    bool hit_testable = false;
    bool shown = false;
    OverlayRect rect;
    std::vector<m1::ViewerToolbarItem> entries;
    // What the current picture shows; a repaint happens only when one of these changes.
    bool painted = false;
    bool dirty = false;  // hover or pulse changed
    int painted_width = 0, painted_height = 0, painted_dpi = 0;
    bool painted_horizontal = false;
    std::vector<m1::ViewerToolbarItem> painted_entries;
    std::shared_ptr<const std::vector<uint8_t>> pixels;
    uint64_t version = 0;
    int hovered = -1;
    int pulse = 0;
    bool pressed = false;
    std::optional<int64_t> fade_start;
  };

  bool over_overlay(int x, int y) const;
  bool on_handle(int x, int y) const;
  bool surface_hit(const SurfaceState& s, int x, int y) const;
  int entry_at(const SurfaceState& s, int x, int y) const;
  void show_surface(SurfaceState& s, const std::vector<m1::ViewerToolbarItem>& entries, OverlayRect rect, bool fades);
  void hide_surface(SurfaceState& s);
  void paint_surface(SurfaceState& s);
  void set_hover(SurfaceState& s, int index);
  void hide_tooltip();
  void show_tooltip();
  void apply_collapse_rule();
  void apply_pulse_rule();
  void collapse_tick();
  void pulse_tick();
  float opacity_of(const SurfaceState& s, int64_t now) const;
  void publish();
  int64_t now() const { return clock_(); }

  CommandFn command_;
  ClockFn clock_;
  SceneFn scene_;
  std::unique_ptr<OverlayPainter> painter_;

  bool visible_ = true;
  bool window_shown_ = true;
  bool expanded_ = false;
  bool pinned_ = false;
  int open_page_ = 0;
  std::optional<int64_t> collapse_deadline_;
  int client_width_ = 0, client_height_ = 0;
  int dpi_ = 96;

  std::vector<m1::ViewerToolbarItem> toolbar_, menu_, stats_, status_, notice_;
  std::vector<m1::ViewerToolbarItem> handle_;
  SurfaceState surfaces_[kSurfaceCount];

  std::optional<int64_t> collapse_tick_at_, pulse_tick_at_, tooltip_at_;
  int tooltip_owner_ = -1;                      // surface whose hovered entry the tooltip shows
  std::optional<std::pair<int, int>> pointer_;  // last position inside the window
  uint32_t swallowed_buttons_ = 0;              // presses taken by the overlay whose releases are taken too
  uint64_t next_version_ = 0;
  OverlayScene last_scene_;
};

}  // namespace m1::viewer
