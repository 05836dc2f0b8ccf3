#include "application/remote_files/remote_file_download.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include <QCoreApplication>
#include <QUrl>

#include "application/lan/lan_reachability_cache.h"
#include "application/lan/lan_worker.h"
#include "application/p2p/remote_files_p2p_signaling.h"
#include "application/transfers/transfer_observer.h"
#include "core/app_log.h"
#include "core/async.h"
#include "core/off_thread.h"
#include "domain/sharing/shared_folder.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "files/safe_file_system.h"

namespace velmora {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* kSkipped = "已记录此设备的局域网端口暂时不可达";
constexpr const char* kOverLanLimit = "超过局域网直连单文件上限 16 GiB";
constexpr const char* kTicketUnavailable = "局域网票据不可用";
constexpr const char* kOverRelayLimit = "局域网与 P2P 直连均不可用，云端临时中转单文件上限 512 MB";
constexpr const char* kBadRelayTask = "云端中转任务无效，请重试";
constexpr const char* kRelayTimeout = "等待对方准备文件超时，请稍后重试";
constexpr const char* kRelayRefused = "对方未能提供临时中转文件，请检查共享和云端中转设置";
constexpr const char* kDownloadRemoteChanged = "远程文件已变化，请刷新目录后重试";
constexpr const char* kRelaySizeMismatch = "云端文件大小不匹配，请刷新目录后重试";
constexpr const char* kDownloadOverLong = "下载内容超过声明大小";
constexpr const char* kDownloadShort = "下载未完整接收，请重试";

// A step whose failure changes nothing for the download.
template <class Work>
void bestEffort(Work&& work) {
  try {
    work();
  } catch (...) {
  }
}

QCoro::Task<void> bestEffortClear(RemoteDownloadTarget target) {
  try {
    auto clear = [target] { target.clear(); };
    co_await offUiThread(std::move(clear));
  } catch (...) {
  }
}

// The lenient integer of a service record: integers as they are, other numbers truncated,
// decimal strings parsed, anything else 0.
// A relay request pushed as ended (or ready with an address) by the service, for this id.
std::optional<RemoteFileRequest> pushedRequest(const RealtimeEvent& event, std::int64_t id) {
  if (event.type != QLatin1String("warehouse_file_request.updated")) return std::nullopt;
  const std::optional<ordered_json> payload = warehouseEventPayload(event);
  if (!payload || !payload->contains("id") || readJsonInt((*payload)["id"]) != id) return std::nullopt;
  const auto status = payload->find("status");
  if (status == payload->end() || !status->is_string()) return std::nullopt;
  RemoteFileRequest request;
  request.id = id;
  request.status = QString::fromStdString(status->get<std::string>());
  const auto media = payload->find("media_url");
  if (media != payload->end() && media->is_string())
    request.mediaUrl = QString::fromStdString(media->get<std::string>());
  const bool ended = request.status == "failed" || request.status == "cancelled" || request.status == "expired";
  if (!ended && !(request.status == "ready" && !request.mediaUrl.isEmpty())) return std::nullopt;
  const auto size = payload->find("file_size");
  if (size != payload->end() && !size->is_null()) request.fileSize = readJsonInt(*size);
  return request;
}

bool isCancelledFailure(const std::exception_ptr& failure) { return isCancellation(failure); }

void postDownloadAction(std::function<void()> action) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(action), Qt::QueuedConnection);
}

// Writes the relay body into the staging file, held to the entry's size; on the worker's thread.
class RelayBodyWriter {
 public:
  RelayBodyWriter(fs::path staging, std::int64_t size, const RemoteFileCancellation& cancellation,
                  RemoteFileHttp::Progress progress)
      : staging_(std::move(staging)), size_(size), cancellation_(cancellation), progress_(std::move(progress)) {}

