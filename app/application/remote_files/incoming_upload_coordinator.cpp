#include "application/remote_files/incoming_upload_coordinator.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <QUrl>

#include "application/inbox/device_inbox.h"
#include "application/lan/lan_archive_server.h"
#include "application/lan/lan_worker.h"
#include "core/app_log.h"
#include "data/transfers/assistant_api_transfers.h"
#include "files/lan_sha256.h"
#include "files/remote_download_targets.h"
#include "files/remote_files_failure.h"
#include "files/safe_file_system.h"
#include "files/shared_archive_destination.h"
#include "files/shared_path_policy.h"
#include "files/shared_transfer_names.h"
#include "transport/http/http_server.h"

namespace velmora {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kBlockBytes = 2 * 1024 * 1024;
constexpr std::chrono::milliseconds kBodyIdle{30'000};
constexpr const char* kArchiveType = "application/vnd.velmora.vmar";

QByteArray encodeName(const QString& name) { return QUrl::toPercentEncoding(name, "!'()*-._~"); }

QCoro::Task<void> replyStatus(HttpResponse& response, int status) {
  response.setStatus(status);
  response.setContentLength(0);
  co_await response.close();
}

QString messageOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteFileCancelled&) {
    return QStringLiteral("接收已取消");
  } catch (const std::exception& error) {
    return QString::fromUtf8(error.what());
  } catch (...) {
  }
  return QStringLiteral("接收失败");
}

std::string trimmed(const std::string& text) {
  const std::size_t start = text.find_first_not_of(' ');
  if (start == std::string::npos) return {};
  return text.substr(start, text.find_last_not_of(' ') - start + 1);
}

std::string slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

bool strictlyWithin(const fs::path& root, const fs::path& path) { return path != root && isWithin(root, path); }

// A new partial file directly inside `folder` (reached without links), 0600, never replacing
// anything there.
int createPartial(const fs::path& folder, const std::string& name) {
  safe_fs::Descriptor directory(safe_fs::openDirectoryPath(folder));
  if (!directory) throw std::system_error(errno, std::generic_category(), "open target folder");
  const int fd = ::openat(directory.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create partial file");
  return fd;
}

}  // namespace

QCoro::Task<bool> TransferApiUploadTasks::claim(std::int64_t taskId) {
  co_return co_await api_.claimComputerArchiveUpload(taskId);
}
QCoro::Task<void> TransferApiUploadTasks::complete(std::int64_t taskId, std::int64_t size, QString sha256,
                                                   std::optional<QString> storedName) {
  co_await api_.completeComputerUploadTask(taskId, size, std::move(sha256), std::move(storedName));
}
QCoro::Task<void> TransferApiUploadTasks::fail(std::int64_t taskId, QString message) {
  co_await api_.failComputerUploadTask(taskId, std::move(message));
}
QCoro::Task<void> TransferApiUploadTasks::cancel(std::int64_t taskId) {
  co_await api_.cancelComputerArchiveUpload(taskId);
}

QCoro::Task<LanUploadReceived> receiveLanUpload(HttpRequest& request, HttpResponse& response, int partialFd,
                                                std::int64_t expectedSize,
                                                std::shared_ptr<RemoteFileCancellation> cancellation,
                                                std::function<void(std::int64_t)> progress) {
  cancellation->throwIfCancelled();
  // The worker owns its own descriptor of the partial file.
  auto descriptor = std::make_shared<safe_fs::Descriptor>(::fcntl(partialFd, F_DUPFD_CLOEXEC, 0));
  if (!*descriptor) throw RemoteFilesFailure("临时文件不可写入");
  std::function<std::string(ArchiveWorker&)> body = [descriptor](ArchiveWorker& worker) {
    const int fd = descriptor->get();
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || ::ftruncate(fd, 0) != 0) {
      throw RemoteFilesFailure("临时文件不可写入");
    }
    LanSha256 sha(LanSha256::kDefaultBlockSize);
    while (auto block = worker.nextInput()) {
      sha.add(std::span<const std::uint8_t>(*block));
      std::size_t done = 0;
      while (done < block->size()) {
        const ssize_t wrote = ::write(fd, block->data() + done, block->size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) throw std::system_error(errno, std::generic_category(), "write partial file");
        done += static_cast<std::size_t>(wrote);
      }
    }
    worker.cancellation().throwIfCancelled();
    if (::fdatasync(fd) != 0 && errno != EINVAL) throw std::system_error(errno, std::generic_category(), "flush");
    descriptor->reset();
    return sha.finish();
  };

  struct Reading {
    QByteArray carry;
    std::int64_t received = 0;
    bool ended = false;
  };
  auto reading = std::make_shared<Reading>();
  HttpRequest* source = &request;
  HttpResponse* reply = &response;
  LanWorkerOptions options;
  options.input = [source, reply, reading, expectedSize, cancellation,
                   progress]() -> QCoro::Task<std::optional<QByteArray>> {
    QByteArray block = std::move(reading->carry);
    reading->carry.clear();
    while (!reading->ended && block.size() < static_cast<qsizetype>(kBlockBytes)) {
      // The deadline is renewed with every piece: 30 s of silence cuts the connection.
      reply->setDeadline(kBodyIdle);
      std::optional<QByteArray> chunk;
      try {
        chunk = co_await source->readBody();
      } catch (const HttpConnectionClosed&) {
        throw RemoteFilesFailure("上传连接已中断");
      }
      if (!chunk) {
        reading->ended = true;
        reply->clearDeadline();
        break;
      }
      block += *chunk;
    }
    if (block.size() > static_cast<qsizetype>(kBlockBytes)) {
      reading->carry = block.mid(static_cast<qsizetype>(kBlockBytes));
      block.truncate(static_cast<qsizetype>(kBlockBytes));
    }
    cancellation->throwIfCancelled();
    if (block.isEmpty()) {
      if (reading->received != expectedSize) throw RemoteFileIntegrityFailure("上传文件大小不一致");
      co_return std::nullopt;
    }
    if (block.size() > expectedSize - reading->received) throw RemoteFileIntegrityFailure("上传文件超过声明大小");
    reading->received += block.size();
    if (progress) progress(reading->received);
    co_return block;
  };
  const std::string digest =
      co_await runArchiveWorkerJob<std::string>(std::move(body), cancellation, std::move(options));
  co_return LanUploadReceived{reading->received, digest};
}

IncomingUploadCoordinator::IncomingUploadCoordinator(Collaborators collaborators)
    : c_(std::move(collaborators)), clock_(c_.clock ? *c_.clock : Clock::instance()) {}

IncomingUploadCoordinator::~IncomingUploadCoordinator() {
  *alive_ = false;
  // Running pulls stop; each one's frame still removes its partial file.
  cancelPulls();
}

std::optional<SharedFolder> IncomingUploadCoordinator::findFolder(const QString& localId) const {
  if (!c_.folders) return std::nullopt;
  for (const SharedFolder& folder : c_.folders())
    if (folder.localId == localId) return folder;
  return std::nullopt;
}

