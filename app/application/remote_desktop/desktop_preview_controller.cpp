#include "application/remote_desktop/desktop_preview_controller.h"

#include <algorithm>
#include <exception>

#include <QMetaObject>

#include "core/app_log.h"
#include "core/async.h"
#include "data/remote_desktop/desktop_preview_thumbnail_store.h"

namespace velmora {

DesktopPreviewController::DesktopPreviewController(std::shared_ptr<const DesktopPreviewThumbnailStore> store,
                                                   Clock& clock, std::function<void(const QByteArray&)> forgetDecoded,
                                                   QObject* parent)
    : QObject(parent), store_(std::move(store)), forgetDecoded_(std::move(forgetDecoded)) {
  messageTimer_ = clock.createTimer([this] { dismissMessage(); });
}

DesktopPreviewController::~DesktopPreviewController() { *alive_ = false; }

bool DesktopPreviewController::eligible(const DesktopRemoteComputer& computer) {
  return computer.remoteReady && !computer.offline && !computer.waitingForLogin;
}

std::optional<QByteArray> DesktopPreviewController::pictureFor(std::int64_t computerId) const {
  const auto it =
      std::find_if(pictures_.begin(), pictures_.end(), [&](const auto& p) { return p.first == computerId; });
  if (it == pictures_.end()) return std::nullopt;
  return it->second;
}

void DesktopPreviewController::bind(const QString& scopeKey) {
  if (disposed_ || scopeKey == scope_) return;
  ++generation_;
  scope_ = scopeKey;
  forgetWork();
  releaseAll();
  messageTimer_->stop();
  message_.clear();
  emit changed();
}

QCoro::Task<void> DesktopPreviewController::load(std::vector<DesktopRemoteComputer> computers) {
  if (!store_ || scope_.isEmpty() || disposed_) co_return;
  const int generation = generation_;
  const QString scope = scope_;
  std::shared_ptr<const DesktopPreviewThumbnailStore> store = store_;
  std::shared_ptr<bool> alive = alive_;
  for (const DesktopRemoteComputer& computer : computers) {
    if (!eligible(computer)) continue;
    if (!current(generation)) co_return;
    const std::int64_t id = computer.id;
    if (loading_.count(id) || pictureFor(id)) continue;
    loading_.insert(id);
    std::optional<QByteArray> bytes;
    try {
      // A clearing queued before this read ends first, so that a deleted picture is not read back.
      co_await storeChain_.drained();
      if (*alive && current(generation)) bytes = co_await store->read(scope, id);
    } catch (...) {
      AppLog::info(log_category::kRemoteDesktop,
                   "device preview not read: " + describeException(std::current_exception()));
    }
    if (!*alive) co_return;
    if (current(generation) && bytes && !pictureFor(id)) setPicture(id, std::move(*bytes));
    if (generation_ == generation) loading_.erase(id);
  }
}

QCoro::Task<void> DesktopPreviewController::clear(std::optional<std::int64_t> computerId) {
  if (disposed_) co_return;
  const int generation = ++generation_;
  const QString scope = scope_;
  std::shared_ptr<bool> alive = alive_;
  forgetWork();
  if (computerId) {
    release(*computerId);
  } else {
    releaseAll();
  }
  messageTimer_->stop();
  message_.clear();
  emit changed();
  bool cleared = true;
  if (store_) {
    SerialChain::Operation<void> step = [store = store_, scope, computerId] { return store->clear(scope, computerId); };
    try {
      co_await storeChain_.run(std::move(step));
    } catch (...) {
      cleared = false;
      AppLog::info(log_category::kRemoteDesktop,
                   "device previews not cleared: " + describeException(std::current_exception()));
    }
  }
  if (!*alive || !current(generation)) co_return;
  message_ = QString::fromUtf8(cleared ? kClearedMessage : kClearFailedMessage);
  messageTimer_->start(kMessageLifetime, false);
  emit changed();
}

void DesktopPreviewController::clearAll() { detach(clear()); }

void DesktopPreviewController::dismissMessage() {
  messageTimer_->stop();
  if (message_.isEmpty()) return;
  message_.clear();
  emit changed();
}

void DesktopPreviewController::sessionFrame(const DesktopRemoteComputer& computer,
                                            [[maybe_unused]] DesktopRemoteWindow& window) {
  if (!store_ || scope_.isEmpty() || disposed_ || !eligible(computer)) return;
  const std::int64_t id = computer.id;
  const std::uint64_t token = ++nextToken_;
  const int generation = generation_;
  captureSlots_[id] = token;
  // The caller does not wait; the slot goes once the event loop has turned, unless a rebind, a
  // clearing or a newer frame of the same computer took it over.
  QMetaObject::invokeMethod(
      this,
      [this, id, token, generation] {
        if (!current(generation)) return;
        const auto it = captureSlots_.find(id);
        if (it != captureSlots_.end() && it->second == token) captureSlots_.erase(it);
      },
      Qt::QueuedConnection);
}

void DesktopPreviewController::dispose() {
  disposed_ = true;
  messageTimer_->stop();
  ++generation_;
  releaseAll();
  forgetWork();
  disconnect(this, nullptr, nullptr, nullptr);
}

void DesktopPreviewController::setPicture(std::int64_t computerId, QByteArray bytes) {
  release(computerId);
  pictures_.emplace_back(computerId, std::move(bytes));
  if (pictures_.size() > kMaxPictures) release(pictures_.front().first);
  emit changed();
}

void DesktopPreviewController::release(std::int64_t computerId) {
  const auto it =
      std::find_if(pictures_.begin(), pictures_.end(), [&](const auto& p) { return p.first == computerId; });
  if (it == pictures_.end()) return;
  if (forgetDecoded_) forgetDecoded_(it->second);
  pictures_.erase(it);
}

void DesktopPreviewController::releaseAll() {
  if (forgetDecoded_) {
    for (const auto& [id, bytes] : pictures_) forgetDecoded_(bytes);
  }
  pictures_.clear();
}

void DesktopPreviewController::forgetWork() {
  loading_.clear();
  captureSlots_.clear();
}

}  // namespace velmora
