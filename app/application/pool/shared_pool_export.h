#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>

#include <QString>
#include <qcoro/qcorotask.h>

#include "application/pool/shared_export_source.h"
#include "core/clock.h"
#include "data/pool/shared_delete_api.h"
#include "domain/pool/shared_pool_item.h"

namespace velmora {

// What the user chose for an item dragged out of the pool, and how the write ended (its name
// is the answer to the window host).
enum class SharedExportAction { copy, move, unshare };
enum class SharedExportResult { written, cancelled, failed };
const char* toString(SharedExportResult result);

// Writes one pool item into a local folder the user dropped it on: a copy, or a move that
// removes the source only after the copy is complete, identical and in place (here through the
// export source, on another computer through a delete task). UI thread; hashing and copying run
// in background workers.
class SharedPoolExport {
 public:
  // The signed-in account's storage key, "" while signed out.
  using AccountKey = std::function<QString()>;
  // SharedPoolCopy::download of the item to exactly `path`, transient, conflict policy ask; the
  // path written.
  using Download =
      std::function<QCoro::Task<std::optional<QString>>(SharedPoolItem item, QString path, RemoteFileToken cancel)>;
  // CatalogSyncCoordinator::entryMoved.
  using EntryMoved = std::function<QCoro::Task<void>(SharedFolder share, QString relativePath)>;

  static constexpr const char* kNoRemoteMove = "来源设备暂不支持移动，请选择复制";
  static constexpr const char* kIncomplete = "目标副本未完整下载";
  static constexpr const char* kCopyMismatch = "副本校验失败，原文件已保留";
  static constexpr const char* kStagedChanged = "暂存副本已变化，原文件已保留";
  static constexpr const char* kPublishedChanged = "目标文件已变化，原文件已保留";
  static constexpr const char* kSavedPrefix = "副本已保存。";
  static constexpr const char* kNotConfirmed = "未能确认原文件已移除";
  static constexpr const char* kSourceTimeout = "来源设备响应超时，未能确认原文件已移除";
  static constexpr const char* kSourceNotDeleted = "来源设备未能删除原文件";
  static constexpr const char* kCatalogNotUpdated = "文件已移动，共享列表暂未更新";
  static constexpr std::chrono::milliseconds kPoll{500};
  static constexpr std::chrono::seconds kTaskWait{180};

  SharedPoolExport(AccountKey accountKey, SharedExportSource& source, SharedDeleteApiFactory deleteApi,
                   Download download, EntryMoved entryMoved, Clock& clock = Clock::instance());
  ~SharedPoolExport();
  SharedPoolExport(const SharedPoolExport&) = delete;
  SharedPoolExport& operator=(const SharedPoolExport&) = delete;

  // One export; the text the pool shows ("已复制「…」", "已移动「…」", "副本已保存。…",
  // "文件已移动，共享列表暂未更新"). Throws RemoteFileCancelled (cancelled, account changed) or a
  // RemoteFilesFailure with the reason.
  QCoro::Task<QString> write(SharedPoolItem item, SharedExportTarget target, RemoteFileToken cancel,
                             MoveDisposition disposition, bool move, QString name);
  // Cancels every export in progress.
  void stop();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace velmora
