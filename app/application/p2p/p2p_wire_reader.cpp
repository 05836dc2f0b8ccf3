#include "application/p2p/p2p_wire_reader.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "application/lan/lan_worker.h"
#include "application/transfers/transfer_observer.h"
#include "core/off_thread.h"
#include "files/lan_sha256.h"
#include "files/remote_download_targets.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"

namespace velmora {

namespace {

constexpr const char* kStalled = "P2P 传输长时间无进度";
constexpr const char* kReaderDisconnected = "P2P 连接已断开";
constexpr const char* kBadControl = "P2P 控制帧无效";
constexpr const char* kUnexpectedMeta = "P2P 传输信息与请求不符";
constexpr const char* kBadDone = "P2P 结束帧无效";
constexpr const char* kOversized = "P2P 传输超过声明大小";
constexpr const char* kReaderRemoteChanged = "远程文件已变化，请刷新目录后重试";
constexpr const char* kReaderChangedInTransfer = "文件在传输中发生变化";
constexpr const char* kSenderFailed = "对方未能完成 P2P 传输";
constexpr const char* kFileMismatch = "P2P 文件大小或 SHA-256 校验失败";
constexpr const char* kStreamBroken = "P2P 文件流已中断";
constexpr const char* kFileUnfinished = "P2P 下载未完成";
constexpr const char* kArchiveTotals = "P2P 目录声明的总量无效";
constexpr const char* kArchiveMismatch = "P2P 目录清单或 SHA-256 不一致";
constexpr const char* kArchiveUnfinished = "P2P 目录传输未完成";

// Runs a step at most `limit`, swallowing its failure.
QCoro::Task<void> settle(QCoro::Task<void> step, std::chrono::milliseconds limit, Clock& clock) {
  Completer<> done;
  detach([](QCoro::Task<void> t, Completer<> d) -> QCoro::Task<void> {
    try {
      co_await t;
    } catch (...) {
    }
    d.complete();
  }(std::move(step), done));
  auto timer = clock.createTimer([done]() mutable { done.complete(); });
  timer->start(limit, false);
  co_await done;
  timer->stop();
}

QCoro::Task<void> confirm(std::shared_ptr<RemoteP2PChannel> channel) {
  channel->send(P2PJson{{"type", "received"}});
  co_return;
}

}  // namespace

QString p2pReportMessage(const std::exception_ptr& failure, const char* fallback) {
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteFilesFailure& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
  }
  return QString::fromUtf8(fallback);
}

// ---- reader ------------------------------------------------------------------------------------

P2PWireReader::P2PWireReader(std::shared_ptr<RemoteP2PChannel> channel,
                             std::shared_ptr<RemoteFileCancellation> cancellation, std::chrono::milliseconds idleLimit,
                             std::int64_t expectedTotal, Clock& clock)
    : channel_(std::move(channel)),
      cancellation_(std::move(cancellation)),
      idle_(idleLimit),
      expected_(expectedTotal),
      clock_(clock),
      started_(clock.now()) {}

QCoro::Task<std::optional<RemoteP2PFrame>> P2PWireReader::nextFrame() {
  if (closed_ || cancellation_->isCancelled()) co_return std::nullopt;
  auto event = co_await channel_->nextFrame(idle_, cancellation_);
  if (cancellation_->isCancelled()) co_return std::nullopt;
  if (!event) throw RemoteP2PUnavailable(kStalled);
  if (event->failure) std::rethrow_exception(event->failure);
  if (!event->frame) throw RemoteP2PUnavailable(kReaderDisconnected);
  std::optional<RemoteP2PFrame> frame = std::move(event->frame);
  co_return frame;
}

