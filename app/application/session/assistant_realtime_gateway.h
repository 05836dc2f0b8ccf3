#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>

#include "core/broadcast.h"
#include "core/clock.h"
#include "data/service/service_config.h"
#include "domain/session/realtime_event.h"

class QWebSocket;

namespace velmora {

// What other services hold of the account socket.
class RealtimeEventGateway {
 public:
  virtual ~RealtimeEventGateway() = default;
  virtual Broadcast<RealtimeEvent>& events() = 0;
  virtual Broadcast<RealtimeConnectionState>& connectionStates() = 0;
  virtual void connect() = 0;
  virtual void disconnect() = 0;
};

// The account WebSocket: open while signed in, reconnecting after 1, 2, 4, 8, 16 and then 30 s,
// pinging every 30 s, dropping events whose id was seen among the last 500.
class AssistantRealtimeGateway : public QObject, public RealtimeEventGateway {
  Q_OBJECT
 public:
  static constexpr size_t kSeenIds = 500;

  AssistantRealtimeGateway(std::function<QString()> tokenProvider, ServiceConfig config,
                           Clock& clock = Clock::instance());
  ~AssistantRealtimeGateway() override;

  Broadcast<RealtimeEvent>& events() override { return events_; }
  Broadcast<RealtimeConnectionState>& connectionStates() override { return states_; }
  void connect() override;
  void disconnect() override;
  void dispose();

  QUrl socketUrl() const { return config_.socketUrl("/ws"); }
  int failedAttempts() const { return failures_; }
  bool socketOpen() const { return socket_ != nullptr; }

  // Handles one raw message as if it came from the socket (also used by the benchmark).
  void handleMessage(const QString& message);

 private:
  void connectNow();
  void opened(QWebSocket* socket, const QString& token, int epoch);
  void ended(QWebSocket* socket, int epoch);
  void scheduleReconnect();
  void emitState(RealtimeConnectionState state) { states_.add(state); }
  void sendPing();
  void releaseSocket(QWebSocket* socket);

  std::function<QString()> tokenProvider_;
  ServiceConfig config_;
  Clock& clock_;
  Broadcast<RealtimeEvent> events_;
  Broadcast<RealtimeConnectionState> states_;
  SeenEventIds seen_{kSeenIds};
  QWebSocket* socket_ = nullptr;   // the open socket
  QWebSocket* pending_ = nullptr;  // the socket of the attempt under way
  std::unique_ptr<ClockTimer> reconnectTimer_;
  std::unique_ptr<ClockTimer> pingTimer_;
  bool awaitingPong_ = false;
  bool enabled_ = false;
  int epoch_ = 0;
  bool connecting_ = false;
  int failures_ = 0;
};

}  // namespace velmora
