#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

namespace velmora {

// The stored screen pictures of the account's other computers: one PNG per computer,
// "<computer id>.png", in a folder per signed-in account (the SHA-256 of its scope key) below
// the base folder. Nothing here writes pictures; it reads them and deletes them on request. The
// file work runs off the UI thread, and nothing stays open between operations. Links are never
// followed below the base folder, and a FIFO or device never blocks a read. (Its operations are
// virtual so that tests can watch the order in which the controller calls them.)
class DesktopPreviewThumbnailStore {
 public:
  static constexpr std::int64_t kMaxFileBytes = 524'288;
  static constexpr std::uint32_t kMaxSide = 640;

  explicit DesktopPreviewThumbnailStore(std::filesystem::path base);
  virtual ~DesktopPreviewThumbnailStore() = default;

  // The user's cache folder / OrvaneAssistant / device-previews, or empty when the user has no
  // cache folder (then there is no store).
  static std::filesystem::path defaultBase();
  // Whether the bytes are a picture the screens may show: a PNG of at most 640 × 640 and
  // 512 KiB, more than 32 bytes long, with exactly one frame that decodes.
  static bool acceptablePicture(const QByteArray& bytes);

  const std::filesystem::path& base() const { return base_; }

  // The computer's picture, or none: no account folder, an id below 1, not a regular file, too
  // long, unacceptable bytes, or a file-system error.
  virtual QCoro::Task<std::optional<QByteArray>> read(QString scopeKey, std::int64_t computerId) const;
  // Deletes the account's plain files named "<digits>.png" (only "<computerId>.png" when an id is
  // given); links, folders and other names stay. Nothing without an account folder. Fails with
  // std::system_error on a file-system error, after deleting what it could.
  virtual QCoro::Task<void> clear(QString scopeKey, std::optional<std::int64_t> computerId) const;

 private:
  std::filesystem::path base_;
};

}  // namespace velmora
