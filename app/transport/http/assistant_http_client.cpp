#include "transport/http/assistant_http_client.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QSslSocket>

#include "core/async.h"
#include "core/clock.h"
#include "transport/http/http_reply_reader.h"

namespace velmora {

const char* toString(AssistantHttpFailureKind kind) {
  switch (kind) {
    case AssistantHttpFailureKind::connectTimeout:
      return "connectTimeout";
    case AssistantHttpFailureKind::receiveTimeout:
      return "receiveTimeout";
    case AssistantHttpFailureKind::sendTimeout:
      return "sendTimeout";
    case AssistantHttpFailureKind::connectionError:
      return "connectionError";
    case AssistantHttpFailureKind::badResponse:
      return "badResponse";
    case AssistantHttpFailureKind::cancelled:
      return "cancelled";
    case AssistantHttpFailureKind::badData:
      return "badData";
    case AssistantHttpFailureKind::other:
      return "other";
  }
  return "other";
}

AssistantHttpFailure::AssistantHttpFailure(AssistantHttpFailureKind kind, QString message,
                                           std::optional<int> statusCode, nlohmann::ordered_json responseBody,
                                           QString path)
    : kind_(kind),
      message_(std::move(message)),
      statusCode_(statusCode),
      responseBody_(std::move(responseBody)),
      path_(std::move(path)) {
  // Appended piece by piece: g++ 12 at -O2 warns falsely (restrict) on " " + std::string.
  what_ = "HTTP ";
  what_ += toString(kind_);
  if (statusCode_) what_.append(" ").append(std::to_string(*statusCode_));
  if (!path_.isEmpty()) what_.append(" ").append(path_.toStdString());
  if (!message_.isEmpty()) what_.append(": ").append(message_.toStdString());
}

bool AssistantHttpFailure::isTimeout() const {
  return kind_ == AssistantHttpFailureKind::connectTimeout || kind_ == AssistantHttpFailureKind::receiveTimeout ||
         kind_ == AssistantHttpFailureKind::sendTimeout;
}

void AssistantCancellation::cancel(const QString& reason) {
  if (cancelled_) return;
  cancelled_ = true;
  reason_ = reason;
  auto listeners = std::move(listeners_);
  listeners_.clear();
  for (auto& [id, listener] : listeners) listener();
}

int AssistantCancellation::subscribe(std::function<void()> onCancel) {
  int id = nextId_++;
  listeners_[id] = std::move(onCancel);
  return id;
}

void AssistantCancellation::unsubscribe(int id) { listeners_.erase(id); }

void AssistantHttpRequest::setHeader(const QByteArray& name, const QByteArray& value) {
  for (auto& header : headers) {
    if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
      header.second = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

AssistantHttpClient::AssistantHttpClient(AssistantHttpOptions options, Clock* clock)
    : options_(std::move(options)),
      clock_(clock ? clock : &Clock::instance()),
      network_(std::make_unique<QNetworkAccessManager>()) {
  network_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

AssistantHttpClient::~AssistantHttpClient() {
  close();
  *alive_ = false;
}

void AssistantHttpClient::addInterceptor(AssistantHttpInterceptor interceptor) {
  interceptors_.push_back(std::move(interceptor));
}

QUrl AssistantHttpClient::urlFor(const AssistantHttpRequest& request) const {
  QUrl url = options_.baseUrl;
  QString basePath = url.path();
  while (basePath.endsWith('/')) basePath.chop(1);
  QString path = request.path;
  if (!path.isEmpty() && !path.startsWith('/')) path.prepend('/');
  // The path arrives already encoded (session ids are URI components).
  url.setPath(basePath + path, QUrl::TolerantMode);
  if (!request.query.isEmpty()) url.setQuery(request.query);
  return url;
}

void AssistantHttpClient::close() {
  closed_ = true;
  auto running = running_;
  for (QNetworkReply* reply : running) reply->abort();
  auto uploads = runningUploads_;
  for (auto& [id, abort] : uploads) abort();
}

QCoro::Task<AssistantHttpResponse> AssistantHttpClient::get(QString path, QUrlQuery query) {
  AssistantHttpRequest request;
  request.method = "GET";
  request.path = std::move(path);
  request.query = std::move(query);
  co_return co_await send(std::move(request));
}

QCoro::Task<AssistantHttpResponse> AssistantHttpClient::post(QString path, std::optional<nlohmann::ordered_json> body) {
  AssistantHttpRequest request;
  request.method = "POST";
  request.path = std::move(path);
  request.body = std::move(body);
  co_return co_await send(std::move(request));
}

QCoro::Task<AssistantHttpResponse> AssistantHttpClient::put(QString path, std::optional<nlohmann::ordered_json> body) {
  AssistantHttpRequest request;
  request.method = "PUT";
  request.path = std::move(path);
  request.body = std::move(body);
  co_return co_await send(std::move(request));
}

QCoro::Task<AssistantHttpResponse> AssistantHttpClient::del(QString path) {
  AssistantHttpRequest request;
  request.method = "DELETE";
  request.path = std::move(path);
  co_return co_await send(std::move(request));
}

QCoro::Task<AssistantHttpResponse> AssistantHttpClient::send(AssistantHttpRequest request) {
  // A running request keeps its client (and its network manager) alive.
  std::shared_ptr<AssistantHttpClient> keep = weak_from_this().lock();
  for (auto& interceptor : interceptors_) {
    if (interceptor.onRequest) interceptor.onRequest(request);
  }
  std::optional<AssistantHttpFailure> failure;
  try {
    co_return co_await perform(request);
  } catch (const AssistantHttpFailure& f) {
    failure = f;
  }
  for (auto& interceptor : interceptors_) {
    if (interceptor.onFailure) interceptor.onFailure(request, *failure);
  }
  throw *failure;
}

namespace {

enum class Phase { connect, send, receive, done };

AssistantHttpFailureKind timeoutKind(Phase phase) {
  switch (phase) {
    case Phase::connect:
      return AssistantHttpFailureKind::connectTimeout;
    case Phase::send:
      return AssistantHttpFailureKind::sendTimeout;
    default:
      return AssistantHttpFailureKind::receiveTimeout;
  }
}

bool isConnectionError(QNetworkReply::NetworkError error) {
  switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError:
    case QNetworkReply::OperationCanceledError:
      return true;
    default:
      return false;
  }
}

// The outcome of a reply that arrived whole: its body decoded as JSON (unless raw bytes were
// asked for a 2xx), a failure for a status outside 200-299, a body too large or not JSON.
void decodeReply(int status, const QByteArray& data, bool rawReply, qint64 maxBytes, int maxJsonDepth,
                 const QString& path, std::optional<AssistantHttpFailure>& failure,
                 std::optional<AssistantHttpResponse>& response) {
  if (data.size() > maxBytes) {
    failure = AssistantHttpFailure(AssistantHttpFailureKind::badData,
                                   QStringLiteral("reply body larger than %1 bytes").arg(maxBytes), std::nullopt,
                                   nullptr, path);
    return;
  }
  nlohmann::ordered_json body;
  bool json = true;
  if (rawReply && status >= 200 && status <= 299) {
    // Raw bytes: the body is not decoded.
  } else if (!data.trimmed().isEmpty()) {
    const std::string_view text(data.constData(), static_cast<size_t>(data.size()));
    if (jsonWithinDepth(text, maxJsonDepth)) {
      body = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
    } else {
      body = nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    }
    if (body.is_discarded()) {
      json = false;
      body = std::string(data.constData(), static_cast<size_t>(data.size()));
    }
  }
  if (status < 200 || status > 299) {
    failure = AssistantHttpFailure(AssistantHttpFailureKind::badResponse, QStringLiteral("HTTP %1").arg(status), status,
                                   std::move(body), path);
  } else if (!json) {
    failure = AssistantHttpFailure(AssistantHttpFailureKind::badData, QStringLiteral("reply is not JSON"), std::nullopt,
                                   nullptr, path);
  } else {
    response = AssistantHttpResponse{status, std::move(body), data};
  }
}

// The silence limits of one request's phases: the request's own, else the client's.
struct PhaseLimits {
  std::optional<std::chrono::milliseconds> connect;
  std::optional<std::chrono::milliseconds> send;
  std::optional<std::chrono::milliseconds> receive;

  PhaseLimits(const AssistantHttpRequest& request, const AssistantHttpOptions& options)
      : connect(request.connectTimeout ? request.connectTimeout : options.connectTimeout),
        send(request.sendTimeout ? request.sendTimeout : options.sendTimeout),
        receive(request.receiveTimeout ? request.receiveTimeout : options.receiveTimeout) {}

  std::optional<std::chrono::milliseconds> of(Phase phase) const {
    if (phase == Phase::connect) return connect;
    if (phase == Phase::send) return send;
    if (phase == Phase::receive) return receive;
    return std::nullopt;
  }
};

// A request's phase and the timer of its silence limit, restarted as each phase begins.
struct PhaseTimer {
  explicit PhaseTimer(PhaseLimits l) : limits(l) {}

  PhaseLimits limits;
  Phase phase = Phase::connect;
  std::unique_ptr<ClockTimer> timer;

  void enter(Phase next) {
    phase = next;
    timer->stop();
    if (const auto limit = limits.of(next)) timer->start(*limit, false);
  }
  // Connected: the send limit runs next, or the receive one when there is none.
  Phase afterConnect() const { return limits.send ? Phase::send : Phase::receive; }
  void stop() {
    phase = Phase::done;
    timer->stop();
  }
  AssistantHttpFailure timeout(const QString& path) const {
    return AssistantHttpFailure(timeoutKind(phase),
                                QStringLiteral("time-out while %1")
                                    .arg(phase == Phase::connect ? "connecting"
                                         : phase == Phase::send  ? "sending"
                                                                 : "receiving"),
                                std::nullopt, nullptr, path);
  }
};

AssistantHttpFailure tooLarge(qint64 maxBytes, const QString& path) {
  return AssistantHttpFailure(AssistantHttpFailureKind::badData,
                              QStringLiteral("reply body larger than %1 bytes").arg(maxBytes), std::nullopt, nullptr,
                              path);
}

// Resumes the waiting coroutine outside the signal at hand: it may drop the reply's last owner.
template <class State>
void completeLater(const std::shared_ptr<State>& state) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [state] { state->done.complete(); }, Qt::QueuedConnection);
}

// One request through the network manager, from its first byte to its decoded reply.
struct RequestState {
  RequestState(const AssistantHttpRequest& request, const AssistantHttpOptions& options, QNetworkReply* r)
      : phases(PhaseLimits(request, options)),
        path(request.path),
        maxBytes(request.maxResponseBytes.value_or(options.maxResponseBytes)),
        rawReply(request.rawReply),
        maxJsonDepth(options.maxJsonDepth),
        reply(r) {}

  Completer<void> done;
  std::optional<AssistantHttpFailure> failure;
  std::optional<AssistantHttpResponse> response;
  QByteArray data;
  PhaseTimer phases;
  bool finished = false;
  const QString path;
  const qint64 maxBytes;
  const bool rawReply;
  const int maxJsonDepth;
  QPointer<QNetworkReply> reply;

  void failWith(AssistantHttpFailure f) {
    if (finished || failure) return;
    failure = std::move(f);
    if (reply) reply->abort();
  }
  void connected() {
    if (phases.phase == Phase::connect) phases.enter(phases.afterConnect());
  }
  void sent() {
    if (phases.phase == Phase::connect || phases.phase == Phase::send) phases.enter(Phase::receive);
  }
  // Data arriving restarts the receive silence limit.
  void activity() {
    if (phases.phase != Phase::done) phases.enter(Phase::receive);
  }
  void headArrived() {
    activity();
    bool ok = false;
    const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
    if (ok && length > maxBytes) failWith(tooLarge(maxBytes, path));
  }
  void bytesArrived() {
    if (failure) return;
    activity();
    data += reply->readAll();
    if (data.size() > maxBytes) {
      data.clear();
      failWith(tooLarge(maxBytes, path));
    }
  }
  // The reply ended: a failure unless it carried a status, else its body decoded.
  void settle(QNetworkReply& ended) {
    if (failure) return;
    const QVariant statusAttr = ended.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttr.isValid()) {
      const QNetworkReply::NetworkError error = ended.error();
      const QString text =
          error == QNetworkReply::OperationCanceledError ? QStringLiteral("client closed") : ended.errorString();
      failure = AssistantHttpFailure(
          isConnectionError(error) ? AssistantHttpFailureKind::connectionError : AssistantHttpFailureKind::other, text,
          std::nullopt, nullptr, path);
      return;
    }
    data += ended.readAll();
    decodeReply(statusAttr.toInt(), data, rawReply, maxBytes, maxJsonDepth, path, failure, response);
  }
};

// Follows a reply's progress through the phases. Qt reports requestSent once the head is out; a
// body is sent when its progress is complete.
void watchReply(QNetworkReply* reply, const std::shared_ptr<RequestState>& state, bool hasBody) {
  QObject::connect(reply, &QNetworkReply::encrypted, reply, [state] { state->connected(); });
  QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [state](qint64 sentBytes, qint64 total) {
    if (sentBytes > 0) state->connected();
    if (total > 0 && sentBytes >= total) state->sent();
  });
  QObject::connect(reply, &QNetworkReply::requestSent, reply, [state, hasBody] {
    state->connected();
    if (!hasBody) state->sent();
  });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [state] { state->headArrived(); });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [state] { state->bytesArrived(); });
}

