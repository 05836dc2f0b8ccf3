#include "m1/viewer/remote_cursor.h"

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <algorithm>
#include <cmath>

#include "m1/host/peer_texts.h"
#include "m1/viewer/viewer_dpi.h"

namespace m1::viewer {
namespace {

constexpr std::string_view kShapePrefix = "cursor\tshape\t";
constexpr std::string_view kCustomPrefix = "cursor\tcustom\t";

struct ShapeEntry {
  std::string_view wire;  // the host's name
  unsigned int glyph;     // the X cursor font's
  const char* name;       // the cursor's name on the X server
};
// Indexed by PointerShape.
constexpr std::array<ShapeEntry, kPointerShapeCount> kShapes{{
    {"arrow", XC_left_ptr, "default"},
    {"ibeam", XC_xterm, "text"},
    {"hand", XC_hand2, "pointer"},
    {"crosshair", XC_crosshair, "crosshair"},
    {"resize_ew", XC_sb_h_double_arrow, "ew-resize"},
    {"resize_ns", XC_sb_v_double_arrow, "ns-resize"},
    {"not_allowed", XC_X_cursor, "not-allowed"},
}};

// a * b / c rounded to the nearest integer, halves away from zero (a, b >= 0, c > 0).
int mul_div(int a, int b, int c) {
  const int64_t p = static_cast<int64_t>(a) * b;
  return static_cast<int>((2 * p + c) / (2 * static_cast<int64_t>(c)));
}

int usable_dpi(int dpi) { return dpi <= 0 ? kDefaultDpi : std::min(dpi, kMaxDpi); }

// The next tab-ended field of `rest`, which then starts after the tab; nothing without a tab.
std::optional<std::string_view> take_field(std::string_view& rest) {
  const size_t tab = rest.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const std::string_view field = rest.substr(0, tab);
  rest.remove_prefix(tab + 1);
  return field;
}

// Decimal digits only, 1..max; leading zeros allowed.
std::optional<int> parse_count(std::string_view field, int max) {
  if (field.empty()) return std::nullopt;
  int value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(value * 10 + (c - '0'), max + 1);
  }
  return value;
}

bool is_id(std::string_view id) {
  if (id.empty() || id.size() > 20) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

std::optional<CursorSource> parse_custom(std::string_view rest) {
  const auto id = take_field(rest);
  const auto w = take_field(rest);
  const auto h = take_field(rest);
  const auto hx = take_field(rest);
  const auto hy = take_field(rest);
  if (!hy || !is_id(*id)) return std::nullopt;
  CursorSource s;
  const auto width = parse_count(*w, CursorSource::kMaxSize);
  const auto height = parse_count(*h, CursorSource::kMaxSize);
  if (!width || !height || *width < 1 || *width > CursorSource::kMaxSize || *height < 1 ||
      *height > CursorSource::kMaxSize)
    return std::nullopt;
  const auto hot_x = parse_count(*hx, *width);
  const auto hot_y = parse_count(*hy, *height);
  if (!hot_x || !hot_y || *hot_x >= *width || *hot_y >= *height) return std::nullopt;
  // The length first: a text of the wrong size is never decoded.
  const size_t bytes = static_cast<size_t>(*width) * static_cast<size_t>(*height) * 4;
  if (rest.size() != 4 * ((bytes + 2) / 3)) return std::nullopt;
  auto pixels = host::base64_decode(rest);
  if (!pixels || pixels->size() != bytes) return std::nullopt;
  s.width = *width;
  s.height = *height;
  s.hotspot_x = *hot_x;
  s.hotspot_y = *hot_y;
  s.rgba = std::move(*pixels);
  return s;
}

double lerp(double a, double b, double t) { return a + (b - a) * t; }

}  // namespace

std::optional<CursorText> parse_cursor_text(std::string_view text) {
  if (text.substr(0, kShapePrefix.size()) == kShapePrefix) {
    const std::string_view name = text.substr(kShapePrefix.size());
    for (size_t i = 0; i < kShapes.size(); ++i)
      if (kShapes[i].wire == name) return CursorText(static_cast<PointerShape>(i));
    return std::nullopt;
  }
  if (text.substr(0, kCustomPrefix.size()) != kCustomPrefix) return std::nullopt;
  auto source = parse_custom(text.substr(kCustomPrefix.size()));
  if (!source) return std::nullopt;
  return CursorText(std::move(*source));
}

int cursor_size_for_dpi(int dpi) { return mul_div(32, usable_dpi(dpi), kDefaultDpi); }

CursorImage scale_cursor(const CursorSource& source, int dpi) {
  CursorImage out;
  const int w = source.width;
  const int h = source.height;
  if (w < 1 || h < 1 || source.rgba.size() != static_cast<size_t>(w) * static_cast<size_t>(h) * 4) return out;
  const int size = cursor_size_for_dpi(dpi);
  const int W = std::max(1, mul_div(w, size, 32));
  const int H = std::max(1, mul_div(h, size, 32));
  out.width = W;
  out.height = H;
  out.hotspot_x = std::min(mul_div(source.hotspot_x, W, w), std::max(W - 1, 0));
  out.hotspot_y = std::min(mul_div(source.hotspot_y, H, h), std::max(H - 1, 0));
  out.bgra.resize(static_cast<size_t>(W) * static_cast<size_t>(H) * 4);
  const auto* src = reinterpret_cast<const unsigned char*>(source.rgba.data());
  auto p = [&](int y, int x, int channel) -> double {
    return src[(static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 4 +
               static_cast<size_t>(channel)];
  };
  // Output B, G, R, A from source R, G, B, A.
  constexpr int kFrom[4] = {2, 1, 0, 3};
  uint8_t* dst = out.bgra.data();
  for (int j = 0; j < H; ++j) {
    const double sy = std::clamp((j + 0.5) * h / H - 0.5, 0.0, static_cast<double>(h - 1));
    const int y0 = static_cast<int>(sy);
    const int y1 = std::min(y0 + 1, h - 1);
    const double fy = sy - y0;
    for (int i = 0; i < W; ++i) {
      const double sx = std::clamp((i + 0.5) * w / W - 0.5, 0.0, static_cast<double>(w - 1));
      const int x0 = static_cast<int>(sx);
      const int x1 = std::min(x0 + 1, w - 1);
      const double fx = sx - x0;
      for (int c = 0; c < 4; ++c) {
        const int ch = kFrom[c];
        const double top = lerp(p(y0, x0, ch), p(y0, x1, ch), fx);
        const double bottom = lerp(p(y1, x0, ch), p(y1, x1, ch), fx);
        *dst++ = static_cast<uint8_t>(std::clamp(std::round(lerp(top, bottom, fy)), 0.0, 255.0));
      }
    }
  }
  return out;
}

std::vector<uint32_t> premultiplied_argb(const CursorImage& image) {
  std::vector<uint32_t> out(image.bgra.size() / 4);
  for (size_t k = 0; k < out.size(); ++k) {
    const uint8_t* px = &image.bgra[k * 4];
    const uint32_t a = px[3];
    // c * a / 255 is never a half, so this is the nearest value.
    auto pre = [a](uint32_t c) { return (c * a + 127) / 255; };
    out[k] = (a << 24) | (pre(px[2]) << 16) | (pre(px[1]) << 8) | pre(px[0]);
  }
  return out;
}

namespace {

Cursor build_cursor(Display* display, const CursorSource& source, int dpi) {
  const CursorImage scaled = scale_cursor(source, dpi);
  if (scaled.width < 1 || scaled.height < 1) return 0;
  XcursorImage* image = XcursorImageCreate(scaled.width, scaled.height);
  if (image == nullptr) return 0;
  image->xhot = static_cast<XcursorDim>(scaled.hotspot_x);
  image->yhot = static_cast<XcursorDim>(scaled.hotspot_y);
  const std::vector<uint32_t> argb = premultiplied_argb(scaled);
  std::copy(argb.begin(), argb.end(), image->pixels);
  const Cursor cursor = XcursorImageLoadCursor(display, image);
  XcursorImageDestroy(image);
  return cursor;
}

}  // namespace

Cursor RemoteCursor::shape_cursor(Display* display, PointerShape shape) {
  const size_t index = static_cast<size_t>(shape);
  if (shapes_[index] != 0) return shapes_[index];
  const Cursor cursor = XCreateFontCursor(display, kShapes[index].glyph);
  // The name lets the host (and tests) tell the shapes apart.
  int event_base = 0;
  int error_base = 0;
  if (cursor != 0 && XFixesQueryExtension(display, &event_base, &error_base))
    XFixesSetCursorName(display, cursor, kShapes[index].name);
  shapes_[index] = cursor;
  return cursor;
}

Cursor RemoteCursor::arrow(Display* display) { return shape_cursor(display, PointerShape::kArrow); }

void RemoteCursor::leave(Display* display, Cursor cursor) {
  if (cursor == 0 || window_ == 0 || shown_ != cursor) return;
  const Cursor plain = arrow(display);
  XDefineCursor(display, window_, plain);
  shown_ = plain;
}

bool RemoteCursor::apply_text(Display* display, std::string_view text, int dpi) {
  auto parsed = parse_cursor_text(text);
  if (!parsed) return false;
  if (const auto* shape = std::get_if<PointerShape>(&*parsed)) {
    const Cursor cursor = shape_cursor(display, *shape);
    if (cursor == 0 || (custom_ == 0 && shape_ == cursor)) return false;
    if (custom_ != 0) {
      leave(display, custom_);
      XFreeCursor(display, custom_);
      custom_ = 0;
      source_.reset();
      built_dpi_ = 0;
    }
    shape_ = cursor;
    return true;
  }
  auto& source = std::get<CursorSource>(*parsed);
  const int usable = usable_dpi(dpi);
  const Cursor cursor = build_cursor(display, source, usable);
  if (cursor == 0) return false;
  if (custom_ != 0) {
    leave(display, custom_);
    XFreeCursor(display, custom_);
  }
  shape_ = 0;
  custom_ = cursor;
  source_ = std::move(source);
  built_dpi_ = usable;
  return true;
}

void RemoteCursor::clear(Display* display) {
  // No motion event asks for the cursor again, so the window leaves a shape cursor too.
  leave(display, current());
  if (custom_ != 0) XFreeCursor(display, custom_);
  custom_ = 0;
  shape_ = 0;
  source_.reset();
  built_dpi_ = 0;
}

bool RemoteCursor::rebuild_for_dpi(Display* display, int dpi) {
  if (custom_ == 0 || !source_) return false;
  const int usable = usable_dpi(dpi);
  if (usable == built_dpi_) return false;
  const Cursor cursor = build_cursor(display, *source_, usable);
  if (cursor == 0) return false;
  if (window_ != 0 && shown_ == custom_) {
    XDefineCursor(display, window_, cursor);
    shown_ = cursor;
  }
  XFreeCursor(display, custom_);
  custom_ = cursor;
  built_dpi_ = usable;
  return true;
}

bool RemoteCursor::show(Display* display, Window window, bool over_video_and_connected) {
  const Cursor want = over_video_and_connected && current() != 0 ? current() : arrow(display);
  if (window == window_ && want == shown_) return false;
  XDefineCursor(display, window, want);
  window_ = window;
  shown_ = want;
  return true;
}

void RemoteCursor::forget_window() {
  window_ = 0;
  shown_ = 0;
}

void RemoteCursor::release(Display* display) {
  clear(display);
  // The server keeps a freed cursor while a window still uses it.
  for (Cursor& cursor : shapes_) {
    if (cursor != 0) XFreeCursor(display, cursor);
    cursor = 0;
  }
  forget_window();
}

}  // namespace m1::viewer
