#pragma once

#include <functional>
#include <memory>

#include <QDateTime>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "core/broadcast.h"
#include "core/clock.h"
#include "data/service/service_config.h"
#include "domain/session/login_result.h"
#include "domain/session/qr_login_remote_api.h"
#include "domain/session/realtime_event.h"

class QWebSocket;

namespace velmora {

enum class QrLoginStatus {
  idle,
  creating,
  pending,
  scanned,
  confirmed,
  exchanging,
  success,
  expired,
  cancelled,
  failed
};
const char* toString(QrLoginStatus status);

struct QrLoginSession {
  QString sessionId;
  QString nonce;
  QString exchangeCode;
  QString qrPayload;
  QDateTime expiresAt;
  QrLoginStatus status = QrLoginStatus::pending;
  QString message;

  QrLoginSession copyWith(QrLoginStatus next) const {
    QrLoginSession s = *this;
    s.status = next;
    s.message.clear();
    return s;
  }
  qint64 remainingMs(const QDateTime& now) const { return std::max<qint64>(0, now.msecsTo(expiresAt)); }
  // Whole minutes, ":", seconds within the minute as two digits (125 s → "2:05").
  QString remainingLabel(const QDateTime& now) const;
};

// What the QR controller follows a session with.
class QrLoginStatusGateway {
 public:
  virtual ~QrLoginStatusGateway() = default;
  virtual Broadcast<RealtimeEvent>& events() = 0;
  virtual void connect(const QString& nonce, const QString& sessionId) = 0;
  virtual void disconnect() = 0;
  virtual void dispose() = 0;
};

// The QR-login socket of one session: reconnects after 1, 2, 4, 8, 16, then 16 s; pings every
// 20 s; drops repeated event ids among the last 100.
class QrLoginRealtimeGateway : public QObject, public QrLoginStatusGateway {
  Q_OBJECT
 public:
  explicit QrLoginRealtimeGateway(ServiceConfig config, Clock& clock = Clock::instance());
  ~QrLoginRealtimeGateway() override;
  Broadcast<RealtimeEvent>& events() override { return events_; }
  void connect(const QString& nonce, const QString& sessionId) override;
  void disconnect() override;
  void dispose() override;
  QUrl socketUrl() const;
  bool socketOpen() const { return socket_ != nullptr; }

 private:
  void connectNow();
  void ended(QWebSocket* socket);
  void scheduleReconnect();
  void release(QWebSocket* socket);

  ServiceConfig config_;
  Clock& clock_;
  Broadcast<RealtimeEvent> events_;
  SeenEventIds seen_{100};
  QWebSocket* socket_ = nullptr;
  QWebSocket* pending_ = nullptr;
  std::unique_ptr<ClockTimer> reconnectTimer_;
  std::unique_ptr<ClockTimer> pingTimer_;
  QString sessionId_;
  QString nonce_;
  bool enabled_ = false;
  int failures_ = 0;
};

// Drives a QR sign-in: creates the code, counts it down, follows the phone's progress and
// exchanges the confirmed code for a token that the session controller takes over.
class QrLoginController : public QObject {
  Q_OBJECT

 public:
  // The session a QR sign-in signs into: the device a new code names, and who takes the token.
  class Target {
   public:
    virtual ~Target() = default;
    virtual QString deviceId() const = 0;
    virtual QString deviceName() const = 0;
    virtual QString platform() const = 0;
    // Hands the token to the session; false when the session dropped it (another sign-in won).
    virtual QCoro::Task<bool> acceptLoginResult(LoginResult result) = 0;
    // Whether the session is signed in now: a sign-out may come before the hand-over returns.
    virtual bool signedIn() const = 0;
  };

  QrLoginController(QrLoginRemoteApi& api, Target& target, QrLoginStatusGateway& gateway,
                    Clock& clock = Clock::instance(), QObject* parent = nullptr);
  ~QrLoginController() override;

  QCoro::Task<void> start();
  QCoro::Task<void> refresh();
  QCoro::Task<void> cancel();
  // After a finished sign-in, back to the first panel: idle, no code, no message. Any other
  // state is the user's own flow and stays.
  void startOver();
  void dispose();

  QrLoginStatus status() const { return status_; }
  const std::optional<QrLoginSession>& session() const { return session_; }
  QString message() const { return message_; }
  QString qrPayload() const { return session_ ? session_->qrPayload : QString(); }
  // The code's time left as the screens show it, or empty without a code.
  QString remainingLabel() const;
  bool active() const;
  bool busy() const { return status_ == QrLoginStatus::creating || status_ == QrLoginStatus::exchanging; }
  int exchangesStarted() const { return exchanges_; }

 signals:
  // Also once a second while a code counts down.
  void changed();

 private:
  QCoro::Task<void> createSession();
  void setState(QrLoginStatus status);
  void startExpiryTimer(int generation);
  void handleEvent(const RealtimeEvent& event);
  QCoro::Task<void> exchange(QString sessionId, QString exchangeCode);
  void notify() {
    if (!disposed_) emit changed();
  }

  QrLoginRemoteApi& api_;
  Target& target_;
  QrLoginStatusGateway& gateway_;
  Clock& clock_;
  std::optional<QrLoginSession> session_;
  QrLoginStatus status_ = QrLoginStatus::idle;
  QString message_;
  int generation_ = 0;
  bool listening_ = false;
  bool exchangeStarted_ = false;
  bool disposed_ = false;
  int exchanges_ = 0;
  std::unique_ptr<ClockTimer> expiryTimer_;
  int expiryGeneration_ = 0;
  Broadcast<RealtimeEvent>::Subscription subscription_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
