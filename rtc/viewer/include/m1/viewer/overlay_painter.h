#pragma once

// Paints one overlay surface (toolbar, menu, card, notice, tooltip) into premultiplied BGRA. The
// controls talk to the interface only, so their logic runs without cairo; the cairo/pango painter
// is the one the program uses.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "m1/viewer/viewer_session.h"

namespace m1::viewer {

enum class OverlayChrome {
  kBar = 0,      // centred titles; entries with a glyph show the glyph
  kMenu = 1,     // left-aligned titles, a check-mark column, active entries highlighted
  kStatus = 2,   // drawn like a bar
  kTooltip = 3,  // a small card with one centred title
};

struct OverlayPaintJob {
  OverlayChrome chrome = OverlayChrome::kBar;
  bool horizontal = false;    // entries side by side in equal slots, else rows of 34 DIP
  int width = 0, height = 0;  // pixels
  int dpi = 96;               // 96 = one pixel per DIP
  int hovered = -1;           // highlighted entry of a horizontal surface
  int pulse = 0;              // which busy dot is lit (0..2)
  const std::vector<m1::ViewerToolbarItem>* entries = nullptr;
};

class OverlayPainter {
 public:
  virtual ~OverlayPainter() = default;
  // Fills `pixels` with job.width × job.height premultiplied BGRA pixels (rows top down). False
  // when nothing could be painted; the caller then keeps its previous picture.
  virtual bool paint(const OverlayPaintJob& job, std::vector<uint8_t>& pixels) = 0;
  // Width in pixels of `text` in the overlay's text font at `dpi` (sizes the tooltip card).
  virtual int text_width(std::string_view text, int dpi) = 0;
};

// cairo + pango. Fonts are loaded on the first paint, not at construction.
class CairoOverlayPainter final : public OverlayPainter {
 public:
  CairoOverlayPainter();
  ~CairoOverlayPainter() override;
  CairoOverlayPainter(const CairoOverlayPainter&) = delete;
  CairoOverlayPainter& operator=(const CairoOverlayPainter&) = delete;

  bool paint(const OverlayPaintJob& job, std::vector<uint8_t>& pixels) override;
  int text_width(std::string_view text, int dpi) override;

 private:
  struct Fonts;
  std::unique_ptr<Fonts> fonts_;
};

}  // namespace m1::viewer
