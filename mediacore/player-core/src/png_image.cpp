#include "zandrel/player_core/rendering/png_image.h"

#include <new>
#include <png.h>

namespace zandrel::player_core {

std::string render_error_text(const RenderError& e) {
  switch (e.kind) {
    case RenderError::Kind::Initialization:
      return kRendererInitFailed;
    case RenderError::Kind::InvalidDimensions:
      return "decoded frame has invalid dimensions";
    case RenderError::Kind::RenderFailed:
      return "libplacebo failed to render the decoded frame";
    case RenderError::Kind::PngOutput:
      return "PNG output failed: " + e.cause;
    case RenderError::Kind::FileOutput:
      return "file output failed: " + e.cause;
  }
  return "libplacebo failed to render the decoded frame";
}

bool offscreen_size_allowed(int64_t width, int64_t height) {
  if (width < 1 || height < 1 || width > kMaxOffscreenSide || height > kMaxOffscreenSide) return false;
  return width * height <= kMaxOffscreenPixels;
}

media::Result<std::vector<uint8_t>, RenderError> encode_png_image(const RgbaPicture& picture) {
  if (picture.width == 0 || picture.height == 0) return RenderError::png_output("the picture is empty");
  // libpng keeps row sizes in 32 bits; the product of two 32-bit sides fits 64.
  const uint64_t row = uint64_t{picture.width} * 4;
  if (row > 0x7fffffffu || picture.bytes.size() / row != picture.height || picture.bytes.size() % row != 0)
    return RenderError::png_output("the picture's bytes do not match its size");

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = picture.width;
  image.height = picture.height;
  image.format = PNG_FORMAT_RGBA;
  // One pass into a buffer of the encoder's own bound: asking for the size first encodes twice.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  std::vector<uint8_t> out;
  try {
    out.resize(size);
  } catch (const std::bad_alloc&) {
    return RenderError::png_output("out of memory");
  }
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, picture.bytes.data(), static_cast<png_int_32>(row),
                                 nullptr)) {
    std::string cause = image.message;
    png_image_free(&image);
    return RenderError::png_output(cause);
  }
  out.resize(size);
  // The bound is well above the encoded size: the picture keeps only what it uses.
  out.shrink_to_fit();
  return out;
}

}  // namespace zandrel::player_core
