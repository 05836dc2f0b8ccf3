#include "m1/viewer/overlay_painter.h"

#include <algorithm>
#include <cairo.h>
#include <cmath>
#include <glib.h>
#include <pango/pangocairo.h>
#include <string>

namespace m1::viewer {

namespace {

constexpr const char* kFontFamily = "Noto Sans CJK SC";
constexpr double kTextSize = 13.0;  // DIPs
constexpr double kRowHeight = 34.0;
// Peer texts are cut here before layout: nothing longer fits a surface anyway.
constexpr size_t kMaxTextBytes = 1024;

struct Rgb {
  double r, g, b;
};
constexpr Rgb rgb(int r, int g, int b) { return Rgb{r / 255.0, g / 255.0, b / 255.0}; }

constexpr Rgb kWhite = rgb(255, 255, 255);
constexpr Rgb kCard = rgb(21, 24, 32);
constexpr Rgb kText = rgb(242, 244, 247);
constexpr Rgb kAccent = rgb(169, 200, 255);
constexpr Rgb kWarning = rgb(255, 150, 150);
constexpr Rgb kBusyDot = rgb(219, 234, 254);
constexpr Rgb kLevelColours[] = {rgb(74, 222, 128), rgb(251, 191, 36), rgb(248, 113, 113)};

void set_colour(cairo_t* cr, Rgb c, double alpha) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::max(0.0, std::min({r, w / 2, h / 2}));
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Valid UTF-8 of bounded length: broken sequences become U+FFFD, so a peer's bytes are always
// shown as plain text and never handed to pango unchecked.
std::string safe_text(std::string_view text) {
  size_t length = std::min(text.size(), kMaxTextBytes);
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(length));
  std::string out(valid ? valid : "");
  g_free(valid);
  return out;
}

// The first code point of a glyph string, or 0.
char32_t glyph_code(const std::string& glyph) {
  if (glyph.empty()) return 0;
  const gunichar c = g_utf8_get_char_validated(glyph.data(), static_cast<gssize>(glyph.size()));
  return c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) ? 0 : static_cast<char32_t>(c);
}

void speaker(cairo_t* cr) {
  cairo_move_to(cr, -7, -2.5);
  cairo_line_to(cr, -4, -2.5);
  cairo_line_to(cr, 0, -6.5);
  cairo_line_to(cr, 0, 6.5);
  cairo_line_to(cr, -4, 2.5);
  cairo_line_to(cr, -7, 2.5);
  cairo_close_path(cr);
}

void corner(cairo_t* cr, double x0, double y0, double x1, double y1, double x2, double y2) {
  cairo_move_to(cr, x0, y0);
  cairo_line_to(cr, x1, y1);
  cairo_line_to(cr, x2, y2);
}