  void head(const LanHttpReply& reply) {
    if (reply.status != 200) throw RemoteFilesFailure(kRelaySizeMismatch);
    if (const auto length = reply.header("content-length"); length && *length != std::to_string(size_)) {
      throw RemoteFilesFailure(kRelaySizeMismatch);
    }
    cancellation_.throwIfCancelled();
    const int fd = ::open(staging_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open staging file");
    file_ = safe_fs::Descriptor(fd);
  }

  void chunk(std::span<const char> bytes) {
    cancellation_.throwIfCancelled();
    if (bytes.empty()) return;
    total_ += static_cast<std::int64_t>(bytes.size());
    if (total_ > size_) throw RemoteFileIntegrityFailure(kDownloadOverLong);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t wrote = ::write(file_.get(), bytes.data() + done, bytes.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) throw std::system_error(errno, std::generic_category(), "write staging file");
      done += static_cast<std::size_t>(wrote);
    }
    progress_(total_);
  }

  void end() {
    cancellation_.throwIfCancelled();
    if (total_ != size_) throw RemoteFilesFailure(kDownloadShort);
    if (::fdatasync(file_.get()) != 0 && errno != EINVAL) {
      throw std::system_error(errno, std::generic_category(), "flush staging file");
    }
    progress_(total_);
  }

 private:
  fs::path staging_;
  std::int64_t size_;
  const RemoteFileCancellation& cancellation_;
  RemoteFileHttp::Progress progress_;
  safe_fs::Descriptor file_;
  std::int64_t total_ = 0;
};

}  // namespace

struct RemoteFileDownload::Attempt {
  RemoteFileToken cancellation;
  RemoteComputerFileEntry entry;
  std::shared_ptr<RemoteFilesGateway> api;
  QString id;
  QString lanEndpoint;
  RemoteDownloadTarget target;
};

RemoteFileDownload::RemoteFileDownload(Broadcast<RealtimeEvent>* events, RemoteP2PConnector& p2p,
                                       LanReachabilityCache& reachability, TransferObserver* observer, Options options)
    : events_(events),
      reachability_(reachability),
      observer_(observer),
      options_(std::move(options)),
      lan_(options_.lan),
      http_(options_.relay),
      p2p_(p2p, observer, clock()) {}

