#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QHash>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <qcoro/qcorotask.h>

#include "application/pool/shared_pool_controller.h"
#include "domain/pool/shared_pool_item.h"
#include "domain/thumbnails/shared_thumbnail.h"

class QQuickItem;
class QQuickWindow;

namespace velmora {

namespace channels {
class BinaryMessenger;
}
class SharedFileDragBridge;
class SharedPoolActions;
struct SharedPoolDialog;
class SharedPoolDialogQueue;
class SharedPoolExternalDrag;
class SharedPoolImageSource;
class SharedPoolImageViewerModel;
class SharedThumbnailController;
class SharedThumbnailImages;

// What a drop at one place of the pool page does.
enum class SharedDropKind { share, copy, sendToDevice, inboxUnavailable, chooseFolder, blocked };
const char* toString(SharedDropKind kind);
// The window host's accept flag for drags from outside the app: 1 or 0.
double sharedDropAccept(SharedDropKind kind);

// One place of the page where something can be dropped.
struct SharedDropZone {
  QString id;  // "base", "lane-" + device id, "quick-" + device id, or the card item's key
  SharedDropKind kind = SharedDropKind::blocked;
  QString label;
  std::optional<ShareCopyTarget> target;
  std::optional<DeviceInboxTarget> inbox;
  std::optional<SharedPoolItem> item;  // a card's
};

// A zone with its kind from what it stands for: a target copies, an item (a file card) takes
// nothing, this computer shares; another device's receive folder decides the rest.
SharedDropZone makeSharedDropZone(QString id, bool local, QString label, std::optional<SharedPoolItem> item = {},
                                  std::optional<RemoteComputerFileDevice> receiver = {},
                                  std::optional<ShareCopyTarget> target = {});
// The hint bubble's text over the zone.
QString sharedDropHint(const SharedDropZone& zone);

// What one build of the page reads of the pool.
struct SharedPoolPageContent {
  std::vector<SharedPoolGroup> groups;
  std::vector<SharedPoolItem> path;      // the folders walked into
  std::vector<SharedPoolItem> children;  // the open folder's, searched
  std::vector<RemoteComputerFileDevice> quickDevices;
  bool loading = false;
  QString query;

  static SharedPoolPageContent of(const SharedPoolController& pool);
};

// The zones of one build, in build order: the base, then each lane just before its cards, then
// the quick receivers; inside a folder the base and the children's cards.
std::vector<SharedDropZone> sharedPoolZones(const SharedPoolPageContent& content);
// The centred text of an empty top level or folder; "" when there is something to show.
QString sharedPoolEmptyText(const SharedPoolPageContent& content);
// What the thumbnail roads read of a pool item.
ThumbnailPoolItem thumbnailPoolItem(const SharedPoolItem& item);

// The page's drops without a window: the zones of the last build with their rectangles (window
// coordinates, logical pixels), the hit test, the hover of a drag from outside, the hint, and
// what a drop does. `actions` may be null (drops then do nothing).
class SharedPoolDropState {
 public:
  explicit SharedPoolDropState(SharedPoolActions* actions) : actions_(actions) {}

  void setZones(std::vector<SharedDropZone> zones) { zones_ = std::move(zones); }
  const std::vector<SharedDropZone>& zones() const { return zones_; }
  // The content area's rectangle; none while it is not laid out.
  void setBounds(std::optional<QRectF> bounds) { bounds_ = bounds; }
  // The zones laid out now; a zone missing here is not laid out.
  void setRects(std::map<QString, QRectF> rects) { rects_ = std::move(rects); }
  void setActions(SharedPoolActions* actions) { actions_ = actions; }

  struct Pass {
    std::vector<double> regions;  // left, top, right, bottom, accept flag per visible zone
    std::vector<SharedPoolItem> visible;
  };
  // The region list and the visible cards' items; clears the hover when its zone is gone.
  Pass pass();
  // The last zone whose rectangle holds the point; none outside the content area.
  const SharedDropZone* hit(QPointF position) const;

  // A drag from outside the app: true when the hover zone or its kind changed.
  bool hover(QPointF position);
  // True when there was a hover or a hint to clear.
  bool clear();
  void drop(const QStringList& paths, QPointF position);
  // An in-app drag of a card: true when the hint changed.
  bool move(const SharedPoolItem& item, QPointF position, bool outsideWindow);
  // An in-app drop of a card on a zone: the copy or the send the zone permits, else nothing.
  void dropItem(const SharedPoolItem& item, const QString& zoneId);
  // Whether the zone's copy target, or else its receive folder, takes the item.
  bool permits(const SharedPoolItem& item, const QString& zoneId) const;

  const std::optional<QString>& hint() const { return hint_; }
  QString hoverId() const { return hover_ ? hover_->id : QString(); }

 private:
  const SharedDropZone* zone(const QString& id) const;
  std::optional<QRectF> rectOf(const SharedDropZone& zone) const;

