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

struct RequestState {
  Completer<void> done;
  std::optional<AssistantHttpFailure> failure;
  std::optional<AssistantHttpResponse> response;
  QByteArray data;
  Phase phase = Phase::connect;
  std::unique_ptr<ClockTimer> timer;
  bool finished = false;
};

}  // namespace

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

  QNetworkRequest net(urlFor(request));
  net.setSslConfiguration(options_.sslConfiguration);
  net.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  net.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  for (const auto& [name, value] : options_.defaultHeaders) net.setRawHeader(name, value);
  for (const auto& [name, value] : request.headers) net.setRawHeader(name, value);
  QByteArray payload;
  if (request.body) payload = QByteArray::fromStdString(request.body->dump());
  if (request.rawBody) {
    payload = *request.rawBody;
    net.setHeader(QNetworkRequest::ContentLengthHeader, payload.size());  // 0 included
  }

  QNetworkReply* reply = nullptr;
  if (request.method == "GET" && !request.body && !request.rawBody) {
    reply = network_->get(net);
  } else {
    reply = network_->sendCustomRequest(net, request.method, payload);
  }
  running_.push_back(reply);

  auto state = std::make_shared<RequestState>();
  const auto connectTimeout = request.connectTimeout ? request.connectTimeout : options_.connectTimeout;
  const auto sendTimeout = request.sendTimeout ? request.sendTimeout : options_.sendTimeout;
  const auto receiveTimeout = request.receiveTimeout ? request.receiveTimeout : options_.receiveTimeout;
  const qint64 maxBytes = request.maxResponseBytes.value_or(options_.maxResponseBytes);
  const bool rawReply = request.rawReply;
  QPointer<QNetworkReply> guard(reply);

  auto failWith = [state, guard](AssistantHttpFailure f) {
    if (state->finished || state->failure) return;
    state->failure = std::move(f);
    if (guard) guard->abort();
  };
  state->timer = clock_->createTimer([state, failWith, path] {
    failWith(AssistantHttpFailure(timeoutKind(state->phase),
                                  QStringLiteral("time-out while %1")
                                      .arg(state->phase == Phase::connect ? "connecting"
                                           : state->phase == Phase::send  ? "sending"
                                                                          : "receiving"),
                                  std::nullopt, nullptr, path));
  });
  auto enterPhase = [state, connectTimeout, sendTimeout, receiveTimeout](Phase phase) {
    state->phase = phase;
    state->timer->stop();
    std::optional<std::chrono::milliseconds> limit;
    if (phase == Phase::connect) limit = connectTimeout;
    if (phase == Phase::send) limit = sendTimeout;
    if (phase == Phase::receive) limit = receiveTimeout;
    if (limit) state->timer->start(*limit, false);
  };
  auto connected = [state, enterPhase, sendTimeout] {
    if (state->phase != Phase::connect) return;
    enterPhase(sendTimeout ? Phase::send : Phase::receive);
  };
  auto sent = [state, enterPhase] {
    if (state->phase == Phase::connect || state->phase == Phase::send) enterPhase(Phase::receive);
  };
  auto activity = [state, enterPhase] {
    // Data arriving restarts the receive silence limit.
    if (state->phase != Phase::done) enterPhase(Phase::receive);
  };
  enterPhase(Phase::connect);

  // Qt reports requestSent once the head is out; a body is sent when its progress is complete.
  const bool hasBody = !payload.isEmpty();
  QObject::connect(reply, &QNetworkReply::encrypted, reply, connected);
  QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [connected, sent](qint64 sentBytes, qint64 total) {
    if (sentBytes > 0) connected();
    if (total > 0 && sentBytes >= total) sent();
  });
  QObject::connect(reply, &QNetworkReply::requestSent, reply, [connected, sent, hasBody] {
    connected();
    if (!hasBody) sent();
  });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, activity, failWith, maxBytes, path] {
    activity();
    bool ok = false;
    qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
    if (ok && length > maxBytes) {
      failWith(AssistantHttpFailure(AssistantHttpFailureKind::badData,
                                    QStringLiteral("reply body larger than %1 bytes").arg(maxBytes), std::nullopt,
                                    nullptr, path));
    }
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, state, activity, failWith, maxBytes, path] {
    if (state->failure) return;
    activity();
    state->data += reply->readAll();
    if (state->data.size() > maxBytes) {
      state->data.clear();
      failWith(AssistantHttpFailure(AssistantHttpFailureKind::badData,
                                    QStringLiteral("reply body larger than %1 bytes").arg(maxBytes), std::nullopt,
                                    nullptr, path));
    }
  });

  int cancelId = 0;
  if (cancellation) {
    cancelId = cancellation->subscribe([failWith, cancellation, path] {
      failWith(AssistantHttpFailure(AssistantHttpFailureKind::cancelled, cancellation->reason(), std::nullopt, nullptr,
                                    path));
    });
  }

  QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply, state, path, maxBytes, rawReply] {
    if (state->finished) return;
    state->finished = true;
    state->phase = Phase::done;
    state->timer->stop();
    running_.erase(std::remove(running_.begin(), running_.end(), reply), running_.end());
    if (!state->failure) {
      QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
      if (!statusAttr.isValid()) {
        QNetworkReply::NetworkError error = reply->error();
        QString text =
            error == QNetworkReply::OperationCanceledError ? QStringLiteral("client closed") : reply->errorString();
        state->failure = AssistantHttpFailure(
            isConnectionError(error) ? AssistantHttpFailureKind::connectionError : AssistantHttpFailureKind::other,
            text, std::nullopt, nullptr, path);
      } else {
        state->data += reply->readAll();
        decodeReply(statusAttr.toInt(), state->data, rawReply, maxBytes, options_.maxJsonDepth, path, state->failure,
                    state->response);
      }
    }
    reply->deleteLater();
    // Resume the waiting coroutine outside this signal: it may drop the reply's last owner.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [state] { state->done.complete(); }, Qt::QueuedConnection);
  });

  // Already finished synchronously (an immediate error) is covered: finished is queued by Qt.
  co_await state->done;
  if (cancellation) cancellation->unsubscribe(cancelId);
  state->timer.reset();
  if (state->failure) throw *state->failure;
  co_return std::move(*state->response);
}