QCoro::Task<fs::path> RemoteFileDownload::run(RemoteFileToken cancellation, RemoteComputerFileEntry entry,
                                              std::shared_ptr<RemoteFilesGateway> api, QString transferId,
                                              fs::path path, bool exact, QString source, QString lanEndpoint) {
  auto attempt = std::make_shared<Attempt>();
  attempt->target = targets_.reserve(path, exact, source.toStdString());
  attempt->cancellation = std::move(cancellation);
  attempt->entry = std::move(entry);
  attempt->api = std::move(api);
  attempt->id = std::move(transferId);
  attempt->lanEndpoint = std::move(lanEndpoint);
  fs::path result;
  std::exception_ptr failure;
  try {
    result = co_await road(attempt);
  } catch (...) {
    failure = std::current_exception();
  }
  if (attempt->cancellation->isCancelled()) co_await bestEffortClear(attempt->target);
  attempt->target.release();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

QCoro::Task<fs::path> RemoteFileDownload::road(std::shared_ptr<Attempt> attempt) {
  const int generation = co_await reachability_.refresh();
  const RemoteComputerFileEntry& entry = attempt->entry;
  if (reachability_.skip(entry.computerId, attempt->lanEndpoint)) {
    if (observer_) observer_->markLanFallback(attempt->id, QString::fromUtf8(kSkipped));
    fs::path viaFallback = co_await fallback(attempt);
    co_return viaFallback;
  }

  QString ticketUrl;
  QString host;
  std::exception_ptr lanFailure;
  try {
    attempt->cancellation->check();
    if (entry.size > kLanLimit) throw LanConnectionFailure(kOverLanLimit);
    ticketUrl = co_await attempt->api->ticket(entry, attempt->cancellation);
    lanUri(ticketUrl);
    host = QUrl(ticketUrl).host();
    if (observer_) observer_->markLanEndpoint(attempt->id, host);
    TransferObserver* observer = observer_;
    const QString id = attempt->id;
    auto firstByte = std::make_shared<bool>(false);
    std::function<void(std::int64_t)> progress = [observer, id, firstByte](std::int64_t bytes) {
      if (!observer) return;
      observer->markPhase(id, TransferPhase::transferring);
      if (!*firstByte) {
        *firstByte = true;
        observer->markFirstByte(id);
      }
      observer->progress(id, bytes);
    };
    const std::int64_t bytes =
        co_await lan_.run(ticketUrl, attempt->target.partial(), entry.size, attempt->cancellation, progress);
    if (observer_) observer_->progress(attempt->id, bytes);
    reachability_.accessible(entry.computerId, attempt->lanEndpoint);
  } catch (...) {
    lanFailure = std::current_exception();
  }

  if (!lanFailure) {
    const RemoteDownloadTarget target = attempt->target;
    const fs::path partial = target.partial().file();
    const RemoteFileToken token = attempt->cancellation;
    auto commit = [target, partial, token] { return target.commit(partial, *token); };
    fs::path committed = co_await offUiThread(std::move(commit));
    co_await bestEffortClear(target);
    co_return committed;
  }

  QString reason;
  try {
    std::rethrow_exception(lanFailure);
  } catch (const RemoteFileIntegrityFailure&) {
    // Bytes of two versions must never be joined: the partial goes, and no other road helps.
  } catch (const LanLocalFailure&) {
    std::rethrow_exception(lanFailure);
  } catch (const RemoteFilesReplyError&) {
    std::rethrow_exception(lanFailure);
  } catch (const std::logic_error&) {
    std::rethrow_exception(lanFailure);
  } catch (const RemoteFileCancelled&) {
    throw RemoteFileCancelled();
  } catch (const LanConnectionFailure& failure) {
    if (attempt->cancellation->isCancelled()) throw RemoteFileCancelled();
    if (dynamic_cast<const LanConnectFailure*>(&failure) && !ticketUrl.isEmpty()) {
      reachability_.failed(entry.computerId, attempt->lanEndpoint, generation, ticketUrl);
    }
    reason = QString::fromUtf8(failure.what());
  } catch (const RemoteFilesFailure&) {
    if (attempt->cancellation->isCancelled()) throw RemoteFileCancelled();
    reason = QString::fromUtf8(kTicketUnavailable);
  } catch (const AssistantHttpFailure&) {
    if (attempt->cancellation->isCancelled()) throw RemoteFileCancelled();
    reason = QString::fromUtf8(kTicketUnavailable);
  } catch (const LanHttpSocketError&) {
    if (attempt->cancellation->isCancelled()) throw RemoteFileCancelled();
    reason = QString::fromUtf8(kTicketUnavailable);
  } catch (const LanHttpProtocolError&) {
    if (attempt->cancellation->isCancelled()) throw RemoteFileCancelled();
    reason = QString::fromUtf8(kTicketUnavailable);
  } catch (...) {
    if (attempt->cancellation->isCancelled()) throw RemoteFileCancelled();
    std::rethrow_exception(lanFailure);
  }
  if (reason.isEmpty()) {  // an integrity failure
    co_await bestEffortClear(attempt->target);
    std::rethrow_exception(lanFailure);
  }
  if (observer_) observer_->markLanFallback(attempt->id, reason);
  // The host alone: the ticket URL is a grant.
  AppLog::info(kLog,
               "LAN " + (host.isEmpty() ? std::string("unknown") : host.toStdString()) + " · " + reason.toStdString());
  fs::path viaFallback = co_await fallback(attempt);
  co_return viaFallback;
}

QCoro::Task<fs::path> RemoteFileDownload::fallback(std::shared_ptr<Attempt> attempt) {
  attempt->cancellation->check();
  if (observer_) {
    observer_->markPath(attempt->id, TransferPath::p2p);
    observer_->markPhase(attempt->id, TransferPhase::connecting);
    observer_->progress(attempt->id, 0);
  }
  const RemoteComputerFileEntry& entry = attempt->entry;
  auto signaling = std::make_shared<RemoteFilesP2PSignaling>(attempt->api);
  RemoteP2PFileEntry file{RemoteP2PTarget{entry.computerId, entry.folderId, entry.relativePath}, entry.size};
  std::exception_ptr failure;
  try {
    fs::path stored = co_await p2p_.run(attempt->id, signaling, file, attempt->target, attempt->cancellation);
    co_await bestEffortClear(attempt->target);
    co_return stored;
  } catch (const RemoteP2PUnavailable&) {
    failure = std::current_exception();
  } catch (const RemoteFileIntegrityFailure&) {
    failure = std::current_exception();
  }
  bool integrity = false;
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteFileIntegrityFailure&) {
    integrity = true;
  } catch (const RemoteP2PUnavailable&) {
  }
  if (integrity) {
    co_await bestEffortClear(attempt->target);
    std::rethrow_exception(failure);
  }
  attempt->cancellation->check();
  if (entry.size > kRelayLimit) throw RemoteFilesFailure(kOverRelayLimit);
  fs::path relayed = co_await relay(attempt);
  co_return relayed;
}

