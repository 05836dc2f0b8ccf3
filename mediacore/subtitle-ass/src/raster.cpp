#include "zandrel/subtitle_ass/raster.h"

#include <algorithm>
#include <ass/ass.h>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/text.h"

namespace zandrel::subtitle_ass {

namespace {

constexpr uint64_t kLibassLengthLimit = uint64_t{1} << 31;

void apply_override_style(ASS_Renderer* renderer) {
  ASS_Style style{};
  style.Name = const_cast<char*>("Default");
  style.FontName = const_cast<char*>("Arial");
  style.FontSize = 42.0;
  style.PrimaryColour = 0xFFFFFF00;
  style.SecondaryColour = 0xFFFFFF00;
  style.OutlineColour = 0x00000000;
  style.BackColour = 0x00000080;
  style.ScaleX = 1.0;
  style.ScaleY = 1.0;
  style.BorderStyle = 1;
  style.Outline = 2.0;
  style.Shadow = 1.0;
  style.Alignment = 2;
  style.MarginL = 25;
  style.MarginR = 25;
  style.MarginV = 40;
  style.Encoding = 0;
  ass_set_selective_style_override(renderer, &style);  // libass copies the style
}

}  // namespace

AssRenderer::~AssRenderer() {
  if (track_) ass_free_track(track_);
  if (renderer_) ass_renderer_done(renderer_);
  if (library_) ass_library_done(library_);
  cached_.reset();
}

std::unique_ptr<AssRenderer> create_ass_renderer() { return create_ass_renderer_with_fonts({}); }

std::unique_ptr<AssRenderer> create_ass_renderer_with_fonts(const std::vector<FontAttachment>& fonts) {
  std::unique_ptr<AssRenderer> r(new AssRenderer());
  r->library_ = ass_library_init();
  if (!r->library_) return nullptr;
  for (const auto& font : fonts) {
    if (font.name.find('\0') != std::string::npos || font.data.size() >= kLibassLengthLimit) continue;
    std::string name = font.name;
    ass_add_font(r->library_, name.data(), reinterpret_cast<const char*>(font.data.data()),
                 static_cast<int>(font.data.size()));
  }
  r->renderer_ = ass_renderer_init(r->library_);
  if (!r->renderer_) return nullptr;
  // Fontconfig finds system fonts here; attachments came in through ass_add_font, never a folder.
  ass_set_fonts(r->renderer_, nullptr, "Arial", ASS_FONTPROVIDER_FONTCONFIG, nullptr, 1);
  apply_override_style(r->renderer_);
  return r;
}

bool load_ass_script(AssRenderer& r, std::string_view script) {
  if (script.size() >= kLibassLengthLimit) return false;
  std::vector<char> copy(script.begin(), script.end());  // libass alters what it parses
  copy.push_back('\0');
  ASS_Track* track = ass_read_memory(r.library_, copy.data(), script.size(), nullptr);
  if (r.track_) ass_free_track(r.track_);
  r.track_ = track;
  r.cached_.reset();
  r.dirty_ = true;
  return r.track_ != nullptr;
}

bool load_ass_track(AssRenderer& r, std::string_view header, const std::vector<AssChunk>& chunks) {
  if (header.size() >= kLibassLengthLimit) return false;
  ASS_Track* track = ass_new_track(r.library_);
  if (!track) return false;
  std::string h(header);
  ass_process_codec_private(track, h.data(), static_cast<int>(h.size()));
  if (r.track_) ass_free_track(r.track_);
  r.track_ = track;
  r.dirty_ = true;
  r.cached_.reset();
  for (const auto& c : chunks) push_ass_chunk(r, c.text, c.start_ms, c.duration_ms);
  return true;
}

void push_ass_chunk(AssRenderer& r, std::string_view line, int64_t start_ms, int64_t duration_ms) {
  if (line.size() >= kLibassLengthLimit || !r.track_) return;
  std::string copy(line);
  ass_process_chunk(r.track_, copy.data(), static_cast<int>(copy.size()), start_ms, duration_ms);
}

void flush_ass_events(AssRenderer& r) {
  if (!r.track_) return;
  ass_flush_events(r.track_);
  r.cached_.reset();
  r.dirty_ = true;
}

bool set_ass_track_language(AssRenderer& r, std::string_view language) {
  if (!r.track_ || r.track_->Language || language.empty() || language.size() > 16) return false;
  char* copy = static_cast<char*>(std::malloc(language.size() + 1));  // libass frees it
  if (!copy) return false;
  std::memcpy(copy, language.data(), language.size());
  copy[language.size()] = '\0';
  r.track_->Language = copy;
  r.dirty_ = true;
  return true;
}

SharedOverlay compose_glyph_images(const std::vector<GlyphImage>& images, int32_t w, int32_t h) {
  struct Kept {
    const GlyphImage* image;
    int32_t vw, vh;
  };
  std::vector<Kept> kept;
  for (const auto& im : images) {
    if (im.stride < 0 || im.width < 0 || im.height < 0 || im.x < 0 || im.y < 0) continue;
    if (im.width == 0 || im.width > im.stride || im.height == 0 || !im.bitmap) continue;
    if (im.x >= w || im.y >= h) continue;
    kept.push_back({&im, std::min(im.width, w - im.x), std::min(im.height, h - im.y)});
  }
  if (kept.empty()) return nullptr;
  int32_t x0 = kept[0].image->x, y0 = kept[0].image->y, x1 = 0, y1 = 0;
  for (const auto& k : kept) {
    x0 = std::min(x0, k.image->x);
    y0 = std::min(y0, k.image->y);
    x1 = std::max(x1, k.image->x + k.vw);
    y1 = std::max(y1, k.image->y + k.vh);
  }
  OverlayRect rect;
  rect.x = x0, rect.y = y0, rect.width = x1 - x0, rect.height = y1 - y0;
  rect.rgba.assign(static_cast<size_t>(rect.width) * static_cast<size_t>(rect.height) * 4, 0);
  for (const auto& k : kept) {
    const GlyphImage& im = *k.image;
    const uint32_t r = im.color >> 24, g = (im.color >> 16) & 0xFF, b = (im.color >> 8) & 0xFF;
    const uint32_t t = im.color & 0xFF;
    for (int32_t yy = 0; yy < k.vh; ++yy) {
      const uint8_t* src = im.bitmap + static_cast<ptrdiff_t>(yy) * im.stride;
      uint8_t* dst =
          rect.rgba.data() +
          (static_cast<size_t>(im.y - y0 + yy) * static_cast<size_t>(rect.width) + static_cast<size_t>(im.x - x0)) * 4;
      for (int32_t xx = 0; xx < k.vw; ++xx, dst += 4) {
        const uint32_t p = src[xx] * (255 - t);
        if (p < 255) continue;
        const uint32_t sa = p / 255;
        const uint32_t da = dst[3];
        const uint32_t dd = (255 - sa) * da / 255;
        const uint32_t s = sa + dd;
        dst[0] = static_cast<uint8_t>(std::min<uint32_t>(255, (r * sa + dst[0] * dd) / s));
        dst[1] = static_cast<uint8_t>(std::min<uint32_t>(255, (g * sa + dst[1] * dd) / s));
        dst[2] = static_cast<uint8_t>(std::min<uint32_t>(255, (b * sa + dst[2] * dd) / s));
        dst[3] = static_cast<uint8_t>(std::min<uint32_t>(255, s));
      }
    }
  }
  auto overlay = std::make_shared<SubtitleOverlay>();
  overlay->canvas_width = w;
  overlay->canvas_height = h;
  overlay->rects.push_back(std::move(rect));
  return overlay;
}

SharedOverlay render_ass_overlay(AssRenderer& r, int64_t t, int32_t w, int32_t h, double font_scale, double v, bool o) {
  if (!r.track_) return nullptr;
  // Unordered comparisons: a NaN on either side counts as a change.
  const bool same_scale = font_scale == r.font_scale_;
  const bool same_position = v == r.vertical_position_;
  if (r.override_style_ == 2 || r.override_style_ != static_cast<uint8_t>(o) || w != r.frame_width_ ||
      h != r.frame_height_ || !same_scale || !same_position) {
    if (w < 0 || h < 0) return nullptr;
    ass_set_frame_size(r.renderer_, w, h);
    ass_set_storage_size(r.renderer_, w, h);
    ass_set_font_scale(r.renderer_, font_scale);
    const double c = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
    ass_set_line_position(r.renderer_, (1.0 - c) * 100.0);
    ass_set_selective_style_override_enabled(r.renderer_, o ? 385 : 0);
    r.frame_width_ = w, r.frame_height_ = h, r.font_scale_ = font_scale, r.vertical_position_ = v;
    r.override_style_ = static_cast<uint8_t>(o);
    r.dirty_ = true;
  }
  int change = 0;
  ASS_Image* image = ass_render_frame(r.renderer_, r.track_, t, &change);
  if (change == 0 && !r.dirty_) return r.cached_;
  std::vector<GlyphImage> images;
  for (; image; image = image->next)
    images.push_back({image->bitmap, image->w, image->h, image->stride, image->dst_x, image->dst_y, image->color});
  r.cached_ = compose_glyph_images(images, w, h);
  r.dirty_ = false;
  return r.cached_;
}

namespace {

bool positioning_tag(std::string_view tag) {
  for (std::string_view name : {"pos", "move", "org"})
    if (tag.size() > name.size() && tag.substr(0, name.size()) == name && tag[name.size()] == '(') return true;
  auto digit_after = [&](std::string_view name) {
    return tag.size() > name.size() && tag.substr(0, name.size()) == name && tag[name.size()] >= '0' &&
           tag[name.size()] <= '9';
  };
  return digit_after("an") || digit_after("a");
}

}  // namespace

std::string strip_positioning_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '{') {
      out.push_back(text[i++]);
      continue;
    }
    const size_t close = text.find('}', i);
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    const std::string_view block = text.substr(i + 1, close - i - 1);
    out.push_back('{');
    const size_t first = block.find('\\');
    out.append(block.substr(0, first));
    if (first != std::string_view::npos) {
      size_t at = first + 1;
      while (at <= block.size()) {
        size_t bs = block.find('\\', at);
        if (bs == std::string_view::npos) bs = block.size();
        const std::string_view tag = block.substr(at, bs - at);
        if (!positioning_tag(tag)) {
          out.push_back('\\');
          out.append(tag);
        }
        at = bs + 1;
      }
    }
    out.push_back('}');
    i = close + 1;
  }
  return out;
}

