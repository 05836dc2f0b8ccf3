// The pool's export of an item dragged out of the window, apart from the other actions so that
// only its callers need the pool export itself.
#include <memory>
#include <utility>

#include "application/pool/shared_export_source.h"
#include "application/pool/shared_pool_controller.h"
#include "application/pool/shared_pool_export.h"
#include "files/remote_file_cancellation.h"

namespace velmora {

namespace {

// The export's text for the action line; its outcome noted for the caller.
QCoro::Task<QString> writeNoting(SharedPoolExport* exporter, SharedPoolItem item, SharedExportTarget target,
                                 RemoteFileToken cancel, MoveDisposition disposition, bool move, QString name,
                                 std::shared_ptr<SharedExportResult> outcome) {
  try {
    QCoro::Task<QString> writing =
        exporter->write(std::move(item), std::move(target), std::move(cancel), disposition, move, std::move(name));
    QString text = co_await writing;
    *outcome = SharedExportResult::written;
    co_return text;
  } catch (const RemoteFileCancelled&) {
    *outcome = SharedExportResult::cancelled;
    throw;
  }
}

}  // namespace

QCoro::Task<SharedExportResult> SharedPoolController::exportItem(SharedPoolItem item, SharedExportTarget target,
                                                                 RemoteFileToken cancel, MoveDisposition disposition,
                                                                 QString name, SharedExportAction action) {
  SharedPoolExport* exporter = services_.exporter;
  if (!exporter) co_return SharedExportResult::failed;
  auto outcome = std::make_shared<SharedExportResult>(SharedExportResult::failed);
  const bool move = action == SharedExportAction::move;
  const bool local = item.local();
  std::function<QCoro::Task<QString>()> writing = [exporter, item, target, cancel, disposition, move, name, outcome] {
    return writeNoting(exporter, item, target, cancel, disposition, move, name, outcome);
  };
  auto alive = alive_;
  co_await this->action(std::move(writing));
  // Another device's share, moved from, is announced again by the service when it republishes.
  if (*alive && local && *outcome == SharedExportResult::written) co_await refresh(true);
  const SharedExportResult result = *outcome;
  co_return result;
}

}  // namespace velmora