// Fails the request through `fail` when the handle is cancelled; the id to unsubscribe, or 0.
int failOnCancel(const AssistantCancellationPtr& cancellation,
                 std::function<void(AssistantHttpFailureKind, QString)> fail) {
  if (!cancellation) return 0;
  return cancellation->subscribe(
      [fail = std::move(fail), cancellation] { fail(AssistantHttpFailureKind::cancelled, cancellation->reason()); });
}

}  // namespace

QNetworkReply* AssistantHttpClient::startReply(const AssistantHttpRequest& request, QByteArray& payload) {
  QNetworkRequest net(urlFor(request));
  net.setSslConfiguration(options_.sslConfiguration);
  net.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  net.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  for (const auto& [name, value] : options_.defaultHeaders) net.setRawHeader(name, value);
  for (const auto& [name, value] : request.headers) net.setRawHeader(name, value);
  if (request.body) payload = QByteArray::fromStdString(request.body->dump());
  if (request.rawBody) {
    payload = *request.rawBody;
    net.setHeader(QNetworkRequest::ContentLengthHeader, payload.size());  // 0 included
  }
  QNetworkReply* reply = request.method == "GET" && !request.body && !request.rawBody
                             ? network_->get(net)
                             : network_->sendCustomRequest(net, request.method, payload);
  running_.push_back(reply);
  return reply;
}

