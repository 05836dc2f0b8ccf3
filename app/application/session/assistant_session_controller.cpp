#include "application/session/assistant_session_controller.h"

#include "application/prelogin/prelogin_presence.h"
#include "application/session/session_services.h"
#include "application/sharing/sharing_lan_server.h"
#include "channels/method_channel.h"
#include "core/clock.h"
#include "data/service/assistant_api.h"
#include "data/session/local_session_store.h"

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
                                                       Collaborators collaborators, QObject* parent)
    : QObject(parent), api_(api), store_(store), collaborators_(std::move(collaborators)) {
  Clock& clock = collaborators_.clock ? *collaborators_.clock : Clock::instance();
  heartbeat_ =
      std::make_unique<ComputerHeartbeat>(api_, static_cast<ComputerHeartbeat::Run&>(*this), collaborators_.lanServer,
                                          collaborators_.heartbeatSources, clock, collaborators_.servedRoads);
  connect(heartbeat_.get(), &ComputerHeartbeat::changed, this, [this] { notifyListeners(); });
}

AssistantSessionController::~AssistantSessionController() { *alive_ = false; }

AssistantScope AssistantSessionController::scope() const {
  return AssistantScope(kEnvironment, state_.userId.toStdString(), state_.deviceId.toStdString());
}

void AssistantSessionController::notifyListeners() {
  if (!state_.disposed) emit changed();
}

QCoro::Task<void> AssistantSessionController::initialize() {
  if (state_.initialized || initializeStarted_) co_return;
  initializeStarted_ = true;
  std::weak_ptr<bool> alive = alive_;
  int generation = generation_;
  std::optional<QString> hostError;
  bool otherFailure = false;
  try {
    state_.deviceId = QString::fromStdString(co_await store_.deviceId());
    if (alive.expired()) co_return;
    state_.lastPhone = QString::fromStdString(co_await store_.lastPhone());
    if (alive.expired()) co_return;
    state_.deviceName = QString::fromStdString(co_await store_.deviceName());
    if (alive.expired()) co_return;
    std::optional<std::string> stored = co_await store_.readToken();
    if (alive.expired()) co_return;
    if (!state_.disposed && generation == generation_) {
      state_.token = QString::fromStdString(stored.value_or(""));
      if (!state_.token.isEmpty()) {
        api_.bindSession(state_.token);
        co_await connectAccount(generation);
        if (alive.expired()) co_return;
      }
    }
  } catch (const channels::PlatformException& e) {
    // A handler may not leave the coroutine (co_return there upsets g++ 12's frames): note
    // the outcome and act on it below.
    hostError = e.message().empty() ? QStringLiteral("请重新授权共享文件夹") : QString::fromStdString(e.message());
  } catch (...) {
    otherFailure = true;
  }
  if (alive.expired()) co_return;
  if (hostError) {
    showStatus(QStringLiteral("安全存储初始化失败：") + *hostError, true);
  } else if (otherFailure && generation == generation_ && !state_.disposed) {
    state_.token.clear();
    state_.userId.clear();
    api_.bindSession(QString());
    showStatus(QStringLiteral("连接失败，请重新登录或检查网络"), true);
  }
  state_.initialized = true;
  notifyListeners();
}

QCoro::Task<void> AssistantSessionController::connectAccount(int generation) {
  std::weak_ptr<bool> alive = alive_;
  QVariantMap profile = co_await api_.currentUser();
  if (alive.expired() || generation != generation_) co_return;
  state_.userId = profileId(profile);
  if (state_.userId.isEmpty() || state_.userId == "0") {
    state_.userId.clear();
    throw std::runtime_error("账号身份无效");
  }
  auto nick = profile.value("nickname");
  state_.nickname = nick.isValid() && !nick.isNull() ? nick.toString() : QStringLiteral("我的账号");
  heartbeat_->accountChanged();
  state_.cloudRelay = co_await store_.cloudRelay(scope());
  if (alive.expired() || generation != generation_) co_return;
  emit cloudRelayChanged(state_.cloudRelay);
  notifyListeners();
  co_await startSharing(generation);
}

namespace {

// A LAN access key: a UUID v4 from the CSPRNG without its hyphens.
QString newLanLease() { return QString::fromStdString(randomUuidV4()).remove('-'); }

}  // namespace