QCoro::Task<fs::path> RemoteFileDownload::relay(std::shared_ptr<Attempt> attempt) {
  if (observer_) {
    observer_->markPath(attempt->id, TransferPath::cloud);
    observer_->markPhase(attempt->id, TransferPhase::connecting);
    observer_->progress(attempt->id, 0);
  }
  const RemoteComputerFileEntry entry = attempt->entry;
  RemoteFileRequest request = co_await attempt->api->requestFile(entry);
  if (request.id < 1) throw RemoteFilesFailure(kBadRelayTask);
  const std::int64_t requestId = request.id;
  std::optional<fs::path> staging;
  fs::path committed;
  std::exception_ptr failure;
  try {
    request = co_await waitForRelay(attempt, request);
    attempt->cancellation->check();
    if (request.status != QLatin1String("ready") || request.mediaUrl.isEmpty()) throw RemoteFilesFailure(kRelayRefused);
    if (request.fileSize && *request.fileSize != entry.size) throw RemoteFilesFailure(kDownloadRemoteChanged);
    const RemoteDownloadTarget target = attempt->target;
    auto make = [target] { return target.createStaging("cloud"); };
    staging = co_await offUiThread(std::move(make));
    if (observer_) {
      observer_->markPhase(attempt->id, TransferPhase::transferring);
      observer_->progress(attempt->id, 0);
    }
    const fs::path file = *staging;
    const std::int64_t size = entry.size;
    RemoteFileHttp::MakeHandler makeHandler = [file, size](const RemoteFileCancellation& token,
                                                           const RemoteFileHttp::Progress& progress) {
      auto writer = std::make_shared<RelayBodyWriter>(file, size, token, progress);
      RemoteFileHttpHandler handler;
      handler.head = [writer](const LanHttpReply& reply) { writer->head(reply); };
      handler.chunk = [writer](std::span<const char> bytes) { writer->chunk(bytes); };
      handler.end = [writer] { writer->end(); };
      return handler;
    };
    TransferObserver* observer = observer_;
    const QString id = attempt->id;
    auto firstByte = std::make_shared<bool>(false);
    RemoteFileHttp::Progress onBytes = [observer, id, firstByte](std::int64_t bytes) {
      if (!observer || bytes <= 0) return;
      if (!*firstByte) {
        *firstByte = true;
        observer->markFirstByte(id);
      }
      observer->progress(id, bytes);
    };
    co_await http_.download(request.mediaUrl, attempt->cancellation, std::move(makeHandler), std::move(onBytes));
    if (observer_) observer_->progress(attempt->id, size);  // the worker's last report may have been throttled
    const RemoteFileToken token = attempt->cancellation;
    auto commit = [target, file, token] { return target.commit(file, *token); };
    committed = co_await offUiThread(std::move(commit));
    co_await bestEffortClear(target);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A clean-up call: the service stops preparing or holding the file.
    try {
      co_await attempt->api->cancelFileRequest(requestId);
    } catch (...) {
    }
  }
  if (staging) {
    std::error_code ignored;
    fs::remove(*staging, ignored);
  }
  if (failure) {
    if (attempt->cancellation->isCancelled() && !isCancelledFailure(failure)) throw RemoteFileCancelled();
    std::rethrow_exception(failure);
  }
  co_return committed;
}

