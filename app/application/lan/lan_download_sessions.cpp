#include "application/lan/lan_download_sessions.h"

#include <algorithm>

#include <QRegularExpression>

#include "files/remote_files_failure.h"

namespace velmora {

bool sameLanFile(const LanFileStatus& a, const LanFileStatus& b) {
  return a.type == b.type && a.stamp.size == b.stamp.size && a.stamp.modified == b.stamp.modified &&
         a.stamp.modifiedFraction == b.stamp.modifiedFraction && a.stamp.changed == b.stamp.changed &&
         a.stamp.changedFraction == b.stamp.changedFraction;
}

QCoro::AsyncGenerator<QByteArray> readLanFile(std::shared_ptr<LanFileReader> file, std::int64_t start, std::int64_t end,
                                              LanFileCheck blockCheck, LanFileCheck endCheck,
                                              std::function<bool()> shouldStop) {
  struct Closer {
    LanFileReader* file = nullptr;
    ~Closer() {
      if (file) file->close();
    }
  } closer;
  const auto stopping = [&] { return shouldStop && shouldStop(); };
  co_await file->open(start);
  closer.file = file.get();
  if (start == end) co_await endCheck();
  std::int64_t position = start;
  while (position < end) {
    if (stopping()) co_return;
    co_await blockCheck();
    const std::int64_t n = std::min(end - position, kLanFileBlock);
    QByteArray block = co_await file->read(n);
    if (stopping()) co_return;
    if (block.size() < n) throw RemoteFileIntegrityFailure(kLanShortRead);
    position += n;
    if (position == end) co_await endCheck();
    if (stopping()) co_return;
    co_yield std::move(block);
  }
}

LanDownloadSession::LanDownloadSession(QDateTime expiresAt, QString id, LanFileStatus stat, TransferObserver& observer,
                                       std::int64_t offset, Clock& clock)
    : id_(std::move(id)),
      stat_(stat),
      offset_(offset),
      expiresAt_(std::move(expiresAt)),
      observer_(observer),
      clock_(clock) {}

LanDownloadSession::~LanDownloadSession() = default;

bool LanDownloadSession::attach(LanSessionResponse* response, LanByteRange range, std::int64_t offset,
                                const LanFileStatus& stat, const QString& fileName) {
  if (stopped_ || offset != offset_) return false;
  if (!sameLanFile(stat_, stat) || range.start < offset_) return false;
  if (ranges_.size() >= kMaxRanges) return false;
  for (const LanByteRange& other : ranges_)
    if (!(range.end < other.start || other.end < range.start)) return false;
  if (idleTimer_) idleTimer_->stop();
  ranges_.push_back(range);
  responses_.insert(response);
  response->closeAfterResponse();
  response->setDeadline(kResponseDeadline);
  if (ranges_.size() == 1) {
    std::weak_ptr<LanDownloadSession> weak = weak_from_this();
    observer_.start(fileName,
                    [weak] {
                      if (auto self = weak.lock()) self->cancel();
                    },
                    TransferPath::lan, id_, {.initialBytes = offset_, .totalBytes = stat_.stamp.size});
    observer_.markLanEndpoint(id_, response->peerAddress());
    observer_.markPhase(id_, TransferPhase::transferring);
  }
  return true;
}

void LanDownloadSession::progress(LanSessionResponse* response, std::int64_t bytes) {
  if (stopped_) return;
  response->setDeadline(kResponseDeadline);
  receivedBytes_ += bytes;
  observer_.markFirstByte(id_);
  observer_.progress(id_, offset_ + receivedBytes_);
}

void LanDownloadSession::complete(LanSessionResponse* response, LanByteRange range) {
  response->clearDeadline();
  responses_.erase(response);
  if (stopped_) return;
  completedBytes_ += range.length();
  if (offset_ + completedBytes_ == stat_.stamp.size) {
    stopped_ = true;
    if (idleTimer_) idleTimer_->stop();
    observer_.finish(id_);
  } else if (responses_.empty()) {
    // The client went quiet without fetching the rest of the file.
    if (!idleTimer_) idleTimer_ = clock_.createTimer([this] { fail(); });
    idleTimer_->start(kIdleTimeout, false);
  }
}

bool LanDownloadSession::stop() {
  if (stopped_) return false;
  stopped_ = true;
  if (idleTimer_) idleTimer_->stop();
  const auto cut = std::move(responses_);
  responses_.clear();
  for (LanSessionResponse* response : cut) response->abort();
  return true;
}

void LanDownloadSession::fail() {
  if (stop()) observer_.fail(id_, QStringLiteral("局域网连接已中断"));
}

void LanDownloadSession::cancel() {
  if (stop()) observer_.cancel(id_, QStringLiteral("已取消"));
}

bool LanDownloadSession::expired() const { return stopped_ && expiresAt_ <= clock_.now(); }

bool LanDownloadSessions::validSessionId(const QString& id) {
  static const QRegularExpression pattern(
      QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
  return pattern.match(id).hasMatch();
}

LanDownloadSessions::Joined LanDownloadSessions::join(const LanSessionRequest& request) {
  std::int64_t offset = 0;
  if (request.range) {
    bool ok = false;
    offset = request.offsetHeader.value_or(QStringLiteral("0")).toLongLong(&ok);
    if (!ok) return {400, nullptr};
  }
  const std::int64_t rangeStart = request.range ? request.range->start : 0;
  if (!validSessionId(request.sessionId) || offset < 0 || offset > rangeStart) return {400, nullptr};

  std::erase_if(sessions_, [](const auto& entry) { return entry.second->expired(); });
  const int dot = request.ticket.indexOf('.');
  const Key key{dot < 0 ? request.ticket : request.ticket.left(dot), request.sessionId};
  auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& entry) { return entry.first == key; });
  if (it == sessions_.end()) {
    if (sessions_.size() >= kMaxSessions) {
      // Ended sessions linger until their tickets expire; make room by dropping the oldest
      // of them, and refuse only when every session is still running.
      auto ended =
          std::find_if(sessions_.begin(), sessions_.end(), [](const auto& entry) { return entry.second->stopped(); });
      if (ended == sessions_.end()) return {429, nullptr};
      sessions_.erase(ended);
    }
    sessions_.emplace_back(key, std::make_shared<LanDownloadSession>(request.ticketExpiresAt, request.transferId,
                                                                     request.stat, observer_, offset, clock_));
    it = std::prev(sessions_.end());
  }
  std::shared_ptr<LanDownloadSession> session = it->second;
  const LanByteRange range = request.range.value_or(LanByteRange{0, request.stat.stamp.size - 1});
  if (!session->attach(request.response, range, offset, request.stat, request.fileName)) return {409, nullptr};
  return {200, session};
}

void LanDownloadSessions::cancelAll() {
  const auto sessions = sessions_;
  for (const auto& entry : sessions) entry.second->cancel();
}

}  // namespace velmora
