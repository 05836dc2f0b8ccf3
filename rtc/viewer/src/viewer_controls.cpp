#include "m1/viewer/viewer_controls.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace m1::viewer {

namespace {

constexpr int64_t kCollapseTickMs = 200;
constexpr int64_t kPulseTickMs = 220;
constexpr int64_t kTooltipDelayMs = 650;
constexpr int64_t kCollapseAfterMs = 2500;
// The fade-in: 0.72 → 1.0 in four steps of 25 ms.
constexpr int64_t kFadeStepMs = 25;
constexpr int kFadeSteps = 4;
constexpr float kFadeFrom = 0.72f;
// Largest side of a surface picture; anything bigger is not painted.
constexpr int kMaxSurfaceSide = 8192;
constexpr int kMaxClientSide = 32767;

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The order surfaces are drawn in: later ones on top.
constexpr ViewerControls::Surface kDrawOrder[] = {ViewerControls::kStats,  ViewerControls::kStatus,
                                                  ViewerControls::kNotice, ViewerControls::kToolbar,
                                                  ViewerControls::kMenu,   ViewerControls::kTooltip};

}  // namespace

ViewerControls::ViewerControls() : ViewerControls(nullptr, nullptr, nullptr, nullptr) {}

ViewerControls::ViewerControls(CommandFn command, ClockFn clock, SceneFn scene, std::unique_ptr<OverlayPainter> painter)
    : command_(std::move(command)),
      clock_(clock ? std::move(clock) : ClockFn(steady_ms)),
      scene_(std::move(scene)),
      painter_(painter ? std::move(painter) : std::make_unique<CairoOverlayPainter>()) {
  m1::ViewerToolbarItem handle;
  handle.command = kCmdHandle;
  handle.enabled = true;
  handle_.push_back(handle);

  surfaces_[kToolbar].horizontal = true;
  surfaces_[kToolbar].hit_testable = true;
  surfaces_[kMenu].chrome = OverlayChrome::kMenu;
  surfaces_[kMenu].hit_testable = true;
  surfaces_[kStatus].chrome = OverlayChrome::kStatus;
  surfaces_[kStatus].hit_testable = true;
  surfaces_[kTooltip].chrome = OverlayChrome::kTooltip;
}

ViewerControls::~ViewerControls() = default;

int ViewerControls::px(int dips) const {
  const int64_t product = static_cast<int64_t>(dips) * dpi_;
  const int64_t scaled = product >= 0 ? (product + 48) / 96 : -((-product + 48) / 96);
  return static_cast<int>(std::clamp<int64_t>(scaled, -kMaxClientSide * 16, kMaxClientSide * 16));
}

void ViewerControls::set_visible(bool visible) {
  visible_ = visible;
  layout();
  apply_collapse_rule();
  apply_pulse_rule();
}

void ViewerControls::set_window_shown(bool shown) {
  window_shown_ = shown;
  layout();
}

void ViewerControls::set_client_size(int width, int height) {
  client_width_ = std::clamp(width, 0, kMaxClientSide);
  client_height_ = std::clamp(height, 0, kMaxClientSide);
  layout();
}

void ViewerControls::set_dpi(int dpi) {
  if (dpi < 24 || dpi > 960) return;
  dpi_ = dpi;
  layout();
}

void ViewerControls::layout() {
  if (!visible_ || !window_shown_) {
    for (auto& s : surfaces_) hide_surface(s);
    hide_tooltip();
    publish();
    return;
  }
  const int w = client_width_;
  const int h = client_height_;
  auto centred = [w](int width, int y, int height) { return OverlayRect{(w - width) / 2, y, width, height}; };
  auto rows = [this](size_t n) { return px(static_cast<int>(std::min<size_t>(n, 10000)) * 34); };

  if (expanded_) {
    const int width = std::min(w, px(44 * static_cast<int>(std::min<size_t>(toolbar_.size(), 10000))));
    show_surface(surfaces_[kToolbar], toolbar_, centred(width, px(8), px(48)), true);
  } else {
    show_surface(surfaces_[kToolbar], handle_, centred(std::min(w, px(88)), 0, px(12)), false);
  }

  if (open_page_ != 0) {
    const int height = std::min(rows(menu_.size()), std::max(h - px(72), 0));
    show_surface(surfaces_[kMenu], menu_, centred(std::min(w, px(300)), px(63), height), true);
  } else {
    hide_surface(surfaces_[kMenu]);
  }

  show_surface(surfaces_[kNotice], notice_,
               centred(std::min(w, px(320)), expanded_ ? px(59) : px(19), rows(notice_.size())), true);

  {
    const int top = (expanded_ || surfaces_[kNotice].shown) ? px(68) : px(20);
    const int width = std::min(px(256), std::max(w - px(24), 0));
    const int bottom = std::min(top + rows(stats_.size()), h - px(10));
    show_surface(surfaces_[kStats], stats_, OverlayRect{w - px(12) - width, top, width, bottom - top}, true);
  }

  {
    const int height = rows(status_.size());
    const int width = std::min(w, px(320));
    show_surface(surfaces_[kStatus], status_,
                 OverlayRect{(w - width) / 2, std::max((h - height) / 2, 0), width, height}, true);
  }

  if (surfaces_[kTooltip].shown && (tooltip_owner_ < 0 || !surfaces_[tooltip_owner_].shown)) hide_tooltip();
  publish();
}

