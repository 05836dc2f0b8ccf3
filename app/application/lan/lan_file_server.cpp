#include "application/lan/lan_file_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <map>
#include <unistd.h>

#include <QFileInfo>

#include "core/app_log.h"
#include "core/async.h"
#include "core/off_thread.h"
#include "domain/lan/byte_range.h"
#include "files/lan_sha256.h"
#include "files/linux_archive_file.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "files/safe_file_system.h"
#include "transport/http/http_server.h"

namespace velmora {

namespace {

constexpr const char* kSharingStopped = "共享已停止";
constexpr const char* kFileChanged = "共享文件已变化";
constexpr const char* kConnectionBroken = "局域网连接已中断";
// The end of a response, read and sent after the end check.
constexpr std::int64_t kHeldBackBytes = 4096;

// Reads one opened file with positioned reads on the thread pool. The descriptor stays open
// while a read still runs after the transfer was dropped.
class DescriptorReader final : public LanFileReader {
 public:
  explicit DescriptorReader(std::shared_ptr<LinuxArchiveFile> file) : file_(std::move(file)) {}

  QCoro::Task<void> open(std::int64_t start) override {
    position_ = start;
    co_return;
  }

  QCoro::Task<QByteArray> read(std::int64_t n) override {
    std::shared_ptr<LinuxArchiveFile> file = file_;
    if (!file) throw RemoteFilesFailure(kSharingStopped);
    const std::int64_t at = position_;
    auto work = [file, at, n]() -> QByteArray {
      QByteArray block(static_cast<qsizetype>(n), Qt::Uninitialized);
      const long long filled = safe_fs::readFullyAt(file->descriptor(), block.data(), block.size(), at);
      if (filled < 0) throw RemoteFilesFailure(kFileChanged);
      block.truncate(static_cast<qsizetype>(filled));
      return block;
    };
    QByteArray block = co_await offUiThread(std::move(work));
    position_ += block.size();
    co_return block;
  }

  void close() override { file_.reset(); }

