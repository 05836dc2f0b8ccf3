#include "application/session/assistant_realtime_gateway.h"

#include <algorithm>

#include <QNetworkRequest>
#include <QWebSocket>

#include "core/app_log.h"
#include "transport/http/web_socket_support.h"

namespace velmora {

AssistantRealtimeGateway::AssistantRealtimeGateway(std::function<QString()> tokenProvider, ServiceConfig config,
                                                   Clock& clock)
    : tokenProvider_(std::move(tokenProvider)), config_(std::move(config)), clock_(clock) {
  reconnectTimer_ = clock_.createTimer([this] { connectNow(); });
  pingTimer_ = clock_.createTimer([this] { sendPing(); });
}

AssistantRealtimeGateway::~AssistantRealtimeGateway() {
  releaseSocket(socket_);
  releaseSocket(pending_);
}

void AssistantRealtimeGateway::releaseSocket(QWebSocket* socket) { discardSocket(socket, this); }

void AssistantRealtimeGateway::connect() {
  enabled_ = true;
  reconnectTimer_->stop();
  connectNow();
}

void AssistantRealtimeGateway::connectNow() {
  if (!enabled_ || connecting_ || socket_) return;
  QString token = tokenProvider_().trimmed();
  if (token.isEmpty()) return;
  connecting_ = true;
  int epoch = epoch_;
  emitState(failures_ > 0 ? RealtimeConnectionState::reconnecting : RealtimeConnectionState::connecting);
  auto* socket = new QWebSocket();
  pending_ = socket;
  socket->setSslConfiguration(config_.sslConfiguration());
  limitIncoming(socket);
  QObject::connect(socket, &QWebSocket::connected, this,
                   [this, socket, token, epoch] { opened(socket, token, epoch); });
  QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket, epoch] { ended(socket, epoch); });
  QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this, socket, epoch](const QString& message) {
    if (epoch != epoch_ || socket != socket_ || !readingFrom(socket)) return;
    if (withinIncomingLimit(socket, message)) handleMessage(message);
  });
  QObject::connect(socket, &QWebSocket::pong, this, [this, socket] {
    if (socket == socket_) awaitingPong_ = false;
  });
  QNetworkRequest request(socketUrl());
  request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
  socket->open(request);
}

void AssistantRealtimeGateway::opened(QWebSocket* socket, const QString& token, int epoch) {
  if (socket != pending_) return;
  pending_ = nullptr;
  if (epoch == epoch_) connecting_ = false;
  if (!enabled_ || epoch != epoch_ || tokenProvider_().trimmed() != token) {
    // The session changed while this socket was opening.
    releaseSocket(socket);
    return;
  }
  socket_ = socket;
  failures_ = 0;
  awaitingPong_ = false;
  pingTimer_->start(std::chrono::seconds(30), true);
  emitState(RealtimeConnectionState::connected);
}

void AssistantRealtimeGateway::ended(QWebSocket* socket, int epoch) {
  if (socket == pending_) {
    // The attempt failed before the socket opened.
    pending_ = nullptr;
    releaseSocket(socket);
    if (epoch == epoch_) {
      connecting_ = false;
      scheduleReconnect();
    }
    return;
  }
  if (socket != socket_) return;
  AppLog::write({log_category::kSession, "account socket ended", closeDescription(socket)});
  socket_ = nullptr;
  pingTimer_->stop();
  releaseSocket(socket);
  emitState(RealtimeConnectionState::disconnected);
  scheduleReconnect();
}

void AssistantRealtimeGateway::sendPing() {
  if (!socket_) return;
  if (awaitingPong_) {
    // The last ping went unanswered: the connection is gone.
    AppLog::info(log_category::kSession, "account socket: a ping went unanswered");
    QWebSocket* dead = socket_;
    dead->abort();
    ended(dead, epoch_);
    return;
  }
  awaitingPong_ = true;
  socket_->ping();
}

void AssistantRealtimeGateway::scheduleReconnect() {
  if (!enabled_ || reconnectTimer_->active()) return;
  int seconds = reconnectDelaySeconds(failures_, 5, 30);
  ++failures_;
  emitState(RealtimeConnectionState::reconnecting);
  reconnectTimer_->start(std::chrono::seconds(seconds), false);
}

void AssistantRealtimeGateway::handleMessage(const QString& message) {
  auto event = RealtimeEvent::tryDecode(message);
  if (!event || event->type.isEmpty()) return;
  if (!event->eventId.isEmpty() && !seen_.remember(event->eventId)) return;
  events_.add(*event);
}

void AssistantRealtimeGateway::disconnect() {
  ++epoch_;
  connecting_ = false;
  seen_.clear();
  enabled_ = false;
  reconnectTimer_->stop();
  pingTimer_->stop();
  discardSocketIn(socket_, this);
  discardSocketIn(pending_, this);
  emitState(RealtimeConnectionState::disconnected);
}

void AssistantRealtimeGateway::dispose() {
  disconnect();
  events_.close();
  states_.close();
}

}  // namespace velmora
