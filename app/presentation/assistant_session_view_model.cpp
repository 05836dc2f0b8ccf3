#include "presentation/assistant_session_view_model.h"

#include <QStringList>

#include "application/assistant_session_controller.h"
#include "core/async.h"

namespace velmora {

AssistantSessionViewModel::AssistantSessionViewModel(AssistantSessionController& session, QObject* parent)
    : QObject(parent), session_(&session) {
  connect(&session, &AssistantSessionController::changed, this, &AssistantSessionViewModel::changed);
}

bool AssistantSessionViewModel::loggedIn() const { return session_ && session_->loggedIn(); }
bool AssistantSessionViewModel::busy() const { return session_ && session_->state().busy; }
bool AssistantSessionViewModel::initialized() const { return session_ && session_->state().initialized; }

QString AssistantSessionViewModel::statusMessage() const {
  return session_ ? session_->state().statusMessage : QString();
}

bool AssistantSessionViewModel::statusIsError() const {
  if (!session_) return false;
  const auto& state = session_->state();
  // While a request runs the line says so; once it ended, only these lines are good news.
  if (state.busy || state.statusMessage.isEmpty()) return false;
  static const QStringList kGoodNews = {QStringLiteral("登录成功"), QStringLiteral("已恢复共享"),
                                        QStringLiteral("已停止共享并退出登录")};
  return !kGoodNews.contains(state.statusMessage);
}

QString AssistantSessionViewModel::nickname() const { return session_ ? session_->state().nickname : QString(); }
QString AssistantSessionViewModel::lastPhone() const { return session_ ? session_->state().lastPhone : QString(); }

QString AssistantSessionViewModel::deviceName() const { return session_ ? session_->state().deviceName : QString(); }

void AssistantSessionViewModel::submitLogin(const QString& phone, const QString& password) {
  if (session_) detach(session_->login(password, phone));
}

void AssistantSessionViewModel::requestLogout() {
  if (session_) detach(session_->logout());
}

}  // namespace velmora