QCoro::Task<std::optional<QString>> IncomingUploadCoordinator::targetRoot(bool inbox,
                                                                          const std::optional<SharedFolder>& share) {
  if (inbox) {
    if (!c_.inbox) co_return std::nullopt;
    co_return co_await c_.inbox->resolve();
  }
  if (share && !share->isFile()) co_return share->path;
  co_return std::nullopt;
}

bool IncomingUploadCoordinator::retainsRoot(const QString& scopeKey, const QString& root,
                                            const std::optional<SharedFolder>& share) {
  if (scopeKey.isEmpty() || scopeKey != scope()) return false;
  if (!share) {
    if (!c_.inbox || !c_.inbox->retains(root)) return false;
  } else {
    const std::optional<SharedFolder> now = findFolder(share->localId);
    if (!now || now->path != root) return false;
  }
  return scope() == scopeKey;
}

std::optional<fs::path> IncomingUploadCoordinator::resolveTarget(const QString& root,
                                                                 const LanUploadTicketClaims& claims) const {
  const std::optional<std::string> canonical = SharedFileResolver::canonicalDirectory(root.toStdString());
  if (!canonical) return std::nullopt;
  const fs::path rootPath(*canonical);
  std::vector<std::string> parts;
  if (!trimmed(claims.destinationPath).empty()) parts.push_back(claims.destinationPath);
  if (!trimmed(claims.fileName).empty()) parts.push_back(claims.fileName);
  std::string relative;
  for (const std::string& part : parts) relative += (relative.empty() ? "" : "/") + part;
  if (!SharedPathPolicy::allows(relative)) return std::nullopt;
  const fs::path full = safe_fs::normalised(rootPath / slashes(relative));
  if (!strictlyWithin(rootPath, full)) return std::nullopt;
  if (!sharedTransferComponent(claims.fileName)) return std::nullopt;
  const std::optional<fs::path> folder = sharedTransferDirectory(rootPath, slashes(claims.destinationPath), true);
  if (!folder || safe_fs::normalised(*folder) != full.parent_path()) return std::nullopt;
  if (containsSymlink(rootPath, full)) return std::nullopt;
  return full;
}

std::string IncomingUploadCoordinator::targetKey(const fs::path& file) {
  std::string key = file.string();
  for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return key;
}

bool IncomingUploadCoordinator::reserve(const fs::path& file, bool allowExisting) {
  const std::string key = targetKey(file);
  if (reserved_.count(key)) return false;
  reserved_.insert(key);
  const std::optional<safe_fs::EntryKind> kind = safe_fs::kindOf(file);
  if (!kind) {
    reserved_.erase(key);
    throw std::system_error(errno, std::generic_category(), "inspect target");
  }
  if (*kind == safe_fs::EntryKind::missing) return true;
  if (*kind == safe_fs::EntryKind::file && allowExisting) return true;
  reserved_.erase(key);
  return false;
}

std::optional<fs::path> IncomingUploadCoordinator::resolveConflictTarget(const QString& root, const fs::path& target,
                                                                         const LanUploadTicketClaims& claims) {
  if (reserve(target, claims.conflictPolicy == "overwrite")) return target;
  if (claims.conflictPolicy != "rename") return std::nullopt;
  for (int n = 1; n <= kMaxRenames; ++n) {
    LanUploadTicketClaims renamed = claims;
    renamed.fileName = remoteDownloadVariant(fs::path(claims.fileName), n).string();
    const std::optional<fs::path> candidate = resolveTarget(root, renamed);
    if (candidate && reserve(*candidate)) return candidate;
  }
  throw RemoteFilesFailure("目标文件名可用序号已用尽");
}

void IncomingUploadCoordinator::commit(const fs::path& partial, const fs::path& target, const std::string& policy) {
  if (policy == "overwrite") {
    if (::rename(partial.c_str(), target.c_str()) != 0) {
      throw std::system_error(errno, std::generic_category(), "replace target");
    }
    return;
  }
  // One exclusive rename: nothing is replaced, and a crash never leaves an empty file under the
  // final name.
  if (safe_fs::renameSharedPathExclusive(partial, target)) return;
  if (errno == EEXIST) throw RemoteFilesFailure("目标文件已存在");
  throw std::system_error(errno, std::generic_category(), "commit target");
}

void IncomingUploadCoordinator::committed(const QString& scopeKey, const std::optional<SharedFolder>& share,
                                          const QString& path, const QString& sender,
                                          const std::shared_ptr<RemoteFileCancellation>& cancel,
                                          const std::optional<QString>& inboxRoot, SharedEntryKind kind) {
  if (scopeKey.isEmpty() || scopeKey != scope() || (cancel && cancel->isCancelled())) return;
  if (share) {
    if (c_.onShareWritten) c_.onShareWritten(*share);
    return;
  }
  if (!inboxRoot) return;
  if (c_.inbox) c_.inbox->received(path, sender);
  if (c_.onInboxArrival) c_.onInboxArrival(InboxItem{scopeKey, kind, path, *inboxRoot});
}

QCoro::Task<void> IncomingUploadCoordinator::fail(HttpResponse& response, QString transferId, std::int64_t taskId,
                                                  QString message) {
  c_.observer->fail(transferId, message);
  try {
    co_await c_.api->fail(taskId, message);
  } catch (...) {
  }
  co_await replyStatus(response, 409);
}

namespace {

// An upload refused before its bytes are taken: the transfer fails with the message and the
// request gets 409, with the header that says why when there is one. A refused claim leaves the
// task to the service; every other refusal fails it there too.
struct UploadRefusal {
  using Header = std::pair<QByteArray, QByteArray>;
  explicit UploadRefusal(QString text, bool fails = true, std::optional<Header> why = std::nullopt)
      : message(std::move(text)), failsTask(fails), header(std::move(why)) {}

  QString message;
  bool failsTask;
  std::optional<Header> header;
};

}  // namespace

// One pushed upload while it runs: what its clean-up and its failure report need.
struct IncomingUploadCoordinator::Upload {
  LanUploadTicketClaims claims;
  QString transferId;
  QString scopeKey;
  std::optional<SharedFolder> share;
  std::shared_ptr<RemoteFileCancellation> token = std::make_shared<RemoteFileCancellation>();
  bool reporting = false;  // the task is ours to report
  std::optional<fs::path> partial;
  std::optional<std::string> reservedKey;
};