void AssistantSessionController::setLanAccessToken(const QString& key) {
  state_.lanAccessToken = key;
  if (collaborators_.lanServer) collaborators_.lanServer->setAccessKey(key);
}

QCoro::Task<void> AssistantSessionController::startSharing(int generation) {
  if (state_.sharingInterrupted || state_.disposed || generation != generation_) co_return;
  std::weak_ptr<bool> alive = alive_;
  setLanAccessToken(newLanLease());
  co_await heartbeat_->beatQuietly();
  if (alive.expired() || generation != generation_) co_return;
  if (collaborators_.services) {
    // Built as a named local: see the note on closures in co_await operands in async.h.
    std::function<bool()> isCurrent = [this, alive, generation] {
      return !alive.expired() && !state_.disposed && generation == generation_;
    };
    co_await collaborators_.services->start(scope(), isCurrent);
    if (alive.expired() || generation != generation_) co_return;
  }
  heartbeat_->schedule();
}

void AssistantSessionController::interruptSharing() {
  if (state_.sharingInterrupted || state_.disposed) return;
  state_.sharingInterrupted = true;
  moveGeneration();
  heartbeat_->interrupt();
  setLanAccessToken(QString());
  api_.cancelRequests();
  // Signed out, nothing rebinds later: a fresh binding lets the next sign-in reach the service.
  if (!loggedIn() && !pendingLogout_) api_.bindSession(QString());
  Completer<> pending;
  pendingInterruption_ = pending;
  detach(runInterruption(pending));
  notifyListeners();
}

QCoro::Task<void> AssistantSessionController::runInterruption(Completer<> pending) {
  std::vector<QCoro::Task<void>> stops;
  if (collaborators_.lanServer) stops.push_back(collaborators_.lanServer->dispose());
  if (collaborators_.services) stops.push_back(collaborators_.services->stop());
  try {
    co_await allSettled(std::move(stops));
    pending.complete();
  } catch (...) {
    pending.fail(std::current_exception());
  }
}