 private:
  std::shared_ptr<LinuxArchiveFile> file_;
  std::int64_t position_ = 0;
};

QByteArray encodeUriComponent(const QString& text) { return QUrl::toPercentEncoding(text, "!'()*-._~"); }

QString etagOf(const FileIdentityStamp& stamp, const std::optional<FileIdentityStamp>& fingerprint) {
  const std::int64_t modifiedUs = stamp.modified * 1'000'000 + stamp.modifiedFraction / 1000;
  QString tag = QStringLiteral("\"%1-%2").arg(stamp.size).arg(modifiedUs);
  if (fingerprint) {
    LanSha256 sha;
    sha.add(fingerprint->toString());
    tag += '-' + QString::fromStdString(sha.finish());
  }
  return tag + '"';
}

// A media read off the UI thread from the descriptor opened beneath the share, with the
// still-shared test on the UI thread before and after; nothing when the file changed or stopped
// being shared. The bytes are read first and the identity checked after, so that bytes of a file
// changed or replaced during the read are never answered. Length 0 only proves the identity.
QCoro::Task<std::optional<QByteArray>> mediaRead(std::shared_ptr<LinuxArchiveFile> file, std::filesystem::path path,
                                                 FileIdentityStamp opened, std::int64_t offset, std::int64_t length,
                                                 std::function<bool()> stillShared) {
  if (!stillShared()) co_return std::nullopt;
  auto work = [file, path = std::move(path), opened, offset, length]() -> std::optional<QByteArray> {
    QByteArray bytes(static_cast<qsizetype>(length), Qt::Uninitialized);
    if (length > 0 && safe_fs::readFullyAt(file->descriptor(), bytes.data(), bytes.size(), offset) != length) {
      return std::nullopt;  // the file shrank, or a read failed
    }
    if (!file->unchangedSince(opened)) return std::nullopt;
    // The path still names this very file: one put in its place during the read is caught.
    try {
      if (LinuxArchiveFile::pathStamp(path, false) != opened) return std::nullopt;
    } catch (const RemoteFilesFailure&) {
      return std::nullopt;
    }
    return bytes;
  };
  std::optional<QByteArray> bytes = co_await offUiThread(std::move(work));
  if (!bytes || !stillShared()) co_return std::nullopt;
  co_return bytes;
}

bool headerIs(const HttpRequest& request, const QByteArray& name, const QString& value) {
  const std::optional<QByteArray> header = request.header(name);
  return header && QString::fromUtf8(*header) == value;
}

}  // namespace

QByteArray lanContentType(const QString& fileName) {
  static const std::map<QString, QByteArray> kTypes = {
      {"txt", "text/plain; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css"},
      {"csv", "text/csv"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"7z", "application/x-7z-compressed"},
      {"rar", "application/vnd.rar"},
      {"tar", "application/x-tar"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"apk", "application/vnd.android.package-archive"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"svg", "image/svg+xml"},
      {"heic", "image/heic"},
      {"heif", "image/heif"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"ico", "image/x-icon"},
      {"mp4", "video/mp4"},
      {"m4v", "video/x-m4v"},
      {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},
      {"webm", "video/webm"},
      {"avi", "video/x-msvideo"},
      {"ts", "video/mp2t"},
      {"flv", "video/x-flv"},
      {"wmv", "video/x-ms-wmv"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},
      {"wav", "audio/wav"},
      {"flac", "audio/flac"},
      {"ogg", "audio/ogg"},
      {"opus", "audio/opus"},
      {"srt", "application/x-subrip"},
      {"ass", "text/x-ssa"},
      {"vtt", "text/vtt"}};
  const QString suffix = QFileInfo(fileName).suffix().toLower();
  const auto it = kTypes.find(suffix);
  return it == kTypes.end() ? QByteArray("application/octet-stream") : it->second;
}

struct LanFileServer::PendingStart {
  Completer<> done;
  QString url;
};

struct LanFileServer::Request {
  int generation = 0;
  QString transferId;
  std::shared_ptr<LanDownloadSession> session;
};

// What a download session drives of one streamed response.
class LanFileServer::SessionResponse final : public LanSessionResponse {
 public:
  explicit SessionResponse(HttpResponse& response) : response_(response) {}
  void closeAfterResponse() override { response_.closeAfterResponse(); }
  void setDeadline(std::chrono::milliseconds deadline) override { response_.setDeadline(deadline); }
  void clearDeadline() override { response_.clearDeadline(); }
  void abort() override { response_.abort(); }
  QString peerAddress() const override { return response_.peerAddress(); }

