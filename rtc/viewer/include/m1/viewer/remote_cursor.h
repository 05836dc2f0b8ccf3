#pragma once

// The remote computer's cursor over the video: the host's cursor texts ("cursor\tshape\t<name>"
// or "cursor\tcustom\t<id>\t<w>\t<h>\t<hx>\t<hy>\t<Base64 RGBA>") read, scaled for the DPI and
// turned into X cursors. Everything here runs on the viewer's UI thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Xlib's own declarations of these, without Xlib.h's macros (None, Bool, ...), which break other
// headers such as the test framework's.
typedef struct _XDisplay Display;
typedef unsigned long XID;
typedef XID Window;
typedef XID Cursor;

namespace m1::viewer {

// The standard shapes a host names, in the order of their names on the wire. (Not "CursorShape":
// X.h defines that as a macro.)
enum class PointerShape : uint8_t { kArrow, kIbeam, kHand, kCrosshair, kResizeEw, kResizeNs, kNotAllowed };
inline constexpr size_t kPointerShapeCount = 7;

// An image cursor as the host sent it: drawn for a 32-pixel cursor, straight-alpha RGBA rows
// from the top.
struct CursorSource {
  static constexpr int kMaxSize = 128;
  int width = 0;
  int height = 0;
  int hotspot_x = 0;
  int hotspot_y = 0;
  std::string rgba;  // width * height * 4 bytes
};

// One accepted cursor text: a shape, or an image.
using CursorText = std::variant<PointerShape, CursorSource>;

// Reads one cursor text; nothing for anything that breaks a rule (an unknown shape name, a field
// empty, out of range or with other characters, Base64 of the wrong length or byte count).
std::optional<CursorText> parse_cursor_text(std::string_view text);

// A cursor image at its on-screen size.
struct CursorImage {
  int width = 0;
  int height = 0;
  int hotspot_x = 0;
  int hotspot_y = 0;
  std::vector<uint8_t> bgra;  // width * height * 4, straight alpha, rows from the top
};

// The cursor size for a DPI (32 at 96; X has no per-DPI cursor metric). A dpi of 0 or less is 96;
// one above kMaxDpi is taken as kMaxDpi.
int cursor_size_for_dpi(int dpi);

// The source resampled bilinearly to its size at `dpi` (the source counts as drawn for 32 pixels).
CursorImage scale_cursor(const CursorSource& source, int dpi);

// The image as premultiplied ARGB words, as X cursor images hold them.
std::vector<uint32_t> premultiplied_argb(const CursorImage& image);

// The X resources of the remote cursor on one display. The window's cursor is set only through
// show(), clear(), rebuild_for_dpi() and release(). Shape cursors are made once and kept until
// release(); an image cursor is freed when replaced or cleared, after the window has been
// switched away from it.
class RemoteCursor {
 public:
  RemoteCursor() = default;
  RemoteCursor(const RemoteCursor&) = delete;
  RemoteCursor& operator=(const RemoteCursor&) = delete;
  // Does not touch X: closing the display frees what release() was not called for.
  ~RemoteCursor() = default;

  // Handles one cursor text (only while connected): true when the remote cursor changed. A text
  // that is refused, or names the shape already set, changes nothing. Call show() afterwards.
  bool apply_text(Display* display, std::string_view text, int dpi);
  // Forgets the remote cursor ("disconnected", shutdown); a window showing it gets the arrow.
  void clear(Display* display);
  // Builds the image cursor again for a new DPI; true when it did. A shape cursor is kept as it
  // is, and so is the old image when building fails.
  bool rebuild_for_dpi(Display* display, int dpi);
  // The image cursor if set, else the shape cursor, else 0.
  Cursor current() const { return custom_ != 0 ? custom_ : shape_; }
  // The plain arrow (named "default"), made on first use.
  Cursor arrow(Display* display);
  // Sets the window's cursor: current() when the pointer is over the video while connected and a
  // remote cursor exists, else the arrow. Calls XDefineCursor only when that choice changed;
  // true when it did.
  bool show(Display* display, Window window, bool over_video_and_connected);
  // The window is gone (destroyed by the program): no further XDefineCursor on it.
  void forget_window();
  // Clears, then frees every cursor made here; call before the window is destroyed.
  void release(Display* display);

  // The kept source of the image cursor (nothing for a shape or none), and the DPI it was built
  // for.
  const std::optional<CursorSource>& source() const { return source_; }
  int built_dpi() const { return built_dpi_; }

 private:
  Cursor shape_cursor(Display* display, PointerShape shape);
  // Moves the window off `cursor` to the arrow when it shows it.
  void leave(Display* display, Cursor cursor);

  std::array<Cursor, kPointerShapeCount> shapes_{};
  Cursor shape_ = 0;
  Cursor custom_ = 0;
  std::optional<CursorSource> source_;
  int built_dpi_ = 0;
  Window window_ = 0;  // the window show() last set, and the cursor it set there
  Cursor shown_ = 0;
};

}  // namespace m1::viewer
