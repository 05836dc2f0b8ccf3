#include "application/session/qr_login_controller.h"

#include <QNetworkRequest>
#include <QWebSocket>

#include "core/app_log.h"
#include "core/async.h"
#include "data/service/assistant_api.h"
#include "domain/session/assistant_scope.h"
#include "transport/http/web_socket_support.h"

namespace velmora {

const char* toString(QrLoginStatus status) {
  switch (status) {
    case QrLoginStatus::idle:
      return "idle";
    case QrLoginStatus::creating:
      return "creating";
    case QrLoginStatus::pending:
      return "pending";
    case QrLoginStatus::scanned:
      return "scanned";
    case QrLoginStatus::confirmed:
      return "confirmed";
    case QrLoginStatus::exchanging:
      return "exchanging";
    case QrLoginStatus::success:
      return "success";
    case QrLoginStatus::expired:
      return "expired";
    case QrLoginStatus::cancelled:
      return "cancelled";
    case QrLoginStatus::failed:
      return "failed";
  }
  return "idle";
}

QString QrLoginSession::remainingLabel(const QDateTime& now) const {
  qint64 seconds = remainingMs(now) / 1000;
  return QString("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QChar('0'));
}

// ---- the QR-login socket ----

QrLoginRealtimeGateway::QrLoginRealtimeGateway(ServiceConfig config, Clock& clock)
    : config_(std::move(config)), clock_(clock) {
  reconnectTimer_ = clock_.createTimer([this] { connectNow(); });
  pingTimer_ = clock_.createTimer([this] {
    if (socket_) socket_->ping();
  });
}

QrLoginRealtimeGateway::~QrLoginRealtimeGateway() {
  release(socket_);
  release(pending_);
}

void QrLoginRealtimeGateway::release(QWebSocket* socket) { discardSocket(socket, this); }

QUrl QrLoginRealtimeGateway::socketUrl() const {
  return config_.socketUrl("/auth/qr/sessions/" + QString::fromStdString(encodeUriComponent(sessionId_.toStdString())) +
                           "/ws");
}

void QrLoginRealtimeGateway::connect(const QString& nonce, const QString& sessionId) {
  nonce_ = nonce;
  sessionId_ = sessionId;
  enabled_ = true;
  failures_ = 0;
  reconnectTimer_->stop();
  pingTimer_->stop();
  discardSocketIn(socket_, this);
  discardSocketIn(pending_, this);
  connectNow();
}

void QrLoginRealtimeGateway::connectNow() {
  if (!enabled_ || pending_ || socket_ || sessionId_.isEmpty() || nonce_.isEmpty()) return;
  auto* socket = new QWebSocket();
  pending_ = socket;
  socket->setSslConfiguration(config_.sslConfiguration());
  limitIncoming(socket);
  QObject::connect(socket, &QWebSocket::connected, this, [this, socket] {
    if (socket != pending_) return;
    pending_ = nullptr;
    if (!enabled_) {
      release(socket);
      return;
    }
    socket_ = socket;
    failures_ = 0;
    pingTimer_->start(std::chrono::seconds(20), true);
  });
  QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] { ended(socket); });
  QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) {
    if (socket != socket_ || !readingFrom(socket) || !withinIncomingLimit(socket, text)) return;
    auto event = RealtimeEvent::tryDecode(text);
    if (!event || event->type.isEmpty()) return;
    if (!event->eventId.isEmpty() && !seen_.remember(event->eventId)) return;
    events_.add(*event);
  });
  QNetworkRequest request(socketUrl());
  request.setRawHeader("X-QR-Nonce", nonce_.toUtf8());
  socket->open(request);
}

void QrLoginRealtimeGateway::ended(QWebSocket* socket) {
  if (socket == pending_) {
    pending_ = nullptr;
    release(socket);
    scheduleReconnect();
    return;
  }
  if (socket != socket_) return;
  AppLog::write({log_category::kSession, "QR sign-in socket ended", closeDescription(socket)});
  socket_ = nullptr;
  pingTimer_->stop();
  release(socket);
  scheduleReconnect();
}

