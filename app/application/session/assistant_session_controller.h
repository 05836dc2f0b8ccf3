#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "application/session/desktop_lifecycle.h"
#include "application/sharing/computer_heartbeat.h"
#include "core/async.h"
#include "domain/session/assistant_scope.h"
#include "domain/session/login_result.h"

namespace velmora {

class AssistantApi;
class Clock;
class PreloginPresence;
class SessionServices;
class SessionStore;
class SharingLanServer;

// The signed-in session of this computer: restore, password and QR sign-in, sign-out with its
// clean-up sequence, the cloud-relay switch and the status line; while signed in, the sharing
// run: a fresh LAN key, the computer heartbeat and the sharing services.
class AssistantSessionController : public QObject, public DesktopLifecycleSession, private ComputerHeartbeat::Run {
  Q_OBJECT

 public:
  static constexpr const char* kEnvironment = "prod";

  // What the composition root hands in; an absent part is skipped.
  struct Collaborators {
    // Started once an account is signed in, stopped at sign-out and on an interruption.
    SessionServices* services = nullptr;
    SharingLanServer* lanServer = nullptr;
    // Absent while there is no pre-login presence.
    PreloginPresence* prelogin = nullptr;
    // What the heartbeat reports beyond the session.
    ComputerHeartbeat::Sources* heartbeatSources = nullptr;
    // The roads wired to serve phones; the heartbeat advertises those alone (none when absent).
    const ServedRoads* servedRoads = nullptr;
    // The heartbeat timer's clock; null: the process clock.
    Clock* clock = nullptr;
  };

  // What the session is now.
  struct State {
    QString token;
    QString userId;
    QString nickname;
    QString deviceId;
    QString deviceName;
    QString lastPhone;
    // The status line of the screens, and whether it tells of a failure.
    QString statusMessage;
    bool statusIsError = false;
    // The running sharing run's LAN access key; empty while none runs.
    QString lanAccessToken;
    bool busy = false;
    bool initialized = false;
    bool disposed = false;
    bool sharingInterrupted = false;
    bool cloudRelay = true;
  };

  AssistantSessionController(AssistantApi& api, SessionStore& store, Collaborators collaborators,
                             QObject* parent = nullptr);
  ~AssistantSessionController() override;

  QCoro::Task<void> initialize();
  QCoro::Task<void> login(QString password, QString phone);
  // Finishes a sign-in whose token came from elsewhere (QR). Throws when the token is blank.
  // Returns false when the result was dropped because another sign-in or a sign-out runs: the
  // session already in the making wins.
  QCoro::Task<bool> acceptLoginResult(LoginResult result, std::optional<QString> lastPhone = std::nullopt);
  QCoro::Task<void> logout();
  QCoro::Task<void> setCloudRelay(bool enabled);
  void dispose();

  void interruptSharing() override;
  QCoro::Task<void> suspendSharing() override;
  QCoro::Task<void> resumeSharing() override;
  // The sharing run's heartbeat; a beat does nothing while signed out, while sharing is
  // interrupted or after disposal.
  ComputerHeartbeat& heartbeat() { return *heartbeat_; }

  // Other services' news on the status line (peer-to-peer transfers, say); not a failure.
  void setStatusLine(QString text) { showStatus(std::move(text), false); }

  const State& state() const { return state_; }
  bool loggedIn() const { return !state_.token.isEmpty() && !state_.userId.isEmpty(); }
  AssistantScope scope() const;

 signals:
  void changed();
  // The cloud-relay switch as the account keeps it, on sign-in and on every change.
  void cloudRelayChanged(bool enabled);

 private:
  // Sets the status line; `error` marks a failure (shown in the error style).
  void showStatus(QString text, bool error);
  // What the heartbeat reads of this session.
  bool sharing() const override { return loggedIn() && !state_.sharingInterrupted && !state_.disposed; }
  int generation() const override { return generation_; }
  QString deviceId() const override { return state_.deviceId; }
  QString deviceName() const override { return state_.deviceName; }
  QString lanAccessToken() const override { return state_.lanAccessToken; }

  void notifyListeners();
  int moveGeneration() { return ++generation_; }
  QCoro::Task<void> connectAccount(int generation);
  QCoro::Task<void> startSharing(int generation);
  QCoro::Task<void> completeLogin(LoginResult result, std::optional<QString> phone);
  QCoro::Task<void> runLogout(Completer<> done);
  QCoro::Task<void> runInterruption(Completer<> pending);
  void setLanAccessToken(const QString& key);

  AssistantApi& api_;
  SessionStore& store_;
  Collaborators collaborators_;
  State state_;
  int generation_ = 0;
  bool initializeStarted_ = false;
  std::optional<Completer<>> pendingLogout_;
  std::optional<Completer<>> pendingInterruption_;
  std::unique_ptr<ComputerHeartbeat> heartbeat_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
