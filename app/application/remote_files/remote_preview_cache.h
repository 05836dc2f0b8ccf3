#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "domain/pool/shared_pool_item.h"
#include "files/remote_file_cancellation.h"

namespace velmora {

struct RemotePreviewCacheOptions {
  // The folder that holds the roots; empty: $XDG_CACHE_HOME (else ~/.cache)/OrvaneAssistant.
  std::filesystem::path base;
  Clock* clock = nullptr;  // what "48 hours ago" is measured on; the process clock when null
};

// Temporary copies of other devices' files for previews: one root folder per run in the user's
// cache folder, one "item-" folder per fetched file inside it, and an index of the latest
// documents (at most 12, at most 512 MiB together, the newest always kept). UI thread only; the
// file-system work runs on the thread pool.
class RemotePreviewCache {
 public:
  // Downloads the item to exactly `target` and answers the path written (none: nothing was).
  using Fetch = std::function<QCoro::Task<std::optional<QString>>(SharedPoolItem item, QString target,
                                                                  std::shared_ptr<RemoteFileCancellation> cancel)>;

  using Options = RemotePreviewCacheOptions;

  static constexpr const char* kRootPrefix = "velmora-remote-preview-";
  static constexpr const char* kItemPrefix = "item-";
  static constexpr std::size_t kMaxDocuments = 12;
  static constexpr std::int64_t kMaxDocumentBytes = 512LL * 1024 * 1024;
  static constexpr std::chrono::hours kLeftoverAge{48};
  static constexpr const char* kUnusableCopy = "临时预览文件无法打开";

  explicit RemotePreviewCache(Fetch fetch, Options options = {});
  // Cancels running fetches; the root goes in the background.
  ~RemotePreviewCache();
  RemotePreviewCache(const RemotePreviewCache&) = delete;
  RemotePreviewCache& operator=(const RemotePreviewCache&) = delete;

  // A new empty folder inside the root (made on first use).
  QCoro::Task<QString> scratch(std::shared_ptr<RemoteFileCancellation> cancel);
  // The item fetched into `folder` under its safe local name; the file written must lie
  // directly in that folder.
  QCoro::Task<QString> fetch(SharedPoolItem item, QString folder, std::shared_ptr<RemoteFileCancellation> cancel);
  // The cached copy of the document when its listed size and time are unchanged, else a new one.
  QCoro::Task<QString> document(SharedPoolItem item, std::shared_ptr<RemoteFileCancellation> cancel);
  // Cancels every fetch, forgets the index and deletes the root with everything in it.
  QCoro::Task<void> close();

  // The index's files, least recently used first.
  std::vector<QString> documents() const;
  // Deletes a folder with its contents, never following a link; errors are ignored.
  static void remove(const std::filesystem::path& folder);
  // Deletes the other roots in `base` older than 48 hours before `now`: real directories of
  // this user only, never what a link points at. Errors are ignored.
  static void sweep(const std::filesystem::path& base, const std::string& keep, std::chrono::seconds now);
  // $XDG_CACHE_HOME (else ~/.cache)/OrvaneAssistant.
  static std::filesystem::path defaultBase();

 private:
  struct Core;
  static QCoro::Task<QString> rootOf(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace velmora
