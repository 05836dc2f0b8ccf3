#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

namespace velmora {

// Acceptable thumbnails on disk, one folder per signed-in account (the SHA-256 of its scope
// key), under one byte budget for all accounts together. Operations run one at a time in call
// order; their file work runs off the UI thread. Nothing is held in memory or open between
// operations. A file-system error ends an operation with no result and no message.
class SharedThumbnailCache {
 public:
  static constexpr std::int64_t kBudget = 200'000'000;  // bytes, not MiB
  static constexpr std::int64_t kPartialLifetimeSeconds = 3600;

  explicit SharedThumbnailCache(std::filesystem::path root = defaultRoot(), std::int64_t budget = kBudget);
  ~SharedThumbnailCache();
  SharedThumbnailCache(const SharedThumbnailCache&) = delete;
  SharedThumbnailCache& operator=(const SharedThumbnailCache&) = delete;

  // $XDG_CACHE_HOME (else ~/.cache) / OrvaneAssistant / shared-file-thumbnails: always the
  // user's own cache folder, never a shared temporary one.
  static std::filesystem::path defaultRoot();
  // The folder name of an account: 64 lower-case hex digits.
  static std::string accountFolderName(const QString& scopeKey);

  const std::filesystem::path& root() const { return root_; }

  // The cached JPEG, or nothing. A cached file that is not acceptable, too long, or a link is
  // removed; a hit gets the current time as its modification time (its recency).
  QCoro::Task<std::optional<QByteArray>> read(QString scopeKey, QString key);
  // Stores the bytes (acceptable thumbnails only), then evicts the oldest files of all accounts
  // until the total is within the budget.
  QCoro::Task<void> write(QString scopeKey, QString key, QByteArray bytes);
  // Deletes the account's folder with everything in it; other accounts stay.
  QCoro::Task<void> clear(QString scopeKey);

  struct Queue;  // the serial order of operations

 private:
  std::filesystem::path root_;
  std::int64_t budget_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace velmora