QCoro::Task<AssistantHttpResponse> AssistantHttpClient::perform(AssistantHttpRequest request) {
  const QString path = request.path;
  if (closed_) {
    throw AssistantHttpFailure(AssistantHttpFailureKind::connectionError, "client closed", std::nullopt, nullptr, path);
  }
  AssistantCancellationPtr cancellation = request.cancellation;
  if (cancellation && cancellation->isCancelled()) {
    throw AssistantHttpFailure(AssistantHttpFailureKind::cancelled, cancellation->reason(), std::nullopt, nullptr,
                               path);
  }

  if (request.upload) co_return co_await performUpload(std::move(request));

  QByteArray payload;
  QNetworkReply* reply = startReply(request, payload);
  auto state = std::make_shared<RequestState>(request, options_, reply);
  state->phases.timer = clock_->createTimer([state] { state->failWith(state->phases.timeout(state->path)); });
  state->phases.enter(Phase::connect);
  watchReply(reply, state, !payload.isEmpty());
  const int cancelId = failOnCancel(cancellation, [state](AssistantHttpFailureKind kind, QString text) {
    state->failWith(AssistantHttpFailure(kind, std::move(text), std::nullopt, nullptr, state->path));
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply, state] {
    if (state->finished) return;
    state->finished = true;
    state->phases.stop();
    running_.erase(std::remove(running_.begin(), running_.end(), reply), running_.end());
    state->settle(*reply);
    reply->deleteLater();
    completeLater(state);
  });

  // Already finished synchronously (an immediate error) is covered: finished is queued by Qt.
  co_await state->done;
  if (cancellation) cancellation->unsubscribe(cancelId);
  state->phases.timer.reset();
  if (state->failure) throw *state->failure;
  co_return std::move(*state->response);
}