P2PJson P2PWireReader::control(const RemoteP2PFrame& frame) const {
  if (frame.binary) throw RemoteFileIntegrityFailure(kBadControl);
  auto object =
      decodeP2PControl(std::string_view(frame.bytes.constData(), static_cast<std::size_t>(frame.bytes.size())),
                       p2p::kSenderControlLimit);
  if (!object) throw RemoteFileIntegrityFailure(kBadControl);
  if (p2pControlType(*object) == "error") {
    auto message = object->find("message");
    if (message != object->end() && message->is_string() &&
        message->get<std::string>().find(kReaderChangedInTransfer) != std::string::npos)
      throw RemoteFileIntegrityFailure(kReaderRemoteChanged);
    throw RemoteP2PUnavailable(kSenderFailed);
  }
  return *object;
}

QCoro::Task<P2PJson> P2PWireReader::metadata(std::string expectedType) {
  auto frame = co_await nextFrame();
  if (!frame) throw RemoteFileCancelled();
  P2PJson object = control(*frame);
  if (p2pControlType(object) != expectedType) throw RemoteFileIntegrityFailure(kUnexpectedMeta);
  flow2_ = p2pInteger(object, "flow") == p2p::kFlowVersion;
  co_return object;
}

void P2PWireReader::begin() {
  if (flow2_) acknowledge();
}

void P2PWireReader::acknowledge() {
  if (cancellation_->isCancelled()) return;
  P2PJson ack{{"type", "ack"}, {"bytes", received_}};
  if (flow2_) ack["flow"] = p2p::kFlowVersion;
  // The connection hands the text to the stack at once; a refusal is its own failure.
  channel_->send(ack);
  acknowledged_ = received_;
  lastAckMs_ = started_.msecsTo(clock_.now());
}

QCoro::Task<std::optional<QByteArray>> P2PWireReader::next(std::function<void(std::int64_t)> progress) {
  if (done_) co_return std::nullopt;
  auto frame = co_await nextFrame();
  if (!frame || cancellation_->isCancelled()) co_return std::nullopt;
  if (!frame->binary) {
    P2PJson object = control(*frame);
    if (p2pControlType(object) != "done") throw RemoteFileIntegrityFailure(kBadDone);
    if (received_ != acknowledged_) acknowledge();
    done_ = std::move(object);
    co_return std::nullopt;
  }
  // Each message was held to the frame limit by the connection; merged ones may be longer.
  const std::int64_t n = frame->bytes.size();
  if (n < 1 || n > expected_ - received_) throw RemoteFileIntegrityFailure(kOversized);
  received_ += n;
  if (progress) progress(received_);
  const bool due = received_ - acknowledged_ >= (flow2_ ? kWideAckStep : kAckStep) || received_ == expected_ ||
                   (flow2_ && started_.msecsTo(clock_.now()) - lastAckMs_ >= kWideAckInterval.count());
  if (due) acknowledge();
  std::optional<QByteArray> bytes = std::move(frame->bytes);
  co_return bytes;
}

// ---- file worker -------------------------------------------------------------------------------

QCoro::Task<std::string> receiveP2PFile(std::filesystem::path target,
                                        std::function<QCoro::Task<std::optional<QByteArray>>()> input,
                                        std::shared_ptr<RemoteFileCancellation> cancellation) {
  std::function<std::string(ArchiveWorker&)> body = [target](ArchiveWorker& worker) -> std::string {
    // The staging file was made by this side; it is opened again without following a link that
    // may have replaced it, and only as a regular file.
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw RemoteFilesFailure("无法写入下载目录，请检查磁盘空间和权限");
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) throw RemoteFilesFailure(kUnsafePathMessage);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    LanSha256 sha;
    while (!worker.cancellation().isCancelled()) {
      std::optional<std::vector<std::uint8_t>> chunk;
      try {
        chunk = worker.nextInput();
      } catch (const SharedArchiveFailure&) {
        throw RemoteFilesFailure(kStreamBroken);
      }
      if (!chunk) break;
      for (std::size_t at = 0; at < chunk->size(); at += sha.blockSize()) {
        const std::size_t n = std::min(sha.blockSize(), chunk->size() - at);
        sha.add(std::span<const std::uint8_t>(chunk->data() + at, n));
      }
      for (std::size_t at = 0; at < chunk->size();) {
        const ssize_t wrote = ::write(fd, chunk->data() + at, chunk->size() - at);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) throw LanLocalFailure("无法写入下载目录，请检查磁盘空间和权限");
        at += static_cast<std::size_t>(wrote);
      }
    }
    if (worker.cancellation().isCancelled()) throw RemoteFileCancelled();
    if (::fdatasync(fd) != 0 && errno != EINVAL) throw LanLocalFailure("无法写入下载目录，请检查磁盘空间和权限");
    return sha.finish();
  };
  LanWorkerOptions options;
  options.input = std::move(input);
  std::string digest = co_await runArchiveWorkerJob<std::string>(std::move(body), cancellation, std::move(options));
  co_return digest;
}

