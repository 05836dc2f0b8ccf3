#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "application/desktop_lifecycle.h"
#include "domain/assistant_scope.h"
#include "domain/login_result.h"
#include "domain/remote_host_capabilities.h"

namespace velmora {

class AssistantApi;
class Clock;
class ClockTimer;
class SessionStore;

// The signed-in session of this computer: restore, password and QR sign-in, sign-out with its
// clean-up sequence, the cloud-relay switch and the status line of the screens; while signed in,
// the sharing run: a fresh LAN key, the 30-second computer heartbeat and the sharing services.
class AssistantSessionController : public QObject, public DesktopLifecycleSession {
  Q_OBJECT
  Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool initialized READ initialized NOTIFY changed)
  Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY changed)
  Q_PROPERTY(QString nickname READ nickname NOTIFY changed)
  Q_PROPERTY(QString lastPhone READ lastPhone NOTIFY changed)
  Q_PROPERTY(QString deviceName READ deviceName NOTIFY changed)

 public:
  static constexpr const char* kEnvironment = "prod";

  // What the composition root hands in.
  struct Collaborators {
    // The start-services sequence; it stops between steps once `isCurrent` is false.
    std::function<QCoro::Task<void>(std::function<bool()> isCurrent)> startServices;
    std::function<QCoro::Task<void>()> stopServices;
    // Absent while there is no pre-login presence.
    std::function<QCoro::Task<void>(AssistantScope, QString token)> preloginSignOut;
    std::function<void(bool)> onCloudRelayChanged;
    // Disposes the LAN file server; absent while there is none.
    std::function<QCoro::Task<void>()> disposeLanServer;
    // Starts the LAN file server when it does not run: its base URL, or empty.
    std::function<QCoro::Task<QString>()> startLanServer;
    // The base URL for the preferred LAN address now, or empty.
    std::function<QCoro::Task<QString>()> refreshLanAddress;
    // Hands a new LAN access key (empty: none) to whoever checks LAN tickets.
    std::function<void(QString)> onLanAccessKey;
    // Loads or creates the remote-host key; its public key (base64) or empty.
    std::function<QCoro::Task<QString>()> remoteHostPublicKey;
    std::function<std::optional<RemoteHostCapabilities>()> remoteCapabilities;
    std::function<QString(QString lanBaseUrl)> wakeAddress;
    std::function<bool()> peripheralAvailable;
    // "device_inbox_v1", "device_inbox_overlap_v1" or nothing.
    std::function<std::optional<QString>()> inboxCapability;
    // The heartbeat timer's clock; null: the process clock.
    Clock* clock = nullptr;
  };

  static constexpr std::chrono::seconds kHeartbeatInterval{30};

  AssistantSessionController(AssistantApi& api, SessionStore& store, Collaborators collaborators,
                             QObject* parent = nullptr);
  ~AssistantSessionController() override;

  QCoro::Task<void> initialize();
  QCoro::Task<void> login(QString password, QString phone);
  Q_INVOKABLE void submitLogin(const QString& phone, const QString& password);
  // Finishes a sign-in whose token came from elsewhere (QR). Throws when the token is blank.
  // Returns false when the result was dropped because another sign-in or a sign-out runs: the
  // session already in the making wins.
  QCoro::Task<bool> acceptLoginResult(LoginResult result,
                                      std::optional<QString> lastPhone = std::nullopt);
  QCoro::Task<void> logout();
  Q_INVOKABLE void requestLogout();
  QCoro::Task<void> setCloudRelay(bool enabled);
  void setStatus(const QString& text);
  void dispose();

  // One computer heartbeat now; returns at once while one is in flight, while signed out, while
  // sharing is interrupted or after disposal.
  QCoro::Task<void> heartbeat();
  void interruptSharing() override;
  QCoro::Task<void> suspendSharing() override;
  QCoro::Task<void> resumeSharing() override;
  bool sharingInterrupted() const { return sharingInterrupted_; }
  bool heartbeatScheduled() const;
  bool heartbeatInFlight() const { return heartbeatInFlight_; }
  const QString& lanBaseUrl() const { return lanBaseUrl_; }

  bool loggedIn() const { return !token_.isEmpty() && !userId_.isEmpty(); }
  AssistantScope scope() const;
  const QString& token() const { return token_; }
  const QString& userId() const { return userId_; }
  const QString& deviceId() const { return deviceId_; }
  QString nickname() const { return nickname_; }
  QString statusMessage() const { return statusMessage_; }
  bool busy() const { return busy_; }
  bool initialized() const { return initialized_; }
  bool disposed() const { return disposed_; }
  bool online() const { return online_; }
  bool remoteRegistered() const { return remoteRegistered_; }
  bool cloudRelay() const { return cloudRelay_; }
  const QString& lanAccessToken() const { return lanAccessToken_; }
  int generation() const { return generation_; }
  bool signingOut() const { return pendingLogout_.has_value(); }
  QString lastPhone() const { return lastPhone_; }
  QString deviceName() const { return deviceName_; }
  QString environment() const { return kEnvironment; }
  QString platform() const { return "windows"; }

 signals:
  void changed();

 private:
  void notifyListeners();
  int moveGeneration() { return ++generation_; }
  QCoro::Task<void> connectAccount(int generation);
  QCoro::Task<void> startSharing(int generation);
  QCoro::Task<void> completeLogin(LoginResult result, std::optional<QString> phone);
  QCoro::Task<void> runLogout(Completer<> done);
  QCoro::Task<void> sendHeartbeat(int generation);
  QCoro::Task<void> heartbeatQuietly();
  QCoro::Task<void> runInterruption(Completer<> pending);
  void setLanAccessToken(const QString& key);
  void cancelHeartbeatTimer();

  AssistantApi& api_;
  SessionStore& store_;
  Collaborators collaborators_;

  QString token_;
  QString userId_;
  QString nickname_;
  QString deviceId_;
  int generation_ = 0;
  QString statusMessage_;
  bool busy_ = false;
  bool initialized_ = false;
  bool initializeStarted_ = false;
  bool disposed_ = false;
  bool sharingInterrupted_ = false;
  bool online_ = false;
  bool remoteRegistered_ = false;
  bool cloudRelay_ = true;
  QString lanAccessToken_;
  QString lanBaseUrl_;
  QString lastPhone_;
  QString deviceName_;
  std::optional<Completer<>> pendingLogout_;
  std::optional<Completer<>> pendingInterruption_;
  std::unique_ptr<ClockTimer> heartbeatTimer_;
  bool heartbeatInFlight_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