namespace {

// How much the socket may hold unsent while the content is read in slices of this size.
constexpr qint64 kUploadWindow = 8 * 1024 * 1024;
constexpr qint64 kUploadSlice = 512 * 1024;

// A quoted form parameter: a quote or a control character (CR and LF above all) would end it or
// the part's head early, and a backslash is read as an escape by some form parsers and as itself
// by others; each becomes "_", which all read alike.
QByteArray formText(QString text) {
  for (QChar& c : text) {
    if (c == '"' || c == '\\' || c.unicode() < 0x20 || c.unicode() == 0x7f) c = '_';
  }
  return text.toUtf8();
}

// A field line the request may carry as it is: a token name, a value without CR, LF or NUL.
bool sendableField(const QByteArray& name, const QByteArray& value) {
  if (name.isEmpty()) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("!#$%&'*+-.^_`|~", c)) return false;
  }
  return !value.contains('\r') && !value.contains('\n') && !value.contains('\0');
}

AssistantHttpFailure uploadRefused(const QString& text, const QString& path) {
  return AssistantHttpFailure(AssistantHttpFailureKind::other, text, std::nullopt, nullptr, path);
}

// A readable, random-access content over plain or TLS HTTP, and no header that could write
// lines of its own into the request (a CR or LF in its value).
void requireUploadable(const AssistantHttpRequest& request, const QUrl& url, const HttpHeaders& defaultHeaders) {
  const AssistantHttpRequest::Upload& upload = *request.upload;
  const std::shared_ptr<QIODevice>& content = upload.content;
  const bool web = url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http");
  if (!content || !content->isOpen() || content->isSequential() || !web) {
    throw uploadRefused(QStringLiteral("upload content not readable"), request.path);
  }
  bool sendable = sendableField(upload.fieldName, {}) && sendableField("Content-Type", upload.contentType);
  for (const HttpHeaders* headers : {&defaultHeaders, &request.headers}) {
    for (const auto& [name, value] : *headers) sendable = sendable && sendableField(name, value);
  }
  if (!sendable) throw uploadRefused(QStringLiteral("upload header not valid"), request.path);
}