// Line icons for the icon-font code points the lists use, drawn in a 16-unit box around the
// origin. Returns false for a code point without a drawing.
bool icon_path(cairo_t* cr, char32_t code) {
  switch (code) {
    case 0xE718:  // pin
      rounded_rect(cr, -3, -7, 6, 5.5, 1);
      cairo_move_to(cr, -5.5, -1.5);
      cairo_line_to(cr, 5.5, -1.5);
      cairo_move_to(cr, 0, -1.5);
      cairo_line_to(cr, 0, 7.5);
      return true;
    case 0xE713:  // settings: a gear
      cairo_new_sub_path(cr);
      cairo_arc(cr, 0, 0, 2.5, 0, 2 * M_PI);
      cairo_new_sub_path(cr);
      cairo_arc(cr, 0, 0, 5.2, 0, 2 * M_PI);
      for (int i = 0; i < 8; ++i) {
        const double a = i * M_PI / 4;
        cairo_move_to(cr, 5.2 * std::cos(a), 5.2 * std::sin(a));
        cairo_line_to(cr, 7.5 * std::cos(a), 7.5 * std::sin(a));
      }
      return true;
    case 0xE7F4:  // display
      rounded_rect(cr, -7.5, -6, 15, 10, 1);
      cairo_move_to(cr, 0, 4);
      cairo_line_to(cr, 0, 7);
      cairo_move_to(cr, -3.5, 7);
      cairo_line_to(cr, 3.5, 7);
      return true;
    case 0xE767:  // sound unavailable: the speaker alone
      speaker(cr);
      return true;
    case 0xE74F:  // muted
      speaker(cr);
      cairo_move_to(cr, 3, -3);
      cairo_line_to(cr, 7.5, 3);
      cairo_move_to(cr, 3, 3);
      cairo_line_to(cr, 7.5, -3);
      return true;
    case 0xE995:  // sound on
      speaker(cr);
      cairo_new_sub_path(cr);
      cairo_arc(cr, 0, 0, 3.5, -M_PI / 4, M_PI / 4);
      cairo_new_sub_path(cr);
      cairo_arc(cr, 0, 0, 6.5, -M_PI / 4, M_PI / 4);
      return true;
    case 0xE765:  // keyboard
      rounded_rect(cr, -8, -5, 16, 10, 1.5);
      for (int row = 0; row < 2; ++row) {
        for (int col = 0; col < 5; ++col) {
          const double x = -5.5 + col * 2.75;
          const double y = -2.2 + row * 2.4;
          cairo_move_to(cr, x, y);
          cairo_line_to(cr, x + 0.01, y);
        }
      }
      cairo_move_to(cr, -3.5, 2.8);
      cairo_line_to(cr, 3.5, 2.8);
      return true;
    case 0xE73F:  // leave full screen: corners pointing in
      corner(cr, -7.5, -3, -3, -3, -3, -7.5);
      corner(cr, 3, -7.5, 3, -3, 7.5, -3);
      corner(cr, 7.5, 3, 3, 3, 3, 7.5);
      corner(cr, -3, 7.5, -3, 3, -7.5, 3);
      return true;
    case 0xE740:  // full screen: corners pointing out
      corner(cr, -7.5, -3, -7.5, -7.5, -3, -7.5);
      corner(cr, 3, -7.5, 7.5, -7.5, 7.5, -3);
      corner(cr, 7.5, 3, 7.5, 7.5, 3, 7.5);
      corner(cr, -3, 7.5, -7.5, 7.5, -7.5, 3);
      return true;
    case 0xE7E8:  // power
      cairo_new_sub_path(cr);
      cairo_arc(cr, 0, 0.5, 6.5, -M_PI / 2 + M_PI / 5, 3 * M_PI / 2 - M_PI / 5);
      cairo_move_to(cr, 0, -7.5);
      cairo_line_to(cr, 0, -0.5);
      return true;
    default:
      return false;
  }
}

void draw_icon(cairo_t* cr, char32_t code, double cx, double cy, Rgb colour, double alpha) {
  cairo_save(cr);
  cairo_translate(cr, cx, cy);
  // The icon font is 17 DIPs; the drawings use a 16-unit box.
  cairo_scale(cr, 17.0 / 16.0, 17.0 / 16.0);
  cairo_new_path(cr);
  if (icon_path(cr, code)) {
    set_colour(cr, colour, alpha);
    cairo_set_line_width(cr, 1.3);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
  }
  cairo_new_path(cr);
  cairo_restore(cr);
}

}  // namespace

struct CairoOverlayPainter::Fonts {
  PangoFontMap* map = nullptr;
  PangoContext* context = nullptr;
  PangoFontDescription* text = nullptr;
  cairo_font_options_t* options = nullptr;

