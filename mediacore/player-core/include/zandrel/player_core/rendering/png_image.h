#pragma once
// Pictures the renderers hand out (straight RGBA, rows top to bottom, no padding), the error
// type of every renderer operation, and PNG encoding of such pictures.

#include <cstdint>
#include <string>
#include <vector>

#include "zandrel/media_ffmpeg/result.h"

namespace zandrel::player_core {

struct RgbaPicture {
  std::vector<uint8_t> bytes;  // width x height x 4
  uint32_t width = 0;
  uint32_t height = 0;
};

struct RenderError {
  enum class Kind { Initialization, InvalidDimensions, RenderFailed, PngOutput, FileOutput };
  Kind kind = Kind::RenderFailed;
  std::string cause;  // PngOutput, FileOutput

  static RenderError initialization() { return {Kind::Initialization, {}}; }
  static RenderError invalid_dimensions() { return {Kind::InvalidDimensions, {}}; }
  static RenderError render_failed() { return {Kind::RenderFailed, {}}; }
  static RenderError png_output(std::string cause) { return {Kind::PngOutput, std::move(cause)}; }
  static RenderError file_output(std::string cause) { return {Kind::FileOutput, std::move(cause)}; }
  bool operator==(const RenderError&) const = default;
};

inline constexpr const char* kRendererInitFailed = "could not initialize libplacebo Vulkan renderer";
std::string render_error_text(const RenderError& e);

// Offscreen pictures are refused above these bounds before anything is allocated: the size
// comes from the medium (a picture's size and its sample aspect), which is untrusted.
inline constexpr int64_t kMaxOffscreenSide = 16384;
inline constexpr int64_t kMaxOffscreenPixels = int64_t{1} << 26;
// True when a picture of this size may be made: both sides in 1..16384, at most 2^26 pixels.
bool offscreen_size_allowed(int64_t width, int64_t height);

media::Result<std::vector<uint8_t>, RenderError> encode_png_image(const RgbaPicture& picture);

}  // namespace zandrel::player_core
