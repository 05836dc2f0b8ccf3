#include "presentation/pool/shared_pool_external_drag.h"

#include "application/pool/shared_export_source.h"
#include "application/pool/shared_file_drag_bridge.h"
#include "application/pool/shared_pool_controller.h"
#include "core/async.h"
#include "files/remote_download_targets.h"
#include "presentation/pool/shared_pool_dialogs.h"

namespace velmora {

namespace {

const QString kStarted = QStringLiteral("started");

bool insideWindow(QPointF p, QSizeF window) {
  return p.x() >= 0 && p.x() < window.width() && p.y() >= 0 && p.y() < window.height();
}

}  // namespace

// The answer of the window host to the drag out, once it came.
struct SharedPoolExternalDrag::Begin {
  Completer<> done;
  QString result;
};

SharedPoolExternalDrag::SharedPoolExternalDrag(PageGetter page, ControllerGetter controller,
                                               SharedFileDragBridge& bridge, CancelPointer cancelPointer)
    : page_(std::move(page)),
      controller_(std::move(controller)),
      bridge_(&bridge),
      cancelPointer_(std::move(cancelPointer)) {}

SharedPoolExternalDrag::~SharedPoolExternalDrag() {
  if (running_) running_->cancel();
}

SharedPoolController* SharedPoolExternalDrag::controller() const { return controller_ ? controller_() : nullptr; }

void SharedPoolExternalDrag::start(const SharedPoolItem& item) {
  Drag drag;
  drag.key = item.key();
  drag.pointer = pointer_;
  drag.serial = ++serial_;
  drag_ = std::move(drag);
}

bool SharedPoolExternalDrag::update(const SharedPoolItem& item, QPointF position, QSizeF window) {
  if (!drag_ || drag_->key != item.key() || disposed_) return false;
  drag_->moved = true;
  if (insideWindow(position, window)) return false;
  if (!drag_->begin) {
    drag_->begin = std::make_shared<Begin>();
    const QString name = QString::fromStdString(remoteDownloadName(item.name().toStdString()));
    detach(runBegin(drag_->begin, drag_->serial, item, name));
  }
  return true;
}

QCoro::Task<void> SharedPoolExternalDrag::runBegin(std::shared_ptr<Begin> begin, int serial, SharedPoolItem item,
                                                   QString name) {
  auto self = shared_from_this();
  QString result = QStringLiteral("unavailable");
  try {
    if (bridge_) result = co_await bridge_->begin(item, name);
  } catch (...) {
    begin->result = result;
    begin->done.complete();
    throw;
  }
  begin->result = result;
  begin->done.complete();
  // The shell's drag takes over from the app's own, unless this drag has ended meanwhile.
  if (result == kStarted && !disposed_ && drag_ && drag_->serial == serial && drag_->pointer && cancelPointer_)
    cancelPointer_(*drag_->pointer);
}

QCoro::Task<void> SharedPoolExternalDrag::end(SharedPoolItem item, DragEnd details, QSizeF window) {
  auto self = shared_from_this();
  if (!drag_ || drag_->key != item.key()) co_return;
  Drag drag = std::move(*drag_);
  drag_.reset();
  if (disposed_ || !drag.moved || details.accepted) co_return;
  if (insideWindow(details.position, window)) co_return;
  QString result;
  if (drag.begin) {
    co_await drag.begin->done;
    result = drag.begin->result;
  }
  if (result == kStarted || disposed_) co_return;
  co_await invalid(std::move(item));
}

QCoro::Task<void> SharedPoolExternalDrag::invalid(SharedPoolItem item) {
  auto self = shared_from_this();
  if (!item.localRoot()) co_return;
  co_await unshare(*item.share);
}

QCoro::Task<void> SharedPoolExternalDrag::unshare(SharedFolder share) {
  auto self = shared_from_this();
  SharedPoolDialogHost* page = page_ ? page_() : nullptr;
  if (!page || disposed_ || asking_) co_return;
  asking_ = true;
  try {
    const bool confirmed = co_await confirmUnshare(*page, share.name);
    SharedPoolController* pool = confirmed && !disposed_ ? controller() : nullptr;
    if (pool) co_await pool->unshare(share);
  } catch (...) {
    asking_ = false;
    throw;
  }
  asking_ = false;
}

QCoro::Task<SharedExportResult> SharedPoolExternalDrag::write(SharedPoolItem item, QString name, QString path) {
  auto self = shared_from_this();
  if (disposed_ || running_ || asking_) co_return SharedExportResult::cancelled;
  auto token = std::make_shared<RemoteFileCancellation>();
  running_ = token;
  // Whatever the outcome, this write is over once the frame goes.
  struct Running {
    SharedPoolExternalDrag* owner;
    std::shared_ptr<RemoteFileCancellation> token;
    ~Running() {
      if (owner->running_ == token) owner->running_.reset();
    }
  } running{this, token};

  const std::optional<SharedExportTarget> target = SharedExportTarget::inspect(path);
  SharedPoolDialogHost* page = page_ ? page_() : nullptr;
  if (disposed_ || !page) co_return SharedExportResult::cancelled;
  if (!target) {
    co_await invalid(item);
    co_return SharedExportResult::cancelled;
  }
  SharedPoolController* pool = controller();
  if (!pool) co_return SharedExportResult::cancelled;
  const MoveDisposition disposition = pool->moveDisposition();
  const QString folderName = QString::fromStdString(target->parent().filename().string());
  std::optional<SharedExportAction> action;
  asking_ = true;
  try {
    action = co_await chooseSharedExport(*page, item, folderName, disposition);
  } catch (...) {
    asking_ = false;
    throw;
  }
  asking_ = false;
  if (disposed_ || !action) co_return SharedExportResult::cancelled;
  pool = controller();
  if (!pool) co_return SharedExportResult::cancelled;
  if (*action == SharedExportAction::unshare) {
    if (item.localRoot()) co_await pool->unshare(*item.share);
    co_return SharedExportResult::cancelled;
  }
  const SharedExportResult result = co_await pool->exportItem(item, *target, token, disposition, name, *action);
  co_return result;
}

void SharedPoolExternalDrag::dispose() {
  if (disposed_) return;
  disposed_ = true;
  drag_.reset();
  bridge_ = nullptr;
  if (running_) running_->cancel();
}

}  // namespace velmora