void ViewerControls::show_surface(SurfaceState& s, const std::vector<m1::ViewerToolbarItem>& entries, OverlayRect rect,
                                  bool fades) {
  if (entries.empty() || rect.empty()) {
    hide_surface(s);
    return;
  }
  const bool was_shown = s.shown;
  s.shown = true;
  s.rect = rect;
  if (s.entries != entries) {
    s.entries = entries;
    if (s.hovered >= static_cast<int>(s.entries.size())) s.hovered = -1;
  }
  if (!s.painted || s.dirty || s.painted_width != rect.width || s.painted_height != rect.height ||
      s.painted_dpi != dpi_ || s.painted_horizontal != s.horizontal || s.painted_entries != s.entries) {
    paint_surface(s);
  }
  if (!was_shown && fades) {
    s.fade_start = now();
  }
}

void ViewerControls::hide_surface(SurfaceState& s) {
  s.shown = false;
  s.rect = {};
  s.hovered = -1;
  s.pressed = false;
  s.fade_start.reset();
  if (tooltip_owner_ >= 0 && &surfaces_[tooltip_owner_] == &s) hide_tooltip();
}

void ViewerControls::paint_surface(SurfaceState& s) {
  const bool size_changed = s.painted_width != s.rect.width || s.painted_height != s.rect.height;
  s.painted_width = s.rect.width;
  s.painted_height = s.rect.height;
  s.painted_dpi = dpi_;
  s.painted_horizontal = s.horizontal;
  s.painted_entries = s.entries;
  s.dirty = false;
  s.painted = true;
  // A failed paint keeps the previous picture while it still fits; it is tried again on the
  // next change of content, size or DPI.
  if (size_changed) s.pixels.reset();
  if (s.rect.width > kMaxSurfaceSide || s.rect.height > kMaxSurfaceSide) return;
  auto pixels = std::make_shared<std::vector<uint8_t>>();
  OverlayPaintJob job;
  job.chrome = s.chrome;
  job.horizontal = s.horizontal;
  job.width = s.rect.width;
  job.height = s.rect.height;
  job.dpi = dpi_;
  job.hovered = s.horizontal ? s.hovered : -1;
  job.pulse = s.pulse;
  job.entries = &s.entries;
  if (!painter_->paint(job, *pixels)) return;
  if (pixels->size() != static_cast<size_t>(job.width) * static_cast<size_t>(job.height) * 4) return;
  s.pixels = std::move(pixels);
  s.version = ++next_version_;
}

bool ViewerControls::surface_hit(const SurfaceState& s, int x, int y) const {
  if (!s.shown || !s.hit_testable || !s.rect.contains(x, y)) return false;
  if (s.entries.size() == 1 && s.entries[0].command == kCmdHandle) return true;
  // Rounded corners: a point near two edges must lie within the corner circle.
  const double r = 12.0 * dpi_ / 96.0;
  const double cx = x - s.rect.x + 0.5;
  const double cy = y - s.rect.y + 0.5;
  auto beyond = [r](double at, double length) {
    if (at < r) return r - at;
    if (at > length - r) return at - (length - r);
    return 0.0;
  };
  const double dx = beyond(cx, s.rect.width);
  const double dy = beyond(cy, s.rect.height);
  if (dx > 0 && dy > 0) return dx * dx + dy * dy <= r * r;
  return true;
}