QCoro::Task<RemoteFileRequest> RemoteFileDownload::waitForRelay(std::shared_ptr<Attempt> attempt,
                                                                RemoteFileRequest request) {
  if (!request.pending()) co_return request;

  struct Race {
    Completer<> ended;
    std::optional<RemoteFileRequest> value;
    std::exception_ptr failure;
    void settle(std::optional<RemoteFileRequest> result, std::exception_ptr error = nullptr) {
      if (ended.isCompleted()) return;
      value = std::move(result);
      failure = error;
      ended.complete();
    }
  };
  auto race = std::make_shared<Race>();
  auto inner = std::make_shared<RemoteFileCancellation>();
  RemoteFileCancellation::Remover fromCaller = attempt->cancellation->listen([inner] { inner->cancel(); });
  std::unique_ptr<ClockTimer> limit = clock().createTimer([inner] { inner->cancel(); });
  limit->start(options_.relayLimit, false);

  // The inner cancellation firing ends the race with the request as it was; the caller then
  // tells the time limit from the user's cancel. Settled through the event loop, never inside
  // cancel() or the timer's callback.
  const RemoteFileRequest started = request;
  RemoteFileCancellation::Remover onInner =
      inner->listen([race, started] { postDownloadAction([race, started] { race->settle(started); }); });

  Broadcast<RealtimeEvent>::Subscription events;
  if (events_) {
    const std::int64_t id = request.id;
    events = events_->listen([race, id](const RealtimeEvent& event) {
      if (auto pushed = pushedRequest(event, id)) race->settle(pushed);
    });
  }

  // The poll: the request again every interval until it is no longer pending.
  auto poll = [](std::shared_ptr<Race> race, std::shared_ptr<RemoteFileCancellation> inner,
                 std::shared_ptr<RemoteFilesGateway> api, std::int64_t id, std::chrono::milliseconds interval,
                 Clock& clock) -> QCoro::Task<void> {
    try {
      while (!race->ended.isCompleted()) {
        co_await waitCancellable(*inner, interval, clock);
        RemoteFileRequest again = co_await api->fileRequest(id, inner);
        if (!again.pending()) {
          race->settle(again);
          co_return;
        }
      }
    } catch (...) {
      race->settle(std::nullopt, std::current_exception());
    }
  };
  detach(poll(race, inner, attempt->api, request.id, options_.relayPoll, clock()));

  co_await race->ended;
  const bool innerCancelled = inner->isCancelled();
  limit->stop();
  fromCaller();
  onInner();
  inner->cancel();  // ends the poll
  events.cancel();

  if (innerCancelled || (race->failure && isCancelledFailure(race->failure))) {
    if (attempt->cancellation->isCancelled()) throw RemoteFileCancelled();
    throw RemoteFilesFailure(kRelayTimeout);
  }
  if (race->failure) std::rethrow_exception(race->failure);
  RemoteFileRequest result = *race->value;
  co_return result;
}

}  // namespace velmora
