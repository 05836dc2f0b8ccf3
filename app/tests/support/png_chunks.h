#pragma once

// PNG files for the screen-picture rules: real pictures written by Qt, and chunks with correct
// CRCs put into them (animation control, private padding to an exact length).

#include <cstdint>
#include <string>
#include <string_view>

#include <QBuffer>
#include <QImage>

namespace testing_support {

inline std::string pngBe32(std::uint32_t value) {
  return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                     static_cast<char>(value)};
}

inline std::uint32_t pngCrc(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

inline std::string pngChunk(std::string_view type, std::string_view data) {
  const std::string body = std::string(type) + std::string(data);
  return pngBe32(static_cast<std::uint32_t>(data.size())) + body + pngBe32(pngCrc(body));
}

// A picture of the given size with a pattern that depends on `seed`, as Qt writes PNGs.
inline std::string pngPicture(int width, int height, int seed = 0) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      image.setPixel(x, y, qRgb((x + seed) & 0xFF, (y * 3) & 0xFF, (x ^ y ^ seed) & 0xFF));
  }
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return buffer.data().toStdString();
}

// The chunk inserted right after IHDR (signature 8 bytes, IHDR chunk 25).
inline std::string pngWithChunk(std::string png, std::string_view chunk) {
  png.insert(33, chunk);
  return png;
}

// An animated PNG's control chunk: frame count, plays forever.
inline std::string pngAnimated(std::string png, std::uint32_t frames) {
  return pngWithChunk(std::move(png), pngChunk("acTL", pngBe32(frames) + pngBe32(0)));
}

// The picture grown to exactly `total` bytes by a private ancillary chunk that decoders skip.
inline std::string pngPaddedTo(std::string png, std::size_t total) {
  return pngWithChunk(png, pngChunk("prVw", std::string(total - png.size() - 12, '\0')));
}

}  // namespace testing_support