  Fonts() {
    map = pango_cairo_font_map_new();
    if (map) context = pango_font_map_create_context(map);
    text = pango_font_description_new();
    pango_font_description_set_family(text, kFontFamily);
    pango_font_description_set_absolute_size(text, kTextSize * PANGO_SCALE);
    options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    if (context) {
      // Without a language the CJK fallback can pick the Japanese forms.
      pango_context_set_language(context, pango_language_from_string("zh-cn"));
      pango_cairo_context_set_font_options(context, options);
    }
  }
  ~Fonts() {
    if (options) cairo_font_options_destroy(options);
    if (text) pango_font_description_free(text);
    if (context) g_object_unref(context);
    if (map) g_object_unref(map);
  }
  Fonts(const Fonts&) = delete;
  Fonts& operator=(const Fonts&) = delete;

  // A single-line layout of plain text (never markup), `width` DIPs wide, ellipsised at its end.
  PangoLayout* layout(std::string_view text_bytes, double width, bool centred) const {
    PangoLayout* l = pango_layout_new(context);
    pango_layout_set_font_description(l, text);
    pango_layout_set_single_paragraph_mode(l, TRUE);
    pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_END);
    pango_layout_set_width(l, static_cast<int>(std::max(width, 1.0) * PANGO_SCALE));
    pango_layout_set_alignment(l, centred ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
    const std::string safe = safe_text(text_bytes);
    pango_layout_set_text(l, safe.data(), static_cast<int>(safe.size()));
    return l;
  }

  void draw_text(cairo_t* cr, std::string_view text_bytes, double x, double y, double w, double h, bool centred,
                 Rgb colour, double alpha) const {
    if (w <= 0 || h <= 0 || text_bytes.empty()) return;
    PangoLayout* l = layout(text_bytes, w, centred);
    int lw = 0, lh = 0;
    pango_layout_get_size(l, &lw, &lh);
    cairo_move_to(cr, x, y + (h - static_cast<double>(lh) / PANGO_SCALE) / 2);
    set_colour(cr, colour, alpha);
    pango_cairo_show_layout(cr, l);
    cairo_new_path(cr);
    g_object_unref(l);
  }
};

CairoOverlayPainter::CairoOverlayPainter() = default;
CairoOverlayPainter::~CairoOverlayPainter() = default;

int CairoOverlayPainter::text_width(std::string_view text, int dpi) {
  if (!fonts_) fonts_ = std::make_unique<Fonts>();
  if (!fonts_->context || dpi <= 0) return 0;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  const double k = dpi / 96.0;
  cairo_scale(cr, k, k);
  pango_cairo_update_context(cr, fonts_->context);
  PangoLayout* l = pango_layout_new(fonts_->context);
  pango_layout_set_font_description(l, fonts_->text);
  pango_layout_set_single_paragraph_mode(l, TRUE);
  const std::string safe = safe_text(text);
  pango_layout_set_text(l, safe.data(), static_cast<int>(safe.size()));
  int lw = 0, lh = 0;
  pango_layout_get_size(l, &lw, &lh);
  g_object_unref(l);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return static_cast<int>(std::ceil(static_cast<double>(lw) / PANGO_SCALE * k));
}