bool ViewerControls::hit_test(int x, int y) const { return over_overlay(x, y); }

bool ViewerControls::over_overlay(int x, int y) const {
  return surface_hit(surfaces_[kToolbar], x, y) || surface_hit(surfaces_[kMenu], x, y) ||
         surface_hit(surfaces_[kStatus], x, y);
}

bool ViewerControls::on_handle(int x, int y) const {
  if (!visible_ || !window_shown_ || expanded_) return false;
  return y >= 0 && y < px(12) && std::abs(x - client_width_ / 2) < px(44);
}

int ViewerControls::entry_at(const SurfaceState& s, int x, int y) const {
  const int n = static_cast<int>(s.entries.size());
  if (n == 0 || s.rect.empty()) return -1;
  if (s.horizontal) {
    const int64_t at = static_cast<int64_t>(x - s.rect.x) * n / s.rect.width;
    return static_cast<int>(std::clamp<int64_t>(at, 0, n - 1));
  }
  // Rows of 34 DIPs, the same split the painter uses.
  const double dips = (y - s.rect.y) * 96.0 / dpi_;
  const int row = static_cast<int>(std::floor(dips / 34.0));
  return row >= 0 && row < n ? row : -1;
}

void ViewerControls::set_hover(SurfaceState& s, int index) {
  if (s.hovered == index) return;
  s.hovered = index;
  s.dirty = true;
  hide_tooltip();
  if (index >= 0) {
    tooltip_owner_ = static_cast<int>(&s - surfaces_);
    tooltip_at_ = now() + kTooltipDelayMs;
  }
}

void ViewerControls::hide_tooltip() {
  tooltip_at_.reset();
  SurfaceState& t = surfaces_[kTooltip];
  t.shown = false;
  t.rect = {};
}

void ViewerControls::show_tooltip() {
  if (tooltip_owner_ < 0 || !visible_ || !window_shown_) return;
  const SurfaceState& owner = surfaces_[tooltip_owner_];
  if (!owner.shown || owner.hovered < 0 || owner.hovered >= static_cast<int>(owner.entries.size())) return;
  const m1::ViewerToolbarItem& hovered = owner.entries[owner.hovered];
  if (hovered.glyph.empty() || hovered.title.empty()) return;
  m1::ViewerToolbarItem tip;
  tip.title = hovered.title;
  const int width = std::min(client_width_, painter_->text_width(tip.title, dpi_) + px(20));
  const int height = px(28);
  const int pointer_x = pointer_ ? pointer_->first : owner.rect.x + owner.rect.width / 2;
  const int x = std::max(std::min(pointer_x + 12, client_width_ - width), 0);
  const int y = std::max(std::min(owner.rect.y + owner.rect.height + 4, client_height_ - height), 0);
  show_surface(surfaces_[kTooltip], {tip}, OverlayRect{x, y, width, height}, false);
}

bool ViewerControls::pointer_moved(int x, int y, bool buttons_held) {
  pointer_ = std::make_pair(x, y);
  bool pressed_on_overlay = false;
  for (const auto& s : surfaces_) pressed_on_overlay = pressed_on_overlay || s.pressed;
  // A drag that began in the remote picture passes over the overlay without opening it.
  const bool dragging_through = buttons_held && !pressed_on_overlay;
  const bool was_expanded = expanded_;
  if (over_overlay(x, y) || on_handle(x, y)) {
    if (!dragging_through) expanded_ = true;
    collapse_deadline_.reset();
  } else if (expanded_ && !pinned_ && open_page_ == 0 && !collapse_deadline_) {
    collapse_deadline_ = now() + kCollapseAfterMs;
  }
  if (expanded_ != was_expanded) layout();

  SurfaceState& bar = surfaces_[kToolbar];
  if (!dragging_through && surface_hit(bar, x, y) && bar.entries.size() > 1) {
    set_hover(bar, entry_at(bar, x, y));
  } else if (bar.hovered >= 0 && !surface_hit(bar, x, y)) {
    set_hover(bar, -1);
  }
  if (bar.dirty) layout();
  apply_collapse_rule();
  publish();
  return over_overlay(x, y);
}

void ViewerControls::pointer_left() {
  pointer_.reset();
  SurfaceState& bar = surfaces_[kToolbar];
  if (bar.hovered >= 0) {
    set_hover(bar, -1);
    layout();
  }
  hide_tooltip();
  publish();
}