// The request's bytes around the content: its head with the form part's head, and the tail.
struct UploadMessage {
  QByteArray head;  // the request's head and the part's head
  QByteArray partHeadBytes;
  QByteArray tail;
  qint64 total = 0;  // the body's length
};

bool ownHeader(const QByteArray& name) {
  for (const char* own : {"host", "content-length", "content-type", "connection", "transfer-encoding", "expect"})
    if (name.compare(own, Qt::CaseInsensitive) == 0) return true;
  return false;
}

UploadMessage uploadMessage(const AssistantHttpRequest& request, const QUrl& url, const HttpHeaders& defaultHeaders,
                            qint64 contentSize) {
  const AssistantHttpRequest::Upload& upload = *request.upload;
  const QByteArray boundary = "----velmora-" + QByteArray::number(QRandomGenerator::system()->generate64(), 16) +
                              QByteArray::number(QRandomGenerator::system()->generate64(), 16);
  const QByteArray partHead = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + upload.fieldName +
                              "\"; filename=\"" + formText(upload.fileName) +
                              "\"\r\nContent-Type: " + upload.contentType + "\r\n\r\n";
  UploadMessage message;
  message.tail = "\r\n--" + boundary + "--\r\n";
  message.total = partHead.size() + contentSize + message.tail.size();

  const bool tls = url.scheme() == QLatin1String("https");
  QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
  if (target.isEmpty()) target = "/";
  if (url.hasQuery()) target += "?" + url.query(QUrl::FullyEncoded).toUtf8();
  QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
  if (host.contains(':')) host = "[" + host + "]";  // an IPv6 literal
  QByteArray head = request.method + " " + target + " HTTP/1.1\r\nHost: " + host;
  if (url.port() != -1) head += ":" + QByteArray::number(url.port(tls ? 443 : 80));
  head += "\r\n";
  for (const HttpHeaders* headers : {&defaultHeaders, &request.headers}) {
    for (const auto& [name, value] : *headers) {
      if (!ownHeader(name)) head += name + ": " + value + "\r\n";
    }
  }
  head += "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
  head += "Content-Length: " + QByteArray::number(message.total) + "\r\nConnection: close\r\n\r\n";
  message.head = head + partHead;
  message.partHeadBytes = partHead;
  return message;
}