QCoro::Task<void> AssistantSessionController::suspendSharing() {
  interruptSharing();
  std::weak_ptr<bool> alive = alive_;
  const QString token = state_.token;
  std::exception_ptr failure;
  if (pendingInterruption_) {
    Completer<> pending = *pendingInterruption_;
    try {
      co_await pending;
    } catch (...) {
      failure = std::current_exception();
    }
    if (alive.expired()) co_return;
  }
  pendingInterruption_.reset();
  co_await api_.markOffline(state_.deviceId, state_.deviceName, token);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> AssistantSessionController::resumeSharing() {
  if (state_.disposed || !state_.sharingInterrupted) co_return;
  if (!loggedIn()) {
    // Nothing runs to resume, but a later sign-in must be able to share again.
    state_.sharingInterrupted = false;
    notifyListeners();
    co_return;
  }
  std::weak_ptr<bool> alive = alive_;
  const int generation = moveGeneration();
  state_.sharingInterrupted = false;
  notifyListeners();
  // The interruption cancelled the old binding's requests; a fresh one carries the same token.
  api_.bindSession(state_.token);
  co_await startSharing(generation);
  if (alive.expired() || generation != generation_) co_return;
  const bool online = heartbeat_->online();
  showStatus(online ? QStringLiteral("已恢复共享") : QStringLiteral("网络暂不可用，正在重连"), !online);
  notifyListeners();
}

QCoro::Task<void> AssistantSessionController::completeLogin(LoginResult result, std::optional<QString> phone) {
  std::weak_ptr<bool> alive = alive_;
  int generation = generation_;
  std::exception_ptr failure;
  try {
    state_.token = result.token;
    api_.bindSession(state_.token);
    co_await connectAccount(generation);
    if (alive.expired() || generation != generation_) co_return;
    co_await store_.writeToken(state_.token.toStdString());
    if (alive.expired() || generation != generation_) co_return;
    if (phone && !phone->isEmpty()) {
      co_await store_.rememberPhone(phone->toStdString());
      if (alive.expired()) co_return;
      state_.lastPhone = *phone;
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
    showStatus(QStringLiteral("请输入手机号和密码"), true);
    notifyListeners();
    co_return;
  }
  if (state_.busy || pendingLogout_ || state_.disposed) co_return;
  std::weak_ptr<bool> alive = alive_;
  int generation = moveGeneration();
  state_.busy = true;
  showStatus(QStringLiteral("正在登录..."), false);
  notifyListeners();
  std::optional<QString> failureText;
  try {
    LoginResult result = co_await api_.passwordLogin(state_.deviceId, state_.deviceName, password, trimmedPhone);
    if (alive.expired()) co_return;
    if (generation == generation_) {
      co_await completeLogin(result, trimmedPhone);
      if (alive.expired()) co_return;
      if (generation == generation_) showStatus(QStringLiteral("登录成功"), false);
    }
  } catch (const AssistantHttpFailure& failure) {
    failureText = assistantErrorMessage(failure, QStringLiteral("登录失败，请检查账号密码"));
  } catch (...) {
    failureText = QStringLiteral("登录失败，请稍后重试");
  }
  if (alive.expired()) co_return;
  if (failureText) showStatus(*failureText, true);
  state_.busy = false;
  notifyListeners();
}

QCoro::Task<bool> AssistantSessionController::acceptLoginResult(LoginResult result, std::optional<QString> lastPhone) {
  if (result.token.trimmed().isEmpty()) throw std::runtime_error("登录响应缺少 token");
  if (state_.busy || pendingLogout_ || state_.disposed) co_return false;
  std::weak_ptr<bool> alive = alive_;
  int generation = moveGeneration();
  state_.busy = true;
  showStatus(QStringLiteral("正在连接电脑助手..."), false);
  notifyListeners();
  std::exception_ptr failure;
  try {
    co_await completeLogin(result, lastPhone);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!alive.expired()) {
      state_.busy = false;
      notifyListeners();
    }
    std::rethrow_exception(failure);
  }
  if (alive.expired()) co_return false;
  if (generation == generation_) showStatus(QStringLiteral("登录成功"), false);
  state_.busy = false;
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

QCoro::Task<void> AssistantSessionController::runLogout(Completer<> done) {
  std::weak_ptr<bool> alive = alive_;
  moveGeneration();
  state_.busy = true;
  state_.sharingInterrupted = false;
  heartbeat_->reset();
  QString token = state_.token;
  AssistantScope oldScope = scope();
  state_.token.clear();
  state_.userId.clear();
  state_.nickname.clear();
  setLanAccessToken(QString());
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
  if (collaborators_.lanServer) {
    std::function<QCoro::Task<void>()> closeLan = [&] { return collaborators_.lanServer->dispose(); };
    co_await step(closeLan);
  }
  if (alive.expired()) co_return;
  if (collaborators_.services) {
    std::function<QCoro::Task<void>()> stopServices = [&] { return collaborators_.services->stop(); };
    co_await step(stopServices);
  }
  if (alive.expired()) co_return;
  if (collaborators_.prelogin) {
    std::function<QCoro::Task<void>()> prelogin = [&] { return collaborators_.prelogin->signOut(oldScope, token); };
    co_await step(prelogin);
    if (alive.expired()) co_return;
  }
  std::function<QCoro::Task<void>()> revoke = [&] { return api_.revokeSession(token, state_.deviceId); };
  co_await step(revoke);
  if (alive.expired()) co_return;
  std::function<QCoro::Task<void>()> forget = [&] { return store_.deleteToken(); };
  co_await step(forget);
  if (alive.expired()) co_return;
  api_.bindSession(QString());
  state_.busy = false;
  showStatus(failed ? QStringLiteral("已停止共享；部分退出清理失败，请检查网络和系统安全存储")
                    : QStringLiteral("已停止共享并退出登录"),
             failed);
  pendingLogout_.reset();
  notifyListeners();
  done.complete();
}

QCoro::Task<void> AssistantSessionController::setCloudRelay(bool enabled) {
  if (!loggedIn()) co_return;
  state_.cloudRelay = enabled;
  emit cloudRelayChanged(enabled);
  notifyListeners();
  co_await store_.setCloudRelay(scope(), enabled);
}

void AssistantSessionController::showStatus(QString text, bool error) {
  state_.statusMessage = std::move(text);
  state_.statusIsError = error;
}

void AssistantSessionController::dispose() {
  state_.disposed = true;
  moveGeneration();
  heartbeat_->cancel();
  api_.cancelRequests();
  if (collaborators_.lanServer) detach(collaborators_.lanServer->dispose());
  disconnect(this, &AssistantSessionController::changed, nullptr, nullptr);
}

}  // namespace velmora