bool ViewerControls::pointer_button(int x, int y, int button, bool down) {
  const uint32_t bit = 1u << std::clamp(button, 0, 31);
  if (down) {
    int hit = -1;
    for (Surface s : {kMenu, kStatus, kToolbar}) {
      if (surface_hit(surfaces_[s], x, y)) {
        hit = s;
        break;
      }
    }
    if (hit < 0) return false;
    swallowed_buttons_ |= bit;
    if (button == 1) {
      hide_tooltip();
      tooltip_at_.reset();
      for (auto& s : surfaces_) s.pressed = false;
      surfaces_[hit].pressed = true;
    }
    publish();
    return true;
  }

  const bool taken = (swallowed_buttons_ & bit) != 0;
  swallowed_buttons_ &= ~bit;
  if (button != 1) return taken;
  int command = 0;
  for (Surface s : {kMenu, kStatus, kToolbar}) {
    SurfaceState& surface = surfaces_[s];
    if (!surface.pressed) continue;
    if (surface_hit(surface, x, y)) {
      const int index = entry_at(surface, x, y);
      if (index >= 0) {
        const m1::ViewerToolbarItem& item = surface.entries[index];
        if (item.enabled && item.command != 0 && item.command != kCmdBusyDots) command = item.command;
      }
    }
  }
  for (auto& s : surfaces_) s.pressed = false;
  if (command == kCmdHandle) {
    // The handle's click is handled here as "expand".
    expanded_ = true;
    collapse_deadline_.reset();
    layout();
    apply_collapse_rule();
  } else if (command != 0 && command_) {
    command_(command);  // may reach back into the port; nothing is held across the call
  }
  publish();
  return taken;
}

std::optional<int64_t> ViewerControls::next_deadline_ms() const {
  std::optional<int64_t> next;
  auto take = [&next](std::optional<int64_t> at) {
    if (at && (!next || *at < *next)) next = at;
  };
  take(collapse_tick_at_);
  take(pulse_tick_at_);
  take(tooltip_at_);
  for (const auto& s : surfaces_) {
    if (!s.fade_start) continue;
    // The next step after the one the clock is in now.
    const int64_t into = std::max<int64_t>(clock_() - *s.fade_start, 0);
    const int64_t step = std::min<int64_t>(into / kFadeStepMs + 1, kFadeSteps);
    take(*s.fade_start + step * kFadeStepMs);
  }
  return next;
}

void ViewerControls::on_timer() {
  const int64_t t = now();
  if (collapse_tick_at_ && t >= *collapse_tick_at_) {
    collapse_tick_at_ = t + kCollapseTickMs;
    collapse_tick();
  }
  if (pulse_tick_at_ && t >= *pulse_tick_at_) {
    pulse_tick_at_ = t + kPulseTickMs;
    pulse_tick();
  }
  if (tooltip_at_ && t >= *tooltip_at_) {
    tooltip_at_.reset();
    show_tooltip();
  }
  for (auto& s : surfaces_) {
    if (s.fade_start && t - *s.fade_start >= kFadeSteps * kFadeStepMs) s.fade_start.reset();
  }
  publish();
}

void ViewerControls::collapse_tick() {
  const bool was_expanded = expanded_;
  if (pointer_ && (over_overlay(pointer_->first, pointer_->second) || on_handle(pointer_->first, pointer_->second))) {
    expanded_ = true;
    collapse_deadline_.reset();
  } else if (expanded_ && !pinned_ && open_page_ == 0 && !collapse_deadline_) {
    collapse_deadline_ = now() + kCollapseAfterMs;
  }
  if (!pinned_ && open_page_ == 0 && collapse_deadline_ && now() >= *collapse_deadline_) {
    expanded_ = false;
    collapse_deadline_.reset();
  }
  if (expanded_ != was_expanded) layout();
  apply_collapse_rule();
}

void ViewerControls::pulse_tick() {
  SurfaceState& card = surfaces_[kStatus];
  if (!card.shown) return;
  card.pulse = (card.pulse + 1) % 3;
  card.dirty = true;
  layout();
}

void ViewerControls::apply_collapse_rule() {
  const bool run = visible_ && expanded_ && !pinned_ && open_page_ == 0;
  if (!run) {
    collapse_tick_at_.reset();
  } else if (!collapse_tick_at_) {
    collapse_tick_at_ = now() + kCollapseTickMs;
  }
}

