#include "transport/http/assistant_http_client.h"

#include <algorithm>

#include <QCoreApplication>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include "core/async.h"
#include "core/clock.h"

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

AssistantHttpClient::~AssistantHttpClient() { close(); }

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
  if (request.upload) {
    // The form sets its own content type with the boundary; the content streams from its
    // device while the request is written.
    net.setRawHeader("Content-Type", QByteArray());
    auto* form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart part;
    QString fileName = request.upload->fileName;
    fileName.replace('"', '_').replace('\r', '_').replace('\n', '_');
    part.setRawHeader("Content-Disposition",
                      "form-data; name=\"" + request.upload->fieldName + "\"; filename=\"" + fileName.toUtf8() + "\"");
    part.setRawHeader("Content-Type", request.upload->contentType);
    part.setBodyDevice(request.upload->content.get());
    form->append(part);
    reply = network_->sendCustomRequest(net, request.method, form);
    form->setParent(reply);
    // The device must outlive the reply that reads it.
    auto keep = request.upload->content;
    QObject::connect(reply, &QObject::destroyed, [keep] {});
    if (request.upload->onProgress) {
      // Qt ends with a (0, 0) report once the body is out; only real progress goes on.
      auto onProgress = request.upload->onProgress;
      QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [onProgress](qint64 sent, qint64 total) {
        if (total > 0) onProgress(sent, total);
      });
    }
  } else if (request.method == "GET" && !request.body && !request.rawBody) {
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
  const bool hasBody = !payload.isEmpty() || request.upload.has_value();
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
        int status = statusAttr.toInt();
        state->data += reply->readAll();
        if (state->data.size() > maxBytes) {
          state->failure = AssistantHttpFailure(AssistantHttpFailureKind::badData,
                                                QStringLiteral("reply body larger than %1 bytes").arg(maxBytes),
                                                std::nullopt, nullptr, path);
        } else {
          nlohmann::ordered_json body;
          bool json = true;
          if (rawReply && status >= 200 && status <= 299) {
            // Raw bytes: the body is not decoded.
          } else if (!state->data.trimmed().isEmpty()) {
            const std::string_view text(state->data.constData(), static_cast<size_t>(state->data.size()));
            if (jsonWithinDepth(text, options_.maxJsonDepth)) {
              body = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
            } else {
              body = nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
            }
            if (body.is_discarded()) {
              json = false;
              body = std::string(state->data.constData(), static_cast<size_t>(state->data.size()));
            }
          }
          if (status < 200 || status > 299) {
            state->failure = AssistantHttpFailure(AssistantHttpFailureKind::badResponse,
                                                  QStringLiteral("HTTP %1").arg(status), status, std::move(body), path);
          } else if (!json) {
            state->failure = AssistantHttpFailure(AssistantHttpFailureKind::badData,
                                                  QStringLiteral("reply is not JSON"), std::nullopt, nullptr, path);
          } else {
            state->response = AssistantHttpResponse{status, std::move(body), state->data};
          }
        }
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