namespace {

struct UploadState {
  explicit UploadState(HttpReplyReader::Limits limits) : reply(limits) {}

  Completer<void> done;
  std::optional<AssistantHttpFailure> failure;
  std::optional<AssistantHttpResponse> response;
  HttpReplyReader reply;
  Phase phase = Phase::connect;
  std::unique_ptr<ClockTimer> timer;
  bool finished = false;
  int headSent = 0;  // 0: nothing yet, 1: head and part head written
  bool bodyDone = false;
  bool requestWritten = false;  // the last byte has left the socket
  qint64 contentLeft = 0;
  qint64 sent = 0;   // body bytes handed to the socket
  qint64 total = 0;  // body length
};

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

}  // namespace

QCoro::Task<AssistantHttpResponse> AssistantHttpClient::performUpload(AssistantHttpRequest request) {
  const QString path = request.path;
  const QUrl url = urlFor(request);
  const AssistantHttpRequest::Upload& upload = *request.upload;
  const std::shared_ptr<QIODevice> content = upload.content;
  const bool tls = url.scheme() == QLatin1String("https");
  if (!content || !content->isOpen() || content->isSequential() || (!tls && url.scheme() != QLatin1String("http"))) {
    throw AssistantHttpFailure(AssistantHttpFailureKind::other, QStringLiteral("upload content not readable"),
                               std::nullopt, nullptr, path);
  }

  // A header with CR or LF would let its value write lines of its own into the request.
  bool sendable = sendableField(upload.fieldName, {}) && sendableField("Content-Type", upload.contentType);
  for (const HttpHeaders* headers : {&options_.defaultHeaders, &request.headers}) {
    for (const auto& [name, value] : *headers) sendable = sendable && sendableField(name, value);
  }
  if (!sendable) {
    throw AssistantHttpFailure(AssistantHttpFailureKind::other, QStringLiteral("upload header not valid"), std::nullopt,
                               nullptr, path);
  }

  const QByteArray boundary = "----velmora-" + QByteArray::number(QRandomGenerator::system()->generate64(), 16) +
                              QByteArray::number(QRandomGenerator::system()->generate64(), 16);
  const QByteArray partHead = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + upload.fieldName +
                              "\"; filename=\"" + formText(upload.fileName) +
                              "\"\r\nContent-Type: " + upload.contentType + "\r\n\r\n";
  const QByteArray partTail = "\r\n--" + boundary + "--\r\n";
  const qint64 contentSize = content->size() - content->pos();
  HttpReplyReader::Limits replyLimits;
  replyLimits.maxBodyBytes = request.maxResponseBytes.value_or(options_.maxResponseBytes);
  auto state = std::make_shared<UploadState>(replyLimits);
  state->contentLeft = contentSize;
  state->total = partHead.size() + contentSize + partTail.size();

  QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
  if (target.isEmpty()) target = "/";
  if (url.hasQuery()) target += "?" + url.query(QUrl::FullyEncoded).toUtf8();
  const int port = url.port(tls ? 443 : 80);
  QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
  if (host.contains(':')) host = "[" + host + "]";  // an IPv6 literal
  QByteArray head = request.method + " " + target + " HTTP/1.1\r\nHost: " + host;
  if (url.port() != -1) head += ":" + QByteArray::number(port);
  head += "\r\n";
  auto skipped = [](const QByteArray& name) {
    for (const char* own : {"host", "content-length", "content-type", "connection", "transfer-encoding", "expect"})
      if (name.compare(own, Qt::CaseInsensitive) == 0) return true;
    return false;
  };
  for (const HttpHeaders* headers : {&options_.defaultHeaders, &request.headers}) {
    for (const auto& [name, value] : *headers) {
      if (!skipped(name)) head += name + ": " + value + "\r\n";
    }
  }
  head += "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
  head += "Content-Length: " + QByteArray::number(state->total) + "\r\nConnection: close\r\n\r\n";

  auto socket = std::shared_ptr<QSslSocket>(new QSslSocket(), [](QSslSocket* s) { s->deleteLater(); });
  QPointer<QSslSocket> guard(socket.get());
  const int uploadId = ++nextUpload_;
  const AssistantCancellationPtr cancellation = request.cancellation;
  const qint64 maxBytes = request.maxResponseBytes.value_or(options_.maxResponseBytes);
  const bool rawReply = request.rawReply;
  const int maxJsonDepth = options_.maxJsonDepth;
  const auto connectTimeout = request.connectTimeout ? request.connectTimeout : options_.connectTimeout;
  const auto sendTimeout = request.sendTimeout ? request.sendTimeout : options_.sendTimeout;
  const auto receiveTimeout = request.receiveTimeout ? request.receiveTimeout : options_.receiveTimeout;
  auto onProgress = upload.onProgress;

  // Ends the request once: a failure, or the reply read whole.
  auto finish = [state, guard, path, rawReply, maxBytes, maxJsonDepth](std::optional<AssistantHttpFailure> failure) {
    if (state->finished) return;
    state->finished = true;
    state->phase = Phase::done;
    state->timer->stop();
    if (failure) {
      state->failure = std::move(failure);
    } else {
      decodeReply(state->reply.status(), state->reply.body(), rawReply, maxBytes, maxJsonDepth, path, state->failure,
                  state->response);
    }
    // Not from inside the socket's own signal: its TLS backend may still be at work there.
    if (guard) {
      QSslSocket* socket = guard.data();
      QMetaObject::invokeMethod(
          socket, [socket] { socket->abort(); }, Qt::QueuedConnection);
    }
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [state] { state->done.complete(); }, Qt::QueuedConnection);
  };
  auto fail = [finish, path](AssistantHttpFailureKind kind, QString text) {
    finish(AssistantHttpFailure(kind, std::move(text), std::nullopt, nullptr, path));
  };
  state->timer = clock_->createTimer([state, fail] {
    fail(timeoutKind(state->phase), QStringLiteral("time-out while %1")
                                        .arg(state->phase == Phase::connect ? "connecting"
                                             : state->phase == Phase::send  ? "sending"
                                                                            : "receiving"));
  });
  auto enterPhase = [state, connectTimeout, sendTimeout, receiveTimeout](Phase phase) {
    if (state->finished) return;
    state->phase = phase;
    state->timer->stop();
    std::optional<std::chrono::milliseconds> limit;
    if (phase == Phase::connect) limit = connectTimeout;
    if (phase == Phase::send) limit = sendTimeout;
    if (phase == Phase::receive) limit = receiveTimeout;
    if (limit) state->timer->start(*limit, false);
  };

  // Keeps the socket's unsent bytes near the window: the content is read as room appears.
  auto pump = [state, guard, content, head, partHead, partTail, onProgress, fail] {
    if (state->finished || !guard || state->bodyDone) return;
    QSslSocket& s = *guard;
    while (!state->bodyDone && s.bytesToWrite() + s.encryptedBytesToWrite() < kUploadWindow) {
      qint64 wrote = 0;
      if (state->headSent == 0) {
        s.write(head + partHead);
        state->headSent = 1;
        wrote = partHead.size();
      } else if (state->contentLeft > 0) {
        QByteArray slice(static_cast<qsizetype>(std::min(kUploadSlice, state->contentLeft)), Qt::Uninitialized);
        const qint64 n = content->read(slice.data(), slice.size());
        if (n <= 0) {
          const QString why = content->errorString();
          fail(AssistantHttpFailureKind::other, why.isEmpty() ? QStringLiteral("upload content ended early") : why);
          return;
        }
        slice.truncate(static_cast<qsizetype>(n));
        s.write(slice);
        state->contentLeft -= n;
        wrote = n;
      } else {
        // The content must end where its size said (a verified stream checks itself here).
        char probe = 0;
        if (content->read(&probe, 1) != 0) {
          const QString why = content->errorString();
          fail(AssistantHttpFailureKind::other, why.isEmpty() ? QStringLiteral("upload content grew") : why);
          return;
        }
        s.write(partTail);
        state->bodyDone = true;
        wrote = partTail.size();
      }
      state->sent += wrote;
      if (onProgress) onProgress(state->sent, state->total);
      if (state->finished) return;
    }
  };
  auto written = [state, guard, pump, enterPhase] {
    if (state->finished || !guard || state->requestWritten) return;
    if (state->bodyDone && guard->bytesToWrite() == 0 && guard->encryptedBytesToWrite() == 0) {
      // The silence limit counts from the request's last byte.
      state->requestWritten = true;
      enterPhase(Phase::receive);
      return;
    }
    // Without a send limit the receive one runs while sending: bytes taken by the peer are
    // no silence.
    if (state->phase == Phase::receive) enterPhase(Phase::receive);
    pump();
  };
  // The reply's end: a reply whole, a reply that cannot be read, or one cut short.
  auto settle = [state, finish, fail] {
    const HttpReplyReader& reply = state->reply;
    if (reply.complete()) {
      finish(std::nullopt);  // an early answer (a refusal) ends the upload too
    } else if (reply.error() == HttpReplyReader::Error::endedEarly) {
      fail(AssistantHttpFailureKind::connectionError, QStringLiteral("Connection closed"));
    } else if (reply.failed()) {
      fail(AssistantHttpFailureKind::badData, reply.errorText());
    }
  };
  auto ready = [state, guard, settle, enterPhase] {
    if (state->finished || !guard) return;
    if (state->phase == Phase::receive) enterPhase(Phase::receive);  // data restarts the silence limit
    const QByteArray bytes = guard->readAll();
    state->reply.feed(bytes);
    settle();
  };
  auto peerClosed = [state, guard, ready, settle] {
    if (state->finished || !guard) return;
    ready();
    if (state->finished) return;
    state->reply.end();
    settle();
  };
  QSslSocket* s = socket.get();
  QObject::connect(s, tls ? &QSslSocket::encrypted : &QSslSocket::connected, s, [state, enterPhase, pump, sendTimeout] {
    enterPhase(sendTimeout ? Phase::send : Phase::receive);
    pump();
  });
  QObject::connect(s, &QSslSocket::encryptedBytesWritten, s, written);
  QObject::connect(s, &QSslSocket::bytesWritten, s, written);
  QObject::connect(s, &QSslSocket::readyRead, s, ready);
  QObject::connect(s, &QSslSocket::disconnected, s, peerClosed);
  QObject::connect(s, &QSslSocket::errorOccurred, s,
                   [state, guard, fail, peerClosed](QAbstractSocket::SocketError error) {
                     if (state->finished || !guard) return;
                     if (error == QAbstractSocket::RemoteHostClosedError) {
                       peerClosed();  // ends a body delimited by the connection, or fails one cut short
                     } else {
                       fail(AssistantHttpFailureKind::connectionError, guard->errorString());
                     }
                   });

  int cancelId = 0;
  if (cancellation) {
    cancelId = cancellation->subscribe(
        [fail, cancellation] { fail(AssistantHttpFailureKind::cancelled, cancellation->reason()); });
  }
  runningUploads_[uploadId] = [fail] {
    fail(AssistantHttpFailureKind::connectionError, QStringLiteral("client closed"));
  };

  enterPhase(Phase::connect);
  if (tls) {
    s->setSslConfiguration(options_.sslConfiguration);
    s->setPeerVerifyName(url.host());
    s->connectToHostEncrypted(url.host(), static_cast<quint16>(port));
  } else {
    s->connectToHost(url.host(), static_cast<quint16>(port));
  }

  std::shared_ptr<AssistantHttpClient> keep = weak_from_this().lock();  // a running upload keeps its client
  const std::shared_ptr<bool> alive = alive_;
  co_await state->done;
  if (*alive) runningUploads_.erase(uploadId);
  if (cancellation) cancellation->unsubscribe(cancelId);
  state->timer.reset();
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