void QrLoginRealtimeGateway::scheduleReconnect() {
  if (!enabled_ || reconnectTimer_->active()) return;
  int seconds = reconnectDelaySeconds(failures_, 4, 16);
  ++failures_;
  reconnectTimer_->start(std::chrono::seconds(seconds), false);
}

void QrLoginRealtimeGateway::disconnect() {
  enabled_ = false;
  reconnectTimer_->stop();
  pingTimer_->stop();
  discardSocketIn(socket_, this);
  discardSocketIn(pending_, this);
}

void QrLoginRealtimeGateway::dispose() {
  disconnect();
  events_.close();
}

// ---- the controller ----

QrLoginController::QrLoginController(QrLoginRemoteApi& api, Target& target, QrLoginStatusGateway& gateway, Clock& clock,
                                     QObject* parent)
    : QObject(parent), api_(api), target_(target), gateway_(gateway), clock_(clock) {
  subscription_ = gateway_.events().listen([this](const RealtimeEvent& e) { handleEvent(e); });
  expiryTimer_ = clock_.createTimer([this] {
    if (disposed_ || expiryGeneration_ != generation_ || !session_) return;
    if (session_->remainingMs(clock_.now()) > 0) {
      notify();
      return;
    }
    expiryTimer_->stop();
    listening_ = false;
    gateway_.disconnect();
    setState(QrLoginStatus::expired);
  });
}

QrLoginController::~QrLoginController() { *alive_ = false; }

bool QrLoginController::active() const {
  if (!session_) return false;
  return status_ == QrLoginStatus::pending || status_ == QrLoginStatus::scanned ||
         status_ == QrLoginStatus::confirmed || status_ == QrLoginStatus::exchanging;
}

QString QrLoginController::remainingLabel() const {
  return session_ ? session_->remainingLabel(clock_.now()) : QString();
}

void QrLoginController::setState(QrLoginStatus status) {
  status_ = status;
  if (session_ && session_->status != status) session_ = session_->copyWith(status);
  notify();
}

QCoro::Task<void> QrLoginController::start() {
  if (disposed_ || busy() || active()) co_return;
  co_await createSession();
}

QCoro::Task<void> QrLoginController::createSession() {
  std::weak_ptr<bool> alive = alive_;
  int generation = ++generation_;
  session_.reset();
  exchangeStarted_ = false;
  listening_ = true;
  message_.clear();
  setState(QrLoginStatus::creating);
  bool failed = false;
  try {
    QrLoginCreateResult created =
        co_await api_.createSession(target_.deviceId(), target_.deviceName(), target_.platform());
    if (alive.expired() || disposed_ || generation != generation_) co_return;
    QrLoginSession session;
    session.sessionId = created.sessionId;
    session.nonce = created.nonce;
    session.exchangeCode = created.exchangeCode;
    session.qrPayload = created.qrPayload;
    session.expiresAt = created.expiresAt;
    session.status = QrLoginStatus::pending;
    session_ = session;
    setState(QrLoginStatus::pending);
    startExpiryTimer(generation);
    gateway_.connect(session.nonce, session.sessionId);
  } catch (...) {
    failed = true;
  }
  if (!failed || alive.expired() || disposed_ || generation != generation_) co_return;
  message_ = QStringLiteral("二维码创建失败，请稍后重试");
  setState(QrLoginStatus::failed);
}

void QrLoginController::startExpiryTimer(int generation) {
  expiryTimer_->stop();
  expiryGeneration_ = generation;
  expiryTimer_->start(std::chrono::seconds(1), true);
}

void QrLoginController::handleEvent(const RealtimeEvent& event) {
  if (disposed_ || !listening_ || !event.payload.is_object() || !session_) return;
  auto id = event.payload.find("session_id");
  if (id == event.payload.end()) return;
  QString sessionId = id->is_string()           ? QString::fromStdString(id->get<std::string>())
                      : id->is_number_integer() ? QString::number(id->get<qint64>())
                                                : QString();
  if (sessionId != session_->sessionId) return;
  static const std::map<QString, QrLoginStatus> kTypes = {
      {"auth.qr.pending", QrLoginStatus::pending},     {"auth.qr.scanned", QrLoginStatus::scanned},
      {"auth.qr.confirmed", QrLoginStatus::confirmed}, {"auth.qr.expired", QrLoginStatus::expired},
      {"auth.qr.cancelled", QrLoginStatus::cancelled},
  };
  auto it = kTypes.find(event.type);
  if (it == kTypes.end()) return;
  session_ = session_->copyWith(it->second);
  setState(it->second);
  if (it->second == QrLoginStatus::confirmed) {
    detach(exchange(session_->sessionId, session_->exchangeCode));
  }
}