// ---- whole file --------------------------------------------------------------------------------

QCoro::Task<void> RemoteP2PReceive::receive(QString transferId, std::shared_ptr<RemoteP2PChannel> channel,
                                            std::filesystem::path staging, std::int64_t size,
                                            std::shared_ptr<RemoteFileCancellation> cancellation) {
  auto reader = std::make_shared<P2PWireReader>(channel, cancellation, kIdle, size, clock_);
  std::exception_ptr failure;
  try {
    cancellation->throwIfCancelled();
    std::string type = "meta";
    P2PJson meta = co_await reader->metadata(type);
    if (p2pInteger(meta, "size") != size) throw RemoteFileIntegrityFailure(kReaderRemoteChanged);
    if (observer_) observer_->markPhase(transferId, TransferPhase::transferring);
    reader->begin();
    TransferObserver* observer = observer_;
    std::function<void(std::int64_t)> progress = [observer, transferId, first = true](std::int64_t bytes) mutable {
      if (!observer) return;
      if (first) observer->markFirstByte(transferId);
      first = false;
      observer->progress(transferId, bytes);
    };
    std::function<QCoro::Task<std::optional<QByteArray>>()> input = [reader, progress]() {
      return reader->next(progress);
    };
    const std::string digest = co_await receiveP2PFile(staging, std::move(input), cancellation);
    const auto& done = reader->done();
    auto sha = done ? done->find("sha256") : P2PJson::const_iterator();
    if (reader->received() != size || !done || sha == done->end() || !sha->is_string() ||
        sha->get<std::string>() != digest)
      throw RemoteFileIntegrityFailure(kFileMismatch);
  } catch (...) {
    failure = std::current_exception();
  }
  reader->close();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<std::filesystem::path> RemoteP2PReceive::run(QString transferId,
                                                         std::shared_ptr<RemoteP2PSignaling> signaling,
                                                         RemoteP2PFileEntry entry, RemoteDownloadTarget target,
                                                         std::shared_ptr<RemoteFileCancellation> cancellation) {
  std::shared_ptr<RemoteP2PChannel> channel = co_await connector_.connect(signaling, entry.target, cancellation);
  std::optional<std::filesystem::path> staging;
  std::filesystem::path stored;
  std::exception_ptr failure;
  try {
    auto make = [target] { return target.createStaging("p2p"); };
    staging = co_await offUiThread(std::move(make));
    co_await receive(transferId, channel, *staging, entry.size, cancellation);
    const std::filesystem::path from = *staging;
    auto token = cancellation;
    auto commit = [target, from, token] { return target.commit(from, *token); };
    stored = co_await offUiThread(std::move(commit));
  } catch (...) {
    failure = std::current_exception();
  }
  if (staging) {
    std::error_code ignored;
    std::filesystem::remove(*staging, ignored);
  }
  if (failure) {
    const bool cancelled = cancellation->isCancelled();
    QString status = cancelled ? QStringLiteral("cancelled") : QStringLiteral("failed");
    QString message = p2pReportMessage(failure, kFileUnfinished);
    co_await channel->finish(status, message);
    if (cancelled) throw RemoteFileCancelled();
    std::rethrow_exception(failure);
  }
  co_await settle(confirm(channel), kConfirmBound, clock_);
  QString ready = QStringLiteral("ready");
  co_await channel->finish(ready, QString());
  std::filesystem::path path = stored;
  co_return path;
}

// ---- folder ------------------------------------------------------------------------------------

QCoro::Task<ArchiveSummary> RemoteP2PArchive::receiveBody(std::shared_ptr<RemoteP2PChannel> channel,
                                                          std::filesystem::path directory,
                                                          std::shared_ptr<RemoteFileCancellation> cancellation,
                                                          Counts totals, Counts progress,
                                                          std::optional<std::int64_t> expectedBytes) {
  const std::int64_t limit = expectedBytes.value_or(kDefaultLimit);
  auto reader = std::make_shared<P2PWireReader>(channel, cancellation, kIdle, limit + kHeaderRoom, clock_);
  std::exception_ptr failure;
  ArchiveSummary summary;
  try {
    std::string type = "archive_meta";
    P2PJson meta = co_await reader->metadata(type);
    const auto version = p2pInteger(meta, "version");
    const auto files = p2pInteger(meta, "files");
    const auto dirs = p2pInteger(meta, "dirs");
    const auto bytes = p2pInteger(meta, "bytes");
    const auto standard = SharedArchiveLimits::standard();
    if (version != 1 || !files || *files < 0 || *files > standard.maxFiles || !dirs || *dirs < 0 ||
        *dirs > standard.maxFiles || !bytes || *bytes < 0 || *bytes > kDefaultLimit ||
        (expectedBytes && *bytes != *expectedBytes))
      throw RemoteFileIntegrityFailure(kArchiveTotals);
    if (totals) totals(*files, *bytes);
    reader->begin();
    std::function<QCoro::Task<std::optional<QByteArray>>()> input = [reader]() { return reader->next(); };
    std::function<void(std::int64_t, std::int64_t)> onProgress = progress;
    std::string into = directory.string();
    summary =
        co_await receiveArchiveBody(std::move(input), into, standard, *bytes, cancellation, std::move(onProgress));
    const auto& done = reader->done();
    auto sha = done ? done->find("sha256") : P2PJson::const_iterator();
    if (!done || sha == done->end() || !sha->is_string() || sha->get<std::string>() != summary.digest ||
        p2pInteger(*done, "files") != *files || p2pInteger(*done, "bytes") != *bytes || summary.files != *files ||
        summary.directories != *dirs)
      throw RemoteFileIntegrityFailure(kArchiveMismatch);
  } catch (...) {
    failure = std::current_exception();
  }
  reader->close();
  if (failure) std::rethrow_exception(failure);
  ArchiveSummary result = summary;
  co_return result;
}

QCoro::Task<ArchiveSummary> RemoteP2PArchive::receive(std::shared_ptr<RemoteFileCancellation> cancellation,
                                                      std::shared_ptr<RemoteP2PSignaling> signaling,
                                                      RemoteP2PTarget folder, std::optional<std::int64_t> expectedBytes,
                                                      std::filesystem::path directory, Counts totals, Counts progress,
                                                      Completion completion) {
  std::shared_ptr<RemoteP2PChannel> channel = co_await connector_.connectArchive(signaling, folder, cancellation);
  ArchiveSummary summary;
  std::exception_ptr failure;
  try {
    summary = co_await receiveBody(channel, directory, cancellation, totals, progress, expectedBytes);
    cancellation->throwIfCancelled();
    if (completion) co_await completion(summary);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const bool cancelled = cancellation->isCancelled();
    QString status = cancelled ? QStringLiteral("cancelled") : QStringLiteral("failed");
    QString message = p2pReportMessage(failure, kArchiveUnfinished);
    QCoro::Task<void> finishing = channel->finish(status, message);
    co_await settle(std::move(finishing), kConfirmBound, clock_);
    if (cancelled) throw RemoteFileCancelled();
    std::rethrow_exception(failure);
  }
  co_await settle(confirm(channel), kConfirmBound, clock_);
  QString ready = QStringLiteral("ready");
  QCoro::Task<void> finishing = channel->finish(ready, QString());
  co_await settle(std::move(finishing), kConfirmBound, clock_);
  ArchiveSummary result = summary;
  co_return result;
}

}  // namespace velmora
