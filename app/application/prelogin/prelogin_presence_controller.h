#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include "application/prelogin/prelogin_presence.h"
#include "core/async.h"
#include "domain/prelogin/prelogin_presence_gateway.h"

namespace velmora {

// The settings switch of the pre-login presence: one gateway operation at a time for the
// signed-in account, on the UI thread; a sign-out supersedes a running one.
class PreloginPresenceController : public QObject, public PreloginPresence {
  Q_OBJECT
 public:
  static constexpr const char* kFailureText = "无法更新登录前在线状态，请重试。";

  struct Credentials {
    AssistantScope scope;
    QString token;
  };
  // The signed-in account with a token and a user id, else nothing.
  using SessionReader = std::function<std::optional<Credentials>()>;

  PreloginPresenceController(PreloginPresenceGateway& gateway, SessionReader session);
  ~PreloginPresenceController() override;

  PreloginPresenceState state() const { return state_; }
  const std::optional<QString>& errorMessage() const { return errorMessage_; }
  bool running() const { return running_.has_value(); }

  // A request while an operation runs waits for that one and performs nothing.
  QCoro::Task<void> refresh();
  QCoro::Task<void> setEnabled(bool enabled);
  QCoro::Task<void> signOut(AssistantScope scope, QString token) override;
  void dispose() { disposed_ = true; }

 signals:
  void changed();

 private:
  using Operation = std::function<QCoro::Task<PreloginPresenceState>(AssistantScope, QString)>;
  QCoro::Task<void> run(Operation operation);

  PreloginPresenceGateway& gateway_;
  SessionReader session_;
  PreloginPresenceState state_ = PreloginPresenceState::unavailable;
  std::optional<QString> errorMessage_;
  std::optional<Completer<void>> running_;
  int generation_ = 0;
  bool disposed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
