#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QPointF>
#include <QSizeF>
#include <QString>
#include <qcoro/qcorotask.h>

#include "application/pool/shared_pool_export.h"
#include "domain/pool/shared_pool_item.h"
#include "domain/sharing/shared_folder.h"
#include "files/remote_file_cancellation.h"

namespace velmora {

class SharedFileDragBridge;
class SharedPoolController;
class SharedPoolDialogHost;

// A pool card dragged out of the window for one attachment of the page's drag bridge: the
// window host's drag out starts when the pointer first leaves the window, and where it is
// released the item is copied, moved or unshared as the user chooses; a share root of this
// computer released where nothing takes it is offered for unsharing. Every running step holds
// the object, so that the page may let it go at any time; after `dispose` nothing it does
// reaches the page, the bridge or the pool again. UI thread.
class SharedPoolExternalDrag : public std::enable_shared_from_this<SharedPoolExternalDrag> {
 public:
  // The page's dialogs, none once the page is gone.
  using PageGetter = std::function<SharedPoolDialogHost*()>;
  // The page's current pool.
  using ControllerGetter = std::function<SharedPoolController*()>;
  // Ends the in-app drag of that pointer: the window host's drag has taken over.
  using CancelPointer = std::function<void(int pointerId)>;

  struct DragEnd {
    QPointF position;       // window coordinates
    bool accepted = false;  // an in-app target took the drop
  };

  SharedPoolExternalDrag(PageGetter page, ControllerGetter controller, SharedFileDragBridge& bridge,
                         CancelPointer cancelPointer = {});
  ~SharedPoolExternalDrag();
  SharedPoolExternalDrag(const SharedPoolExternalDrag&) = delete;
  SharedPoolExternalDrag& operator=(const SharedPoolExternalDrag&) = delete;

  // The last primary-button press on a card.
  void setPointer(int pointerId) { pointer_ = pointerId; }
  // A card drag starts; it is the current drag until it ends.
  void start(const SharedPoolItem& item);
  // True while the pointer is outside the window; the first time it is, the drag out begins.
  bool update(const SharedPoolItem& item, QPointF position, QSizeF window);
  // A release outside the window whose drag out did not start counts as invalid.
  QCoro::Task<void> end(SharedPoolItem item, DragEnd details, QSizeF window);
  // A share root of this computer is offered for unsharing; anything else is left alone.
  QCoro::Task<void> invalid(SharedPoolItem item);
  // Asks, then stops sharing (nothing on disk is touched).
  QCoro::Task<void> unshare(SharedFolder share);
  // The window host's request to write the item at `path`.
  QCoro::Task<SharedExportResult> write(SharedPoolItem item, QString name, QString path);
  void dispose();

  bool disposed() const { return disposed_; }
  bool asking() const { return asking_; }
  bool writing() const { return running_ != nullptr; }
  bool dragging() const { return drag_.has_value(); }

 private:
  struct Begin;
  struct Drag {
    QString key;
    std::optional<int> pointer;
    bool moved = false;
    int serial = 0;
    std::shared_ptr<Begin> begin;  // set once the pointer first left the window
  };

  QCoro::Task<void> runBegin(std::shared_ptr<Begin> begin, int serial, SharedPoolItem item, QString name);
  SharedPoolController* controller() const;

  PageGetter page_;
  ControllerGetter controller_;
  SharedFileDragBridge* bridge_;
  CancelPointer cancelPointer_;
  std::optional<Drag> drag_;
  std::optional<int> pointer_;
  std::shared_ptr<RemoteFileCancellation> running_;
  int serial_ = 0;
  bool asking_ = false;
  bool disposed_ = false;
};

}  // namespace velmora