HttpReplyReader::Limits replyLimits(qint64 maxBodyBytes) {
  HttpReplyReader::Limits limits;
  limits.maxBodyBytes = maxBodyBytes;
  return limits;
}

// One form upload on a socket of its own: the body written as the socket takes it, the reply
// read as it comes.
struct UploadState {
  UploadState(const AssistantHttpRequest& request, const AssistantHttpOptions& options, UploadMessage m,
              qint64 contentSize)
      : reply(replyLimits(request.maxResponseBytes.value_or(options.maxResponseBytes))),
        phases(PhaseLimits(request, options)),
        message(std::move(m)),
        content(request.upload->content),
        onProgress(request.upload->onProgress),
        path(request.path),
        maxBytes(request.maxResponseBytes.value_or(options.maxResponseBytes)),
        rawReply(request.rawReply),
        maxJsonDepth(options.maxJsonDepth),
        contentLeft(contentSize),
        total(message.total) {}

  Completer<void> done;
  std::optional<AssistantHttpFailure> failure;
  std::optional<AssistantHttpResponse> response;
  HttpReplyReader reply;
  PhaseTimer phases;
  const UploadMessage message;
  const std::shared_ptr<QIODevice> content;
  const std::function<void(qint64 sent, qint64 total)> onProgress;
  const QString path;
  const qint64 maxBytes;
  const bool rawReply;
  const int maxJsonDepth;
  QPointer<QSslSocket> guard;
  bool finished = false;
  int headSent = 0;  // 0: nothing yet, 1: head and part head written
  bool bodyDone = false;
  bool requestWritten = false;  // the last byte has left the socket
  qint64 contentLeft = 0;
  qint64 sent = 0;   // body bytes handed to the socket
  qint64 total = 0;  // body length

