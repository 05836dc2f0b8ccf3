#pragma once
// The libass wrapper: one renderer per subtitle slot, its track, and the composition of
// libass's glyph images into one RGBA rectangle. Fonts reach libass from memory only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zandrel/subtitle_ass/subtitle_overlay.h"

struct ass_library;
struct ass_renderer;
struct ass_track;
struct ass_image;

namespace zandrel::subtitle_ass {

using subtitles::OverlayRect;
using subtitles::SharedOverlay;
using subtitles::SubtitleOverlay;

struct FontAttachment {
  std::string name;
  std::vector<uint8_t> data;
};

// One event line in the container's block layout (no timing fields), with its timing.
struct AssChunk {
  std::string text;
  int64_t start_ms = 0;
  int64_t duration_ms = 0;
};

class AssRenderer {
 public:
  ~AssRenderer();
  AssRenderer(const AssRenderer&) = delete;
  AssRenderer& operator=(const AssRenderer&) = delete;

  bool has_track() const { return track_ != nullptr; }
  bool dirty() const { return dirty_; }
  // For tests: the frame size last given to libass.
  int32_t frame_width() const { return frame_width_; }
  int32_t frame_height() const { return frame_height_; }

 private:
  AssRenderer() = default;
  friend std::unique_ptr<AssRenderer> create_ass_renderer_with_fonts(const std::vector<FontAttachment>&);
  friend bool load_ass_script(AssRenderer&, std::string_view);
  friend bool load_ass_track(AssRenderer&, std::string_view, const std::vector<AssChunk>&);
  friend void push_ass_chunk(AssRenderer&, std::string_view, int64_t, int64_t);
  friend void flush_ass_events(AssRenderer&);
  friend bool set_ass_track_language(AssRenderer&, std::string_view);
  friend SharedOverlay render_ass_overlay(AssRenderer&, int64_t, int32_t, int32_t, double, double, bool);

  double font_scale_ = 0;
  double vertical_position_ = 0;
  int32_t frame_width_ = 0;
  int32_t frame_height_ = 0;
  uint8_t override_style_ = 2;  // 2: never configured
  ass_library* library_ = nullptr;
  ass_renderer* renderer_ = nullptr;
  ass_track* track_ = nullptr;
  SharedOverlay cached_;
  bool dirty_ = true;
};

std::unique_ptr<AssRenderer> create_ass_renderer();
// Attachments whose name holds a NUL byte or whose data is 2^31 bytes or longer are skipped.
std::unique_ptr<AssRenderer> create_ass_renderer_with_fonts(const std::vector<FontAttachment>& fonts);
bool load_ass_script(AssRenderer& r, std::string_view script);
bool load_ass_track(AssRenderer& r, std::string_view header, const std::vector<AssChunk>& chunks);
void push_ass_chunk(AssRenderer& r, std::string_view line, int64_t start_ms, int64_t duration_ms);
void flush_ass_events(AssRenderer& r);
// Font fallback follows the track's language (an ISO 639-1 code) when its script names none:
// without it Chinese text falls back to a Japanese glyph variant.
bool set_ass_track_language(AssRenderer& r, std::string_view language);
SharedOverlay render_ass_overlay(AssRenderer& r, int64_t time_ms, int32_t width, int32_t height, double font_scale,
                                 double vertical_position, bool override_style);

// One glyph image as libass gives it, for the compositing rule.
struct GlyphImage {
  const uint8_t* bitmap = nullptr;
  int32_t width = 0, height = 0, stride = 0, x = 0, y = 0;
  uint32_t color = 0;  // RRGGBBAA, AA = transparency
};
// Keeps the usable images (cut at the frame edge) and composes them into one rectangle.
SharedOverlay compose_glyph_images(const std::vector<GlyphImage>& images, int32_t width, int32_t height);

std::string strip_positioning_tags(std::string_view text);
std::string strip_positioning_tags_from_chunk(std::string_view line);
std::vector<AssChunk> strip_positioning_tags_from_chunks(const std::vector<AssChunk>& chunks);
std::string strip_positioning_tags_from_script(std::string_view script);

}  // namespace zandrel::subtitle_ass