 private:
  HttpResponse& response_;
};

LanFileServer::LanFileServer(Collaborators collaborators)
    : calls_(std::move(collaborators)),
      clock_(calls_.clock ? *calls_.clock : Clock::instance()),
      sessions_(*calls_.observer, clock_) {}

LanFileServer::~LanFileServer() = default;

HttpServerLimits LanFileServer::serverLimits() {
  HttpServerLimits limits;
  limits.untrustedIdleTimeout = kUntrustedIdle;
  return limits;
}

std::int64_t LanFileServer::nowMs() const { return clock_.now().toMSecsSinceEpoch(); }

std::uint16_t LanFileServer::port() const { return server_ ? server_->port() : 0; }

int LanFileServer::connections() const { return server_ ? server_->connectionCount() : 0; }

std::optional<SharedFolder> LanFileServer::findFolder(const QString& localId) const {
  if (!calls_.servedFolders) return std::nullopt;
  for (const SharedFolder& folder : calls_.servedFolders())
    if (folder.localId == localId) return folder;
  return std::nullopt;
}

LanArchiveServer& LanFileServer::archives() {
  if (!archives_) {
    archives_ = std::make_unique<LanArchiveServer>(
        resolver_, [this](const QString& id) { return findFolder(id); }, calls_.archiveUploads, *calls_.observer,
        clock_);
  }
  return *archives_;
}

void LanFileServer::cancelArchives(const QString& folderLocalId) {
  if (archives_) archives_->cancelFolder(folderLocalId);
}

QCoro::Task<QString> LanFileServer::start() {
  if (pendingStart_) {
    std::shared_ptr<PendingStart> pending = pendingStart_;
    co_await pending->done;
    QString url = pending->url;  // co_return of an lvalue would move from it
    co_return url;
  }
  auto pending = std::make_shared<PendingStart>();
  pendingStart_ = pending;
  pending->url = co_await runStart();
  if (pendingStart_ == pending) pendingStart_.reset();
  pending->done.complete();
  QString url = pending->url;
  co_return url;
}

QCoro::Task<QString> LanFileServer::runStart() {
  const int generation = generation_;
  if (server_) {
    QString url = baseUrl_;  // co_return of a member would move from it
    co_return url;
  }
  bool failed = false;
  try {
    HttpServer::Handler handler = [this](HttpRequest& request, HttpResponse& response) {
      return handle(request, response);
    };
    auto server = std::make_unique<HttpServer>(std::move(handler), calls_.limits.value_or(serverLimits()), &clock_);
    if (!server->listen(calls_.bindAddress, 0)) {
      AppLog::info(log_category::kLan, "LAN file server could not listen");
      failed = true;
    } else if (generation != generation_) {
      co_await server->close();
      co_return QString();
    } else {
      server_ = std::move(server);
      const QString address = calls_.selector ? calls_.selector->select() : QString();
      if (generation != generation_) co_return QString();
      baseUrl_ = address.isEmpty() ? QString() : QStringLiteral("http://%1:%2").arg(address).arg(server_->port());
    }
  } catch (...) {
    failed = true;
  }
  if (failed) {
    baseUrl_.clear();
    co_return QString();
  }
  QString url = baseUrl_;
  co_return url;
}

QCoro::Task<QString> LanFileServer::refreshAddress() {
  if (!server_) co_return QString();
  HttpServer* running = server_.get();
  const QString address = calls_.selector ? calls_.selector->select() : QString();
  if (server_.get() == running) {
    baseUrl_ = address.isEmpty() ? QString() : QStringLiteral("http://%1:%2").arg(address).arg(running->port());
  }
  QString url = baseUrl_;
  co_return url;
}

QCoro::Task<void> LanFileServer::dispose() {
  ++generation_;
  if (archives_) archives_->cancelAll();
  std::unique_ptr<HttpServer> server = std::move(server_);
  baseUrl_.clear();
  sessions_.cancelAll();
  sessions_.clear();
  if (server) co_await server->close();
}

QCoro::Task<void> LanFileServer::handle(HttpRequest& request, HttpResponse& response) {
  if (inFlight_ >= kMaxInFlight) {
    co_await replyEmpty(response, 429);
    co_return;
  }
  struct InFlight {
    int& count;
    explicit InFlight(int& c) : count(c) { ++count; }
    ~InFlight() { --count; }
  } inFlight(inFlight_);
  Request state;
  state.generation = generation_;
  state.transferId = QStringLiteral("lan-%1").arg(++requestCounter_);

  std::exception_ptr failure;
  try {
    co_await route(request, response, state);
  } catch (...) {
    failure = std::current_exception();
  }
  // A read cancelled because its client went away is nothing to report.
  if (failure && !isCancellation(failure)) {
    if (state.session) {
      state.session->fail();
    } else {
      calls_.observer->fail(state.transferId, QString::fromUtf8(kConnectionBroken));
    }
    AppLog::write({log_category::kLan,
                   "LAN request " + request.method().toStdString() + " " + request.redactedTarget().toStdString() +
                       " ended early",
                   describeException(failure)});
  }
  if (failure) {
    // A failure before the reply started is not answered as a success.
    if (!response.headSent()) {
      response.setStatus(500);
      response.setContentLength(0);
    }
  }
  co_await response.close();
}

QCoro::Task<void> LanFileServer::route(HttpRequest& request, HttpResponse& response, Request& state) {
  const QString& path = request.path();
  // The key the request is answered under, and whether the server still runs with it.
  const QString key = calls_.lanKey();
  const int generation = state.generation;
  std::function<bool()> current = [this, generation, key] {
    return generation_ == generation && !key.isEmpty() && calls_.lanKey() == key;
  };
  if (path == QStringLiteral("/thumbnail")) {
    if (thumbnailsInFlight_ >= kMaxThumbnails) {
      co_await replyEmpty(response, 429);
      co_return;
    }
    struct Counted {
      int& count;
      explicit Counted(int& c) : count(c) { ++count; }
      ~Counted() { --count; }
    } counted(thumbnailsInFlight_);
    co_await serveLanThumbnail(request, response, key, current, calls_.thumbnails, clock_);
    co_return;
  }
  if (path == QStringLiteral("/archive") || path == QStringLiteral("/archive-upload")) {
    co_await archives().handle(request, response, state.transferId, key, current);
    co_return;
  }
  if (path == QStringLiteral("/files")) {
    co_await serveFile(request, response, state);
    co_return;
  }
  if (path == QStringLiteral("/uploads")) {
    co_await serveUpload(request, response, state);
    co_return;
  }
  co_await replyEmpty(response, 404);
}

QCoro::Task<void> LanFileServer::serveUpload(HttpRequest& request, HttpResponse& response, Request& state) {
  const QString key = calls_.lanKey();
  const QString ticket = request.queryValue(QStringLiteral("ticket")).value_or(QString());
  std::optional<LanUploadTicketClaims> claims =
      LanUploadTicketVerifier::verify(key.toStdString(), ticket.toStdString(), nowMs());
  if (!claims || generation_ != state.generation || key.isEmpty()) {
    co_await replyEmpty(response, 401);
    co_return;
  }
  request.trustConnection();
  if (!calls_.uploads) {
    co_await replyEmpty(response, 503);
    co_return;
  }
  co_await calls_.uploads(request, response, std::move(*claims));
}

// A file request read once: the method, the ticket and every header the checks below consult.
struct LanFileRequest {
  QByteArray method;
  QString ticket;
  bool media = false;  // a small verified range for a player
  std::optional<QByteArray> range;
  std::optional<QByteArray> ifRange;
  std::optional<QByteArray> ifMatch;
  std::optional<QByteArray> ifNoneMatch;
  std::optional<QByteArray> sessionId;
  std::optional<QByteArray> sessionOffset;

