#include "data/remote_desktop/desktop_preview_thumbnail_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include "core/off_thread.h"
#include "data/storage/user_cache_folder.h"
#include "files/safe_file_system.h"

namespace velmora {

namespace fs = std::filesystem;
using safe_fs::Descriptor;

namespace {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::size_t kMinBytes = 33;
// One byte past the limit, so that a file that grew after its length was checked is refused.
constexpr std::size_t kReadBound = DesktopPreviewThumbnailStore::kMaxFileBytes + 1;

std::uint32_t bigEndian32(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
  };
  return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

bool headerAcceptable(std::string_view bytes) {
  if (bytes.size() < kMinBytes || bytes.size() > static_cast<std::size_t>(DesktopPreviewThumbnailStore::kMaxFileBytes))
    return false;
  if (bytes.substr(0, 8) != kPngSignature || bytes.substr(12, 4) != "IHDR") return false;
  return bigEndian32(bytes, 16) <= DesktopPreviewThumbnailStore::kMaxSide &&
         bigEndian32(bytes, 20) <= DesktopPreviewThumbnailStore::kMaxSide;
}

// Walks the chunks up to IEND. Qt decodes only the default image of an animated PNG, so the
// animation control chunk is looked for here: with any frame count but one the file is an
// animation and refused. A chunk running past the end, or no IEND, is a broken file.
bool singleFrameChunks(std::string_view bytes) {
  std::size_t at = kPngSignature.size();
  while (bytes.size() - at >= 12) {
    const std::uint32_t length = bigEndian32(bytes, at);
    if (length > bytes.size() - at - 12) return false;
    const std::string_view type = bytes.substr(at + 4, 4);
    if (type == "acTL" && (length != 8 || bigEndian32(bytes, at + 8) != 1)) return false;
    if (type == "IEND") return true;
    at += 12 + length;
  }
  return false;
}

// Strict on frames: the reader must count exactly one image and know of no animation. (Qt's PNG
// reader counts 1 for any PNG it can read; a reader that cannot count says 0, refused too.)
bool decodesAsOneFrame(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return false;
  QImageReader reader(&buffer, "png");
  reader.setDecideFormatFromContent(false);
  if (reader.supportsAnimation()) return false;
  if (reader.imageCount() != 1) return false;
  const QSize size = reader.size();
  if (!size.isValid() || size.width() > static_cast<int>(DesktopPreviewThumbnailStore::kMaxSide) ||
      size.height() > static_cast<int>(DesktopPreviewThumbnailStore::kMaxSide))
    return false;
  // Decoded once to prove it decodes, then dropped: the screens decode their own.
  const QImage first = reader.read();
  return !first.isNull();
}

bool missingEntry(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

[[noreturn]] void raise(int error, const char* what) { throw std::system_error(error, std::generic_category(), what); }

// The account folder, opened relative to the base folder as resolved through links; the
// account folder itself must be a folder and no link. Closed (invalid) when there is none;
// with `raise` set, another file-system error fails.
Descriptor accountFolder(const fs::path& base, const std::string& account, bool raiseErrors) {
  if (base.empty() || account.empty()) return Descriptor();
  std::error_code error;
  const fs::path resolved = fs::canonical(base, error);
  if (error) {
    if (raiseErrors && !missingEntry(error.value())) raise(error.value(), "open device previews");
    return Descriptor();
  }
  Descriptor baseFd(safe_fs::openDirectoryPath(resolved, O_PATH));
  if (!baseFd) {
    if (raiseErrors && !missingEntry(errno)) raise(errno, "open device previews");
    return Descriptor();
  }
  Descriptor folder(safe_fs::openDirectoryAt(baseFd.get(), account, false, O_RDONLY));
  if (!folder && raiseErrors && !missingEntry(errno)) raise(errno, "open device previews");
  return folder;
}

// "<digits>.png", ASCII digits only.
bool ownName(std::string_view name) {
  constexpr std::string_view kSuffix = ".png";
  if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
  const std::string_view digits = name.substr(0, name.size() - kSuffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<QByteArray> readPicture(const fs::path& base, const std::string& account, std::int64_t computerId) {
  if (computerId < 1) return std::nullopt;
  Descriptor folder = accountFolder(base, account, false);
  if (!folder) return std::nullopt;
  const std::string name = std::to_string(computerId) + ".png";
  // Non-blocking, so that a FIFO put there opens at once and is then refused as no regular file.
  Descriptor file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size > DesktopPreviewThumbnailStore::kMaxFileBytes)
    return std::nullopt;
  QByteArray bytes(static_cast<qsizetype>(kReadBound), Qt::Uninitialized);
  const long long got = safe_fs::readFullyAt(file.get(), bytes.data(), kReadBound, 0);
  if (got < 0) return std::nullopt;
  bytes.truncate(static_cast<qsizetype>(got));
  if (!DesktopPreviewThumbnailStore::acceptablePicture(bytes)) return std::nullopt;
  bytes.squeeze();  // held for the screens: not the whole read buffer
  return bytes;
}

void clearPictures(const fs::path& base, const std::string& account, std::optional<std::int64_t> computerId) {
  Descriptor folder = accountFolder(base, account, true);
  if (!folder) return;
  const std::vector<std::string> names =
      computerId ? std::vector<std::string>{std::to_string(*computerId) + ".png"} : safe_fs::listNames(folder.get());
  // Every entry is tried; the first failure is raised once the others are gone.
  int failure = 0;
  for (const std::string& name : names) {
    if (!ownName(name)) continue;
    struct stat status {};
    if (::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && !failure) failure = errno;
      continue;
    }
    if (!S_ISREG(status.st_mode)) continue;
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT && !failure) failure = errno;
  }
  if (failure) raise(failure, "clear device previews");
}

std::string accountOf(const QString& scopeKey) {
  return scopeKey.isEmpty() ? std::string() : accountFolderName(scopeKey);
}

}  // namespace

DesktopPreviewThumbnailStore::DesktopPreviewThumbnailStore(fs::path base) : base_(std::move(base)) {}

fs::path DesktopPreviewThumbnailStore::defaultBase() {
  const fs::path cache = userCacheFolder();
  if (cache.empty()) return {};
  return cache / "OrvaneAssistant" / "device-previews";
}

bool DesktopPreviewThumbnailStore::acceptablePicture(const QByteArray& bytes) {
  const std::string_view view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  return headerAcceptable(view) && singleFrameChunks(view) && decodesAsOneFrame(bytes);
}

QCoro::Task<std::optional<QByteArray>> DesktopPreviewThumbnailStore::read(QString scopeKey,
                                                                          std::int64_t computerId) const {
  auto work = [base = base_, account = accountOf(scopeKey), computerId]() -> std::optional<QByteArray> {
    try {
      return readPicture(base, account, computerId);
    } catch (const std::system_error&) {
      return std::nullopt;
    }
  };
  std::optional<QByteArray> picture = co_await offUiThread(std::move(work));
  co_return picture;
}

QCoro::Task<void> DesktopPreviewThumbnailStore::clear(QString scopeKey, std::optional<std::int64_t> computerId) const {
  auto work = [base = base_, account = accountOf(scopeKey), computerId] { clearPictures(base, account, computerId); };
  co_await offUiThread(std::move(work));
}

}  // namespace velmora