bool CairoOverlayPainter::paint(const OverlayPaintJob& job, std::vector<uint8_t>& pixels) {
  if (job.width <= 0 || job.height <= 0 || job.dpi <= 0 || !job.entries) return false;
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, job.width);
  if (stride != job.width * 4) return false;
  if (!fonts_) fonts_ = std::make_unique<Fonts>();
  if (!fonts_->context) return false;

  pixels.assign(static_cast<size_t>(stride) * static_cast<size_t>(job.height), 0);
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(pixels.data(), CAIRO_FORMAT_ARGB32, job.width, job.height, stride);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return false;
  }
  cairo_t* cr = cairo_create(surface);
  const double k = job.dpi / 96.0;
  const double px = 1.0 / k;  // one device pixel in DIPs
  cairo_scale(cr, k, k);
  pango_cairo_update_context(cr, fonts_->context);
  const double w = job.width * px;
  const double h = job.height * px;
  const auto& entries = *job.entries;

  if (entries.size() == 1 && entries[0].command == 2) {
    // The collapsed handle: a pill only.
    rounded_rect(cr, (w - 48) / 2, 3, 48, 5, 2.5);
    set_colour(cr, kWhite, 0.44);
    cairo_fill(cr);
  } else {
    const double radius = job.chrome == OverlayChrome::kTooltip ? 6 : 12;
    rounded_rect(cr, 0, 0, w, h, radius);
    set_colour(cr, kCard, 0.93);
    cairo_fill(cr);
    rounded_rect(cr, px / 2, px / 2, w - px, h - px, radius - px / 2);
    set_colour(cr, kWhite, 0.12);
    cairo_set_line_width(cr, px);
    cairo_stroke(cr);

    const bool menu = job.chrome == OverlayChrome::kMenu;
    const size_t n = entries.size();
    for (size_t i = 0; i < n; ++i) {
      const auto& item = entries[i];
      double ex = 0, ey = 0, ew = w, eh = h;
      if (job.horizontal) {
        ew = w / static_cast<double>(n);
        ex = ew * static_cast<double>(i);
      } else {
        ey = kRowHeight * static_cast<double>(i);
        if (ey >= h) break;
        eh = std::min(kRowHeight, h - ey);
      }
      cairo_save(cr);
      cairo_rectangle(cr, ex, ey, ew, eh);
      cairo_clip(cr);

      if (item.command == 3) {
        for (int d = 0; d < 3; ++d) {
          cairo_new_sub_path(cr);
          cairo_arc(cr, ex + ew / 2 + (d - 1) * 8, ey + eh / 2, 2, 0, 2 * M_PI);
          set_colour(cr, kBusyDot, d == job.pulse ? 1.0 : 0.25);
          cairo_fill(cr);
        }
        cairo_restore(cr);
        continue;
      }
      if (job.horizontal && (item.command == 1006 || item.command == 1008 || item.command == 1011)) {
        // On a device-pixel column, so the line is one crisp pixel.
        const double x = (std::round(ex * k) + 0.5) * px;
        cairo_move_to(cr, x, ey + (eh - 20) / 2);
        cairo_line_to(cr, x, ey + (eh + 20) / 2);
        set_colour(cr, kWhite, 0.10);
        cairo_set_line_width(cr, px);
        cairo_stroke(cr);
      }
      if (item.enabled) {
        const bool hovered = job.horizontal && static_cast<int>(i) == job.hovered;
        const bool chosen = menu && item.active;
        if (hovered || chosen) {
          rounded_rect(cr, ex + 6, ey + 2, ew - 12, eh - 4, 8);
          if (hovered) {
            set_colour(cr, kWhite, 0.18);
          } else {
            set_colour(cr, kAccent, 0.12);
          }
          cairo_fill(cr);
        }
      }
      const Rgb colour = item.destructive ? kWarning : item.active ? kAccent : kText;
      const double alpha = item.header ? 0.66 : (item.enabled || item.command == 0) ? 1.0 : 0.48;
      if (menu) {
        fonts_->draw_text(cr, item.title, ex + 14, ey, ew - 14 - 33, eh, false, colour, alpha);
        if (item.active) fonts_->draw_text(cr, "\u2713", ex + ew - 33, ey, 24, eh, true, colour, alpha);
      } else if (!item.glyph.empty()) {
        draw_icon(cr, glyph_code(item.glyph), ex + ew / 2, ey + eh / 2, colour, alpha);
      } else {
        // A little padding so an ellipsised title stays off the rounded edge.
        const double pad = ew >= 120 ? 8 : 0;
        fonts_->draw_text(cr, item.title, ex + pad, ey, ew - 2 * pad, eh, true, colour, alpha);
      }
      if (item.level >= 0) {
        cairo_new_sub_path(cr);
        cairo_arc(cr, ex + 5, ey + eh / 2, 2, 0, 2 * M_PI);
        set_colour(cr, kLevelColours[std::min(item.level, 2)], 1.0);
        cairo_fill(cr);
      }
      cairo_restore(cr);
    }
  }

  cairo_surface_flush(surface);
  const bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace m1::viewer
