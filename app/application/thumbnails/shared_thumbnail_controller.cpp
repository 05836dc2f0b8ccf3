#include "application/thumbnails/shared_thumbnail_controller.h"

#include <set>

#include "application/thumbnails/shared_thumbnail_source.h"
#include "core/async.h"
#include "data/thumbnails/shared_thumbnail_cache.h"

namespace velmora {

namespace {

// Remote items batch together only within one folder of one device.
bool sameGroup(const SharedThumbnailRequest& a, const SharedThumbnailRequest& b) {
  const bool localA = a.item().share.has_value();
  const bool localB = b.item().share.has_value();
  if (localA || localB) return localA && localB;
  const auto& da = a.item().device;
  const auto& db = b.item().device;
  const QString urlA = da ? da->lanBaseUrl : QString();
  const QString urlB = db ? db->lanBaseUrl : QString();
  const std::int64_t idA = da ? da->computerId : 0;
  const std::int64_t idB = db ? db->computerId : 0;
  return urlA == urlB && idA == idB && a.item().folder.id == b.item().folder.id && a.parentPath() == b.parentPath();
}

}  // namespace

SharedThumbnailController::SharedThumbnailController(SharedThumbnailSource& source, RemoteThumbnailLoader& remote,
                                                     SharedThumbnailCache& cache, Clock& clock,
                                                     std::function<void(const QByteArray&)> forgetDecoded)
    : source_(source), remote_(remote), cache_(cache), clock_(clock), forgetDecoded_(std::move(forgetDecoded)) {
  timer_ = clock_.createTimer([this] { detach(load()); });
}

SharedThumbnailController::~SharedThumbnailController() {
  *alive_ = false;
  if (running_) running_->cancel();
}

QString SharedThumbnailController::identity(const ThumbnailPoolItem& item) {
  const QString null = QStringLiteral("null");
  const QString size = item.file ? QString::number(item.file->fileSize) : null;
  const QString modified =
      item.file && item.file->modifiedAtMicros ? QString::number(*item.file->modifiedAtMicros) : null;
  const QString synced =
      item.share && item.share->lastSyncedAt ? QString::number(item.share->lastSyncedAt->toMSecsSinceEpoch()) : null;
  return item.key + u':' + size + u':' + modified + u':' + synced;
}

std::optional<QByteArray> SharedThumbnailController::image(const ThumbnailPoolItem& item) const {
  auto it = images_.find(identity(item));
  if (it == images_.end()) return std::nullopt;
  return it->second;
}

void SharedThumbnailController::show(const std::vector<std::shared_ptr<const ThumbnailPoolItem>>& items) {
  if (disposed_) return;
  std::vector<std::pair<QString, SharedThumbnailRequest>> next;
  std::set<QString> ids;
  for (const auto& item : items) {
    auto job = SharedThumbnailRequest::forItem(item);
    if (!job) continue;
    QString id = identity(*item);
    if (ids.insert(id).second) next.emplace_back(std::move(id), std::move(*job));
  }
  std::set<QString> old;
  for (const auto& [id, _] : visible_) old.insert(id);
  if (old == ids) return;  // the same set: running work goes on
  visible_ = std::move(next);
  bool removed = false;
  for (auto it = images_.begin(); it != images_.end();) {
    if (ids.count(it->first)) {
      ++it;
    } else {
      it = images_.erase(it);
      removed = true;
    }
  }
  if (removed) emit changed();
  debounce(true);
}

void SharedThumbnailController::debounce(bool stop) {
  if (stop && running_) running_->cancel();
  timer_->stop();
  if (!clearing_ && !disposed_ && !visible_.empty()) timer_->start(kQuiet, false);
}

void SharedThumbnailController::noteFailure(const QString& id, const QDateTime& at) {
  if (retryAfter_.size() >= static_cast<qsizetype>(kMaxRetryEntries)) {
    retryAfter_.remove(retryOrder_.front());
    retryOrder_.pop_front();
  }
  if (!retryAfter_.contains(id)) retryOrder_.push_back(id);
  retryAfter_.insert(id, at);
}

void SharedThumbnailController::forgetFailure(const QString& id) {
  if (!retryAfter_.remove(id)) return;
  retryOrder_.erase(std::find(retryOrder_.begin(), retryOrder_.end(), id));
}

QCoro::Task<void> SharedThumbnailController::load() {
  if (disposed_ || clearing_ || visible_.empty() || running_) co_return;
  const QString account = source_.scopeKey();
  if (account.isEmpty()) co_return;
  auto token = std::make_shared<RemoteFileCancellation>();
  running_ = token;
  const int generation = generation_;
  std::shared_ptr<bool> alive = alive_;
  SharedThumbnailSource& source = source_;
  const auto current = [this, alive, token, account, generation, &source] {
    return *alive && !disposed_ && !token->isCancelled() && source.scopeKey() == account && generation_ == generation;
  };
  // Each identity is tried once per load: with more failures on screen than the table keeps,
  // a forgotten record would otherwise make its item a candidate again at once, forever.
  std::set<QString> tried;
  try {
    while (current()) {
      const QDateTime now = clock_.now();
      std::vector<std::pair<QString, SharedThumbnailRequest>> candidates;
      for (const auto& entry : visible_) {
        if (images_.count(entry.first) || tried.count(entry.first)) continue;
        auto retry = retryAfter_.constFind(entry.first);
        if (retry != retryAfter_.constEnd() && !(*retry < now)) continue;
        candidates.push_back(entry);
      }
      if (candidates.empty()) break;
      std::vector<QString> ids;
      std::vector<SharedThumbnailRequest> batch;
      for (const auto& [id, job] : candidates) {
        if (batch.size() == kBatch) break;
        if (!sameGroup(candidates.front().second, job)) continue;
        ids.push_back(id);
        tried.insert(id);
        batch.push_back(job);
      }
      std::vector<std::optional<QByteArray>> results;
      if (batch.front().item().share) {
        std::vector<QCoro::Task<std::optional<QByteArray>>> resolves;
        for (const auto& job : batch) resolves.push_back(source.resolve(job.item().folder.localId, job.path()));
        for (auto& task : resolves) results.push_back(co_await task);
      } else {
        results = co_await loadRemote(account, batch, token);
      }
      if (!current()) break;
      std::set<QString> stillVisible;
      for (const auto& entry : visible_) stillVisible.insert(entry.first);
      bool anyChange = false;
      for (std::size_t i = 0; i < ids.size() && i < results.size(); ++i) {
        if (!stillVisible.count(ids[i])) continue;
        if (results[i]) {
          images_[ids[i]] = *results[i];
          forgetFailure(ids[i]);
          anyChange = true;
        } else {
          noteFailure(ids[i], now.addSecs(kRetry.count()));
        }
      }
      if (anyChange) emit changed();
    }
  } catch (...) {
    // A failed pass ends the load without a message; the items keep their icons.
  }
  if (!*alive) co_return;
  if (running_ == token) running_.reset();
  if (token->isCancelled() && !disposed_) debounce(false);
}

QCoro::Task<std::vector<std::optional<QByteArray>>> SharedThumbnailController::loadRemote(
    QString account, std::vector<SharedThumbnailRequest> jobs, std::shared_ptr<RemoteFileCancellation> token) {
  SharedThumbnailCache& cache = cache_;
  RemoteThumbnailLoader& remote = remote_;
  std::vector<QString> keys;
  for (const auto& job : jobs) {
    const QString device = job.item().device ? job.item().device->deviceId : QString();
    keys.push_back(thumbnailKey(device, job.item().folder.localId, job.revision()));
  }
  std::vector<QCoro::Task<std::optional<QByteArray>>> reads;
  for (const auto& key : keys) reads.push_back(cache.read(account, key));
  std::vector<std::optional<QByteArray>> results;
  for (auto& read : reads) results.push_back(co_await read);
  token->throwIfCancelled();
  std::vector<std::size_t> missing;
  std::vector<SharedThumbnailRequest> asked;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (results[i]) continue;
    missing.push_back(i);
    asked.push_back(jobs[i]);
  }
  if (!asked.empty()) {
    std::vector<std::optional<QByteArray>> fetched = co_await remote.load(asked, token);
    token->throwIfCancelled();
    for (std::size_t n = 0; n < missing.size() && n < fetched.size(); ++n) {
      if (!fetched[n] || !validFileThumbnail(*fetched[n])) continue;
      const std::size_t i = missing[n];
      results[i] = fetched[n];
      co_await cache.write(account, keys[i], *fetched[n]);
      token->throwIfCancelled();
    }
  }
  co_return results;
}