namespace {

// The offset just past the n-th comma, or npos.
size_t after_comma(std::string_view s, int n) {
  size_t at = 0;
  for (int k = 0; k < n; ++k) {
    const size_t c = s.find(',', at);
    if (c == std::string_view::npos) return std::string_view::npos;
    at = c + 1;
  }
  return at;
}

}  // namespace

std::string strip_positioning_tags_from_chunk(std::string_view line) {
  if (!::text::isValidUtf8(line)) return std::string(line);
  const size_t at = after_comma(line, 8);
  if (at == std::string_view::npos) return std::string(line);
  return std::string(line.substr(0, at)) + strip_positioning_tags(line.substr(at));
}

std::vector<AssChunk> strip_positioning_tags_from_chunks(const std::vector<AssChunk>& chunks) {
  std::vector<AssChunk> out;
  out.reserve(chunks.size());
  for (const auto& c : chunks) out.push_back({strip_positioning_tags_from_chunk(c.text), c.start_ms, c.duration_ms});
  return out;
}

std::string strip_positioning_tags_from_script(std::string_view script) {
  std::string out;
  out.reserve(script.size());
  size_t at = 0;
  while (at <= script.size()) {
    size_t nl = script.find('\n', at);
    const bool last = nl == std::string_view::npos;
    if (last) nl = script.size();
    const std::string_view line = script.substr(at, nl - at);
    const size_t text_at = line.substr(0, 9) == "Dialogue:" ? after_comma(line, 9) : std::string_view::npos;
    if (text_at != std::string_view::npos) {
      out.append(line.substr(0, text_at));
      out += strip_positioning_tags(line.substr(text_at));
    } else {
      out.append(line);
    }
    if (!last) out.push_back('\n');
    at = nl + 1;
  }
  return out;
}

}  // namespace zandrel::subtitle_ass
