#pragma once

// Small JPEG byte streams built segment by segment, for the thumbnail acceptance rule: frame
// headers of any marker, precision and size, scans, padding to an exact length.

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct JpegSegment {
  std::uint8_t marker;
  std::string payload;  // without the two length bytes
};

inline std::string be16(int value) {
  return std::string{static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

// A frame header (SOFn) of one component.
inline JpegSegment jpegFrame(int width, int height, std::uint8_t marker = 0xC0, int precision = 8) {
  std::string p;
  p += static_cast<char>(precision);
  p += be16(height) + be16(width);
  p += std::string("\x01\x01\x11\x00", 4);
  return {marker, p};
}
inline JpegSegment jpegScan() { return {0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6)}; }
inline JpegSegment jpegComment(std::size_t bytes) { return {0xFE, std::string(bytes, 'c')}; }

// SOI, the segments, comments that pad the whole to `totalBytes` (when larger), a few entropy
// bytes after a final scan, EOI.
inline std::string jpegBytes(const std::vector<JpegSegment>& segments, std::size_t totalBytes = 0) {
  std::string body;
  for (const auto& s : segments) {
    body += '\xFF';
    body += static_cast<char>(s.marker);
    body += be16(static_cast<int>(s.payload.size() + 2)) + s.payload;
  }
  std::string tail = std::string("\x12\x34\x56", 3);
  std::size_t size = 2 + body.size() + tail.size() + 2;
  std::string padding;
  while (totalBytes > size + padding.size()) {
    std::size_t missing = totalBytes - size - padding.size();
    if (missing < 4) {
      tail += std::string(missing, '\x00');  // entropy bytes take what a segment cannot
      break;
    }
    std::size_t payload = std::min<std::size_t>(missing - 4, 65533);
    if (missing - 4 - payload > 0 && missing - 4 - payload < 4) payload -= 4;
    padding += std::string("\xFF\xFE", 2) + be16(static_cast<int>(payload + 2)) + std::string(payload, 'p');
  }
  return std::string("\xFF\xD8", 2) + padding + body + tail + std::string("\xFF\xD9", 2);
}

}  // namespace testing_support
