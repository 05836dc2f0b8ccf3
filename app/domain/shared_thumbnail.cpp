#include "domain/shared_thumbnail.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace velmora {

std::optional<SharedThumbnailKind> sharedThumbnailKindOf(std::string_view path, std::optional<std::string_view> mime) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string extension(name.substr(dot));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::string_view kImages[] = {".jpg", ".jpeg", ".png",  ".webp", ".gif",
                                                 ".bmp", ".heic", ".heif", ".tif",  ".tiff"};
  static constexpr std::string_view kVideos[] = {".mp4", ".mov", ".mkv", ".avi", ".webm", ".m4v"};
  if (std::find(std::begin(kImages), std::end(kImages), extension) != std::end(kImages))
    return SharedThumbnailKind::image;
  if (std::find(std::begin(kVideos), std::end(kVideos), extension) != std::end(kVideos))
    return SharedThumbnailKind::video;
  if (extension == ".ts") {
    if (!mime || mime->empty() || *mime == "application/octet-stream" || mime->starts_with("video/")) {
      return SharedThumbnailKind::video;
    }
  }
  return std::nullopt;
}

bool validFileThumbnail(const QByteArray& bytes) {
  const auto n = static_cast<std::int64_t>(bytes.size());
  if (n < 10 || n > 65536) return false;
  const auto at = [&](std::int64_t i) { return static_cast<unsigned char>(bytes[static_cast<qsizetype>(i)]); };
  if (at(0) != 0xFF || at(1) != 0xD8 || at(2) != 0xFF || at(n - 2) != 0xFF || at(n - 1) != 0xD9) return false;
  std::int64_t p = 2;
  for (;;) {
    if (!(p + 3 < n) || at(p) != 0xFF) return false;
    std::int64_t m = p + 1;
    while (m < n && at(m) == 0xFF) ++m;
    if (!(m + 2 < n)) return false;
    const unsigned char marker = at(m);
    if (marker == 0xDA || marker == 0xD9) return false;
    const std::int64_t length = (static_cast<std::int64_t>(at(m + 1)) << 8) | at(m + 2);
    if (length < 2 || m + 1 + length > n - 2) return false;
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      if (length < 8 || at(m + 3) != 8) return false;
      const std::int64_t height = (static_cast<std::int64_t>(at(m + 4)) << 8) | at(m + 5);
      const std::int64_t width = (static_cast<std::int64_t>(at(m + 6)) << 8) | at(m + 7);
      return height >= 1 && height <= 240 && width >= 1 && width <= 240;
    }
    p = m + 1 + length;
  }
}

}  // namespace velmora