void ViewerControls::apply_pulse_rule() {
  const bool run = visible_ && !status_.empty();
  if (!run) {
    pulse_tick_at_.reset();
  } else if (!pulse_tick_at_) {
    pulse_tick_at_ = now() + kPulseTickMs;
  }
}

float ViewerControls::opacity_of(const SurfaceState& s, int64_t at) const {
  if (!s.fade_start) return 1.0f;
  const int64_t step = std::clamp<int64_t>((at - *s.fade_start) / kFadeStepMs, 0, kFadeSteps);
  return kFadeFrom + (1.0f - kFadeFrom) * static_cast<float>(step) / kFadeSteps;
}

void ViewerControls::publish() {
  OverlayScene scene;
  const int64_t t = now();
  for (Surface which : kDrawOrder) {
    const SurfaceState& s = surfaces_[which];
    if (!s.shown || !s.pixels) continue;
    if (s.pixels->size() != static_cast<size_t>(s.rect.width) * static_cast<size_t>(s.rect.height) * 4) continue;
    OverlayImage image;
    image.x = s.rect.x;
    image.y = s.rect.y;
    image.width = s.rect.width;
    image.height = s.rect.height;
    image.opacity = opacity_of(s, t);
    image.pixels = s.pixels;
    image.version = s.version;
    scene.push_back(std::move(image));
  }
  if (scene == last_scene_) return;
  last_scene_ = scene;
  if (scene_) scene_(std::move(scene));
}

void ViewerControls::set_toolbar(std::vector<m1::ViewerToolbarItem> items) {
  if (items != toolbar_) toolbar_ = std::move(items);
  layout();
}

void ViewerControls::set_stats(std::vector<m1::ViewerToolbarItem> items) {
  if (items != stats_) stats_ = std::move(items);
  layout();
}

void ViewerControls::set_toast(std::vector<m1::ViewerToolbarItem> items) {
  if (items != notice_) notice_ = std::move(items);
  layout();
}

void ViewerControls::set_status(std::vector<m1::ViewerToolbarItem> items) {
  if (!items.empty()) {
    m1::ViewerToolbarItem dots;
    dots.command = kCmdBusyDots;
    dots.enabled = true;
    items.insert(items.begin(), dots);
  }
  if (items != status_) status_ = std::move(items);
  apply_pulse_rule();
  layout();
}

void ViewerControls::update_menu(int page, std::vector<m1::ViewerToolbarItem> items) {
  if (page == 0 || page != open_page_) return;
  if (items != menu_) menu_ = std::move(items);
  layout();
}

void ViewerControls::open_menu(int page, std::vector<m1::ViewerToolbarItem> items) {
  if (page == open_page_) {
    close_menu();
    return;
  }
  open_page_ = page;
  expanded_ = true;
  menu_ = std::move(items);
  layout();
  apply_collapse_rule();
}

void ViewerControls::close_menu() {
  open_page_ = 0;
  menu_.clear();
  // The countdown starts afresh on the next tick away from the overlay.
  collapse_deadline_.reset();
  layout();
  apply_collapse_rule();
}

void ViewerControls::toggle_expanded() {
  if (expanded_) {
    expanded_ = false;
    pinned_ = false;
    open_page_ = 0;
    collapse_deadline_.reset();
    menu_.clear();
  } else {
    expanded_ = true;
  }
  layout();
  apply_collapse_rule();
}

void ViewerControls::toggle_pin() {
  expanded_ = true;
  pinned_ = !pinned_;
  layout();
  apply_collapse_rule();
}

OverlayRect ViewerControls::surface_rect(Surface s) const {
  if (s < 0 || s >= kSurfaceCount || !surfaces_[s].shown) return {};
  return surfaces_[s].rect;
}

const std::vector<m1::ViewerToolbarItem>& ViewerControls::surface_entries(Surface s) const {
  static const std::vector<m1::ViewerToolbarItem> kNone;
  if (s < 0 || s >= kSurfaceCount || !surfaces_[s].shown) return kNone;
  return surfaces_[s].entries;
}

int ViewerControls::hovered(Surface s) const {
  if (s < 0 || s >= kSurfaceCount) return -1;
  return surfaces_[s].hovered;
}

}  // namespace m1::viewer