  bool head() const { return method == "HEAD"; }

  static LanFileRequest read(const HttpRequest& request) {
    LanFileRequest parsed;
    parsed.method = request.method();
    parsed.ticket = request.queryValue(QStringLiteral("ticket")).value_or(QString());
    parsed.media = headerIs(request, "x-velmora-media-range", QStringLiteral("1"));
    parsed.range = request.header("range");
    parsed.ifRange = request.header("if-range");
    parsed.ifMatch = request.header("if-match");
    parsed.ifNoneMatch = request.header("if-none-match");
    parsed.sessionId = request.header("X-Transfer-Session");
    parsed.sessionOffset = request.header("X-Transfer-Offset");
    return parsed;
  }
};

// The shared file a ticket names, opened once beneath its share without following links; this
// descriptor is the one streamed.
struct LanSharedFile {
  QString folderId;
  QString folderPath;
  std::filesystem::path path;
  std::shared_ptr<LinuxArchiveFile> file;
  LanFileStatus stat;
  QString name;
  std::int64_t size() const { return stat.stamp.size; }
};

namespace {

// A file request refused: the status and the headers that say why. Headers set on the response
// before the refusal go out with it.
struct LanRefusal {
  int status;
  std::vector<std::pair<QByteArray, QByteArray>> headers;
};

LanRefusal unsatisfiable(std::int64_t size) {
  return {416, {{"content-range", "bytes */" + QByteArray::number(static_cast<qlonglong>(size))}}};
}

void requireReadMethod(const QByteArray& method) {
  if (method != "GET" && method != "HEAD") throw LanRefusal{405, {{"allow", "GET, HEAD"}}};
}

std::optional<LanByteRange> parseRange(const std::optional<QByteArray>& header, std::int64_t size) {
  return LanByteRangeParser::parse(
      header ? std::optional<std::string_view>(std::string_view(header->constData(), header->size())) : std::nullopt,
      size);
}

// The range a media read can take before the tag is known: none for HEAD, an If-Range, a bad
// or an over-long range.
std::optional<LanByteRange> mediaReadAhead(const LanFileRequest& request, std::int64_t size) {
  if (request.head() || request.ifRange || !request.range) return std::nullopt;
  std::optional<LanByteRange> range;
  try {
    range = parseRange(request.range, size);
  } catch (const LanByteRangeError&) {
  }
  if (range && range->length() > LanFileServer::kMaxMediaRange) range.reset();
  return range;
}

// The preconditions against the file's tag, then the range to answer (nothing: the whole file).
std::optional<LanByteRange> conditionalRange(const LanFileRequest& request, const QString& etag, std::int64_t size) {
  if (request.ifMatch && *request.ifMatch != "*" && QString::fromUtf8(*request.ifMatch) != etag) {
    throw LanRefusal{412, {}};
  }
  if (request.ifNoneMatch && QString::fromUtf8(*request.ifNoneMatch) == etag) throw LanRefusal{304, {}};
  // A stale If-Range asks for the whole file.
  if (request.ifRange && QString::fromUtf8(*request.ifRange) != etag) return std::nullopt;
  try {
    return parseRange(request.range, size);
  } catch (const LanByteRangeError&) {
    throw unsatisfiable(size);
  }
}

void setFileHeaders(HttpResponse& response, const QString& etag, const QString& fileName) {
  response.setHeader("accept-ranges", "bytes");
  response.setHeader("etag", etag.toUtf8());
  response.setHeader("cache-control", "private, no-store");
  response.setHeader("content-type", lanContentType(fileName));
  response.setHeader("Content-Disposition", "inline; filename=\"" + encodeUriComponent(fileName) + "\"");
}

}  // namespace

QCoro::Task<void> LanFileServer::serveFile(HttpRequest& request, HttpResponse& response, Request& state) {
  std::optional<LanRefusal> refusal;
  try {
    co_await answerFile(request, response, state);
  } catch (const LanRefusal& refused) {
    refusal = refused;
  }
  if (!refusal) co_return;
  for (const auto& [name, value] : refusal->headers) response.setHeader(name, value);
  co_await replyEmpty(response, refusal->status);
}

QCoro::Task<void> LanFileServer::answerFile(HttpRequest& request, HttpResponse& response, Request& state) {
  const LanFileRequest parsed = LanFileRequest::read(request);
  requireReadMethod(parsed.method);
  const QString key = calls_.lanKey();
  const LanTransferTicketClaims claims = verifiedClaims(parsed.ticket, key);
  request.trustConnection();
  const LanSharedFile shared = openShared(claims, key, state);
  const std::int64_t size = shared.size();

  // A plain ranged read is read and checked in one turn off the UI thread; the tag's checks
  // below decide whether its bytes go out.
  QByteArray mediaBytes;
  const std::optional<LanByteRange> readAhead = parsed.media ? mediaReadAhead(parsed, size) : std::nullopt;
  if (parsed.media) {
    std::optional<QByteArray> bytes = co_await readMedia(response, shared, readAhead, key, state);
    if (!bytes) co_return;  // the client went away meanwhile: nobody to answer
    mediaBytes = std::move(*bytes);
  }

  const QString etag = etagOf(shared.stat.stamp, parsed.media ? std::optional(shared.stat.stamp) : std::nullopt);
  setFileHeaders(response, etag, shared.name);
  const std::optional<LanByteRange> range = conditionalRange(parsed, etag, size);

  if (parsed.media && !parsed.head()) {
    if (!range || range->length() > kMaxMediaRange) throw unsatisfiable(size);
    if (readAhead != range) {
      std::optional<QByteArray> bytes = co_await readMedia(response, shared, range, key, state);
      if (!bytes) co_return;
      mediaBytes = std::move(*bytes);
    }
  }

  SessionResponse sessionResponse(response);
  if (!parsed.media && !parsed.head() && size > 0 && parsed.sessionId) {
    state.session = joinSession(parsed, claims, shared, range, sessionResponse, state);
  }

  const std::int64_t length = range ? range->length() : size;
  response.setStatus(range ? 206 : 200);
  response.setContentLength(length);
  if (range) {
    response.setHeader("content-range",
                       QStringLiteral("bytes %1-%2/%3").arg(range->start).arg(range->end).arg(size).toUtf8());
  }
  if (parsed.head() || size == 0) {
    co_await response.close();
    co_return;
  }
  if (parsed.media) {
    co_await response.write(mediaBytes);
    co_await response.close();
    co_return;
  }
  co_await streamFile(response, sessionResponse, shared, range.value_or(LanByteRange{0, size - 1}), key, state);
}

LanTransferTicketClaims LanFileServer::verifiedClaims(const QString& ticket, const QString& key) const {
  std::optional<LanTransferTicketClaims> claims =
      LanTransferTicketVerifier::verify(key.toStdString(), ticket.toStdString(), nowMs());
  if (!claims) throw LanRefusal{401, {}};
  return std::move(*claims);
}

LanSharedFile LanFileServer::openShared(const LanTransferTicketClaims& claims, const QString& key,
                                        const Request& state) const {
  LanSharedFile shared;
  shared.folderId = QString::fromStdString(claims.folder);
  const std::optional<SharedFolder> folder = findFolder(shared.folderId);
  if (!folder) throw LanRefusal{404, {}};
  shared.folderPath = folder->path;
  const std::string sharePath = folder->path.toStdString();
  const std::optional<std::filesystem::path> resolved =
      resolver_.resolveFile(claims.path, sharePath, folder->entryKind);
  if (resolved) {
    try {
      if (folder->isFile()) {
        shared.file = LinuxArchiveFile::open(*resolved, false);
      } else if (const auto root = resolver_.canonicalShare(sharePath, SharedEntryKind::folder)) {
        const int rootFd = safe_fs::openDirectoryPath(*root);
        if (rootFd >= 0) {
          const std::string relative = resolved->lexically_relative(*root).string();
          try {
            shared.file = LinuxArchiveFile::openBeneath(rootFd, relative, false);
          } catch (...) {
          }
          ::close(rootFd);
        }
      }
    } catch (...) {
      shared.file.reset();
    }
  }
  if (!shared.file) throw LanRefusal{404, {}};
  if (generation_ != state.generation || calls_.lanKey().isEmpty() || !findFolder(shared.folderId)) {
    throw LanRefusal{401, {}};
  }
  shared.stat = LanFileStatus{std::filesystem::file_type::regular, shared.file->stamp()};
  if (generation_ != state.generation || calls_.lanKey() != key) throw LanRefusal{401, {}};
  shared.path = *resolved;
  shared.name = QString::fromStdString(resolved->filename().string());
  return shared;
}

std::function<bool()> LanFileServer::stillShared(const LanSharedFile& shared, const QString& key,
                                                 const Request& state) const {
  return [this, generation = state.generation, key, folderId = shared.folderId, folderPath = shared.folderPath] {
    if (generation_ != generation || calls_.lanKey() != key) return false;
    const std::optional<SharedFolder> now = findFolder(folderId);
    return now && now->path == folderPath;
  };
}

QCoro::Task<std::optional<QByteArray>> LanFileServer::readMedia(HttpResponse& response, const LanSharedFile& shared,
                                                                std::optional<LanByteRange> range, QString key,
                                                                const Request& state) {
  std::optional<QByteArray> bytes =
      co_await mediaRead(shared.file, shared.path, shared.stat.stamp, range ? range->start : 0,
                         range ? range->length() : 0, stillShared(shared, key, state));
  if (response.failed()) co_return std::nullopt;
  if (!bytes) throw LanRefusal{412, {}};
  co_return bytes;
}

std::shared_ptr<LanDownloadSession> LanFileServer::joinSession(const LanFileRequest& parsed,
                                                               const LanTransferTicketClaims& claims,
                                                               const LanSharedFile& shared,
                                                               const std::optional<LanByteRange>& range,
                                                               LanSessionResponse& response, const Request& state) {
  LanSessionRequest join;
  join.ticket = parsed.ticket;
  join.sessionId = QString::fromUtf8(*parsed.sessionId);
  if (parsed.sessionOffset) join.offsetHeader = QString::fromUtf8(*parsed.sessionOffset);
  join.range = range;
  join.ticketExpiresAt = QDateTime::fromMSecsSinceEpoch(claims.expiresAt, Qt::UTC);
  join.transferId = state.transferId;
  join.stat = shared.stat;
  join.fileName = shared.name;
  join.response = &response;
  LanDownloadSessions::Joined joined = sessions_.join(join);
  if (joined.status != 200) throw LanRefusal{joined.status, {}};
  return joined.session;
}

QCoro::Task<void> LanFileServer::streamFile(HttpResponse& response, SessionResponse& sessionResponse,
                                            const LanSharedFile& shared, LanByteRange span, QString key,
                                            Request& state) {
  // From here on a failure ends the session while this response is still part of it.
  std::exception_ptr failure;
  try {
    co_await sendSpan(response, sessionResponse, shared, span, key, state);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (state.session) state.session->fail();
    std::rethrow_exception(failure);
  }
}

QCoro::Task<void> LanFileServer::sendSpan(HttpResponse& response, SessionResponse& sessionResponse,
                                          const LanSharedFile& shared, LanByteRange span, QString key,
                                          const Request& state) {
  const std::int64_t length = span.length();
  // Also seen by a send on the thread pool.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  if (!state.session) {
    std::function<void()> onCancel = [cancelled] { cancelled->store(true); };
    calls_.observer->start(shared.name, onCancel, TransferPath::lan, state.transferId, {.totalBytes = length});
    calls_.observer->markLanEndpoint(state.transferId, response.peerAddress());
    calls_.observer->markPhase(state.transferId, TransferPhase::transferring);
  }