QCoro::Task<void> SharedThumbnailController::clear() {
  if (clearing_ || disposed_) co_return;
  const QString account = source_.scopeKey();
  if (account.isEmpty()) co_return;
  const int generation = generation_;
  std::shared_ptr<bool> alive = alive_;
  SharedThumbnailCache& cache = cache_;
  SharedThumbnailSource& source = source_;
  clearing_ = true;
  message_.clear();
  if (running_) running_->cancel();
  timer_->stop();
  source.invalidate();
  if (forgetDecoded_) {
    for (const auto& [id, bytes] : images_) forgetDecoded_(bytes);
  }
  images_.clear();
  retryAfter_.clear();
  retryOrder_.clear();
  emit changed();
  std::exception_ptr failure;
  try {
    co_await cache.clear(account);
    if (*alive && !disposed_ && generation_ == generation && source.scopeKey() == account) {
      message_ = QString::fromUtf8(kClearedMessage);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  clearing_ = false;
  if (!disposed_) {
    emit changed();
    debounce(false);
  }
  if (failure) std::rethrow_exception(failure);
}

void SharedThumbnailController::clearCache() {
  [](QCoro::Task<void> task) -> QCoro::Task<void> {
    try {
      co_await task;
    } catch (...) {
      // The button is enabled again; nothing else to show.
    }
  }(clear());
}

void SharedThumbnailController::reset() {
  timer_->stop();
  if (running_) running_->cancel();
  visible_.clear();
  images_.clear();
  retryAfter_.clear();
  retryOrder_.clear();
  message_.clear();
  source_.invalidate();
  remote_.reset();
  ++generation_;
}

void SharedThumbnailController::dispose() {
  disposed_ = true;
  reset();
}

}  // namespace velmora