  // Ends the request once: a failure, or the reply read whole.
  void finish(std::optional<AssistantHttpFailure> ending, const std::shared_ptr<UploadState>& self) {
    if (finished) return;
    finished = true;
    phases.stop();
    if (ending) {
      failure = std::move(ending);
    } else {
      decodeReply(reply.status(), reply.body(), rawReply, maxBytes, maxJsonDepth, path, failure, response);
    }
    // Not from inside the socket's own signal: its TLS backend may still be at work there.
    if (guard) {
      QSslSocket* socket = guard.data();
      QMetaObject::invokeMethod(
          socket, [socket] { socket->abort(); }, Qt::QueuedConnection);
    }
    completeLater(self);
  }
  void fail(AssistantHttpFailureKind kind, QString text, const std::shared_ptr<UploadState>& self) {
    finish(AssistantHttpFailure(kind, std::move(text), std::nullopt, nullptr, path), self);
  }
  void enterPhase(Phase phase) {
    if (!finished) phases.enter(phase);
  }
  // The next piece of the body: the heads, a slice of the content, or the tail once the content
  // ended where its size said (a verified stream checks itself here). Nothing after a failure.
  std::optional<qint64> writeNext(QSslSocket& s, const std::shared_ptr<UploadState>& self) {
    if (headSent == 0) {
      s.write(message.head);
      headSent = 1;
      return message.partHeadBytes.size();
    }
    if (contentLeft > 0) {
      QByteArray slice(static_cast<qsizetype>(std::min(kUploadSlice, contentLeft)), Qt::Uninitialized);
      const qint64 n = content->read(slice.data(), slice.size());
      if (n <= 0) {
        const QString why = content->errorString();
        fail(AssistantHttpFailureKind::other, why.isEmpty() ? QStringLiteral("upload content ended early") : why, self);
        return std::nullopt;
      }
      slice.truncate(static_cast<qsizetype>(n));
      s.write(slice);
      contentLeft -= n;
      return n;
    }
    char probe = 0;
    if (content->read(&probe, 1) != 0) {
      const QString why = content->errorString();
      fail(AssistantHttpFailureKind::other, why.isEmpty() ? QStringLiteral("upload content grew") : why, self);
      return std::nullopt;
    }
    s.write(message.tail);
    bodyDone = true;
    return message.tail.size();
  }
  // Keeps the socket's unsent bytes near the window: the content is read as room appears.
  void pump(const std::shared_ptr<UploadState>& self) {
    if (finished || !guard || bodyDone) return;
    QSslSocket& s = *guard;
    while (!bodyDone && s.bytesToWrite() + s.encryptedBytesToWrite() < kUploadWindow) {
      const std::optional<qint64> wrote = writeNext(s, self);
      if (!wrote) return;
      sent += *wrote;
      if (onProgress) onProgress(sent, total);
      if (finished) return;
    }
  }
  void written(const std::shared_ptr<UploadState>& self) {
    if (finished || !guard || requestWritten) return;
    if (bodyDone && guard->bytesToWrite() == 0 && guard->encryptedBytesToWrite() == 0) {
      // The silence limit counts from the request's last byte.
      requestWritten = true;
      enterPhase(Phase::receive);
      return;
    }
    // Without a send limit the receive one runs while sending: bytes taken by the peer are
    // no silence.
    if (phases.phase == Phase::receive) enterPhase(Phase::receive);
    pump(self);
  }
  // The reply's end: a reply whole, a reply that cannot be read, or one cut short.
  void settle(const std::shared_ptr<UploadState>& self) {
    if (reply.complete()) {
      finish(std::nullopt, self);  // an early answer (a refusal) ends the upload too
    } else if (reply.error() == HttpReplyReader::Error::endedEarly) {
      fail(AssistantHttpFailureKind::connectionError, QStringLiteral("Connection closed"), self);
    } else if (reply.failed()) {
      fail(AssistantHttpFailureKind::badData, reply.errorText(), self);
    }
  }
  void ready(const std::shared_ptr<UploadState>& self) {
    if (finished || !guard) return;
    if (phases.phase == Phase::receive) enterPhase(Phase::receive);  // data restarts the silence limit
    reply.feed(guard->readAll());
    settle(self);
  }
  void peerClosed(const std::shared_ptr<UploadState>& self) {
    if (finished || !guard) return;
    ready(self);
    if (finished) return;
    reply.end();
    settle(self);
  }
  void socketError(QAbstractSocket::SocketError error, const std::shared_ptr<UploadState>& self) {
    if (finished || !guard) return;
    if (error == QAbstractSocket::RemoteHostClosedError) {
      peerClosed(self);  // ends a body delimited by the connection, or fails one cut short
    } else {
      fail(AssistantHttpFailureKind::connectionError, guard->errorString(), self);
    }
  }
};