QCoro::Task<void> QrLoginController::exchange(QString sessionId, QString exchangeCode) {
  if (exchangeStarted_ || !session_ || session_->sessionId != sessionId) co_return;
  exchangeStarted_ = true;
  ++exchanges_;
  std::weak_ptr<bool> alive = alive_;
  int generation = generation_;
  setState(QrLoginStatus::exchanging);
  std::exception_ptr failure;
  bool accepted = true;
  try {
    LoginResult result = co_await api_.exchangeSession(exchangeCode, sessionId);
    if (alive.expired() || disposed_ || generation != generation_ || !session_ || session_->sessionId != sessionId) {
      co_return;
    }
    accepted = co_await target_.acceptLoginResult(result);
    if (alive.expired() || disposed_ || generation != generation_) co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired() || disposed_ || generation != generation_) co_return;
  expiryTimer_->stop();
  listening_ = false;
  if (!failure && accepted) {
    gateway_.disconnect();
    setState(QrLoginStatus::success);
    // Signed out before the hand-over returned: the panel is back already, and starts over.
    if (!target_.signedIn()) startOver();
    co_return;
  }
  if (!failure) {
    // Another sign-in was already under way and won; this code is spent.
    gateway_.disconnect();
    message_ = QStringLiteral("已有登录正在进行，本次扫码未生效");
    setState(QrLoginStatus::cancelled);
    co_return;
  }
  const QString fallback = QStringLiteral("扫码确认成功，但登录接入失败，请刷新二维码重试");
  message_ = fallback;
  try {
    std::rethrow_exception(failure);
  } catch (const AssistantHttpFailure& http) {
    if (http.statusCode() == 409) message_ = assistantErrorMessage(http, fallback);
  } catch (...) {
  }
  setState(QrLoginStatus::failed);
}

QCoro::Task<void> QrLoginController::cancel() {
  if (disposed_ || status_ == QrLoginStatus::cancelled) co_return;
  std::weak_ptr<bool> alive = alive_;
  std::optional<QrLoginSession> session = session_;
  ++generation_;
  listening_ = false;
  expiryTimer_->stop();
  gateway_.disconnect();
  if (session && active()) {
    try {
      co_await api_.cancelSession(session->nonce, session->sessionId);
    } catch (...) {
    }
    if (alive.expired()) co_return;
  }
  setState(QrLoginStatus::cancelled);
}

QCoro::Task<void> QrLoginController::refresh() {
  if (disposed_ || busy()) co_return;
  std::optional<QrLoginSession> session = session_;
  int generation = ++generation_;
  listening_ = false;
  expiryTimer_->stop();
  gateway_.disconnect();
  if (session) {
    // Best effort, whatever its status: a failed cancel changes nothing here.
    detach([](QrLoginRemoteApi& api, QString nonce, QString id) -> QCoro::Task<void> {
      try {
        co_await api.cancelSession(nonce, id);
      } catch (...) {
      }
    }(api_, session->nonce, session->sessionId));
  }
  if (disposed_ || generation != generation_) co_return;
  co_await createSession();
}

void QrLoginController::startOver() {
  if (disposed_ || status_ != QrLoginStatus::success) return;
  ++generation_;
  listening_ = false;
  expiryTimer_->stop();
  gateway_.disconnect();
  session_.reset();
  message_.clear();
  exchangeStarted_ = false;
  status_ = QrLoginStatus::idle;
  notify();
}

void QrLoginController::dispose() {
  disposed_ = true;
  listening_ = false;
  ++generation_;
  expiryTimer_->stop();
  subscription_.cancel();
  gateway_.dispose();
  disconnect(this, &QrLoginController::changed, nullptr, nullptr);
}

}  // namespace velmora