  SharedPoolActions* actions_;
  std::vector<SharedDropZone> zones_;
  std::optional<QRectF> bounds_;
  std::map<QString, QRectF> rects_;
  struct Hover {
    QString id;
    SharedDropKind kind;
  };
  std::optional<Hover> hover_;
  std::optional<QString> hint_;
};

// The shared pool page's view model: reads the pool controller on every change, holds the zones
// with their items on screen, sends the visible cards to the thumbnail controller and the region
// list to the window host after every pass, and keeps the pool open and the window host's drops
// and drags out of the window attached while the page is shown. The QML page hands in its
// content area and every zone's item; the rectangles are read from them once per frame after a
// change. Its dialogs wait in `dialogs` for the screen (or a test) to answer them.
class SharedPoolPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(bool canCancelSync READ canCancelSync NOTIFY changed)
  Q_PROPERTY(bool grid READ grid NOTIFY changed)
  Q_PROPERTY(QString query READ query NOTIFY changed)
  Q_PROPERTY(bool inFolder READ inFolder NOTIFY changed)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
  Q_PROPERTY(QVariantList lanes READ lanes NOTIFY changed)
  Q_PROPERTY(QVariantList children READ children NOTIFY changed)
  Q_PROPERTY(QVariantList quickReceivers READ quickReceivers NOTIFY changed)
  Q_PROPERTY(QStringList breadcrumb READ breadcrumb NOTIFY changed)
  Q_PROPERTY(QVariantList crumbs READ crumbs NOTIFY changed)
  Q_PROPERTY(QString policy READ policy NOTIFY changed)
  Q_PROPERTY(QVariantList policies READ policies CONSTANT)
  Q_PROPERTY(bool canAdd READ canAdd NOTIFY changed)
  Q_PROPERTY(QObject* imageViewer READ imageViewer NOTIFY imageViewerChanged)
  Q_PROPERTY(QString baseKind READ baseKind NOTIFY changed)
  Q_PROPERTY(QString hint READ hint NOTIFY dragChanged)
  Q_PROPERTY(QString hoverZone READ hoverZone NOTIFY dragChanged)
  Q_PROPERTY(QVariantList dropRegions READ dropRegions NOTIFY dropRegionsChanged)
  Q_PROPERTY(int thumbnailRevision READ thumbnailRevision NOTIFY thumbnailsChanged)
  Q_PROPERTY(QObject* dialogs READ dialogsObject CONSTANT)

 public:
  // `thumbnails`, `actions`, `images` and `messenger` may be null; without a messenger the
  // window host's drops and drags out are not offered. Nothing is read before `show`.
  SharedPoolPageModel(SharedPoolController* pool, SharedThumbnailController* thumbnails, SharedPoolActions* actions,
                      std::optional<std::int64_t> preferredFileDevice, QObject* parent = nullptr,
                      std::shared_ptr<SharedThumbnailImages> images = nullptr,
                      channels::BinaryMessenger* messenger = nullptr);
  // Removes the page when it is still shown.
  ~SharedPoolPageModel() override;

  // First shown: opens the pool and follows it.
  Q_INVOKABLE void show();
  // New inputs: another controller closes the old one; another controller or device opens.
  void setInputs(SharedPoolController* pool, SharedThumbnailController* thumbnails,
                 std::optional<std::int64_t> preferredFileDevice);
  // The page goes: no more zones, no visible thumbnails, the pool closed.
  Q_INVOKABLE void remove();
  bool shown() const { return shown_; }

  bool loading() const;
  QString errorText() const;
  QString statusText() const;
  bool canCancelSync() const;
  bool grid() const;
  QString query() const;
  bool inFolder() const { return !content_.path.empty(); }
  QString emptyText() const { return sharedPoolEmptyText(content_); }
  QVariantList lanes() const;
  QVariantList children() const;
  QVariantList quickReceivers() const;
  QStringList breadcrumb() const;
  // The toolbar's breadcrumb buttons: [{label, depth, enabled}], none at the device list.
  QVariantList crumbs() const;
  // The conflict policy's wire name, and the menu's [{value, label}].
  QString policy() const;
  QVariantList policies() const;
  // No share is being published.
  bool canAdd() const;
  // The open image viewer (a SharedPoolImageViewerModel); null while none is open.
  QObject* imageViewer() const;
  QString baseKind() const;
  QString hint() const { return state_.hint().value_or(QString()); }
  QString hoverZone() const { return state_.hoverId(); }
  QVariantList dropRegions() const;
  int thumbnailRevision() const { return thumbnailRevision_; }
  // The image source of a visible card's thumbnail; "" while there is none.
  Q_INVOKABLE QString thumbnail(const QString& key) const;

  // Layout, from the QML page.
  Q_INVOKABLE void setContentArea(QQuickItem* item);
  Q_INVOKABLE void setZoneItem(const QString& id, QQuickItem* item);
  Q_INVOKABLE void clearZoneItem(const QString& id, QQuickItem* item);
  // Asks for one region pass after the next frame (layout changes, scrolling).
  Q_INVOKABLE void schedulePass();
  // Runs the pass now.
  void runPass();
  bool passPending() const { return passPending_; }

