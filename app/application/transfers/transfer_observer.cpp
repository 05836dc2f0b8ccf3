#include "application/transfers/transfer_observer.h"

#include <algorithm>

namespace velmora {
namespace {

constexpr std::int64_t kThrottleMs = 200;
constexpr std::int64_t kMaxRate = std::int64_t{1} << 53;

QDateTime epoch() { return QDateTime::fromMSecsSinceEpoch(0, Qt::UTC); }
bool isEpoch(const QDateTime& time) { return time.toMSecsSinceEpoch() == 0; }

}  // namespace

TransferObservation TransferObserver::Record::freeze(bool canRetry) const {
  TransferObservation o;
  o.id = id;
  o.path = path;
  o.direction = direction;
  o.bytesPerSecond = bytesPerSecond;
  o.phase = phase;
  o.finishedAt = finishedAt;
  o.totalBytes = totalBytes;
  o.transferredBytes = transferredBytes;
  o.totalFiles = totalFiles;
  o.files = files;
  o.fileName = fileName;
  o.message = message;
  o.lanEndpoint = lanEndpoint;
  o.lanFallback = lanFallback;
  o.role = role;
  o.peerName = peerName;
  o.localPath = localPath;
  o.canRetry = canRetry;
  return o;
}

std::function<void()>* TransferObserver::callback(Callbacks& map, const QString& id) {
  auto it = std::find_if(map.begin(), map.end(), [&](const auto& entry) { return entry.first == id; });
  return it == map.end() ? nullptr : &it->second;
}

void TransferObserver::put(Callbacks& map, const QString& id, std::function<void()> fn) {
  if (auto* existing = callback(map, id))
    *existing = std::move(fn);
  else
    map.emplace_back(id, std::move(fn));
}

bool TransferObserver::erase(Callbacks& map, const QString& id) {
  auto it = std::find_if(map.begin(), map.end(), [&](const auto& entry) { return entry.first == id; });
  if (it == map.end()) return false;
  map.erase(it);
  return true;
}

TransferObserver::Record* TransferObserver::find(const QString& id) {
  auto it = std::find_if(active_.begin(), active_.end(), [&](const Record& r) { return r.id == id; });
  return it == active_.end() ? nullptr : &*it;
}

void TransferObserver::start(const QString& fileName, std::function<void()> onCancel, TransferPath path,
                             const QString& id, StartOptions options) {
  put(cancels_, id, std::move(onCancel));
  if (options.onRetry) put(retries_, id, std::move(options.onRetry));
  Record record;
  record.id = id;
  record.path = path;
  record.direction = options.direction;
  record.startedAt = now();
  record.totalBytes = options.totalBytes;
  record.transferredBytes = record.sampleBytes =
      std::clamp<std::int64_t>(options.initialBytes, 0, std::max<std::int64_t>(options.totalBytes, 0));
  record.fileName = fileName;
  record.role = options.role;
  record.peerName = options.peerName;
  record.sampledAt = epoch();
  if (Record* existing = find(id))
    *existing = std::move(record);
  else
    active_.push_back(std::move(record));
  activeCount_.set(static_cast<int>(active_.size()));
  notify();
}

void TransferObserver::progress(const QString& id, std::int64_t bytes, ProgressOptions options) {
  Record* r = find(id);
  if (!r) return;
  if (options.totalBytes) r->totalBytes = *options.totalBytes;
  if (options.totalFiles) r->totalFiles = options.totalFiles;
  if (options.files) r->files = options.files;
  r->transferredBytes = std::clamp<std::int64_t>(bytes, 0, std::max<std::int64_t>(r->totalBytes, 0));
  const QDateTime at = now();
  if (r->sampledAt.msecsTo(at) < kThrottleMs && bytes < r->totalBytes) return;
  const QDateTime reference = !isEpoch(r->sampledAt) ? r->sampledAt : r->firstByteAt.value_or(r->startedAt);
  const std::int64_t elapsed = reference.msecsTo(at);
  if (elapsed > 0)
    r->bytesPerSecond = std::clamp<std::int64_t>((r->transferredBytes - r->sampleBytes) * 1000 / elapsed, 0, kMaxRate);
  r->sampleBytes = r->transferredBytes;
  r->sampledAt = at;
  notify();
}

void TransferObserver::markPhase(const QString& id, TransferPhase phase) {
  Record* r = find(id);
  if (!r) return;
  r->phase = phase;
  notify();
}

void TransferObserver::markFirstByte(const QString& id) {
  Record* r = find(id);
  if (!r || r->firstByteAt) return;
  r->firstByteAt = now();
  notify();
}

void TransferObserver::markLanEndpoint(const QString& id, const QString& endpoint) {
  Record* r = find(id);
  if (!r || r->lanEndpoint == endpoint) return;
  r->lanEndpoint = endpoint;
  notify();
}

void TransferObserver::markLanFallback(const QString& id, const QString& reason) {
  Record* r = find(id);
  if (!r) return;
  r->lanFallback = reason;
  notify();
}

void TransferObserver::markPath(const QString& id, TransferPath path) {
  Record* r = find(id);
  if (!r || r->path == path) return;
  r->path = path;
  r->bytesPerSecond = 0;
  r->sampleBytes = 0;
  r->sampledAt = now();
  notify();
}

void TransferObserver::finish(const QString& id, std::optional<QString> fileName, std::optional<QString> localPath) {
  if (Record* r = find(id)) {
    r->localPath = std::move(localPath);
    if (fileName) r->fileName = *fileName;
  }
  complete(id, TransferPhase::ready);
}

void TransferObserver::fail(const QString& id, const QString& message, bool /*p2p*/) {
  Record* r = find(id);
  if (r && isTerminal(r->phase)) return;
  if (r) r->message = message;
  complete(id, TransferPhase::failed);
}

void TransferObserver::cancel(const QString& id, const QString& /*reason*/) {
  Record* r = find(id);
  if (r && isTerminal(r->phase)) return;
  complete(id, TransferPhase::cancelled);
}

void TransferObserver::complete(const QString& id, TransferPhase phase) {
  erase(cancels_, id);
  auto it = std::find_if(active_.begin(), active_.end(), [&](const Record& r) { return r.id == id; });
  if (it == active_.end()) return;
  Record record = std::move(*it);
  active_.erase(it);
  record.phase = phase;
  record.finishedAt = now();
  if (phase == TransferPhase::ready) erase(retries_, id);
  completed_.push_back(record.freeze(callback(retries_, id) != nullptr));
  activeCount_.set(static_cast<int>(active_.size()));
  if (completed_.size() > kMaxCompleted) {
    const QString dropped = completed_.front().id;
    completed_.erase(completed_.begin());
    erase(retries_, dropped);
  }
  notify();
}

std::vector<TransferObservation> TransferObserver::active() const {
  std::vector<TransferObservation> out;
  out.reserve(active_.size());
  for (const Record& r : active_) out.push_back(r.freeze());
  return out;
}

void TransferObserver::requestCancel(const QString& id) {
  if (auto* fn = callback(cancels_, id)) {
    auto run = *fn;  // the callback may end the transfer and so unregister itself
    if (run) run();
  }
  if (!callback(retries_, id)) cancel(id, QStringLiteral("已取消"));
}

void TransferObserver::requestRetry(const QString& id) {
  const bool retryable = std::any_of(completed_.begin(), completed_.end(),
                                     [&](const TransferObservation& o) { return o.id == id && o.canRetry; });
  if (!retryable) return;
  auto* fn = callback(retries_, id);
  if (!fn) return;
  auto retry = std::move(*fn);
  erase(retries_, id);
  std::erase_if(completed_, [&](const TransferObservation& o) { return o.id == id; });
  if (retry) retry();
  notify();
}

void TransferObserver::clearCompleted() {
  if (completed_.empty()) return;
  for (const TransferObservation& o : completed_) erase(retries_, o.id);
  completed_.clear();
  notify();
}

void TransferObserver::clear() {
  const Callbacks cancels = cancels_;
  for (const auto& [id, fn] : cancels)
    if (fn) fn();
  active_.clear();
  activeCount_.set(0);
  completed_.clear();
  cancels_.clear();
  retries_.clear();
  notify();
}

}  // namespace velmora