QCoro::Task<void> IncomingUploadCoordinator::handle(HttpRequest& request, HttpResponse& response,
                                                    LanUploadTicketClaims claims) {
  Upload upload;
  upload.transferId = QStringLiteral("lan-upload-%1").arg(claims.taskId);
  upload.scopeKey = scope();
  if (request.method() != "PUT" && request.method() != "POST") {
    response.setHeader("allow", "PUT, POST");
    co_await replyStatus(response, 405);
    co_return;
  }
  if (!claims.inbox) upload.share = findFolder(QString::fromStdString(claims.folderLocalId));
  if (upload.scopeKey.isEmpty()) {
    co_await replyStatus(response, 401);
    co_return;
  }
  const auto pair = std::make_pair(upload.scopeKey, claims.taskId);
  if (!active_.insert(pair).second) {
    co_await replyStatus(response, 409);
    co_return;
  }
  upload.claims = std::move(claims);
  std::weak_ptr<bool> alive = alive_;
  startObserving(request, response, upload);
  upload.reporting = upload.share.has_value();

  std::optional<UploadRefusal> refusal;
  std::exception_ptr failure;
  try {
    co_await receiveUpload(request, response, upload);
  } catch (const UploadRefusal& refused) {
    refusal = refused;
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  if (refusal) {
    try {
      co_await refuse(response, upload, refusal->message, refusal->failsTask, refusal->header);
    } catch (...) {
      failure = std::current_exception();
    }
    if (alive.expired()) co_return;
  }
  if (failure) co_await failUpload(response, upload, failure);
  if (alive.expired()) co_return;
  if (upload.reservedKey) reserved_.erase(*upload.reservedKey);
  active_.erase(pair);
}

void IncomingUploadCoordinator::startObserving(HttpRequest& request, HttpResponse& response, const Upload& upload) {
  HttpResponse* reply = &response;
  std::function<void()> onCancel = [token = upload.token, reply] {
    token->cancel();
    reply->abort();
  };
  const QString fileName = QString::fromStdString(upload.claims.fileName);
  c_.observer->start(
      fileName, onCancel, TransferPath::lan, upload.transferId,
      {.direction = TransferDirection::incoming, .role = TransferRole::receive, .totalBytes = upload.claims.fileSize});
  c_.observer->markLanEndpoint(upload.transferId, request.peerAddress());
  c_.observer->markPhase(upload.transferId, TransferPhase::transferring);
}

QCoro::Task<void> IncomingUploadCoordinator::refuse(HttpResponse& response, const Upload& upload, QString message,
                                                    bool failsTask,
                                                    std::optional<std::pair<QByteArray, QByteArray>> header) {
  if (header) response.setHeader(header->first, header->second);
  if (failsTask) {
    co_await fail(response, upload.transferId, upload.claims.taskId, message);
    co_return;
  }
  c_.observer->fail(upload.transferId, message);
  co_await replyStatus(response, 409);
}

QCoro::Task<void> IncomingUploadCoordinator::failUpload(HttpResponse& response, const Upload& upload,
                                                        std::exception_ptr failure) {
  if (upload.partial) ::unlink(upload.partial->c_str());
  const QString message = messageOf(failure);
  if (!upload.reporting || scope() != upload.scopeKey) {
    c_.observer->fail(upload.transferId, QStringLiteral("接收请求已失效"));
    co_await replyStatus(response, 409);
    co_return;
  }
  if (!upload.token->isCancelled() && !isCancellation(failure)) {
    co_await fail(response, upload.transferId, upload.claims.taskId, message);
    co_return;
  }
  c_.observer->cancel(upload.transferId, message);
  try {
    co_await c_.api->fail(upload.claims.taskId, message);
  } catch (...) {
  }
  co_await replyStatus(response, 409);
}

QCoro::Task<IncomingUploadCoordinator::UploadPlace> IncomingUploadCoordinator::placeUpload(Upload& upload) {
  const LanUploadTicketClaims& claims = upload.claims;
  const std::optional<QString> root = co_await targetRoot(claims.inbox, upload.share);
  if (!root || !retainsRoot(upload.scopeKey, *root, upload.share)) {
    throw UploadRefusal{claims.inbox ? QStringLiteral("默认接收目录不可用") : QStringLiteral("共享文件夹已移除")};
  }
  if (claims.inbox) {
    if (!co_await c_.api->claim(claims.taskId)) throw UploadRefusal{QStringLiteral("接收凭据已使用或过期"), false};
    upload.reporting = true;
  }
  std::optional<fs::path> target = resolveTarget(*root, claims);
  if (!target) throw UploadRefusal{QStringLiteral("上传目标路径无效")};
  target = resolveConflictTarget(*root, *target, claims);
  if (!target) {
    throw UploadRefusal{QStringLiteral("目标文件已存在"), true,
                        UploadRefusal::Header("X-Upload-Rejection", "name-conflict")};
  }
  upload.reservedKey = targetKey(*target);
  const std::optional<std::string> canonical = SharedFileResolver::canonicalDirectory(root->toStdString());
  const std::optional<fs::path> folder =
      canonical ? sharedTransferDirectory(*canonical, slashes(claims.destinationPath), false) : std::nullopt;
  if (!folder || safe_fs::normalised(*folder) != target->parent_path()) {
    throw UploadRefusal{QStringLiteral("目标文件夹不存在")};
  }
  co_return UploadPlace{*root, *target};
}

QCoro::Task<void> IncomingUploadCoordinator::receiveUpload(HttpRequest& request, HttpResponse& response,
                                                           Upload& upload) {
  std::weak_ptr<bool> alive = alive_;
  const UploadPlace place = co_await placeUpload(upload);
  const LanUploadTicketClaims& claims = upload.claims;
  const fs::path& target = place.target;
  const std::string partialName = ".incoming-" + std::to_string(claims.taskId) + "-" + transferUuidV4() + ".partial";
  safe_fs::Descriptor file(createPartial(target.parent_path(), partialName));
  upload.partial = target.parent_path() / partialName;
  if (const auto length = request.contentLength(); length && *length != claims.fileSize) {
    throw RemoteFileIntegrityFailure("上传文件大小不一致");
  }
  TransferObserver* observer = c_.observer;
  auto firstByte = std::make_shared<bool>(false);
  std::function<void(std::int64_t)> progress = [observer, transferId = upload.transferId,
                                                firstByte](std::int64_t bytes) {
    if (!*firstByte) {
      *firstByte = true;
      observer->markFirstByte(transferId);
    }
    observer->progress(transferId, bytes);
  };
  const LanUploadReceived received =
      co_await receiveLanUpload(request, response, file.get(), claims.fileSize, upload.token, progress);
  file.reset();
  if (alive.expired()) co_return;
  upload.token->throwIfCancelled();
  const QString expected = QString::fromStdString(claims.sha256).toLower();
  if (!expected.isEmpty() && QString::fromStdString(received.digest) != expected) {
    throw RemoteFileIntegrityFailure("上传文件校验失败");
  }
  const std::optional<std::string> canonical = SharedFileResolver::canonicalDirectory(place.root.toStdString());
  if (!canonical || !strictlyWithin(fs::path(*canonical), target) || containsSymlink(*canonical, target)) {
    throw RemoteFilesFailure("上传目标路径无效");
  }
  if (!retainsRoot(upload.scopeKey, place.root, upload.share) || upload.token->isCancelled()) {
    throw RemoteFileCancelled();
  }
  commit(*upload.partial, target, claims.conflictPolicy);
  upload.partial.reset();
  co_await acknowledgeUpload(response, upload, place, received);
}

QCoro::Task<void> IncomingUploadCoordinator::acknowledgeUpload(HttpResponse& response, const Upload& upload,
                                                               const UploadPlace& place,
                                                               const LanUploadReceived& received) {
  std::weak_ptr<bool> alive = alive_;
  const std::optional<SharedFolder>& share = upload.share;
  const QString storedName = QString::fromStdString(place.target.filename().string());
  const QString digest = QString::fromStdString(received.digest);
  const bool acknowledged =
      co_await completeOrQueue(upload.scopeKey, upload.claims.taskId, received.bytes, digest, storedName);
  if (alive.expired()) co_return;
  const QString targetPath = QString::fromStdString(place.target.string());
  if (share || acknowledged) {
    committed(upload.scopeKey, share, targetPath, QString::fromStdString(upload.claims.senderName), upload.token,
              share ? std::nullopt : std::optional<QString>(place.root));
  }
  c_.observer->finish(upload.transferId, storedName, share ? std::nullopt : std::optional<QString>(targetPath));
  response.setStatus(acknowledged ? 201 : 202);
  response.setHeader("x-upload-sha256", received.digest.c_str());
  response.setHeader("X-Upload-File-Name", encodeName(storedName));
  response.setContentLength(0);
  co_await response.close();
}

QCoro::Task<bool> IncomingUploadCoordinator::completeOrQueue(QString scopeKey, std::int64_t taskId, std::int64_t size,
                                                             QString digest, std::optional<QString> storedName) {
  if (scope() != scopeKey) co_return false;
  std::weak_ptr<bool> alive = alive_;
  bool acknowledged = false;
  try {
    co_await c_.api->complete(taskId, size, digest, storedName);
    acknowledged = true;
  } catch (...) {
  }
  if (alive.expired()) co_return false;
  if (acknowledged) {
    if (receipts_.erase(taskId))
      receiptOrder_.erase(std::remove(receiptOrder_.begin(), receiptOrder_.end(), taskId), receiptOrder_.end());
    saveReceipts(scopeKey);
    co_return true;
  }
  if (!scopeKey.isEmpty()) {
    IncomingUploadReceipt receipt;
    receipt.storedName = storedName;
    receipt.taskId = taskId;
    receipt.fileSize = size;
    receipt.sha256 = digest;
    receipt.createdAt = clock_.now().toLocalTime();
    putReceipt(receipt);
    trimReceipts();
    saveReceipts(scopeKey);
  }
  co_return false;
}

void IncomingUploadCoordinator::putReceipt(IncomingUploadReceipt receipt) {
  const std::int64_t id = receipt.taskId;
  if (!receipts_.count(id)) receiptOrder_.push_back(id);
  receipts_[id] = std::move(receipt);
}

void IncomingUploadCoordinator::trimReceipts() {
  while (receipts_.size() > SharedPreferencesIncomingUploadReceiptStore::kMaxReceipts) {
    auto oldest = std::min_element(receiptOrder_.begin(), receiptOrder_.end(), [&](std::int64_t a, std::int64_t b) {
      return receipts_.at(a).createdAt < receipts_.at(b).createdAt;
    });
    receipts_.erase(*oldest);
    receiptOrder_.erase(oldest);
  }
}

void IncomingUploadCoordinator::saveReceipts(const QString& scopeKey) {
  if (scopeKey.isEmpty() || !c_.receiptStore) return;
  std::vector<IncomingUploadReceipt> ordered;
  for (std::int64_t id : receiptOrder_) ordered.push_back(receipts_.at(id));
  try {
    c_.receiptStore->save(scopeKey, ordered);
  } catch (...) {
  }
}

QCoro::Task<void> IncomingUploadCoordinator::initialize() {
  const QString scopeKey = scope();
  if (scopeKey.isEmpty() || loadedScope_ == scopeKey) co_return;
  if (loading_) {
    Completer<> pending = *loading_;
    co_await pending;
    if (loadedScope_ == scopeKey) co_return;
  }
  Completer<> mine;
  loading_ = mine;
  std::exception_ptr failure;
  try {
    SharedPreferencesIncomingUploadReceiptStore* store = c_.receiptStore;
    std::vector<IncomingUploadReceipt> loaded;
    if (store) {
      // The store is read on the UI thread: one small preference value.
      loaded = store->load(scopeKey);
    }
    if (scope() == scopeKey) {
      receipts_.clear();
      receiptOrder_.clear();
      for (IncomingUploadReceipt& receipt : loaded) putReceipt(std::move(receipt));
      loadedScope_ = scopeKey;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  loading_.reset();
  if (failure) {
    mine.fail(failure);
    std::rethrow_exception(failure);
  }
  mine.complete();
}

QCoro::Task<void> IncomingUploadCoordinator::reconcile() {
  co_await initialize();
  const QString scopeKey = scope();
  if (scopeKey.isEmpty() || reconciling_ || receipts_.empty()) co_return;
  reconciling_ = true;
  std::weak_ptr<bool> alive = alive_;
  std::exception_ptr failure;
  try {
    const std::vector<std::int64_t> order = receiptOrder_;
    std::vector<IncomingUploadReceipt> snapshot;
    for (std::int64_t id : order) snapshot.push_back(receipts_.at(id));
    for (const IncomingUploadReceipt& receipt : snapshot) {
      if (scope() != scopeKey) {
        reconciling_ = false;
        co_return;
      }
      bool sent = false;
      try {
        co_await c_.api->complete(receipt.taskId, receipt.fileSize, receipt.sha256, receipt.storedName);
        sent = true;
      } catch (...) {
      }
      if (alive.expired()) co_return;
      if (sent) {
        receipts_.erase(receipt.taskId);
        receiptOrder_.erase(std::remove(receiptOrder_.begin(), receiptOrder_.end(), receipt.taskId),
                            receiptOrder_.end());
      } else if (receipts_.count(receipt.taskId)) {
        receipts_[receipt.taskId].attempts = receipt.attempts + 1;
      }
    }
    if (scope() == scopeKey) saveReceipts(scopeKey);
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  reconciling_ = false;
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> IncomingUploadCoordinator::pause(std::chrono::milliseconds duration) {
  Completer<> ended;
  auto timer = clock_.createTimer([ended]() mutable { ended.complete(); });
  timer->start(duration, false);
  co_await ended;
}

QCoro::Task<bool> IncomingUploadCoordinator::confirmArchive(QString scopeKey, std::int64_t taskId, std::int64_t bytes,
                                                            QString digest, QString name, QString sender,
                                                            std::shared_ptr<RemoteFileCancellation> token,
                                                            std::optional<QString> inboxRoot) {
  const bool acknowledged = co_await completeOrQueue(scopeKey, taskId, bytes, digest, name);
  if (acknowledged && inboxRoot) {
    const QString path = QString::fromStdString((fs::path(inboxRoot->toStdString()) / name.toStdString()).string());
    committed(scopeKey, std::nullopt, path, sender, token, inboxRoot, SharedEntryKind::folder);
  }
  co_return acknowledged;
}

QCoro::Task<void> IncomingUploadCoordinator::handleArchive(HttpRequest& request, HttpResponse& response,
                                                           LanArchiveTicket ticket, std::optional<SharedFolder> share,
                                                           std::shared_ptr<RemoteFileCancellation> token) {
  const std::optional<QString> root = co_await targetRoot(ticket.inbox, share);
  if (!root) {
    co_await replyStatus(response, 409);
    co_return;
  }
  co_await receiveArchive(request, response, std::move(ticket), *root, std::move(share), std::move(token));
}

// One pushed archive while it runs: what its clean-up and its failure report need.
struct IncomingUploadCoordinator::ArchiveUpload {
  LanArchiveTicket ticket;
  QString root;
  std::optional<SharedFolder> share;
  std::shared_ptr<RemoteFileCancellation> token;
  QString scopeKey;
  QString transferId;
  bool claimed = false;
  bool committed = false;
  std::optional<SharedArchiveDestination> staging{};
  // When the body's deadline was last armed: its cut ends the response with an error, which
  // cancels the token too, yet a body that went silent is a failure, not a cancellation.
  std::shared_ptr<std::optional<QDateTime>> deadlineArmed = std::make_shared<std::optional<QDateTime>>();
};

QCoro::Task<void> IncomingUploadCoordinator::receiveArchive(HttpRequest& request, HttpResponse& response,
                                                            LanArchiveTicket ticket, QString root,
                                                            std::optional<SharedFolder> share,
                                                            std::shared_ptr<RemoteFileCancellation> token) {
  const QString scopeKey = scope();
  if (scopeKey.isEmpty() || !retainsRoot(scopeKey, root, share)) {
    co_await LanArchiveServer::archiveReply(response, 404);
    co_return;
  }
  QString type = QString::fromUtf8(request.header("content-type").value_or(QByteArray()));
  type = type.section(';', 0, 0).trimmed().toLower();
  if (type != QString::fromUtf8(kArchiveType)) {
    co_await LanArchiveServer::archiveReply(response, 415);
    co_return;
  }
  const QString transferId = QStringLiteral("lan-archive-upload-%1").arg(ticket.taskId);
  ArchiveUpload upload{.ticket = std::move(ticket),
                       .root = std::move(root),
                       .share = std::move(share),
                       .token = std::move(token),
                       .scopeKey = scopeKey,
                       .transferId = transferId};
  std::weak_ptr<bool> alive = alive_;
  std::exception_ptr failure;
  try {
    co_await takeArchive(request, response, upload);
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  if (failure && upload.committed) {
    co_await cleanArchive(upload);
    co_return;
  }
  if (failure) co_await failArchive(response, upload, failure);
  if (alive.expired()) co_return;
  co_await cleanArchive(upload);
}

QCoro::Task<void> IncomingUploadCoordinator::cleanArchive(ArchiveUpload& upload) {
  std::weak_ptr<bool> alive = alive_;
  std::optional<SharedArchiveDestination>& destination = upload.staging;
  if (!destination) co_return;
  for (int attempt = 0; attempt < 5; ++attempt) {
    bool retry = false;
    try {
      destination->clean();
      break;
    } catch (const fs::filesystem_error&) {
      retry = attempt < 4;
    }
    if (!retry) break;
    co_await pause(std::chrono::milliseconds(25 << attempt));
    if (alive.expired()) co_return;
  }
  destination.reset();
}

QCoro::Task<void> IncomingUploadCoordinator::takeArchive(HttpRequest& request, HttpResponse& response,
                                                         ArchiveUpload& upload) {
  std::weak_ptr<bool> alive = alive_;
  const LanArchiveTicket& ticket = upload.ticket;
  const std::shared_ptr<RemoteFileCancellation>& token = upload.token;
  const std::optional<std::string> canonical =
      c_.resolver.canonicalShare(upload.root.toStdString(), SharedEntryKind::folder);
  const std::optional<fs::path> destination =
      canonical ? sharedTransferDirectory(*canonical, slashes(ticket.destinationPath), false) : std::nullopt;
  if (!destination) {
    co_await LanArchiveServer::archiveReply(response, 404);
    co_return;
  }
  token->throwIfCancelled();
  upload.claimed = co_await c_.api->claim(ticket.taskId);
  if (alive.expired()) co_return;
  if (!upload.claimed) {
    co_await LanArchiveServer::archiveReply(response, 409, QStringLiteral("task-used"));
    co_return;
  }
  token->throwIfCancelled();
  std::function<void()> onCancel = [token] { token->cancel(); };
  c_.observer->start(
      QString::fromStdString(ticket.rootName), onCancel, TransferPath::lan, upload.transferId,
      {.direction = TransferDirection::incoming, .role = TransferRole::receive, .totalBytes = ticket.totalBytes});
  c_.observer->markLanEndpoint(upload.transferId, request.peerAddress());
  c_.observer->markPhase(upload.transferId, TransferPhase::transferring);
  upload.staging.emplace(SharedArchiveDestination::create(*destination, ticket.taskId));
  const ArchiveSummary summary = co_await receiveArchiveBytes(request, response, upload);
  if (alive.expired()) co_return;
  if (scope() != upload.scopeKey || !retainsRoot(upload.scopeKey, upload.root, upload.share) || token->isCancelled()) {
    throw RemoteFileCancelled();
  }
  const fs::path finalPath = upload.staging->commit(ticket.rootName, ticket.conflictPolicy, *token);
  upload.committed = true;
  co_await cleanArchive(upload);
  if (alive.expired()) co_return;
  co_await acknowledgeArchive(response, upload, summary, finalPath);
}

QCoro::Task<ArchiveSummary> IncomingUploadCoordinator::receiveArchiveBytes(HttpRequest& request, HttpResponse& response,
                                                                           ArchiveUpload& upload) {
  HttpRequest* source = &request;
  HttpResponse* reply = &response;
  Clock* clock = &clock_;
  std::function<QCoro::Task<std::optional<QByteArray>>()> input =
      [source, reply, clock, deadlineArmed = upload.deadlineArmed]() -> QCoro::Task<std::optional<QByteArray>> {
    reply->setDeadline(kBodyIdle);
    *deadlineArmed = clock->now();
    std::optional<QByteArray> chunk;
    try {
      chunk = co_await source->readBody();
    } catch (const HttpConnectionClosed&) {
      throw SharedArchiveFailure("目录上传中断或无法写入磁盘");
    }
    if (!chunk) {
      reply->clearDeadline();
      deadlineArmed->reset();
    }
    co_return chunk;
  };
  TransferObserver* observer = c_.observer;
  auto firstByte = std::make_shared<bool>(false);
  std::function<void(std::int64_t, std::int64_t)> progress = [observer, transferId = upload.transferId, firstByte](
                                                                 std::int64_t files, std::int64_t bytes) {
    if (!*firstByte) {
      *firstByte = true;
      observer->markFirstByte(transferId);
    }
    observer->progress(transferId, bytes, {.totalBytes = std::nullopt, .totalFiles = std::nullopt, .files = files});
  };
  co_return co_await receiveArchiveBody(std::move(input), upload.staging->stagingDirectory().string(),
                                        upload.ticket.limits, upload.ticket.totalBytes, upload.token,
                                        std::move(progress));
}

QCoro::Task<void> IncomingUploadCoordinator::acknowledgeArchive(HttpResponse& response, const ArchiveUpload& upload,
                                                                const ArchiveSummary& summary,
                                                                const fs::path& finalPath) {
  std::weak_ptr<bool> alive = alive_;
  const QString& scopeKey = upload.scopeKey;
  const std::optional<SharedFolder>& share = upload.share;
  const QString name = QString::fromStdString(finalPath.filename().string());
  if (scope() == scopeKey && share) {
    committed(scopeKey, share, QString::fromStdString(finalPath.string()),
              QString::fromStdString(upload.ticket.senderName), nullptr, std::nullopt);
  }
  // Named first: g++ 12 destroys a conditional's temporary twice inside a co_await operand.
  std::optional<QString> inboxRoot;
  if (!share) inboxRoot = upload.root;
  const QString digest = QString::fromStdString(summary.digest);
  const QString sender = QString::fromStdString(upload.ticket.senderName);
  const bool acknowledged = co_await confirmArchive(scopeKey, upload.ticket.taskId, summary.bytes, digest, name, sender,
                                                    upload.token, inboxRoot);
  if (alive.expired()) co_return;
  c_.observer->progress(upload.transferId, summary.bytes,
                        {.totalBytes = std::nullopt, .totalFiles = summary.files, .files = summary.files});
  c_.observer->finish(upload.transferId, name, QString::fromStdString(finalPath.string()));
  response.setHeader("x-archive-sha256", QByteArray::fromStdString(summary.digest));
  response.setHeader("x-upload-folder-name", encodeName(name));
  co_await LanArchiveServer::archiveReply(response, acknowledged ? 201 : 202);
}

namespace {

// Why an archive failed, as its transfer, its task and its reply say it.
struct ArchiveFailure {
  QString message = QStringLiteral("目录上传中断或无法写入磁盘");
  bool conflict = false;
  bool limit = false;
};

ArchiveFailure archiveFailureOf(const std::exception_ptr& failure) {
  ArchiveFailure known;
  try {
    std::rethrow_exception(failure);
  } catch (const SharedArchiveConflict& error) {
    known.conflict = true;
    known.message = QString::fromUtf8(error.what());
  } catch (const SharedArchiveLimit& error) {
    known.limit = true;
    known.message = QString::fromUtf8(error.what());
  } catch (const RemoteFilesFailure& error) {
    known.message = QString::fromUtf8(error.what());
  } catch (...) {
  }
  return known;
}

}  // namespace

QCoro::Task<void> IncomingUploadCoordinator::failArchive(HttpResponse& response, ArchiveUpload& upload,
                                                         std::exception_ptr failure) {
  std::weak_ptr<bool> alive = alive_;
  const std::optional<QDateTime>& armed = *upload.deadlineArmed;
  const bool silent = armed && armed->msecsTo(clock_.now()) >= kBodyIdle.count();
  const bool cancelled = !silent && (upload.token->isCancelled() || isCancellation(failure));
  const ArchiveFailure known = archiveFailureOf(failure);
  if (cancelled) {
    c_.observer->cancel(upload.transferId, QStringLiteral("目录上传已取消"));
  } else if (upload.claimed) {
    c_.observer->fail(upload.transferId, known.message);
  }
  co_await cleanArchive(upload);
  if (alive.expired()) co_return;
  if (upload.claimed && scope() == upload.scopeKey) {
    try {
      if (cancelled) {
        co_await c_.api->cancel(upload.ticket.taskId);
      } else {
        co_await c_.api->fail(upload.ticket.taskId, known.message);
      }
    } catch (...) {
    }
    if (alive.expired()) co_return;
  }
  if (!cancelled) {
    const int status = known.conflict ? 409 : known.limit ? 413 : upload.claimed ? 422 : 503;
    std::optional<QString> rejection;
    if (known.conflict) rejection = QStringLiteral("name-conflict");
    co_await LanArchiveServer::archiveReply(response, status, rejection);
  }
}

}  // namespace velmora

namespace velmora {

namespace {

constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// What a pull's download left on disk: its length and digest, read once in a worker.
QCoro::Task<std::pair<std::int64_t, std::string>> measurePartial(fs::path partial,
                                                                 std::shared_ptr<RemoteFileCancellation> token) {
  std::function<std::pair<std::int64_t, std::string>(const RemoteFileCancellation&,
                                                     const std::function<void(std::int64_t)>&)>
      body = [partial](const RemoteFileCancellation& cancellation, const std::function<void(std::int64_t)>&) {
        safe_fs::Descriptor file(::open(partial.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
          throw std::system_error(errno, std::generic_category(), "open received file");
        }
        LanSha256 sha(LanSha256::kDefaultBlockSize);
        std::vector<char> block(LanSha256::kDefaultBlockSize);
        std::int64_t length = 0;
        for (;;) {
          cancellation.throwIfCancelled();
          const ssize_t got = ::read(file.get(), block.data(), block.size());
          if (got < 0 && errno == EINTR) continue;
          if (got < 0) throw std::system_error(errno, std::generic_category(), "read received file");
          if (got == 0) break;
          sha.add(std::string_view(block.data(), static_cast<std::size_t>(got)));
          length += got;
        }
        return std::make_pair(length, sha.finish());
      };
  co_return co_await runLanWorker<std::pair<std::int64_t, std::string>>(std::move(body), std::move(token));
}

QString pullFailureMessage(const std::exception_ptr& failure, const std::shared_ptr<RemoteFileCancellation>& token) {
  if (token->isCancelled() || isCancellation(failure)) return QStringLiteral("复制已取消");
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteFilesFailure& known) {
    if (*known.what()) return QString::fromUtf8(known.what());
  } catch (...) {
  }
  return QStringLiteral("无法写入目标共享文件夹");
}

// Removes a pull's partial file, and the resume partial and metadata a download may have left
// beside it (its random name is never resumed), when the pull's frame ends however it ends.
struct PullLeftovers {
  std::optional<fs::path> partial;
  bool committed = false;  // the partial file became the target
  void remove() {
    if (!partial) return;
    const RemoteDownloadPartial resume(*partial, std::string());
    if (!committed) ::unlink(partial->c_str());
    ::unlink(resume.file().c_str());
    ::unlink(resume.metadata().c_str());
    partial.reset();
  }
  ~PullLeftovers() { remove(); }
};

}  // namespace

void IncomingUploadCoordinator::cancelPull(std::int64_t taskId) {
  auto it = pulls_.find(taskId);
  if (it == pulls_.end()) return;
  std::shared_ptr<RemoteFileCancellation> token = it->second.cancel;
  token->cancel();
}

void IncomingUploadCoordinator::cancelPulls() {
  // Tokens first: a cancellation's listeners may end a pull, which changes the map.
  std::vector<std::shared_ptr<RemoteFileCancellation>> tokens;
  for (const auto& [_, pull] : pulls_) tokens.push_back(pull.cancel);
  for (const auto& token : tokens) token->cancel();
}

void IncomingUploadCoordinator::cancelPullFolder(const QString& localId) {
  std::vector<std::shared_ptr<RemoteFileCancellation>> tokens;
  for (const auto& [_, pull] : pulls_)
    if (pull.folder == localId) tokens.push_back(pull.cancel);
  for (const auto& token : tokens) token->cancel();
}

QString IncomingUploadCoordinator::createDirectory(const fs::path& folder, const std::string& name,
                                                   RemoteTransferConflictPolicy policy) {
  for (int n = 0; n <= kMaxRenames; ++n) {
    const std::string candidate = n == 0 ? name : remoteDownloadVariant(fs::path(name), n).string();
    const fs::path path = folder / candidate;
    const std::string key = targetKey(path);
    if (!reserved_.count(key)) {
      reserved_.insert(key);
      bool taken = true;
      try {
        const std::optional<safe_fs::EntryKind> kind = safe_fs::kindOf(path);
        if (!kind) throw std::system_error(errno, std::generic_category(), "inspect target folder");
        if (*kind == safe_fs::EntryKind::missing) {
          safe_fs::Descriptor parent(safe_fs::openDirectoryPath(folder));
          if (!parent || ::mkdirat(parent.get(), candidate.c_str(), 0755) != 0) {
            throw std::system_error(errno, std::generic_category(), "create folder");
          }
          taken = false;
        } else if (*kind == safe_fs::EntryKind::directory && policy == RemoteTransferConflictPolicy::overwrite) {
          taken = false;
        }
      } catch (...) {
        reserved_.erase(key);
        throw;
      }
      reserved_.erase(key);
      if (!taken) return QString::fromStdString(candidate);
    }
    if (policy != RemoteTransferConflictPolicy::rename) break;
  }
  throw RemoteFilesFailure("目标目录已有同名项目");
}

// One pull while it runs: its task, where it goes, and what its clean-up needs.
struct IncomingUploadCoordinator::PullRun {
  const ShareUploadIntent& task;
  QString scopeKey;
  std::optional<SharedFolder> share;
  std::shared_ptr<RemoteFileCancellation> token;
  QString transferId;
  PullLeftovers leftovers{};
  std::optional<std::string> reservedKey{};
  QString root{};
  std::string canonical{};  // the root, resolved
};

QCoro::Task<void> IncomingUploadCoordinator::pull(ShareUploadIntent task, PullDownload download, PullStatus status) {
  const bool toInbox = task.inbox;
  std::optional<SharedFolder> share;
  if (!toInbox) share = findFolder(task.folderLocalId);
  const QString scopeKey = scope();
  if (scopeKey.isEmpty()) co_return;
  if (task.id <= 0 || task.transport != QLatin1String("pull") || pulls_.count(task.id) || pulls_.size() >= kMaxPulls) {
    co_return;
  }
  if (toInbox &&
      (task.isDirectory || !task.destinationPath.isEmpty() || !task.folderLocalId.isEmpty() || task.sha256.isEmpty())) {
    co_return;
  }
  auto token = std::make_shared<RemoteFileCancellation>();
  pulls_[task.id] = Pull{token, task.folderLocalId};
  std::weak_ptr<bool> alive = alive_;

  // Receipts are read before a task is judged new: a task completed here must not be fetched again.
  try {
    co_await initialize();
  } catch (...) {
  }
  if (alive.expired()) co_return;
  if (receipts_.count(task.id)) {
    std::exception_ptr failure;
    try {
      co_await reconcile();
    } catch (...) {
      failure = std::current_exception();
    }
    if (alive.expired()) co_return;
    pulls_.erase(task.id);
    if (failure) std::rethrow_exception(failure);
    co_return;
  }

  const QString transferId = QStringLiteral("pull-upload-%1").arg(task.id);
  std::function<void()> onCancel = [token] { token->cancel(); };
  c_.observer->start(
      task.fileName, onCancel, TransferPath::lan, transferId,
      {.direction = TransferDirection::incoming, .role = TransferRole::receive, .totalBytes = task.fileSize});

  PullRun run{.task = task, .scopeKey = scopeKey, .share = std::move(share), .token = token, .transferId = transferId};
  std::exception_ptr failure;
  try {
    co_await runPull(run, download, status);
  } catch (...) {
    failure = std::current_exception();
  }
  run.leftovers.remove();
  if (alive.expired()) co_return;
  if (failure) {
    const QString message = pullFailureMessage(failure, token);
    c_.observer->fail(transferId, message);
    if (scope() == scopeKey) {
      try {
        co_await c_.api->fail(task.id, message);
      } catch (...) {
      }
      if (alive.expired()) co_return;
    }
  }
  if (run.reservedKey) reserved_.erase(*run.reservedKey);
  pulls_.erase(task.id);
}

QCoro::Task<void> IncomingUploadCoordinator::runPull(PullRun& run, const PullDownload& download,
                                                     const PullStatus& status) {
  std::weak_ptr<bool> alive = alive_;
  const ShareUploadIntent& task = run.task;
  const std::optional<QString> root = co_await targetRoot(task.inbox, run.share);
  if (alive.expired()) co_return;
  const std::optional<std::string> canonical =
      root ? c_.resolver.canonicalShare(root->toStdString(), SharedEntryKind::folder) : std::nullopt;
  if (!canonical || !retainsRoot(run.scopeKey, *root, run.share)) throw RemoteFilesFailure("目标接收目录不可用");
  run.root = *root;
  run.canonical = *canonical;

  const ShareUploadIntent before = co_await status(task.id, run.token);
  if (alive.expired()) co_return;
  if (before.status != QLatin1String("pending")) throw RemoteFileCancelled();

  if (task.inbox) {
    const bool claimed = co_await c_.api->claim(task.id);
    if (alive.expired()) co_return;
    if (!claimed) {
      c_.observer->fail(run.transferId, QStringLiteral("接收凭据已使用或过期"));
      co_return;
    }
  }
  run.token->throwIfCancelled();
  if (!task.isDirectory) {
    co_await pullFile(run, download, status);
  } else {
    co_await pullFolder(run);
  }
}

QCoro::Task<void> IncomingUploadCoordinator::pullFile(PullRun& run, const PullDownload& download,
                                                      const PullStatus& status) {
  std::weak_ptr<bool> alive = alive_;
  const ShareUploadIntent& task = run.task;
  const std::shared_ptr<RemoteFileCancellation>& token = run.token;
  const bool toInbox = task.inbox;
  const QString canonicalRoot = QString::fromStdString(run.canonical);
  LanUploadTicketClaims claims;
  claims.taskId = task.id;
  claims.folderLocalId = task.folderLocalId.toStdString();
  claims.destinationPath = task.destinationPath.toStdString();
  claims.fileName = task.fileName.toStdString();
  claims.fileSize = task.fileSize;
  claims.sha256 = task.sha256.toStdString();
  claims.conflictPolicy = toString(task.conflictPolicy);
  claims.expiresAt = clock_.now().toMSecsSinceEpoch() + 900'000;
  claims.inbox = false;
  if (!task.source || task.source->isDirectory || task.source->size != task.fileSize ||
      task.source->name != task.fileName) {
    throw RemoteFilesFailure("复制的源文件已变化");
  }
  std::optional<fs::path> target = resolveTarget(canonicalRoot, claims);
  if (target) target = resolveConflictTarget(canonicalRoot, *target, claims);
  if (!target) throw RemoteFilesFailure("目标路径不可用或已有同名文件");
  run.reservedKey = targetKey(*target);
  const fs::path partial =
      target->parent_path() / (".incoming-" + std::to_string(task.id) + "-" + transferUuidV4() + ".partial");
  run.leftovers.partial = partial;

  co_await download(*task.source, partial, run.transferId, token);
  if (alive.expired()) co_return;
  const auto [length, digest] = co_await measurePartial(partial, token);
  if (alive.expired()) co_return;
  if (length != task.fileSize || (toInbox && QString::fromStdString(digest) != task.sha256.toLower())) {
    throw RemoteFileIntegrityFailure("收到的文件未通过 SHA-256 校验");
  }
  token->throwIfCancelled();

  const ShareUploadIntent now = co_await status(task.id, token);
  if (alive.expired()) co_return;
  const std::optional<fs::path> folder =
      sharedTransferDirectory(run.canonical, slashes(task.destinationPath.toStdString()), false);
  if (now.status != QLatin1String(toInbox ? "uploading" : "pending") ||
      !retainsRoot(run.scopeKey, run.root, run.share) || !folder ||
      safe_fs::normalised(*folder) != target->parent_path() || containsSymlink(fs::path(run.canonical), *target) ||
      token->isCancelled()) {
    throw RemoteFileCancelled();
  }
  commit(partial, *target, claims.conflictPolicy);
  run.leftovers.committed = true;
  const QString storedName = QString::fromStdString(target->filename().string());
  const QString digestText = QString::fromStdString(digest);
  const bool acknowledged = co_await completeOrQueue(run.scopeKey, task.id, task.fileSize, digestText, storedName);
  if (alive.expired()) co_return;
  const QString targetPath = QString::fromStdString(target->string());
  if (acknowledged || run.share) {
    std::optional<QString> inboxRoot;
    if (!run.share) inboxRoot = canonicalRoot;
    committed(run.scopeKey, run.share, targetPath, task.senderName, token, inboxRoot);
  }
  c_.observer->finish(run.transferId, storedName, targetPath);
}

QCoro::Task<void> IncomingUploadCoordinator::pullFolder(PullRun& run) {
  std::weak_ptr<bool> alive = alive_;
  const ShareUploadIntent& task = run.task;
  const std::string fileName = task.fileName.toStdString();
  const std::optional<fs::path> folder =
      sharedTransferDirectory(run.canonical, slashes(task.destinationPath.toStdString()), true);
  if (!folder || !sharedTransferComponent(fileName)) throw RemoteFilesFailure("目标文件夹无效");
  run.token->throwIfCancelled();
  const QString name = createDirectory(*folder, fileName, task.conflictPolicy);
  const QString emptyDigest = QString::fromLatin1(kEmptyDigest);
  co_await completeOrQueue(run.scopeKey, task.id, 0, emptyDigest, name);
  if (alive.expired()) co_return;
  const QString path = QString::fromStdString((*folder / name.toStdString()).string());
  committed(run.scopeKey, run.share, path, task.senderName, nullptr, std::nullopt, SharedEntryKind::folder);
  c_.observer->finish(run.transferId, name, path);
}

QCoro::Task<void> IncomingUploadCoordinator::pullArchive(ShareUploadIntent task, RemoteArchiveTransfers& archives,
                                                         PullStatus status) {
  const QString scopeKey = scope();
  if (scopeKey.isEmpty()) co_return;
  if (task.id <= 0 || task.transport != QLatin1String("pull_archive") || pulls_.count(task.id) ||
      pulls_.size() >= kMaxPulls) {
    co_return;
  }
  std::optional<SharedFolder> share;
  if (!task.inbox) share = findFolder(task.folderLocalId);
  auto token = std::make_shared<RemoteFileCancellation>();
  pulls_[task.id] = Pull{token, task.folderLocalId};
  std::weak_ptr<bool> alive = alive_;
  const std::int64_t id = task.id;
  auto release = [this, alive, id, token] {
    if (alive.expired()) return;
    auto it = pulls_.find(id);
    if (it != pulls_.end() && it->second.cancel == token) pulls_.erase(it);
  };

  std::exception_ptr failure;
  try {
    const std::optional<QString> root = co_await targetRoot(task.inbox, share);
    if (alive.expired()) co_return;
    if (!root) {
      if (scope() == scopeKey) co_await c_.api->fail(id, QStringLiteral("目标接收目录不可用"));
    } else {
      IncomingUploadTasks* api = c_.api;
      const QString rootPath = *root;
      const QString sender = task.senderName;
      std::optional<QString> inboxRoot;
      if (task.inbox) inboxRoot = rootPath;
      IncomingArchivePull run(archives, *c_.observer, c_.resolver);
      run.claim = [api](std::int64_t taskId) { return api->claim(taskId); };
      run.uploadStatus = status;
      run.confirm = [this, alive, sender, token, inboxRoot](QString scopeOf, std::int64_t taskId,
                                                            ArchiveSummary summary, QString name) -> QCoro::Task<bool> {
        if (alive.expired()) co_return false;
        const QString digest = QString::fromStdString(summary.digest);
        co_return co_await confirmArchive(scopeOf, taskId, summary.bytes, digest, name, sender, token, inboxRoot);
      };
      run.fail = [api](std::int64_t taskId, QString message) { return api->fail(taskId, std::move(message)); };
      run.cancelTask = [api](std::int64_t taskId) { return api->cancel(taskId); };
      run.retains = [this, alive, scopeKey, rootPath, share] {
        return !alive.expired() && retainsRoot(scopeKey, rootPath, share);
      };
      run.committed = [this, alive, scopeKey, share, sender](const QString& path) {
        if (alive.expired() || !share) return;
        committed(scopeKey, share, path, sender, nullptr, std::nullopt, SharedEntryKind::folder);
      };
      co_await run.run(task, rootPath, scopeKey, token);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  release();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velmora