  // Drags from outside the app (the drag bridge calls these).
  Q_INVOKABLE void nativeHover(double x, double y);
  Q_INVOKABLE void clearDrag();
  Q_INVOKABLE void drop(const QStringList& paths, double x, double y);
  // In-app card drags, in window coordinates with the window's size.
  Q_INVOKABLE void cardPointerDown(int pointerId);
  Q_INVOKABLE void startCard(const QString& key);
  Q_INVOKABLE void moveCard(const QString& key, double x, double y, double windowWidth, double windowHeight);
  Q_INVOKABLE void endCard(const QString& key, double x, double y, bool accepted, double windowWidth,
                           double windowHeight);
  Q_INVOKABLE void dropCard(const QString& key, const QString& zoneId);

  // The user's actions.
  Q_INVOKABLE void retry();
  Q_INVOKABLE void cancelSync();
  Q_INVOKABLE void search(const QString& text);
  Q_INVOKABLE void setGrid(bool grid);
  Q_INVOKABLE void goTo(int depth);
  Q_INVOKABLE void openCard(const QString& key);
  // A card menu's choice by its action name; the actions the pool's actions lack do nothing.
  Q_INVOKABLE void cardAction(const QString& key, const QString& action);
  // Whether an in-app drop of the card on the zone copies or sends it.
  Q_INVOKABLE bool permitsCard(const QString& zoneId, const QString& key) const;
  Q_INVOKABLE void setPolicy(const QString& policy);
  // The catalogue's pickers; the pool is read again silently once the share is added.
  Q_INVOKABLE void addFile();
  Q_INVOKABLE void addFolder();
  Q_INVOKABLE void closeImageViewer();
  // Where another device's images are read from for the viewer; without one they go to the
  // actions' open. The source outlives the page.
  void setImageSource(SharedPoolImageSource* source) { imageSource_ = source; }

  SharedPoolDialogQueue& dialogs() const { return *dialogs_; }
  QObject* dialogsObject() const;
  SharedFileDragBridge& dragBridge() const { return *bridge_; }
  // The drag out of the current attachment; none while the page is not shown.
  SharedPoolExternalDrag* externalDrag() const { return externalDrag_.get(); }

  const SharedPoolDropState& dropState() const { return state_; }
  const SharedPoolPageContent& content() const { return content_; }
  // Rebuilds on pool changes, and drag rebuilds (hover and hint).
  int rebuilds() const { return rebuilds_; }
  int dragRebuilds() const { return dragRebuilds_; }

 signals:
  void changed();
  void dragChanged();
  void dropRegionsChanged();
  void thumbnailsChanged();
  void imageViewerChanged();
  // The window host's drag out of the window has taken over the in-app drag of that pointer.
  void cardDragCancelled(int pointerId);

 private:
  void attachDrag();
  void detachDrag();
  QCoro::Task<void> playback(SharedPoolItem item);
  // Asks `dialog`; "download" downloads the item and opens it.
  QCoro::Task<void> offerDownload(SharedPoolItem item, SharedPoolDialog dialog);
  QCoro::Task<void> chooseCopyDestination(SharedPoolItem item);
  void rebuild();
  void follow(SharedPoolController* pool);
  void dragRebuild();
  void measure();
  void showThumbnails(const std::vector<SharedPoolItem>& visible);
  void publishImages();
  std::optional<SharedPoolItem> itemOf(const QString& key) const;
  QVariantMap card(const SharedPoolItem& item) const;
  QVariantMap zoneFieldsOf(const QString& id) const;

  QPointer<SharedPoolController> pool_;
  QPointer<SharedThumbnailController> thumbnails_;
  SharedPoolActions* actions_;
  std::shared_ptr<SharedThumbnailImages> images_;
  SharedPoolImageSource* imageSource_ = nullptr;
  QPointer<SharedPoolImageViewerModel> viewer_;
  SharedPoolDialogQueue* dialogs_;  // a child
  std::unique_ptr<SharedFileDragBridge> bridge_;
  std::shared_ptr<SharedPoolExternalDrag> externalDrag_;
  std::optional<std::int64_t> preferred_;
  SharedPoolDropState state_;
  SharedPoolPageContent content_;
  QPointer<QQuickItem> contentArea_;
  QHash<QString, QPointer<QQuickItem>> zoneItems_;
  std::vector<double> regions_;
  std::vector<SharedPoolItem> visible_;
  QHash<QString, QString> thumbnailSources_;  // item key → image source
  int thumbnailRevision_ = 0;
  QMetaObject::Connection poolConnection_;
  QMetaObject::Connection thumbnailConnection_;
  QMetaObject::Connection frameConnection_;
  bool shown_ = false;
  bool passPending_ = false;
  int rebuilds_ = 0;
  int dragRebuilds_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
