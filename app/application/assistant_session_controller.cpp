#include "application/assistant_session_controller.h"

#include "channels/method_channel.h"
#include "data/assistant_api.h"
#include "data/local_session_store.h"

namespace velmora {
namespace {

QString profileId(const QVariantMap& profile) {
  auto it = profile.find("id");
  if (it == profile.end() || it->isNull()) return {};
  const QVariant& id = *it;
  switch (id.typeId()) {
    case QMetaType::QString:
      return id.toString();
    case QMetaType::Double: {
      double d = id.toDouble();
      if (d == static_cast<double>(static_cast<qlonglong>(d))) {
        return QString::number(static_cast<qlonglong>(d));
      }
      return QString::number(d);
    }
    case QMetaType::Bool:
      return {};
    default:
      return id.canConvert<qlonglong>() ? QString::number(id.toLongLong()) : QString();
  }
}

}  // namespace

AssistantSessionController::AssistantSessionController(AssistantApi& api, SessionStore& store,
                                                       Collaborators collaborators,
                                                       QObject* parent)
    : QObject(parent), api_(api), store_(store), collaborators_(std::move(collaborators)) {}

AssistantSessionController::~AssistantSessionController() {
  *alive_ = false;
}

AssistantScope AssistantSessionController::scope() const {
  return AssistantScope(kEnvironment, userId_.toStdString(), deviceId_.toStdString());
}

void AssistantSessionController::notifyListeners() {
  if (!disposed_) emit changed();
}

QCoro::Task<void> AssistantSessionController::initialize() {
  if (initialized_ || initializeStarted_) co_return;
  initializeStarted_ = true;
  std::weak_ptr<bool> alive = alive_;
  int generation = generation_;
  std::optional<QString> hostError;
  bool otherFailure = false;
  try {
    deviceId_ = QString::fromStdString(co_await store_.deviceId());
    if (alive.expired()) co_return;
    lastPhone_ = QString::fromStdString(co_await store_.lastPhone());
    if (alive.expired()) co_return;
    deviceName_ = QString::fromStdString(co_await store_.deviceName());
    if (alive.expired()) co_return;
    std::optional<std::string> stored = co_await store_.readToken();
    if (alive.expired()) co_return;
    if (!disposed_ && generation == generation_) {
      token_ = QString::fromStdString(stored.value_or(""));
      if (!token_.isEmpty()) {
        api_.bindSession(token_);
        co_await connectAccount(generation);
        if (alive.expired()) co_return;
      }
    }
  } catch (const channels::PlatformException& e) {
    // A handler may not leave the coroutine (co_return there upsets g++ 12's frames): note
    // the outcome and act on it below.
    hostError = e.message().empty() ? QStringLiteral("请重新授权共享文件夹")
                                    : QString::fromStdString(e.message());
  } catch (...) {
    otherFailure = true;
  }
  if (alive.expired()) co_return;
  if (hostError) {
    statusMessage_ = QStringLiteral("安全存储初始化失败：") + *hostError;
  } else if (otherFailure && generation == generation_ && !disposed_) {
    token_.clear();
    userId_.clear();
    api_.bindSession(QString());
    statusMessage_ = QStringLiteral("连接失败，请重新登录或检查网络");
  }
  initialized_ = true;
  notifyListeners();
}

QCoro::Task<void> AssistantSessionController::connectAccount(int generation) {
  std::weak_ptr<bool> alive = alive_;
  QVariantMap profile = co_await api_.currentUser();
  if (alive.expired() || generation != generation_) co_return;
  userId_ = profileId(profile);
  if (userId_.isEmpty() || userId_ == "0") {
    userId_.clear();
    throw std::runtime_error("账号身份无效");
  }
  auto nick = profile.value("nickname");
  nickname_ = nick.isValid() && !nick.isNull() ? nick.toString() : QStringLiteral("我的账号");
  remoteRegistered_ = false;
  cloudRelay_ = co_await store_.cloudRelay(scope());
  if (alive.expired() || generation != generation_) co_return;
  if (collaborators_.onCloudRelayChanged) collaborators_.onCloudRelayChanged(cloudRelay_);
  notifyListeners();
  co_await startSharing(generation);
}

QCoro::Task<void> AssistantSessionController::startSharing(int generation) {
  // The sharing run (LAN key, heartbeat, start-services sequence) joins here; until it exists
  // only the start-services sequence runs.
  if (collaborators_.startServices) {
    std::weak_ptr<bool> alive = alive_;
    // Built as a named local: see the note on closures in co_await operands in async.h.
    std::function<bool()> isCurrent = [this, alive, generation] {
      return !alive.expired() && generation == generation_;
    };
    co_await collaborators_.startServices(isCurrent);
  }
}

QCoro::Task<void> AssistantSessionController::completeLogin(LoginResult result,
                                                            std::optional<QString> phone) {
  std::weak_ptr<bool> alive = alive_;
  int generation = generation_;
  std::exception_ptr failure;
  try {
    token_ = result.token;
    api_.bindSession(token_);
    co_await connectAccount(generation);
    if (alive.expired() || generation != generation_) co_return;
    co_await store_.writeToken(token_.toStdString());
    if (alive.expired() || generation != generation_) co_return;
    if (phone && !phone->isEmpty()) {
      co_await store_.rememberPhone(phone->toStdString());
      if (alive.expired()) co_return;
      lastPhone_ = *phone;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A partial session is never left behind.
  if (!alive.expired() && generation == generation_) co_await logout();
  std::rethrow_exception(failure);
}

QCoro::Task<void> AssistantSessionController::login(QString password, QString phone) {
  QString trimmedPhone = phone.trimmed();
  if (trimmedPhone.isEmpty() || password.isEmpty()) {
    statusMessage_ = QStringLiteral("请输入手机号和密码");
    notifyListeners();
    co_return;
  }
  if (busy_ || pendingLogout_ || disposed_) co_return;
  std::weak_ptr<bool> alive = alive_;
  int generation = moveGeneration();
  busy_ = true;
  statusMessage_ = QStringLiteral("正在登录...");
  notifyListeners();
  std::optional<QString> failureText;
  try {
    LoginResult result = co_await api_.passwordLogin(deviceId_, deviceName_, password, trimmedPhone);
    if (alive.expired()) co_return;
    if (generation == generation_) {
      co_await completeLogin(result, trimmedPhone);
      if (alive.expired()) co_return;
      if (generation == generation_) statusMessage_ = QStringLiteral("登录成功");
    }
  } catch (const AssistantHttpFailure& failure) {
    failureText = assistantErrorMessage(failure, QStringLiteral("登录失败，请检查账号密码"));
  } catch (...) {
    failureText = QStringLiteral("登录失败，请稍后重试");
  }
  if (alive.expired()) co_return;
  if (failureText) statusMessage_ = *failureText;
  busy_ = false;
  notifyListeners();
}

void AssistantSessionController::submitLogin(const QString& phone, const QString& password) {
  detach(login(password, phone));
}

QCoro::Task<bool> AssistantSessionController::acceptLoginResult(LoginResult result,
                                                                std::optional<QString> lastPhone) {
  if (result.token.trimmed().isEmpty()) throw std::runtime_error("登录响应缺少 token");
  if (busy_ || pendingLogout_ || disposed_) co_return false;
  std::weak_ptr<bool> alive = alive_;
  int generation = moveGeneration();
  busy_ = true;
  statusMessage_ = QStringLiteral("正在连接电脑助手...");
  notifyListeners();
  std::exception_ptr failure;
  try {
    co_await completeLogin(result, lastPhone);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!alive.expired()) {
      busy_ = false;
      notifyListeners();
    }
    std::rethrow_exception(failure);
  }
  if (alive.expired()) co_return false;
  if (generation == generation_) statusMessage_ = QStringLiteral("登录成功");
  busy_ = false;
  notifyListeners();
  co_return true;
}

QCoro::Task<void> AssistantSessionController::logout() {
  if (!pendingLogout_) {
    Completer<> done;
    pendingLogout_ = done;
    detach(runLogout(done));
  }
  if (!pendingLogout_) co_return;  // finished at once
  Completer<> running = *pendingLogout_;
  co_await running;
}

void AssistantSessionController::requestLogout() {
  detach(logout());
}

QCoro::Task<void> AssistantSessionController::runLogout(Completer<> done) {
  std::weak_ptr<bool> alive = alive_;
  moveGeneration();
  busy_ = true;
  sharingInterrupted_ = false;
  QString token = token_;
  AssistantScope oldScope = scope();
  token_.clear();
  userId_.clear();
  nickname_.clear();
  lanAccessToken_.clear();
  online_ = false;
  remoteRegistered_ = false;
  api_.cancelRequests();
  notifyListeners();

  bool failed = false;
  auto step = [&](std::function<QCoro::Task<void>()> run) -> QCoro::Task<void> {
    try {
      co_await run();
    } catch (...) {
      failed = true;
    }
  };
  if (collaborators_.disposeLanServer) co_await step(collaborators_.disposeLanServer);
  if (alive.expired()) co_return;
  if (collaborators_.stopServices) co_await step(collaborators_.stopServices);
  if (alive.expired()) co_return;
  if (collaborators_.preloginSignOut) {
    std::function<QCoro::Task<void>()> prelogin = [&] {
      return collaborators_.preloginSignOut(oldScope, token);
    };
    co_await step(prelogin);
    if (alive.expired()) co_return;
  }
  std::function<QCoro::Task<void>()> revoke = [&] { return api_.revokeSession(token, deviceId_); };
  co_await step(revoke);
  if (alive.expired()) co_return;
  std::function<QCoro::Task<void>()> forget = [&] { return store_.deleteToken(); };
  co_await step(forget);
  if (alive.expired()) co_return;
  api_.bindSession(QString());
  busy_ = false;
  statusMessage_ = failed
      ? QStringLiteral("已停止共享；部分退出清理失败，请检查网络和系统安全存储")
      : QStringLiteral("已停止共享并退出登录");
  pendingLogout_.reset();
  notifyListeners();
  done.complete();
}

QCoro::Task<void> AssistantSessionController::setCloudRelay(bool enabled) {
  if (!loggedIn()) co_return;
  cloudRelay_ = enabled;
  if (collaborators_.onCloudRelayChanged) collaborators_.onCloudRelayChanged(enabled);
  notifyListeners();
  co_await store_.setCloudRelay(scope(), enabled);
}

void AssistantSessionController::setStatus(const QString& text) {
  statusMessage_ = text;
  notifyListeners();
}

void AssistantSessionController::dispose() {
  disposed_ = true;
  moveGeneration();
  api_.cancelRequests();
  if (collaborators_.disposeLanServer) detach(collaborators_.disposeLanServer());
  disconnect(this, &AssistantSessionController::changed, nullptr, nullptr);
}

}  // namespace velmora