void watchUpload(QSslSocket* s, bool tls, const std::shared_ptr<UploadState>& state) {
  QObject::connect(s, tls ? &QSslSocket::encrypted : &QSslSocket::connected, s, [state] {
    state->enterPhase(state->phases.afterConnect());
    state->pump(state);
  });
  QObject::connect(s, &QSslSocket::encryptedBytesWritten, s, [state] { state->written(state); });
  QObject::connect(s, &QSslSocket::bytesWritten, s, [state] { state->written(state); });
  QObject::connect(s, &QSslSocket::readyRead, s, [state] { state->ready(state); });
  QObject::connect(s, &QSslSocket::disconnected, s, [state] { state->peerClosed(state); });
  QObject::connect(s, &QSslSocket::errorOccurred, s,
                   [state](QAbstractSocket::SocketError error) { state->socketError(error, state); });
}

}  // namespace

QCoro::Task<AssistantHttpResponse> AssistantHttpClient::performUpload(AssistantHttpRequest request) {
  const QUrl url = urlFor(request);
  requireUploadable(request, url, options_.defaultHeaders);
  const std::shared_ptr<QIODevice> content = request.upload->content;
  const qint64 contentSize = content->size() - content->pos();
  auto state = std::make_shared<UploadState>(
      request, options_, uploadMessage(request, url, options_.defaultHeaders, contentSize), contentSize);
  auto socket = std::shared_ptr<QSslSocket>(new QSslSocket(), [](QSslSocket* s) { s->deleteLater(); });
  state->guard = socket.get();
  state->phases.timer = clock_->createTimer([state] { state->finish(state->phases.timeout(state->path), state); });
  const bool tls = url.scheme() == QLatin1String("https");
  watchUpload(socket.get(), tls, state);

  const AssistantCancellationPtr cancellation = request.cancellation;
  const int cancelId = failOnCancel(cancellation, [state](AssistantHttpFailureKind kind, QString text) {
    state->fail(kind, std::move(text), state);
  });
  const int uploadId = ++nextUpload_;
  runningUploads_[uploadId] = [state] {
    state->fail(AssistantHttpFailureKind::connectionError, QStringLiteral("client closed"), state);
  };

  state->enterPhase(Phase::connect);
  const auto port = static_cast<quint16>(url.port(tls ? 443 : 80));
  if (tls) {
    socket->setSslConfiguration(options_.sslConfiguration);
    socket->setPeerVerifyName(url.host());
    socket->connectToHostEncrypted(url.host(), port);
  } else {
    socket->connectToHost(url.host(), port);
  }

  std::shared_ptr<AssistantHttpClient> keep = weak_from_this().lock();  // a running upload keeps its client
  const std::shared_ptr<bool> alive = alive_;
  co_await state->done;
  if (*alive) runningUploads_.erase(uploadId);
  if (cancellation) cancellation->unsubscribe(cancelId);
  state->phases.timer.reset();
  if (state->failure) throw *state->failure;
  co_return std::move(*state->response);
}

AssistantHttpFailure badReplyFailure(const QString& text, const QString& path) {
  return AssistantHttpFailure(AssistantHttpFailureKind::badData, text, std::nullopt, nullptr, path);
}

const nlohmann::ordered_json& replyDataObject(const AssistantHttpResponse& response, const QString& path) {
  if (!response.body.is_object()) throw badReplyFailure("reply is not an object", path);
  auto it = response.body.find("data");
  if (it == response.body.end() || !it->is_object()) {
    throw badReplyFailure("reply data is not an object", path);
  }
  return *it;
}

}  // namespace velmora