  LanFileCheck blockCheck = [cancelled, current = stillShared(shared, key, state)]() -> QCoro::Task<void> {
    if (cancelled->load() || !current()) throw RemoteFilesFailure(kSharingStopped);
    co_return;
  };
  LanFileCheck endCheck = [file = shared.file, filePath = shared.path, stat = shared.stat]() -> QCoro::Task<void> {
    const LanFileStatus opened{std::filesystem::file_type::regular, file->stamp()};
    const LanFileStatus atPath{std::filesystem::file_type::regular, LinuxArchiveFile::pathStamp(filePath, false)};
    if (!sameLanFile(opened, stat) || !sameLanFile(atPath, stat) || atPath.stamp.inode != stat.stamp.inode) {
      throw RemoteFileIntegrityFailure(kFileChanged);
    }
    co_return;
  };
  std::shared_ptr<LanDownloadSession> session = state.session;
  const auto stopped = [session] { return session && session->stopped(); };

  // The kernel sends from the opened descriptor, with readLanFile's checks before each turn
  // of the send (a cancelled one stops within 1 MiB). The last bytes are read before the end
  // check and sent after it, so that a client never holds the whole body of a changed file.
  const std::shared_ptr<const void> owner = shared.file;
  const int descriptor = shared.file->descriptor();
  const std::int64_t end = span.end + 1;
  const std::int64_t direct = end - std::min(length, kHeldBackBytes);
  std::int64_t position = span.start;
  std::int64_t sent = 0;
  while (position < end && !stopped()) {
    co_await blockCheck();
    std::int64_t moved = 0;
    if (position < direct) {
      moved = co_await response.sendFile(owner, descriptor, position, direct - position, cancelled);
      if (stopped()) break;
      if (moved == 0 && !cancelled->load()) throw RemoteFileIntegrityFailure(kLanShortRead);
    } else {
      DescriptorReader reader(shared.file);
      co_await reader.open(position);
      QByteArray tail = co_await reader.read(end - position);
      if (tail.size() < end - position) throw RemoteFileIntegrityFailure(kLanShortRead);
      co_await endCheck();
      if (stopped()) break;
      moved = tail.size();
      co_await response.write(std::move(tail));
    }
    position += moved;
    if (moved == 0) continue;
    if (session) {
      session->progress(&sessionResponse, moved);
    } else {
      sent += moved;
      calls_.observer->markFirstByte(state.transferId);
      calls_.observer->progress(state.transferId, sent);
    }
  }
  co_await response.close();
  if (session) {
    session->complete(&sessionResponse, span);
  } else {
    calls_.observer->finish(state.transferId);
  }
}

}  // namespace velmora
