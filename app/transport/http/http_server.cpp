#include "transport/http/http_server.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <QFutureInterface>
#include <QFutureWatcher>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>
#include <QTimer>

#include "files/safe_file_system.h"
#include "platform/text.h"
#include "transport/http/http_connection.h"
#include "transport/http/http_head_rules.h"

namespace velmora {
namespace {

// What a closing connection reads and drops of a body the peer is still sending. A reset would
// cost the peer the answer it has not read yet, and a sender on a fast link is many MiB further
// on before it reads; the bound only stops a peer that never reads at all.
constexpr std::int64_t kLingerDiscardLimit = 64 << 20;

// The shared percent-decoding on Qt's byte arrays; false for a "%" not followed by two hex
// digits.
bool percentDecode(QByteArrayView in, QByteArray& out, bool plusIsSpace) {
  const std::optional<std::string> decoded =
      text::percentDecode(std::string_view(in.data(), static_cast<size_t>(in.size())), {.plusIsSpace = plusIsSpace});
  out = decoded ? QByteArray::fromStdString(*decoded) : QByteArray();
  return decoded.has_value();
}

QByteArray trimBlanks(const QByteArray& value) {
  qsizetype begin = 0;
  qsizetype end = value.size();
  while (begin < end && (value[begin] == ' ' || value[begin] == '\t')) ++begin;
  while (end > begin && (value[end - 1] == ' ' || value[end - 1] == '\t')) --end;
  return value.mid(begin, end - begin);
}

// A header name is a token (no blanks, no separators): anything else could smuggle a header.
bool tokenName(const QByteArray& name) {
  if (name.isEmpty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

bool sameName(const QByteArray& a, const QByteArray& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

QByteArray reasonPhrase(int status) {
  const char* text = http_status_str(static_cast<http_status>(status));
  if (!text || std::strcmp(text, "<unknown>") == 0) return "Status";
  return text;
}

QByteArray bareReply(int status, const QByteArray& date, const QByteArray& extraHeaders = {}) {
  return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\nDate: " + date + "\r\n" +
         extraHeaders + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

// Refused newcomers still being answered 503; beyond this many they are reset.
constexpr std::size_t kMaxRefusing = 16;

// The query of a raw target, split into its raw "name=value" parts.
QList<QByteArrayView> queryParts(const QByteArray& target) {
  QList<QByteArrayView> parts;
  const qsizetype question = target.indexOf('?');
  if (question < 0) return parts;
  QByteArrayView query = QByteArrayView(target).sliced(question + 1);
  const qsizetype hash = query.indexOf('#');
  if (hash >= 0) query = query.first(hash);
  while (!query.isEmpty()) {
    const qsizetype amp = query.indexOf('&');
    parts.append(amp < 0 ? query : query.first(amp));
    if (amp < 0) break;
    query = query.sliced(amp + 1);
  }
  return parts;
}

QString peerText(const QHostAddress& address) {
  if (address.isNull()) return {};
  bool isV4 = false;
  const quint32 v4 = address.toIPv4Address(&isV4);
  if (isV4) return QHostAddress(v4).toString();
  return address.toString();
}

bool informational(int status) { return status >= 100 && status < 200; }

}  // namespace

// ---- HttpRequest ----

std::optional<QString> HttpRequest::queryValue(const QString& name) const {
  const QByteArray wanted = name.toUtf8();
  QByteArray key;
  QByteArray value;
  for (QByteArrayView part : queryParts(target_)) {
    const qsizetype eq = part.indexOf('=');
    const QByteArrayView rawKey = eq < 0 ? part : part.first(eq);
    if (!percentDecode(rawKey, key, true) || key != wanted) continue;
    if (!percentDecode(eq < 0 ? QByteArrayView() : part.sliced(eq + 1), value, true)) continue;
    return QString::fromUtf8(value);
  }
  return std::nullopt;
}

std::optional<QByteArray> HttpRequest::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers_) {
    if (sameName(key, name)) return value;
  }
  return std::nullopt;
}

QByteArray HttpRequest::redactedTarget() const {
  const qsizetype question = target_.indexOf('?');
  if (question < 0) return target_;
  QByteArray out = target_.left(question + 1);
  QByteArray key;
  bool first = true;
  for (QByteArrayView part : queryParts(target_)) {
    if (!first) out.append('&');
    first = false;
    const qsizetype eq = part.indexOf('=');
    const QByteArrayView rawKey = eq < 0 ? part : part.first(eq);
    // An undecodable name is kept raw; it is not "ticket" either way.
    if (percentDecode(rawKey, key, true) && key == "ticket" && eq >= 0) {
      out.append(rawKey).append("=<redacted>");
    } else {
      out.append(part);
    }
  }
  return out;
}

void HttpRequest::trustConnection() {
  if (std::shared_ptr<HttpConnection> connection = connection_.lock()) connection->trust();
}

QCoro::Task<std::optional<QByteArray>> HttpRequest::readBody() {
  if (!hasBody_ || bodyEnded_) co_return std::nullopt;
  std::shared_ptr<HttpConnection> connection = connection_.lock();
  if (!connection) throw HttpConnectionClosed();
  co_return co_await connection->readBody(this);
}

// ---- HttpResponse ----

void HttpResponse::setStatus(int status) {
  if (!headSent_) status_ = status;
}

void HttpResponse::setHeader(const QByteArray& name, const QByteArray& value) {
  if (headSent_) return;
  // Framing belongs to the server.
  if (sameName(name, "content-length")) {
    bool ok = false;
    const qlonglong length = value.trimmed().toLongLong(&ok);
    if (ok && length >= 0) contentLength_ = length;
    return;
  }
  if (sameName(name, "transfer-encoding")) return;
  if (sameName(name, "connection")) {
    if (value.trimmed().compare("close", Qt::CaseInsensitive) == 0) closeAfter_ = true;
    return;
  }
  for (auto& [key, existing] : headers_) {
    if (sameName(key, name)) {
      existing = value;
      return;
    }
  }
  headers_.emplace_back(name, value);
}

void HttpResponse::removeHeader(const QByteArray& name) {
  if (headSent_) return;
  std::erase_if(headers_, [&name](const auto& header) { return sameName(header.first, name); });
}

void HttpResponse::setContentLength(std::int64_t length) {
  if (!headSent_ && length >= 0) contentLength_ = length;
}

void HttpResponse::closeAfterResponse() { closeAfter_ = true; }

QCoro::Task<void> HttpResponse::write(QByteArray bytes) {
  if (closed_) throw std::logic_error("write after the response was closed");
  std::shared_ptr<HttpConnection> connection = connection_.lock();
  if (!connection || ended_) throw HttpConnectionClosed();
  co_await connection->write(this, std::move(bytes));
}

QCoro::Task<std::int64_t> HttpResponse::sendFile(std::shared_ptr<const void> owner, int descriptor, std::int64_t offset,
                                                 std::int64_t length, std::shared_ptr<const std::atomic<bool>> stop) {
  if (closed_) throw std::logic_error("write after the response was closed");
  std::shared_ptr<HttpConnection> connection = connection_.lock();
  if (!connection || ended_) throw HttpConnectionClosed();
  const std::int64_t sent =
      co_await connection->sendFile(this, std::move(owner), descriptor, offset, length, std::move(stop));
  co_return sent;
}

QCoro::Task<void> HttpResponse::flush(std::chrono::milliseconds timeout) {
  std::shared_ptr<HttpConnection> connection = connection_.lock();
  if (!connection || (ended_ && failed_)) throw HttpConnectionClosed();
  co_await connection->flush(this, timeout);
}

QCoro::Task<void> HttpResponse::close() {
  if (closed_) co_return;
  closed_ = true;
  std::shared_ptr<HttpConnection> connection = connection_.lock();
  if (connection && !ended_) connection->close(this);
  co_return;
}

void HttpResponse::abort() {
  if (std::shared_ptr<HttpConnection> connection = connection_.lock()) connection->abort(this);
}

void HttpResponse::setDeadline(std::chrono::milliseconds deadline) {
  if (std::shared_ptr<HttpConnection> connection = connection_.lock()) {
    connection->setDeadline(this, deadline);
  }
}

void HttpResponse::clearDeadline() {
  if (std::shared_ptr<HttpConnection> connection = connection_.lock()) connection->clearDeadline(this);
}

bool HttpResponse::failed() const { return failed_; }

void HttpResponse::onEnd(std::function<void(bool error)> listener) {
  if (!listener) return;
  if (ended_) {
    listener(failed_);
    return;
  }
  endListeners_.push_back(std::move(listener));
}

// ---- HttpConnection ----

HttpConnection::HttpConnection(HttpServer* server, QTcpSocket* socket, const HttpServerLimits& limits, Clock& clock,
                               std::shared_ptr<HttpServer::Shared> shared)
    : server_(server),
      socket_(socket),
      context_(std::make_unique<QObject>()),
      limits_(limits),
      clock_(clock),
      shared_(std::move(shared)) {
  socket_->setParent(nullptr);  // the connection owns it, also past the server
  peerAddress_ = peerText(socket_->peerAddress());
  http_parser_init(&parser_, HTTP_REQUEST);
  parser_.data = this;
}

HttpConnection::~HttpConnection() {
  context_.reset();  // no more signals into this object
  countFileSender(false);
  writable_.reset();
  if (socket_) {
    socket_->abort();
    socket_->deleteLater();
    socket_ = nullptr;
  }
}

const http_parser_settings& HttpConnection::settings() {
  static const http_parser_settings table = [] {
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_message_begin = &HttpConnection::onMessageBegin;
    s.on_url = &HttpConnection::onUrl;
    s.on_header_field = &HttpConnection::onHeaderField;
    s.on_header_value = &HttpConnection::onHeaderValue;
    s.on_headers_complete = &HttpConnection::onHeadersComplete;
    s.on_body = &HttpConnection::onBody;
    s.on_message_complete = &HttpConnection::onMessageComplete;
    return s;
  }();
  return table;
}

void HttpConnection::start() {
  std::weak_ptr<HttpConnection> weak = weak_from_this();
  auto guarded = [weak](void (HttpConnection::*method)()) {
    return [weak, method] {
      if (std::shared_ptr<HttpConnection> self = weak.lock()) ((*self).*method)();
    };
  };
  headTimer_ = clock_.createTimer(guarded(&HttpConnection::cut));
  idleTimer_ = clock_.createTimer(guarded(&HttpConnection::cut));
  deadlineTimer_ = clock_.createTimer(guarded(&HttpConnection::cut));
  flushTimer_ = clock_.createTimer(guarded(&HttpConnection::cut));

  socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  // A bounded socket buffer: when nothing is pulled from it, the kernel window closes.
  socket_->setReadBufferSize(std::max<std::int64_t>(limits_.bodyReadAhead, 64 * 1024));
  QObject::connect(socket_, &QTcpSocket::readyRead, context_.get(), [weak] {
    if (std::shared_ptr<HttpConnection> self = weak.lock()) {
      self->progress();
      self->pump();
    }
  });
  QObject::connect(socket_, &QTcpSocket::bytesWritten, context_.get(), [weak](qint64) {
    if (std::shared_ptr<HttpConnection> self = weak.lock()) {
      self->progress();
      self->wakeWriters();
      if (self->phase_ == Phase::Lingering) self->linger();
    }
  });
  // The peer's end, or any socket error: over, whatever phase this is in.
  QObject::connect(socket_, &QTcpSocket::disconnected, context_.get(), guarded(&HttpConnection::cut));
  QObject::connect(socket_, &QTcpSocket::errorOccurred, context_.get(),
                   [cutNow = guarded(&HttpConnection::cut)](QAbstractSocket::SocketError) { cutNow(); });
  idleSince_ = ++shared_->idleOrder;
  if (refuseWith_) {
    reject(503, "Retry-After: " + QByteArray::number(static_cast<qlonglong>(refuseWith_->count())) + "\r\n");
    return;
  }
  if (limits_.firstHeadTimeout.count() > 0) headTimer_->start(limits_.firstHeadTimeout, false);
  updateIdle();
  pump();
}

void HttpConnection::startRefused(std::chrono::seconds retryAfter) {
  refuseWith_ = retryAfter;
  start();
}

void HttpConnection::trust() { trusted_ = true; }

int HttpConnection::socketDescriptor() const { return socket_ ? static_cast<int>(socket_->socketDescriptor()) : -1; }

// ---- parser callbacks ----

int HttpConnection::onMessageBegin(http_parser* parser) {
  auto* self = static_cast<HttpConnection*>(parser->data);
  self->url_.clear();
  self->field_.clear();
  self->value_.clear();
  self->inValue_ = false;
  self->headers_.clear();
  self->rejectStatus_ = 0;
  self->headDone_ = false;
  self->messageDone_ = false;
  return 0;
}

int HttpConnection::onUrl(http_parser* parser, const char* at, size_t length) {
  static_cast<HttpConnection*>(parser->data)->url_.append(at, static_cast<qsizetype>(length));
  return 0;
}

int HttpConnection::onHeaderField(http_parser* parser, const char* at, size_t length) {
  auto* self = static_cast<HttpConnection*>(parser->data);
  if (self->inValue_) {
    self->headers_.emplace_back(self->field_, trimBlanks(self->value_));
    self->field_.clear();
    self->value_.clear();
    self->inValue_ = false;
    // Another header begins.
    if (static_cast<int>(self->headers_.size()) >= self->limits_.maxHeaders) {
      self->rejectStatus_ = 431;
      return -1;
    }
  }
  self->field_.append(at, static_cast<qsizetype>(length));
  return 0;
}

int HttpConnection::onHeaderValue(http_parser* parser, const char* at, size_t length) {
  auto* self = static_cast<HttpConnection*>(parser->data);
  self->inValue_ = true;
  self->value_.append(at, static_cast<qsizetype>(length));
  return 0;
}

int HttpConnection::onHeadersComplete(http_parser* parser) {
  auto* self = static_cast<HttpConnection*>(parser->data);
  if (self->inValue_ || !self->field_.isEmpty()) {
    self->headers_.emplace_back(self->field_, trimBlanks(self->value_));
    self->field_.clear();
    self->value_.clear();
    self->inValue_ = false;
  }
  if (static_cast<int>(self->headers_.size()) > self->limits_.maxHeaders) {
    self->rejectStatus_ = 431;
    return -1;
  }
  bool hasLength = false;
  bool hasEncoding = false;
  std::optional<std::int64_t> declaredLength;
  int hosts = 0;
  for (const auto& [name, value] : self->headers_) {
    if (!tokenName(name)) {
      self->rejectStatus_ = 400;
      return -1;
    }
    if (sameName(name, "content-length")) {
      // The parser's own count is unsigned (2^63 and up would turn negative here): every value
      // must be a plain number below 2^63, and repeats must agree.
      const std::optional<std::int64_t> length = http_head::contentLengthValue(value);
      if (!length || (declaredLength && *declaredLength != *length)) {
        self->rejectStatus_ = 400;
        return -1;
      }
      declaredLength = length;
      hasLength = true;
    }
    if (sameName(name, "transfer-encoding")) hasEncoding = true;
    if (sameName(name, "host")) {
      ++hosts;
      if (!http_head::validAuthority(value, false)) {
        self->rejectStatus_ = 400;
        return -1;
      }
    }
  }
  if (hasLength && hasEncoding) {
    self->rejectStatus_ = 400;
    return -1;
  }
  // Exactly one Host on HTTP/1.1, at most one on HTTP/1.0.
  if (hosts > 1 || (hosts == 0 && parser->http_major == 1 && parser->http_minor >= 1)) {
    self->rejectStatus_ = 400;
    return -1;
  }
  const bool chunked = (parser->flags & F_CHUNKED) != 0;
  const bool lengthBody = (parser->flags & F_CONTENTLENGTH) != 0 && parser->content_length > 0;
  const auto method = static_cast<http_method>(parser->method);
  if ((method == HTTP_GET || method == HTTP_HEAD) && (chunked || lengthBody)) {
    self->rejectStatus_ = 400;
    return -1;
  }

  if (parser->http_major != 1) {
    self->rejectStatus_ = 400;
    return -1;
  }
  auto request = std::make_unique<HttpRequest>();
  request->method_ = http_method_str(method);
  request->target_ = self->url_;
  // Origin-form ("/path?query") or absolute-form, whose authority stands for Host.
  QByteArray origin = self->url_;
  if (!origin.startsWith('/')) {
    std::optional<std::pair<QByteArray, QByteArray>> absolute = http_head::absoluteForm(self->url_);
    if (!absolute) {
      self->rejectStatus_ = 400;
      return -1;
    }
    origin = std::move(absolute->second);
    bool replaced = false;
    for (auto& [name, value] : self->headers_) {
      if (sameName(name, "host")) {
        value = absolute->first;
        replaced = true;
      }
    }
    if (!replaced) self->headers_.emplace_back("Host", absolute->first);
  }
  QByteArrayView pathPart(origin);
  const qsizetype cut = pathPart.indexOf('?');
  QByteArrayView queryPart;
  if (cut >= 0) {
    queryPart = pathPart.sliced(cut + 1);
    pathPart = pathPart.first(cut);
  }
  if (const qsizetype hash = queryPart.indexOf('#'); hash >= 0) queryPart = queryPart.first(hash);
  if (const qsizetype hash = pathPart.indexOf('#'); hash >= 0) pathPart = pathPart.first(hash);
  QByteArray decoded;
  QByteArray scratch;
  // A NUL would end the path early wherever it meets the file system.
  if (!percentDecode(pathPart, decoded, false) || !percentDecode(queryPart, scratch, true) || decoded.contains('\0')) {
    self->rejectStatus_ = 400;
    return -1;
  }
  request->path_ = QString::fromUtf8(decoded);
  request->query_ = QUrlQuery(QString::fromUtf8(queryPart.toByteArray()));
  request->headers_ = std::move(self->headers_);
  self->headers_.clear();
  request->peerAddress_ = self->peerAddress_;
  if ((parser->flags & F_CONTENTLENGTH) != 0) request->contentLength_ = declaredLength;
  request->hasBody_ = chunked || lengthBody;
  const std::optional<QByteArray> expect = request->header("expect");
  request->expectContinue_ = expect && expect->compare("100-continue", Qt::CaseInsensitive) == 0 &&
                             (parser->http_major > 1 || parser->http_minor >= 1);
  self->keepAlive_ = http_should_keep_alive(parser) != 0;
  self->http10_ = parser->http_major == 1 && parser->http_minor == 0;
  self->isHead_ = method == HTTP_HEAD;
  const bool hasBody = request->hasBody_;
  self->pendingRequest_ = std::move(request);
  self->headDone_ = true;
  // A body waits for its handler; without one the message ends right here and pauses there.
  if (hasBody) http_parser_pause(parser, 1);
  return 0;
}

int HttpConnection::onBody(http_parser* parser, const char* at, size_t length) {
  auto* self = static_cast<HttpConnection*>(parser->data);
  self->pendingBody_.append(at, static_cast<qsizetype>(length));
  return 0;
}

int HttpConnection::onMessageComplete(http_parser* parser) {
  auto* self = static_cast<HttpConnection*>(parser->data);
  self->messageDone_ = true;
  // The next request waits until this response ended.
  http_parser_pause(parser, 1);
  return 0;
}

// ---- input ----

void HttpConnection::pump() {
  if (pumping_) {
    pumpAgain_ = true;
    return;
  }
  pumping_ = true;
  std::shared_ptr<HttpConnection> self = shared_from_this();
  do {
    pumpAgain_ = false;
    while (pumpOnce()) {
    }
  } while (pumpAgain_);
  pumping_ = false;
}

// Feeds the parser one slice; false when there is nothing more to do for now.
bool HttpConnection::pumpOnce() {
  if (!socket_) return false;
  if (phase_ == Phase::Closed) return false;
  if (phase_ == Phase::Lingering) {
    const QByteArray dropped = socket_->readAll();
    lingerDiscarded_ += dropped.size();
    if (lingerDiscarded_ > kLingerDiscardLimit) cut();
    return false;
  }
  if (phase_ == Phase::Done) return false;

  std::size_t room = 0;
  if (phase_ == Phase::Head) {
    if (request_) return false;  // the previous response has not ended yet
    room = limits_.maxHeadBytes + 1 - std::min(headBytes_, limits_.maxHeadBytes);
  } else {
    const std::int64_t free = limits_.bodyReadAhead - pendingBody_.size();
    if (free <= 0) return false;
    room = static_cast<std::size_t>(free);
  }
  if (inputPos_ >= input_.size()) {
    input_ = socket_->read(static_cast<qint64>(std::max<std::size_t>(room, 64 * 1024)));
    inputPos_ = 0;
    if (input_.isEmpty()) return false;
  }
  const std::size_t available = static_cast<std::size_t>(input_.size() - inputPos_);
  const std::size_t slice = std::min(available, room);
  if (phase_ == Phase::Head && headBytes_ == 0 && (silent_ || !headTimer_->active())) {
    silent_ = false;
    headTimer_->start(limits_.headTimeout, false);
  }
  const std::size_t before = pendingBody_.size();
  const std::size_t used = http_parser_execute(&parser_, &settings(), input_.constData() + inputPos_, slice);
  inputPos_ += static_cast<qsizetype>(used);
  const http_errno error = HTTP_PARSER_ERRNO(&parser_);
  if (error != HPE_OK && error != HPE_PAUSED) {
    if (phase_ == Phase::Head) {
      reject(rejectStatus_ ? rejectStatus_ : error == HPE_HEADER_OVERFLOW ? 431 : 400);
    } else {
      badBody();
    }
    return false;
  }
  if (phase_ == Phase::Head) {
    headBytes_ += used;
    if (headDone_) {
      headDone_ = false;
      const bool complete = messageDone_;
      messageDone_ = false;
      // Paused before the last line feed when a body follows.
      if (headBytes_ + (complete ? 0 : 1) > limits_.maxHeadBytes) {
        reject(431);
        return false;
      }
      headTimer_->stop();
      headBytes_ = 0;
      pendingBody_.clear();
      bodyDone_ = complete;
      phase_ = complete ? Phase::Done : Phase::Body;
      if (!complete) http_parser_pause(&parser_, 0);
      beginExchange();
      return phase_ == Phase::Head || phase_ == Phase::Body;
    }
    if (headBytes_ > limits_.maxHeadBytes) {
      reject(431);
      return false;
    }
    return used > 0;
  }
  // Body. The state is settled before the handler resumes: it may end the exchange at once.
  const bool arrived = static_cast<std::size_t>(pendingBody_.size()) != before;
  if (messageDone_) {
    messageDone_ = false;
    bodyDone_ = true;
    phase_ = Phase::Done;
  }
  if (arrived || bodyDone_) wakeBody();
  return phase_ == Phase::Body ? used > 0 : phase_ == Phase::Head;
}

void HttpConnection::reject(int status, const QByteArray& extraHeaders) {
  headTimer_->stop();
  pendingRequest_.reset();
  input_.clear();
  inputPos_ = 0;
  send(bareReply(status, http_head::httpDate(clock_.now()), extraHeaders));
  phase_ = Phase::Lingering;
  linger();
}

// A malformed request body: 400 while the handler has not answered yet, else a cut.
void HttpConnection::badBody() {
  HttpResponse* response = response_;
  if (!response || response->headSent_) {
    cut();
    return;
  }
  response->headSent_ = true;  // the handler's own reply can no longer go out
  request_ = nullptr;
  response_ = nullptr;
  deadlineTimer_->stop();
  flushTimer_->stop();
  input_.clear();
  inputPos_ = 0;
  send(bareReply(400, http_head::httpDate(clock_.now())));
  phase_ = Phase::Lingering;
  endResponse(response, true);
  std::vector<Completer<>> waiters = std::move(bodyWaiters_);
  bodyWaiters_.clear();
  for (Completer<>& waiter : waiters) waiter.fail(std::make_exception_ptr(HttpConnectionClosed()));
  linger();
}

// ---- exchanges ----

QCoro::Task<void> HttpConnection::run(std::shared_ptr<HttpServer::Shared> shared, std::unique_ptr<HttpRequest> request,
                                      std::unique_ptr<HttpResponse> response) {
  ++shared->running;
  std::exception_ptr error;
  try {
    co_await shared->handler(*request, *response);
  } catch (...) {
    error = std::current_exception();
  }
  if (error && !response->closed()) {
    if (!response->headSent()) {
      // A bare 500; the connection ends after it.
      response->status_ = 500;
      response->headers_.clear();
      response->contentLength_ = 0;
      response->closeAfter_ = true;
    } else {
      response->abort();
    }
  }
  co_await response->close();
  if (--shared->running == 0) {
    std::vector<Completer<>> drained = std::move(shared->drained);
    shared->drained.clear();
    for (Completer<>& done : drained) done.complete();
  }
}

void HttpConnection::beginExchange() {
  std::unique_ptr<HttpRequest> request = std::move(pendingRequest_);
  auto response = std::make_unique<HttpResponse>();
  request->connection_ = weak_from_this();
  response->connection_ = weak_from_this();
  response->peerAddress_ = peerAddress_;
  request_ = request.get();
  response_ = response.get();
  chunked_ = false;
  closeDelimited_ = false;
  continueSent_ = false;
  bodySent_ = 0;
  lastSent_ = 0;
  bodyAllowed_ = !isHead_;
  updateIdle();
  // Eager: runs until its first wait.
  run(shared_, std::move(request), std::move(response));
}

void HttpConnection::endResponse(HttpResponse* response, bool error) {
  countFileSender(false);
  fileSocketFull_ = false;
  if (response->ended_) return;
  response->ended_ = true;
  response->failed_ = error;
  std::vector<std::function<void(bool)>> listeners = std::move(response->endListeners_);
  response->endListeners_.clear();
  for (auto& listener : listeners) listener(error);
}

void HttpConnection::endExchange(HttpResponse* response) {
  deadlineTimer_->stop();
  flushTimer_->stop();
  const bool again = keepAlive_ && !response->closeAfter_ && !closeDelimited_ && bodyDone_;
  request_ = nullptr;
  response_ = nullptr;
  endResponse(response, false);
  if (phase_ == Phase::Closed) return;
  idleSince_ = ++shared_->idleOrder;
  // The keep-alive wait may be shorter than the exchange's.
  idleTimer_->stop();
  if (!again) {
    phase_ = Phase::Lingering;
    linger();
    return;
  }
  phase_ = Phase::Head;
  headBytes_ = 0;
  pendingBody_.clear();
  bodyDone_ = false;
  http_parser_pause(&parser_, 0);
  updateIdle();
  // Pipelined bytes may already wait; the head timer starts from them.
  if (inputPos_ < input_.size() || socket_->bytesAvailable() > 0) {
    QMetaObject::invokeMethod(
        context_.get(),
        [weak = weak_from_this()] {
          if (std::shared_ptr<HttpConnection> self = weak.lock()) self->pump();
        },
        Qt::QueuedConnection);
  }
}

QCoro::Task<std::optional<QByteArray>> HttpConnection::readBody(HttpRequest* request) {
  std::shared_ptr<HttpConnection> self = shared_from_this();
  for (;;) {
    if (request != request_ || phase_ == Phase::Closed || phase_ == Phase::Lingering) {
      throw HttpConnectionClosed();
    }
    if (!pendingBody_.isEmpty()) {
      QByteArray chunk;
      if (pendingBody_.size() > limits_.bodyReadAhead) {
        chunk = pendingBody_.first(static_cast<qsizetype>(limits_.bodyReadAhead));
        pendingBody_.remove(0, chunk.size());
      } else {
        chunk = std::move(pendingBody_);
        pendingBody_ = QByteArray();
      }
      pump();
      co_return chunk;
    }
    if (bodyDone_) {
      request->bodyEnded_ = true;
      co_return std::nullopt;
    }
    if (request->expectContinue_ && !continueSent_ && response_ && !response_->headSent_) {
      continueSent_ = true;
      send(QByteArrayLiteral("HTTP/1.1 100 Continue\r\n\r\n"));
    }
    co_await waitOn(bodyWaiters_, true);
  }
}

QCoro::Task<void> HttpConnection::waitOn(std::vector<Completer<>>& waiters, bool pumpFirst) {
  Completer<> woken;
  waiters.push_back(woken);
  ++waiting_;
  updateIdle();
  if (pumpFirst) pump();
  std::exception_ptr failure;
  try {
    co_await woken;
  } catch (...) {
    failure = std::current_exception();
  }
  --waiting_;
  updateIdle();
  if (failure) std::rethrow_exception(failure);
}

void HttpConnection::wakeBody() {
  std::vector<Completer<>> waiters = std::move(bodyWaiters_);
  bodyWaiters_.clear();
  for (Completer<>& waiter : waiters) waiter.complete();
}

// ---- output ----

void HttpConnection::send(const QByteArray& bytes) {
  if (socket_ && !bytes.isEmpty()) socket_->write(bytes);
}

void HttpConnection::send(const char* data, std::size_t length) {
  if (socket_ && length > 0) socket_->write(data, static_cast<qint64>(length));
}

// Head and tail are small; the body is large. Straight to the kernel when nothing is queued,
// the rest goes to the socket's buffer without copying the body where possible.
void HttpConnection::sendBody(const QByteArray& head, const QByteArray& body, const char* tail,
                              std::size_t tailLength) {
  if (!socket_) return;
  std::size_t skip = 0;
  const int fd = socketDescriptor();
  if (fd >= 0 && socket_->bytesToWrite() == 0) {
    iovec parts[3] = {
        {const_cast<char*>(head.constData()), static_cast<std::size_t>(head.size())},
        {const_cast<char*>(body.constData()), static_cast<std::size_t>(body.size())},
        {const_cast<char*>(tail), tailLength},
    };
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 3;
    ssize_t written;
    do {
      written = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (written < 0 && errno == EINTR);
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      cut();
      return;
    }
    if (written > 0) {
      skip = static_cast<std::size_t>(written);
      progress();
    }
  }
  const std::size_t headSize = static_cast<std::size_t>(head.size());
  const std::size_t bodySize = static_cast<std::size_t>(body.size());
  if (skip < headSize) {
    send(head.constData() + skip, headSize - skip);
    skip = headSize;
  }
  if (skip < headSize + bodySize) {
    const std::size_t offset = skip - headSize;
    if (offset == 0) {
      socket_->write(body);
    } else {
      send(body.constData() + offset, bodySize - offset);
    }
    skip = headSize + bodySize;
  }
  const std::size_t tailOffset = skip - headSize - bodySize;
  if (tailOffset < tailLength) send(tail + tailOffset, tailLength - tailOffset);
}

void HttpConnection::sendHead(HttpResponse* response) {
  if (response->headSent_) return;
  response->headSent_ = true;
  const int status = response->status_;
  const bool noBodyStatus = informational(status) || status == 204 || status == 304;
  bodyAllowed_ = !isHead_ && !noBodyStatus;
  if (response->contentLength_ && !noBodyStatus) {
    // as set, also for HEAD
  } else if (!response->contentLength_ && !noBodyStatus && !isHead_) {
    if (http10_) {
      closeDelimited_ = true;
    } else {
      chunked_ = true;
    }
  }
  const bool keep = keepAlive_ && !response->closeAfter_ && !closeDelimited_;
  QByteArray head;
  head.reserve(256);
  head.append("HTTP/1.1 ").append(QByteArray::number(status)).append(' ').append(reasonPhrase(status)).append("\r\n");
  const bool dated = std::any_of(response->headers_.begin(), response->headers_.end(),
                                 [](const auto& header) { return sameName(header.first, "date"); });
  if (!dated && !informational(status)) head.append("Date: ").append(http_head::httpDate(clock_.now())).append("\r\n");
  for (const auto& [name, value] : response->headers_) {
    // A line break in a value would start a header (or a body) of the peer's choosing.
    if (!tokenName(name)) continue;
    head.append(name).append(": ");
    for (char c : value) head.append(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
    head.append("\r\n");
  }
  // None on 1xx, 204 and 304: a 304's length would have to be that of the full reply.
  if (response->contentLength_ && !noBodyStatus) {
    head.append("Content-Length: ").append(QByteArray::number(*response->contentLength_)).append("\r\n");
  }
  if (chunked_) head.append("Transfer-Encoding: chunked\r\n");
  if (!keep) {
    head.append("Connection: close\r\n");
    response->closeAfter_ = true;
  } else if (http10_) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");
  headPending_ = std::move(head);
}

QCoro::Task<void> HttpConnection::write(HttpResponse* response, QByteArray bytes) {
  std::shared_ptr<HttpConnection> self = shared_from_this();
  if (response != response_ || phase_ == Phase::Closed) throw HttpConnectionClosed();
  sendHead(response);
  QByteArray head = std::move(headPending_);
  headPending_ = QByteArray();
  if (bodyAllowed_ && !bytes.isEmpty()) {
    const std::int64_t size = bytes.size();
    if (response->contentLength_ && bodySent_ + size > *response->contentLength_) {
      cut();
      throw std::length_error("response body longer than its content length");
    }
    bodySent_ += size;
    if (chunked_) {
      head.append(QByteArray::number(static_cast<qlonglong>(size), 16)).append("\r\n");
      sendBody(head, bytes, "\r\n", 2);
    } else {
      sendBody(head, bytes, nullptr, 0);
    }
  } else {
    send(head);
  }
  bytes = QByteArray();
  if (socket_ && socket_->bytesToWrite() <= limits_.writeHighWater) {
    // A reader as fast as we are never makes us wait: let the loop run now and then anyway.
    unyielded_ += bodyAllowed_ ? bodySent_ - lastSent_ : 0;
    lastSent_ = bodySent_;
    if (unyielded_ >= kYieldBytes) {
      unyielded_ = 0;
      co_await yieldToLoop();
    }
  }
  while (socket_ && response == response_ && socket_->bytesToWrite() > limits_.writeHighWater) {
    unyielded_ = 0;
    co_await waitOn(writeWaiters_, false);
  }
  if (response != response_ || phase_ == Phase::Closed) throw HttpConnectionClosed();
}

QCoro::Task<void> HttpConnection::flush(HttpResponse* response, std::chrono::milliseconds timeout) {
  std::shared_ptr<HttpConnection> self = shared_from_this();
  if (phase_ == Phase::Closed) throw HttpConnectionClosed();
  if (response == response_ && !response->headSent_) {
    sendHead(response);
    send(headPending_);
    headPending_ = QByteArray();
  }
  if (!socket_ || socket_->bytesToWrite() == 0) co_return;
  flushTimer_->start(timeout, false);
  while (socket_ && phase_ != Phase::Closed && socket_->bytesToWrite() > 0) {
    std::exception_ptr failure;
    try {
      co_await waitOn(writeWaiters_, false);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      flushTimer_->stop();
      std::rethrow_exception(failure);
    }
  }
  flushTimer_->stop();
  if (phase_ == Phase::Closed) throw HttpConnectionClosed();
}

void HttpConnection::close(HttpResponse* response) {
  std::shared_ptr<HttpConnection> self = shared_from_this();
  if (response != response_ || phase_ == Phase::Closed) return;
  if (!response->headSent_ && !bodyDone_) response->closeAfter_ = true;  // unread body
  sendHead(response);
  QByteArray out = std::move(headPending_);
  headPending_ = QByteArray();
  if (bodyAllowed_ && response->contentLength_ && bodySent_ < *response->contentLength_) {
    cut();  // the peer would wait for bytes that never come
    return;
  }
  if (chunked_) out.append("0\r\n\r\n");
  sendBody(out, QByteArray(), nullptr, 0);
  endExchange(response);
}

void HttpConnection::abort(HttpResponse* response) {
  if (response == response_) cut();
}

void HttpConnection::setDeadline(HttpResponse* response, std::chrono::milliseconds deadline) {
  if (response != response_ || phase_ == Phase::Closed) return;
  if (deadline.count() <= 0) {
    cut();
    return;
  }
  deadlineTimer_->start(deadline, false);
}

void HttpConnection::clearDeadline(HttpResponse* response) {
  if (response == response_) deadlineTimer_->stop();
}

void HttpConnection::wakeWriters() {
  std::vector<Completer<>> waiters = std::move(writeWaiters_);
  writeWaiters_.clear();
  for (Completer<>& waiter : waiters) waiter.complete();
}

QCoro::Task<void> HttpConnection::yieldToLoop() {
  Completer<> turn;
  writeWaiters_.push_back(turn);
  QMetaObject::invokeMethod(
      context_.get(),
      [weak = weak_from_this()] {
        if (std::shared_ptr<HttpConnection> connection = weak.lock()) connection->wakeWriters();
      },
      Qt::QueuedConnection);
  std::exception_ptr failure;
  try {
    co_await turn;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

// ---- file bodies ----

namespace {

constexpr std::int64_t kFileBlock = 1 << 20;
constexpr std::int64_t kMaxSendfileCount = 0x7ffff000;  // the most one call moves
// A send on the pool runs about this long before the loop hears of it (progress, checks).
constexpr std::chrono::microseconds kFileTurn{10'000};
// A full socket is waited for on the pool this long; a slower peer is waited for on the loop.
constexpr std::chrono::microseconds kFileTurnDrain{2'000};
// A send on the loop's thread holds it up at most about this long.
constexpr std::chrono::microseconds kFileTurnOnLoop{2'000};

// The file system cannot feed sendfile: the bytes are read and written instead.
bool sendfileRefused(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

bool peerGone(int error) {
  switch (error) {
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
      return true;
    default:
      return false;
  }
}

// sendfile has no MSG_NOSIGNAL: a send to a peer that is gone raises SIGPIPE at the sending
// thread, which would end the process. Blocked while this lives; one raised meanwhile is taken
// back before the thread's mask is restored.
class PipeSignalBlocked {
 public:
  PipeSignalBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    pendingBefore_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~PipeSignalBlocked() {
    const int saved = errno;
    sigset_t pending;
    sigemptyset(&pending);
    if (!pendingBefore_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{};
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }
  PipeSignalBlocked(const PipeSignalBlocked&) = delete;
  PipeSignalBlocked& operator=(const PipeSignalBlocked&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool pendingBefore_ = false;
};

// The connection sends with TCP_NODELAY, so that a short answer leaves at once. Over a file
// turn, that would push the part-filled segment that ends each send call: a quarter more
// segments over loopback, where each one costs the whole receive path. The turn lets the
// kernel fill segments instead; turning TCP_NODELAY back on pushes what is left, so that the
// turn's last bytes do not wait for the peer's acknowledgement.
class SegmentsFilledWhileSending {
 public:
  explicit SegmentsFilledWhileSending(int socket) : socket_(socket) {
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    if (::getsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size) != 0 || noDelay == 0) return;
    const int off = 0;
    restore_ = ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off) == 0;
  }
  ~SegmentsFilledWhileSending() {
    if (!restore_) return;
    const int saved = errno;
    const int on = 1;
    ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    errno = saved;
  }
  SegmentsFilledWhileSending(const SegmentsFilledWhileSending&) = delete;
  SegmentsFilledWhileSending& operator=(const SegmentsFilledWhileSending&) = delete;

 private:
  int socket_;
  bool restore_ = false;
};

// Waits at most `wait` for the socket to take bytes again; false when it did not.
bool awaitWritable(int socket, std::chrono::microseconds wait) {
  pollfd entry{socket, POLLOUT, 0};
  const timespec limit{static_cast<time_t>(wait.count() / 1'000'000),
                       static_cast<long>(wait.count() % 1'000'000) * 1000};
  for (;;) {
    const int ready = ::ppoll(&entry, 1, &limit, nullptr);
    if (ready >= 0) return ready > 0;  // an error or hang-up is for the next send to tell
    if (errno != EINTR) return false;
  }
}

// Every page of the span is in memory, so that sending it cannot wait for a disk. The kernel
// tells this only of files one owns (of others it answers "all in memory"), so a file of
// another user counts as not in memory.
bool inMemory(int descriptor, std::int64_t offset, std::int64_t length) {
  struct stat facts {};
  if (::fstat(descriptor, &facts) != 0 || !S_ISREG(facts.st_mode)) return false;
  const uid_t user = ::geteuid();
  if (facts.st_uid != user && user != 0) return false;
  const std::int64_t end = std::min<std::int64_t>(offset + length, facts.st_size);
  if (end <= offset) return true;  // the file ends there: the send answers at once
  static const std::int64_t page = ::sysconf(_SC_PAGESIZE);
  const std::int64_t start = offset / page * page;
  const auto span = static_cast<std::size_t>(end - start);
  void* mapped = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, descriptor, static_cast<off_t>(start));
  if (mapped == MAP_FAILED) return false;
  std::vector<unsigned char> pages((span + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page));
  const bool all = ::mincore(mapped, span, pages.data()) == 0 &&
                   std::all_of(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; });
  ::munmap(mapped, span);
  return all;
}

// The thread sanitizer does not see Qt's pool and futures hand work over (they lock with
// futexes of their own), so each job tells it of its own hand-over to the pool and back, on a
// token of the job's own: one shared by every job would order unrelated jobs too and hide
// their races.
#if defined(__SANITIZE_THREAD__)
void handOffRelease(const void* token) { __tsan_release(const_cast<void*>(token)); }
void handOffAcquire(const void* token) { __tsan_acquire(const_cast<void*>(token)); }
#else
void handOffRelease(const void*) {}
void handOffAcquire(const void*) {}
#endif

// Work on the global thread pool with a future for the loop to wait on.
class PoolJob final : public QRunnable {
 public:
  struct Started {
    QFuture<void> done;
    std::shared_ptr<const char> handOff;  // the job's token, alive while either side holds it
  };
  PoolJob(std::function<void()> work, std::shared_ptr<const char> handOff)
      : work_(std::move(work)), handOff_(std::move(handOff)) {
    setAutoDelete(true);
    done_.reportStarted();
  }
  static Started start(std::function<void()> work) {
    auto handOff = std::make_shared<const char>(0);
    auto* job = new PoolJob(std::move(work), handOff);
    Started started{job->done_.future(), handOff};
    // Going in, the job itself is the token: the pool thread knows its address before it reads
    // any of its members, and no other job has it while this one lives.
    handOffRelease(job);
    QThreadPool::globalInstance()->start(job);
    return started;
  }
  void run() override {
    handOffAcquire(this);
    work_();
    work_ = nullptr;  // what it holds goes here, on the pool
    handOffRelease(handOff_.get());
    done_.reportFinished();
  }

 private:
  std::function<void()> work_;
  std::shared_ptr<const char> handOff_;
  QFutureInterface<void> done_;
};

}  // namespace

struct HttpConnection::FileTurn {
  std::int64_t sent = 0;
  int error = 0;       // errno of a failed send
  bool ended = false;  // the file ended first
  bool full = false;   // the socket took no more
};

QCoro::Task<std::int64_t> HttpConnection::sendFile(HttpResponse* response, std::shared_ptr<const void> owner,
                                                   int descriptor, std::int64_t offset, std::int64_t length,
                                                   std::shared_ptr<const std::atomic<bool>> stop) {
  std::shared_ptr<HttpConnection> self = shared_from_this();
  if (response != response_ || phase_ == Phase::Closed) throw HttpConnectionClosed();
  sendHead(response);
  if (length <= 0 || !bodyAllowed_) {
    co_await write(response, QByteArray());  // the head, if still pending
    co_return length <= 0 ? 0 : length;
  }
  if (response->contentLength_ && bodySent_ + length > *response->contentLength_) {
    cut();
    throw std::length_error("response body longer than its content length");
  }
  if (offset < 0) throw std::invalid_argument("negative file offset");
  if (!chunked_ && !copyFiles_) {
    QByteArray head = std::move(headPending_);
    headPending_ = QByteArray();
    if (!head.isEmpty()) sendBody(head, QByteArray(), nullptr, 0);
    countFileSender(true);
    for (;;) {
      // What is queued on the socket goes first; the file's bytes never overtake it.
      while (socket_ && response == response_ && socket_->bytesToWrite() > 0) co_await waitOn(writeWaiters_, false);
      if (!socket_ || response != response_ || phase_ == Phase::Closed) throw HttpConnectionClosed();
      if (std::exchange(fileSocketFull_, false)) {
        if (stop && stop->load()) co_return 0;
        co_await waitWritable();
        continue;
      }
      // Alone, from memory, the send needs no hand-over to the pool and back: the loop's thread
      // sends as an event loop of its own would. With other file sends the pool shares the work.
      const std::int64_t onLoop = std::min(length, limits_.fileTurnOnLoop);
      const bool here = onLoop > 0 && shared_->fileSenders == 1 && inMemory(descriptor, offset, onLoop);
      FileTurn turn;
      if (here) {
        turn = fileTurnOnLoop(descriptor, offset, onLoop, stop.get());
      } else {
        turn = co_await sendFileTurn(owner, descriptor, offset, length, stop);
      }
      if (turn.sent > 0) {
        bodySent_ += turn.sent;
        lastSent_ = bodySent_;
        progress();
      }
      if (turn.error != 0 && sendfileRefused(turn.error) && turn.sent == 0) {
        copyFiles_ = true;
        break;
      }
      if (turn.error != 0 && peerGone(turn.error)) {
        cut();
        throw HttpConnectionClosed();
      }
      if (turn.sent > 0 || turn.ended) {
        if (here && turn.full) {
          fileSocketFull_ = true;  // the next call waits for room first
        } else if (here && !turn.ended) {
          co_await yieldToLoop();  // the socket still takes bytes: the loop's turn comes first
        }
        co_return turn.sent;
      }
      if (turn.error != 0) throw std::system_error(turn.error, std::generic_category(), "sending a file");
      if (stop && stop->load()) co_return 0;
      co_await waitWritable();
    }
  }
  const std::int64_t copied = co_await copyFile(response, std::move(owner), descriptor, offset, length);
  co_return copied;
}

// One turn on the loop's own thread, of pages in memory into a socket that does not block: the
// kernel only hands page references to the socket.
HttpConnection::FileTurn HttpConnection::fileTurnOnLoop(int descriptor, std::int64_t offset, std::int64_t length,
                                                        const std::atomic<bool>* stop) {
  return sendFileSpan(socketDescriptor(), descriptor, offset, length, stop, kFileTurnOnLoop,
                      std::chrono::microseconds::zero());
}

// Up to `length` bytes of the file, in sends that end at block boundaries, where a stop or the
// end of the turn is noticed. A full socket ends the turn, or with a `drain` is waited for that
// long at a time within the turn.
HttpConnection::FileTurn HttpConnection::sendFileSpan(int socket, int descriptor, std::int64_t offset,
                                                      std::int64_t length, const std::atomic<bool>* stop,
                                                      std::chrono::microseconds turnTime,
                                                      std::chrono::microseconds drain) {
  using SteadyClock = std::chrono::steady_clock;
  const SteadyClock::time_point until = SteadyClock::now() + turnTime;
  FileTurn turn;
  PipeSignalBlocked quiet;
  SegmentsFilledWhileSending filled(socket);
  while (turn.sent < length) {
    const std::int64_t toBoundary = kFileBlock - turn.sent % kFileBlock;
    off_t at = static_cast<off_t>(offset + turn.sent);
    const auto count = static_cast<std::size_t>(std::min({length - turn.sent, toBoundary, kMaxSendfileCount}));
    const ssize_t n = ::sendfile(socket, descriptor, &at, count);
    if (n > 0) {
      turn.sent += n;
      if (turn.sent % kFileBlock == 0 && ((stop && stop->load()) || SteadyClock::now() >= until)) break;
    } else if (n == 0) {
      turn.ended = true;
      break;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (drain.count() <= 0) {
        turn.full = true;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - SteadyClock::now());
      // The socket takes no more for now: the loop waits for it.
      if ((stop && stop->load()) || left.count() <= 0 || !awaitWritable(socket, std::min(left, drain))) break;
    } else if (errno != EINTR) {
      turn.error = errno;
      break;
    }
  }
  return turn;
}

void HttpConnection::countFileSender(bool sending) {
  if (fileSender_ == sending) return;
  fileSender_ = sending;
  shared_->fileSenders += sending ? 1 : -1;
}

// One turn on the thread pool, so that neither the socket nor a slow disk holds up the loop.
QCoro::Task<HttpConnection::FileTurn> HttpConnection::sendFileTurn(std::shared_ptr<const void> owner, int descriptor,
                                                                   std::int64_t offset, std::int64_t length,
                                                                   std::shared_ptr<const std::atomic<bool>> stop) {
  // The pool thread sends through a duplicate: the socket's own descriptor is closed when the
  // connection is cut, and its number may then name another file.
  const int socket = ::fcntl(socketDescriptor(), F_DUPFD_CLOEXEC, 0);
  if (socket < 0) {
    cut();
    throw HttpConnectionClosed();
  }
  auto work = [socket, owner = std::move(owner), descriptor, offset, length, stop = std::move(stop)]() mutable {
    FileTurn turn = sendFileSpan(socket, descriptor, offset, length, stop.get(), kFileTurn, kFileTurnDrain);
    ::close(socket);
    owner.reset();
    return turn;
  };
  auto turn = std::make_shared<FileTurn>();
  PoolJob::Started running = PoolJob::start([work = std::move(work), turn]() mutable { *turn = work(); });
  co_await awaitPool(std::move(running.done), std::move(running.handOff));
  FileTurn result = *turn;
  co_return result;
}

// Waits on the loop for work on the thread pool. A cut connection ends the wait at once; the
// work runs on, with what it holds.
QCoro::Task<void> HttpConnection::awaitPool(QFuture<void> future, std::shared_ptr<const char> handOff) {
  Completer<> done;
  fileTurn_ = done;
  // Not the connection's: it may end while the work runs, and is not deleted in its own signal.
  auto* watcher = new QFutureWatcher<void>();
  QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, done]() mutable {
    watcher->deleteLater();
    done.complete();
  });
  watcher->setFuture(future);
  co_await done;
  fileTurn_.reset();
  handOffAcquire(handOff.get());
}

QCoro::Task<void> HttpConnection::waitWritable() {
  if (!socket_) throw HttpConnectionClosed();
  if (!writable_) {
    writable_ = std::make_unique<QSocketNotifier>(static_cast<qintptr>(socketDescriptor()), QSocketNotifier::Write);
    QObject::connect(writable_.get(), &QSocketNotifier::activated, context_.get(), [weak = weak_from_this()] {
      if (std::shared_ptr<HttpConnection> self = weak.lock()) {
        self->writable_->setEnabled(false);
        self->progress();
        self->wakeWriters();
      }
    });
  }
  writable_->setEnabled(true);
  std::exception_ptr failure;
  try {
    co_await waitOn(writeWaiters_, false);
  } catch (...) {
    failure = std::current_exception();
  }
  if (writable_) writable_->setEnabled(false);
  if (failure) std::rethrow_exception(failure);
}

// A block read on the thread pool and written like any body bytes.
QCoro::Task<std::int64_t> HttpConnection::copyFile(HttpResponse* response, std::shared_ptr<const void> owner,
                                                   int descriptor, std::int64_t offset, std::int64_t length) {
  std::shared_ptr<HttpConnection> self = shared_from_this();
  struct Read {
    QByteArray block;
    int error = 0;
  };
  auto read = std::make_shared<Read>();
  const std::int64_t n = std::min(length, kFileBlock);
  auto work = [owner = std::move(owner), descriptor, offset, n, read]() mutable {
    read->block = QByteArray(static_cast<qsizetype>(n), Qt::Uninitialized);
    const long long filled = safe_fs::readFullyAt(descriptor, read->block.data(), read->block.size(), offset);
    if (filled < 0) read->error = errno;
    read->block.truncate(filled < 0 ? 0 : static_cast<qsizetype>(filled));
    owner.reset();
  };
  PoolJob::Started running = PoolJob::start(std::move(work));
  co_await awaitPool(std::move(running.done), std::move(running.handOff));
  if (read->error != 0) throw std::system_error(read->error, std::generic_category(), "reading a file to send");
  const std::int64_t got = read->block.size();
  if (got > 0) co_await write(response, std::move(read->block));
  co_return got;
}

// ---- timers and ending ----

std::chrono::milliseconds HttpConnection::idleInterval() const {
  // A closing connection waits only briefly for the peer's end.
  if (phase_ == Phase::Lingering) return std::min(limits_.idleTimeout, std::chrono::milliseconds(5000));
  // Without credentials a connection gets no keep-alive minute to sit on.
  if (phase_ == Phase::Head && !request_ && !trusted_ && limits_.untrustedIdleTimeout) {
    return std::min(limits_.idleTimeout, *limits_.untrustedIdleTimeout);
  }
  return limits_.idleTimeout;
}

void HttpConnection::progress() {
  if (idleTimer_ && idleTimer_->active()) idleTimer_->start(idleInterval(), false);
}

void HttpConnection::updateIdle() {
  if (!idleTimer_) return;
  const bool waitingForHead = phase_ == Phase::Head && !request_;
  const bool needed = phase_ != Phase::Closed && (waitingForHead || waiting_ > 0 || phase_ == Phase::Lingering);
  if (needed && !idleTimer_->active()) {
    idleTimer_->start(idleInterval(), false);
  } else if (!needed) {
    idleTimer_->stop();
  }
}

// After the last response: once the queue is out, half-close and drop what the peer still
// sends until it closes, so that our reply is not lost to a reset.
void HttpConnection::linger() {
  if (!socket_ || phase_ != Phase::Lingering) return;
  updateIdle();
  if (socket_->bytesToWrite() > 0) return;
  if (!lingerShut_) {
    lingerShut_ = true;
    const int fd = socketDescriptor();
    if (fd < 0 || ::shutdown(fd, SHUT_WR) != 0) {
      cut();
      return;
    }
  }
  pump();
}

void HttpConnection::cut() {
  if (phase_ == Phase::Closed) return;
  std::shared_ptr<HttpConnection> self = shared_from_this();
  phase_ = Phase::Closed;
  if (headTimer_) headTimer_->stop();
  if (idleTimer_) idleTimer_->stop();
  if (deadlineTimer_) deadlineTimer_->stop();
  if (flushTimer_) flushTimer_->stop();
  HttpResponse* response = response_;
  request_ = nullptr;
  response_ = nullptr;
  pendingRequest_.reset();
  if (writable_) writable_->setEnabled(false);
  if (socket_) {
    // A file send on the pool holds a duplicate of the descriptor, which would keep the
    // connection open: end it for both (that send then fails at once).
    if (fileTurn_) ::shutdown(socketDescriptor(), SHUT_RDWR);
    context_.reset();
    socket_->abort();
    socket_->deleteLater();
    socket_ = nullptr;
  }
  if (response) endResponse(response, true);
  std::vector<Completer<>> waiters = std::move(writeWaiters_);
  writeWaiters_.clear();
  for (Completer<>& waiter : bodyWaiters_) waiters.push_back(waiter);
  bodyWaiters_.clear();
  if (fileTurn_) waiters.push_back(*std::exchange(fileTurn_, std::nullopt));
  for (Completer<>& waiter : waiters) waiter.fail(std::make_exception_ptr(HttpConnectionClosed()));
  if (server_) server_->connectionEnded(this);
  // Released on the next turn of the loop, not inside a signal of its own.
  QTimer::singleShot(0, [self] {});
}

// ---- HttpServer ----

HttpServer::HttpServer(Handler handler, HttpServerLimits limits, Clock* clock, QObject* parent)
    : QObject(parent),
      handler_(std::move(handler)),
      limits_(limits),
      clock_(clock ? clock : &Clock::instance()),
      shared_(std::make_shared<Shared>()) {
  shared_->handler = handler_;
}

HttpServer::~HttpServer() {
  std::vector<std::shared_ptr<HttpConnection>> open = std::move(connections_);
  connections_.clear();
  for (auto& refusing : refusing_) open.push_back(std::move(refusing));
  refusing_.clear();
  for (auto& connection : open) {
    connection->detachServer();
    connection->cut();
  }
}

bool HttpServer::listen(const QHostAddress& address, std::uint16_t port) {
  if (!listener_) {
    listener_ = new QTcpServer(this);
    // Accepted sockets are handed over as they come; the cap is checked on each.
    listener_->setMaxPendingConnections(64);
    connect(listener_, &QTcpServer::newConnection, this, &HttpServer::acceptConnections);
  }
  if (listener_->isListening()) return false;
  return listener_->listen(address, port);
}

std::uint16_t HttpServer::port() const { return listener_ && listener_->isListening() ? listener_->serverPort() : 0; }

bool HttpServer::listening() const { return listener_ && listener_->isListening(); }

int HttpServer::connectionCount() const { return static_cast<int>(connections_.size()); }

void HttpServer::acceptConnections() {
  while (listener_ && listener_->hasPendingConnections()) {
    QTcpSocket* socket = listener_->nextPendingConnection();
    if (!socket) break;
    const QString peer = peerText(socket->peerAddress());
    const auto samePeer = [&peer](const HttpConnection& open) { return open.peerAddress() == peer; };
    const auto fromPeer = std::count_if(connections_.begin(), connections_.end(),
                                        [&samePeer](const auto& open) { return samePeer(*open); });
    // A newcomer is never the one turned away while someone only sits on a slot.
    bool room = true;
    if (fromPeer >= limits_.maxConnectionsPerPeer) room = closeLongestIdle(samePeer);
    if (room && static_cast<int>(connections_.size()) >= limits_.maxConnections) {
      room = closeLongestIdle([](const HttpConnection&) { return true; });
    }
    auto connection = std::make_shared<HttpConnection>(this, socket, limits_, *clock_, shared_);
    if (!room) {
      if (refusing_.size() >= kMaxRefusing) continue;  // the connection resets as it goes
      refusing_.push_back(connection);
      connection->startRefused(limits_.refusedRetryAfter);
      continue;
    }
    connections_.push_back(connection);
    connection->start();
  }
}

bool HttpServer::closeLongestIdle(const std::function<bool(const HttpConnection&)>& eligible) {
  HttpConnection* chosen = nullptr;
  for (const auto& open : connections_) {
    if (!open->idle() || !eligible(*open)) continue;
    if (!chosen || std::pair(open->trusted(), open->idleSince()) < std::pair(chosen->trusted(), chosen->idleSince())) {
      chosen = open.get();
    }
  }
  if (!chosen) return false;
  chosen->cut();  // leaves connections_ through connectionEnded
  return true;
}

void HttpServer::connectionEnded(HttpConnection* connection) {
  for (auto* list : {&connections_, &refusing_}) {
    auto found =
        std::find_if(list->begin(), list->end(), [connection](const auto& open) { return open.get() == connection; });
    if (found != list->end()) list->erase(found);
  }
}

QCoro::Task<void> HttpServer::close() {
  std::shared_ptr<Shared> shared = shared_;
  if (listener_) listener_->close();
  std::vector<std::shared_ptr<HttpConnection>> open = connections_;
  open.insert(open.end(), refusing_.begin(), refusing_.end());
  for (auto& connection : open) connection->cut();
  while (shared->running > 0) {
    Completer<> drained;
    shared->drained.push_back(drained);
    co_await drained;
  }
}

}  // namespace velmora
