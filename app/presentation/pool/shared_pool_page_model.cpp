#include "presentation/pool/shared_pool_page_model.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include "application/pool/shared_file_drag_bridge.h"
#include "application/sharing/catalog_sync_coordinator.h"
#include "application/thumbnails/shared_thumbnail_controller.h"
#include "core/async.h"
#include "presentation/pool/shared_pool_actions.h"
#include "presentation/pool/shared_pool_card_model.h"
#include "presentation/pool/shared_pool_dialogs.h"
#include "presentation/pool/shared_pool_external_drag.h"
#include "presentation/pool/shared_pool_image_viewer_model.h"
#include "presentation/thumbnails/shared_thumbnail_images.h"

namespace velmora {

namespace {

const QString kBase = QStringLiteral("base");

// Left and top inclusive, right and bottom exclusive, as the window host tests its regions.
bool holds(const QRectF& rect, QPointF point) {
  return point.x() >= rect.left() && point.x() < rect.right() && point.y() >= rect.top() && point.y() < rect.bottom();
}

// Whether an in-app drag over the zone stays there (even when a drop would do nothing) rather
// than passing to the zone around it.
bool takesItems(const SharedDropZone& zone) {
  return zone.target || zone.inbox || zone.kind == SharedDropKind::blocked ||
         zone.kind == SharedDropKind::inboxUnavailable || zone.kind == SharedDropKind::chooseFolder;
}

QVariantMap zoneFields(const SharedDropZone& zone) {
  return {{QStringLiteral("zoneId"), zone.id},
          {QStringLiteral("kind"), QString::fromLatin1(toString(zone.kind))},
          {QStringLiteral("takes"), takesItems(zone)},
          {QStringLiteral("hasTarget"), zone.target.has_value()},
          {QStringLiteral("hasInbox"), zone.inbox.has_value()}};
}

QVariantMap deviceFields(const RemoteComputerFileDevice& device) {
  return {{QStringLiteral("deviceId"), device.deviceId},
          {QStringLiteral("name"), device.name},
          {QStringLiteral("platform"), device.platform}};
}

}  // namespace

const char* toString(SharedDropKind kind) {
  switch (kind) {
    case SharedDropKind::share:
      return "share";
    case SharedDropKind::copy:
      return "copy";
    case SharedDropKind::sendToDevice:
      return "sendToDevice";
    case SharedDropKind::inboxUnavailable:
      return "inboxUnavailable";
    case SharedDropKind::chooseFolder:
      return "chooseFolder";
    case SharedDropKind::blocked:
      return "blocked";
  }
  return "blocked";
}

double sharedDropAccept(SharedDropKind kind) {
  return kind == SharedDropKind::share || kind == SharedDropKind::copy || kind == SharedDropKind::sendToDevice ? 1.0
                                                                                                               : 0.0;
}

SharedDropZone makeSharedDropZone(QString id, bool local, QString label, std::optional<SharedPoolItem> item,
                                  std::optional<RemoteComputerFileDevice> receiver,
                                  std::optional<ShareCopyTarget> target) {
  SharedDropZone zone;
  zone.id = std::move(id);
  zone.label = std::move(label);
  if (receiver && receiver->canReceiveInbox()) zone.inbox = DeviceInboxTarget{*receiver};
  if (target)
    zone.kind = SharedDropKind::copy;
  else if (item)
    zone.kind = SharedDropKind::blocked;
  else if (local)
    zone.kind = SharedDropKind::share;
  else if (receiver && receiver->inboxOverlap)
    zone.kind = SharedDropKind::inboxUnavailable;
  else if (!zone.inbox)
    zone.kind = SharedDropKind::chooseFolder;
  else
    zone.kind = SharedDropKind::sendToDevice;
  zone.target = std::move(target);
  zone.item = std::move(item);
  return zone;
}

QString sharedDropHint(const SharedDropZone& zone) {
  switch (zone.kind) {
    case SharedDropKind::share:
      return QStringLiteral("松手即可共享给其他在线设备");
    case SharedDropKind::copy:
      return QStringLiteral("松手复制到「") + zone.label + QStringLiteral("」（") +
             (zone.target ? zone.target->device.name : QString()) + QStringLiteral("）");
    case SharedDropKind::sendToDevice:
      return QStringLiteral("松手发送到「") + zone.label + QStringLiteral("」默认接收目录");
    case SharedDropKind::inboxUnavailable:
      return QStringLiteral("对方接收目录与共享目录重叠，暂不可直接发送");
    case SharedDropKind::chooseFolder:
      return QStringLiteral("请拖到这台电脑的文件夹");
    case SharedDropKind::blocked:
      return QStringLiteral("此处不能接收文件");
  }
  return QString();
}

SharedPoolPageContent SharedPoolPageContent::of(const SharedPoolController& pool) {
  SharedPoolPageContent content;
  content.groups = pool.groups();
  content.path = pool.path();
  content.children = pool.children();
  content.quickDevices = pool.inboxQuickDevices();
  content.loading = pool.loading();
  content.query = pool.query();
  return content;
}

namespace {

SharedDropZone cardZone(const SharedPoolItem& item) {
  return makeSharedDropZone(item.key(), item.local(), item.name(), item, std::nullopt, item.destination());
}

}  // namespace

std::vector<SharedDropZone> sharedPoolZones(const SharedPoolPageContent& content) {
  std::vector<SharedDropZone> zones;
  if (content.path.empty()) {
    zones.push_back(makeSharedDropZone(kBase, true, QString()));
    for (const auto& group : content.groups) {
      if (group.items.empty()) continue;
      std::optional<RemoteComputerFileDevice> receiver;
      if (!group.local) receiver = group.device;
      zones.push_back(makeSharedDropZone(QStringLiteral("lane-") + group.device.deviceId, group.local,
                                         group.device.name, std::nullopt, receiver));
      for (const auto& item : group.items) zones.push_back(cardZone(item));
    }
    for (const auto& device : content.quickDevices)
      zones.push_back(
          makeSharedDropZone(QStringLiteral("quick-") + device.deviceId, false, device.name, std::nullopt, device));
    return zones;
  }
  const SharedPoolItem& open = content.path.back();
  zones.push_back(makeSharedDropZone(kBase, open.local(), open.name(), std::nullopt, std::nullopt, open.destination()));
  for (const auto& item : content.children) zones.push_back(cardZone(item));
  return zones;
}

QString sharedPoolEmptyText(const SharedPoolPageContent& content) {
  if (!content.path.empty()) return content.children.empty() ? QStringLiteral("此文件夹为空") : QString();
  if (content.loading) return QString();
  for (const auto& group : content.groups)
    if (!group.items.empty()) return QString();
  return content.query.isEmpty() ? QStringLiteral("将文件或文件夹拖到这里，即可共享给其他在线设备")
                                 : QStringLiteral("没有匹配的共享项目");
}

ThumbnailPoolItem thumbnailPoolItem(const SharedPoolItem& item) {
  ThumbnailPoolItem t;
  t.key = item.key();
  t.directory = item.directory();
  t.name = item.name();
  t.share = item.share;
  t.device = ThumbnailPoolItem::Device{item.device.deviceId, item.device.computerId, item.device.lanBaseUrl,
                                       item.device.fileThumbnail};
  t.folder = ThumbnailPoolItem::Folder{item.folder.localId, item.folder.folderId};
  if (auto file = item.file()) {
    ThumbnailPoolItem::File f;
    f.relativePath = file->relativePath;
    f.parentPath = file->parentPath;
    if (!file->mimeType.isEmpty()) f.mimeType = file->mimeType;
    if (file->modifiedAt) f.modifiedAtMicros = file->modifiedAt->toMSecsSinceEpoch() * 1000;
    f.fileSize = file->size;
    t.file = std::move(f);
  }
  return t;
}

// --- drops without a window ---

const SharedDropZone* SharedPoolDropState::zone(const QString& id) const {
  for (const auto& z : zones_)
    if (z.id == id) return &z;
  return nullptr;
}

std::optional<QRectF> SharedPoolDropState::rectOf(const SharedDropZone& zone) const {
  auto it = rects_.find(zone.id);
  if (it == rects_.end()) return std::nullopt;
  return it->second;
}

SharedPoolDropState::Pass SharedPoolDropState::pass() {
  Pass result;
  if (hover_ && !zone(hover_->id)) clear();
  if (!bounds_) return result;
  for (const auto& z : zones_) {
    const auto rect = rectOf(z);
    if (!rect) continue;
    const double left = std::max(rect->left(), bounds_->left());
    const double top = std::max(rect->top(), bounds_->top());
    const double right = std::min(rect->right(), bounds_->right());
    const double bottom = std::min(rect->bottom(), bounds_->bottom());
    if (!(left < right) || !(top < bottom)) continue;
    if (z.item) result.visible.push_back(*z.item);
    result.regions.insert(result.regions.end(), {left, top, right, bottom, sharedDropAccept(z.kind)});
  }
  return result;
}

const SharedDropZone* SharedPoolDropState::hit(QPointF position) const {
  if (!bounds_ || !holds(*bounds_, position)) return nullptr;
  for (auto it = zones_.rbegin(); it != zones_.rend(); ++it) {
    const auto rect = rectOf(*it);
    if (rect && holds(*rect, position)) return &*it;
  }
  return nullptr;
}

bool SharedPoolDropState::hover(QPointF position) {
  const SharedDropZone* hit = this->hit(position);
  if (!hit && !hover_) return false;
  if (hit && hover_ && hit->id == hover_->id && hit->kind == hover_->kind) return false;
  if (hit) {
    hover_ = Hover{hit->id, hit->kind};
    hint_ = sharedDropHint(*hit);
  } else {
    hover_.reset();
    hint_.reset();
  }
  return true;
}

bool SharedPoolDropState::clear() {
  if (!hover_ && !hint_) return false;
  hover_.reset();
  hint_.reset();
  return true;
}

void SharedPoolDropState::drop(const QStringList& paths, QPointF position) {
  const SharedDropZone* hit = this->hit(position);
  if (!hit || paths.isEmpty() || !actions_) return;
  if (hit->kind == SharedDropKind::sendToDevice && hit->inbox)
    actions_->pathsToInbox(paths, *hit->inbox);
  else if (hit->kind == SharedDropKind::share || hit->kind == SharedDropKind::copy)
    actions_->applyPaths(paths, hit->target);
}

bool SharedPoolDropState::move(const SharedPoolItem& item, QPointF position, bool outsideWindow) {
  std::optional<QString> next;
  if (outsideWindow) {
    next = QStringLiteral("松手后选择拖出操作");
  } else if (const SharedDropZone* hit = this->hit(position)) {
    if (hit->target && !hit->target->permits(item))
      next = QStringLiteral("不能复制到原位置或自己的子目录");
    else if (hit->inbox && !hit->inbox->permits(item))
      next = QStringLiteral("请选择其他电脑的接收目录");
    else if (hit->kind != SharedDropKind::share)
      next = sharedDropHint(*hit);
  }
  if (next == hint_) return false;
  hint_ = std::move(next);
  return true;
}

bool SharedPoolDropState::permits(const SharedPoolItem& item, const QString& zoneId) const {
  const SharedDropZone* z = zone(zoneId);
  if (!z) return false;
  if (z->target) return z->target->permits(item);
  return z->inbox && z->inbox->permits(item);
}

void SharedPoolDropState::dropItem(const SharedPoolItem& item, const QString& zoneId) {
  const SharedDropZone* z = zone(zoneId);
  if (!z || !actions_) return;
  // A target that refuses the item does not fall back to the device's receive folder.
  if (z->target) {
    if (z->target->permits(item)) actions_->copyItem(item, *z->target);
  } else if (z->inbox && z->inbox->permits(item)) {
    actions_->sendItem(item, *z->inbox);
  }
}

// --- the page ---

SharedPoolPageModel::SharedPoolPageModel(SharedPoolController* pool, SharedThumbnailController* thumbnails,
                                         SharedPoolActions* actions, std::optional<std::int64_t> preferredFileDevice,
                                         QObject* parent, std::shared_ptr<SharedThumbnailImages> images,
                                         channels::BinaryMessenger* messenger)
    : QObject(parent),
      pool_(pool),
      thumbnails_(thumbnails),
      actions_(actions),
      images_(std::move(images)),
      dialogs_(new SharedPoolDialogQueue(this)),
      bridge_(std::make_unique<SharedFileDragBridge>(messenger)),
      preferred_(preferredFileDevice),
      state_(actions) {}

SharedPoolPageModel::~SharedPoolPageModel() {
  *alive_ = false;
  remove();
}

QObject* SharedPoolPageModel::dialogsObject() const { return dialogs_; }

namespace {

QCoro::Task<void> dropOnPage(QPointer<SharedPoolPageModel> page, QStringList paths, QPointF at) {
  if (page) page->drop(paths, at.x(), at.y());
  co_return;
}

QCoro::Task<void> invalidExport(std::weak_ptr<SharedPoolExternalDrag> drag, SharedPoolItem item) {
  if (auto d = drag.lock()) co_await d->invalid(std::move(item));
}

QCoro::Task<SharedExportResult> writeExport(std::weak_ptr<SharedPoolExternalDrag> drag, SharedPoolItem item,
                                            QString name, QString path) {
  auto d = drag.lock();
  if (!d) co_return SharedExportResult::cancelled;
  const SharedExportResult result = co_await d->write(std::move(item), std::move(name), std::move(path));
  co_return result;
}

}  // namespace

void SharedPoolPageModel::attachDrag() {
  QPointer<SharedPoolPageModel> self(this);
  externalDrag_ = std::make_shared<SharedPoolExternalDrag>(
      [self]() -> SharedPoolDialogHost* { return self && self->shown_ ? self->dialogs_ : nullptr; },
      [self]() -> SharedPoolController* { return self ? self->pool_.data() : nullptr; }, *bridge_,
      [self](int pointerId) {
        if (self) emit self->cardDragCancelled(pointerId);
      });
  std::weak_ptr<SharedPoolExternalDrag> drag = externalDrag_;
  SharedFileDragBridge::PageCallbacks callbacks;
  callbacks.drop = [self](QStringList paths, QPointF at) { return dropOnPage(self, std::move(paths), at); };
  callbacks.clear = [self] {
    if (self) self->clearDrag();
  };
  callbacks.hover = [self](QPointF at) {
    if (self) self->nativeHover(at.x(), at.y());
  };
  callbacks.invalidExport = [drag](SharedPoolItem item) { return invalidExport(drag, std::move(item)); };
  callbacks.writeExport = [drag](SharedPoolItem item, QString name, QString path) {
    return writeExport(drag, std::move(item), std::move(name), std::move(path));
  };
  bridge_->attach(std::move(callbacks));
}

void SharedPoolPageModel::detachDrag() {
  if (externalDrag_) externalDrag_->dispose();
  externalDrag_.reset();
  bridge_->detach();
}

void SharedPoolPageModel::follow(SharedPoolController* pool) {
  QObject::disconnect(poolConnection_);
  pool_ = pool;
  if (pool) poolConnection_ = connect(pool, &SharedPoolController::changed, this, &SharedPoolPageModel::rebuild);
}

void SharedPoolPageModel::show() {
  if (shown_) return;
  shown_ = true;
  follow(pool_);
  if (thumbnails_)
    thumbnailConnection_ =
        connect(thumbnails_, &SharedThumbnailController::changed, this, &SharedPoolPageModel::publishImages);
  if (pool_) pool_->open();
  rebuild();
  attachDrag();
}

void SharedPoolPageModel::setInputs(SharedPoolController* pool, SharedThumbnailController* thumbnails,
                                    std::optional<std::int64_t> preferredFileDevice) {
  const bool newPool = pool != pool_;
  const bool newDevice = preferredFileDevice != preferred_;
  preferred_ = preferredFileDevice;
  if (thumbnails != thumbnails_) {
    QObject::disconnect(thumbnailConnection_);
    if (thumbnails_ && shown_) thumbnails_->show({});
    thumbnails_ = thumbnails;
    if (thumbnails_ && shown_)
      thumbnailConnection_ =
          connect(thumbnails_, &SharedThumbnailController::changed, this, &SharedPoolPageModel::publishImages);
  }
  if (!shown_) {
    pool_ = pool;
    return;
  }
  if (newPool) {
    if (pool_) pool_->close();
    detachDrag();
    state_.clear();
    follow(pool);
    attachDrag();
  }
  if ((newPool || newDevice) && pool_) pool_->open();
  if (newPool) rebuild();
}

void SharedPoolPageModel::remove() {
  if (!shown_) return;
  shown_ = false;
  passPending_ = false;
  QObject::disconnect(frameConnection_);
  QObject::disconnect(poolConnection_);
  QObject::disconnect(thumbnailConnection_);
  // The drag out first, so that nothing it still runs reaches the bridge or the pool.
  if (externalDrag_) externalDrag_->dispose();
  externalDrag_.reset();
  zoneItems_.clear();
  state_.setZones({});
  state_.clear();
  bridge_->detach();
  visible_.clear();
  if (thumbnails_) thumbnails_->show({});
  if (images_) images_->replace({});
  closeImageViewer();
  if (pool_) pool_->close();
  // Whatever still waits for an answer ends now, and finds the page gone.
  dialogs_->dismissAll();
}

bool SharedPoolPageModel::loading() const { return pool_ && pool_->loading(); }
QString SharedPoolPageModel::errorText() const { return pool_ && pool_->error() ? *pool_->error() : QString(); }

QString SharedPoolPageModel::statusText() const {
  if (!pool_) return QString();
  if (!pool_->message().isEmpty()) return pool_->message();
  return pool_->catalog().statusMessage();
}

bool SharedPoolPageModel::canCancelSync() const {
  return pool_ && !statusText().isEmpty() && pool_->catalog().busy() && pool_->catalog().syncingFolderId().has_value();
}

bool SharedPoolPageModel::grid() const { return !pool_ || pool_->grid(); }
QString SharedPoolPageModel::query() const { return pool_ ? pool_->query() : QString(); }

QString SharedPoolPageModel::baseKind() const {
  for (const auto& z : state_.zones())
    if (z.id == kBase) return QString::fromLatin1(toString(z.kind));
  return QString();
}

QVariantMap SharedPoolPageModel::card(const SharedPoolItem& item) const {
  QVariantMap map = zoneFields(cardZone(item));
  const auto file = item.file();
  map.insert({{QStringLiteral("key"), item.key()},
              {QStringLiteral("name"), item.name()},
              {QStringLiteral("directory"), item.directory()},
              {QStringLiteral("mimeType"), file ? file->mimeType : QString()},
              {QStringLiteral("local"), item.local()},
              {QStringLiteral("view"), shareCardView(item)}});
  return map;
}

QVariantMap SharedPoolPageModel::zoneFieldsOf(const QString& id) const {
  for (const auto& z : state_.zones())
    if (z.id == id) return zoneFields(z);
  return {{QStringLiteral("zoneId"), id}};
}

QVariantList SharedPoolPageModel::lanes() const {
  QVariantList lanes;
  if (inFolder()) return lanes;
  for (const auto& group : content_.groups) {
    if (group.items.empty()) continue;
    QVariantMap lane = zoneFieldsOf(QStringLiteral("lane-") + group.device.deviceId);
    lane.insert(deviceFields(group.device));
    lane.insert(QStringLiteral("local"), group.local);
    QVariantList cards;
    for (const auto& item : group.items) cards.push_back(card(item));
    lane.insert(QStringLiteral("cards"), cards);
    lanes.push_back(lane);
  }
  return lanes;
}

QVariantList SharedPoolPageModel::children() const {
  QVariantList cards;
  if (!inFolder()) return cards;
  for (const auto& item : content_.children) cards.push_back(card(item));
  return cards;
}

QVariantList SharedPoolPageModel::quickReceivers() const {
  QVariantList chips;
  if (inFolder()) return chips;
  for (const auto& device : content_.quickDevices) {
    QVariantMap chip = zoneFieldsOf(QStringLiteral("quick-") + device.deviceId);
    chip.insert(deviceFields(device));
    chips.push_back(chip);
  }
  return chips;
}

QStringList SharedPoolPageModel::breadcrumb() const {
  QStringList names;
  for (const auto& item : content_.path) names << item.name();
  return names;
}

QVariantList SharedPoolPageModel::crumbs() const { return sharedPoolBreadcrumbView(content_.path); }

QString SharedPoolPageModel::policy() const {
  return QString::fromLatin1(toString(pool_ ? pool_->policy() : RemoteTransferConflictPolicy::rename));
}

QVariantList SharedPoolPageModel::policies() const { return conflictPolicyEntries(); }

bool SharedPoolPageModel::canAdd() const { return pool_ && !pool_->catalog().busy(); }

QObject* SharedPoolPageModel::imageViewer() const { return viewer_; }

QVariantList SharedPoolPageModel::dropRegions() const {
  QVariantList list;
  for (double v : regions_) list.push_back(v);
  return list;
}

void SharedPoolPageModel::rebuild() {
  if (!shown_) return;
  content_ = pool_ ? SharedPoolPageContent::of(*pool_) : SharedPoolPageContent();
  state_.setZones(sharedPoolZones(content_));
  ++rebuilds_;
  emit changed();
  schedulePass();
}

void SharedPoolPageModel::dragRebuild() {
  ++dragRebuilds_;
  emit dragChanged();
}

void SharedPoolPageModel::setContentArea(QQuickItem* item) {
  contentArea_ = item;
  schedulePass();
}

void SharedPoolPageModel::setZoneItem(const QString& id, QQuickItem* item) {
  zoneItems_.insert(id, item);
  schedulePass();
}

void SharedPoolPageModel::clearZoneItem(const QString& id, QQuickItem* item) {
  auto it = zoneItems_.find(id);
  if (it != zoneItems_.end() && it.value() == item) zoneItems_.erase(it);
  schedulePass();
}

void SharedPoolPageModel::schedulePass() {
  if (!shown_ || passPending_) return;
  passPending_ = true;
  QQuickWindow* window = contentArea_ ? contentArea_->window() : nullptr;
  if (!window) {
    QTimer::singleShot(0, this, [this] {
      if (passPending_) runPass();
    });
    return;
  }
  // Once the next frame is out, its layout is final.
  frameConnection_ = connect(
      window, &QQuickWindow::frameSwapped, this,
      [this] {
        QObject::disconnect(frameConnection_);
        if (passPending_) runPass();
      },
      Qt::QueuedConnection);
  window->update();
}

void SharedPoolPageModel::measure() {
  std::optional<QRectF> bounds;
  std::map<QString, QRectF> rects;
  const auto laidOut = [](QQuickItem* item) -> std::optional<QRectF> {
    if (!item || !item->window() || !item->isVisible() || item->width() <= 0 || item->height() <= 0)
      return std::nullopt;
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  };
  bounds = laidOut(contentArea_);
  if (bounds) rects.emplace(kBase, *bounds);
  for (auto it = zoneItems_.begin(); it != zoneItems_.end(); ++it) {
    if (it.key() == kBase) continue;
    if (auto rect = laidOut(it.value())) rects.emplace(it.key(), *rect);
  }
  state_.setBounds(bounds);
  state_.setRects(std::move(rects));
}

void SharedPoolPageModel::runPass() {
  passPending_ = false;
  if (!shown_) return;
  measure();
  const QString hovered = state_.hoverId();
  const bool hadHint = state_.hint().has_value();
  SharedPoolDropState::Pass pass = state_.pass();
  if (hovered != state_.hoverId() || hadHint != state_.hint().has_value()) dragRebuild();
  // The bridge passes the list on only when it differs from the last one sent.
  bridge_->updateDropRegions(pass.regions);
  if (pass.regions != regions_) {
    regions_ = std::move(pass.regions);
    emit dropRegionsChanged();
  }
  showThumbnails(pass.visible);
}

void SharedPoolPageModel::showThumbnails(const std::vector<SharedPoolItem>& visible) {
  visible_ = visible;
  if (thumbnails_) {
    std::vector<std::shared_ptr<const ThumbnailPoolItem>> items;
    items.reserve(visible.size());
    for (const auto& item : visible) items.push_back(std::make_shared<ThumbnailPoolItem>(thumbnailPoolItem(item)));
    thumbnails_->show(items);
  }
  publishImages();
}

void SharedPoolPageModel::publishImages() {
  if (!shown_) return;
  std::map<QString, QByteArray> images;
  QHash<QString, QString> sources;
  if (thumbnails_) {
    for (const auto& item : visible_) {
      const ThumbnailPoolItem t = thumbnailPoolItem(item);
      if (auto bytes = thumbnails_->image(t)) {
        const QString identity = SharedThumbnailController::identity(t);
        images.emplace(identity, *bytes);
        sources.insert(item.key(), SharedThumbnailImages::source(identity));
      }
    }
  }
  if (sources == thumbnailSources_) return;
  thumbnailSources_ = std::move(sources);
  if (images_) images_->replace(std::move(images));
  ++thumbnailRevision_;
  emit thumbnailsChanged();
}

QString SharedPoolPageModel::thumbnail(const QString& key) const {
  if (!images_) return QString();
  return thumbnailSources_.value(key);
}

void SharedPoolPageModel::nativeHover(double x, double y) {
  if (!shown_) return;
  measure();
  if (state_.hover(QPointF(x, y))) dragRebuild();
}

void SharedPoolPageModel::clearDrag() {
  if (shown_ && state_.clear()) dragRebuild();
}

void SharedPoolPageModel::drop(const QStringList& paths, double x, double y) {
  if (!shown_) return;
  measure();
  state_.drop(paths, QPointF(x, y));
}

std::optional<SharedPoolItem> SharedPoolPageModel::itemOf(const QString& key) const {
  for (const auto& z : state_.zones())
    if (z.item && z.id == key) return z.item;
  return std::nullopt;
}

void SharedPoolPageModel::cardPointerDown(int pointerId) {
  if (externalDrag_) externalDrag_->setPointer(pointerId);
}

void SharedPoolPageModel::startCard(const QString& key) {
  if (!shown_ || !externalDrag_) return;
  if (auto item = itemOf(key)) externalDrag_->start(*item);
}

void SharedPoolPageModel::moveCard(const QString& key, double x, double y, double windowWidth, double windowHeight) {
  if (!shown_) return;
  auto item = itemOf(key);
  if (!item) return;
  const QPointF at(x, y);
  const bool outside = externalDrag_ && externalDrag_->update(*item, at, QSizeF(windowWidth, windowHeight));
  measure();
  if (state_.move(*item, at, outside)) dragRebuild();
}

void SharedPoolPageModel::endCard(const QString& key, double x, double y, bool accepted, double windowWidth,
                                  double windowHeight) {
  if (!shown_) return;
  clearDrag();
  auto item = itemOf(key);
  if (item && externalDrag_)
    detach(externalDrag_->end(*item, {QPointF(x, y), accepted}, QSizeF(windowWidth, windowHeight)));
}

void SharedPoolPageModel::dropCard(const QString& key, const QString& zoneId) {
  if (!shown_) return;
  if (auto item = itemOf(key)) state_.dropItem(*item, zoneId);
}

void SharedPoolPageModel::retry() {
  if (pool_) detach(pool_->refresh(false));
}

void SharedPoolPageModel::cancelSync() {
  if (pool_) pool_->catalog().cancelSync();
}

void SharedPoolPageModel::search(const QString& text) {
  if (pool_ && text != pool_->query()) pool_->search(text);
}

void SharedPoolPageModel::setGrid(bool grid) {
  if (pool_) pool_->setGrid(grid);
}

void SharedPoolPageModel::goTo(int depth) {
  if (pool_) detach(pool_->goTo(depth));
}

void SharedPoolPageModel::openCard(const QString& key) {
  if (!shown_ || !pool_) return;
  auto item = itemOf(key);
  if (!item) return;
  // Folders are walked into and this computer's files open here; another device's image opens
  // in the viewer when its bytes can be read (else its download is offered), its media plays in
  // the preview window, its other files open from a preview copy. No click ends unanswered.
  if (item->local() || item->directory()) {
    detach(pool_->enter(*item));
    return;
  }
  const SharedMediaKind kind = pool_->mediaKind(*item);
  if (kind == SharedMediaKind::image && imageSource_) {
    closeImageViewer();
    viewer_ = new SharedPoolImageViewerModel(
        *imageSource_, pool_->adjacentImages(*item), *item,
        [this](const SharedPoolItem& image) {
          if (actions_) actions_->download(image, false);
        },
        this);
    emit imageViewerChanged();
  } else if (kind == SharedMediaKind::image && actions_) {
    detach(offerDownload(*item, imageUnavailableDialog(item->name())));
  } else if (kind == SharedMediaKind::playback && actions_) {
    detach(playback(*item));
  } else if (actions_) {
    actions_->open(*item);
  }
}

QCoro::Task<void> SharedPoolPageModel::playback(SharedPoolItem item) {
  auto alive = alive_;
  SharedPoolActions* actions = actions_;
  bool started = false;
  try {
    started = co_await actions->play(item);
  } catch (const std::runtime_error&) {
    // A preview that could not start (its own failures and the window host's) offers the
    // download; anything else is a fault and goes on.
  }
  if (started || !*alive || !shown_) co_return;
  co_await offerDownload(std::move(item), playbackFailedDialog());
}

QCoro::Task<void> SharedPoolPageModel::offerDownload(SharedPoolItem item, SharedPoolDialog dialog) {
  auto alive = alive_;
  const std::optional<QString> answer = co_await dialogs_->ask(std::move(dialog));
  if (!*alive || !shown_ || answer != QStringLiteral("download") || !actions_) co_return;
  actions_->downloadAndOpen(item);
}

QCoro::Task<void> SharedPoolPageModel::chooseCopyDestination(SharedPoolItem item) {
  auto alive = alive_;
  const std::vector<SharedCopyDestination> destinations = sharedCopyDestinations(pool_->allGroups(), item);
  SharedPoolDialog dialog = copyDestinationDialog(destinations);
  const std::optional<QString> answer = co_await dialogs_->ask(std::move(dialog));
  if (!*alive || !shown_ || !answer || !actions_) co_return;
  bool number = false;
  const int chosen = answer->toInt(&number);
  if (!number || chosen < 0 || chosen >= static_cast<int>(destinations.size())) co_return;
  if (destinations[chosen].enabled) actions_->copyItem(item, destinations[chosen].target);
}

void SharedPoolPageModel::closeImageViewer() {
  if (!viewer_) return;
  viewer_->close();
  viewer_->deleteLater();
  viewer_ = nullptr;
  emit imageViewerChanged();
}

void SharedPoolPageModel::cardAction(const QString& key, const QString& action) {
  if (!shown_ || !pool_) return;
  auto item = itemOf(key);
  if (!item) return;
  const auto is = [&](ShareCardAction a) { return action == shareCardActionName(a); };
  if (is(ShareCardAction::open)) {
    openCard(key);
  } else if (is(ShareCardAction::remove)) {
    // Through the drag out's confirmation, which also serves shares dragged onto the taskbar.
    if (item->share && externalDrag_) detach(externalDrag_->unshare(*item->share));
  } else if (is(ShareCardAction::resync)) {
    if (item->share) detach(pool_->catalog().syncFolder(*item->share));
  } else if (is(ShareCardAction::reauthorize)) {
    if (item->share) detach(pool_->catalog().reauthorize(*item->share));
  } else if (!actions_) {
    return;
  } else if (is(ShareCardAction::download)) {
    actions_->download(*item, false);
  } else if (is(ShareCardAction::saveAs)) {
    actions_->download(*item, true);
  } else if (is(ShareCardAction::reveal)) {
    if (item->local()) actions_->reveal(*item);
  } else if (is(ShareCardAction::copy)) {
    detach(chooseCopyDestination(*item));
  }
}

bool SharedPoolPageModel::permitsCard(const QString& zoneId, const QString& key) const {
  auto item = itemOf(key);
  return item && state_.permits(*item, zoneId);
}

void SharedPoolPageModel::setPolicy(const QString& policy) {
  if (!pool_) return;
  if (auto p = conflictPolicyNamed(policy.toStdString())) pool_->setPolicy(*p);
}

namespace {
QCoro::Task<void> addThenRefresh(QPointer<SharedPoolController> pool, bool folder) {
  CatalogSyncCoordinator& catalog = pool->catalog();
  co_await (folder ? catalog.addFolder() : catalog.addFile());
  if (pool) co_await pool->refresh(true);
}
}  // namespace

void SharedPoolPageModel::addFile() {
  if (pool_ && canAdd()) detach(addThenRefresh(pool_, false));
}

void SharedPoolPageModel::addFolder() {
  if (pool_ && canAdd()) detach(addThenRefresh(pool_, true));
}

}  // namespace velmora
