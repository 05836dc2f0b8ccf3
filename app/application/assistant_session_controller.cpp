#include "application/assistant_session_controller.h"

#include "core/app_log.h"
#include "core/clock.h"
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

namespace {

// A LAN access key: a UUID v4 from the CSPRNG without its hyphens.
QString newLanLease() {
  return QString::fromStdString(randomUuidV4()).remove('-');
}

// The capability words kept by the retry without remote fields.
bool isBasicCapability(const QString& word) {
  static const QStringList kBasic = {"shared_file_pull_v1",    "p2p_archive_v1",    "lan_archive_v1",
                                     "device_inbox_v1",        "device_inbox_overlap_v1",
                                     "file_thumbnail_v1",      "remote_delete_entry_v1",
                                     "p2p_range_v1"};
  return kBasic.contains(word);
}

}  // namespace

void AssistantSessionController::setLanAccessToken(const QString& key) {
  lanAccessToken_ = key;
  if (collaborators_.onLanAccessKey) collaborators_.onLanAccessKey(key);
}

void AssistantSessionController::cancelHeartbeatTimer() {
  if (heartbeatTimer_) heartbeatTimer_->stop();
  heartbeatTimer_.reset();
}

bool AssistantSessionController::heartbeatScheduled() const {
  return heartbeatTimer_ && heartbeatTimer_->active();
}

QCoro::Task<void> AssistantSessionController::startSharing(int generation) {
  if (sharingInterrupted_ || disposed_ || generation != generation_) co_return;
  std::weak_ptr<bool> alive = alive_;
  setLanAccessToken(newLanLease());
  co_await heartbeatQuietly();
  if (alive.expired() || generation != generation_) co_return;
  if (collaborators_.startServices) {
    // Built as a named local: see the note on closures in co_await operands in async.h.
    std::function<bool()> isCurrent = [this, alive, generation] {
      return !alive.expired() && !disposed_ && generation == generation_;
    };
    co_await collaborators_.startServices(isCurrent);
    if (alive.expired() || generation != generation_) co_return;
  }
  cancelHeartbeatTimer();
  Clock& clock = collaborators_.clock ? *collaborators_.clock : Clock::instance();
  heartbeatTimer_ = clock.createTimer([this, alive] {
    if (!alive.expired()) detach(heartbeatQuietly());
  });
  heartbeatTimer_->start(std::chrono::duration_cast<std::chrono::milliseconds>(kHeartbeatInterval), true);
}

QCoro::Task<void> AssistantSessionController::heartbeatQuietly() {
  try {
    co_await heartbeat();
  } catch (const std::exception& failure) {
    AppLog::info(log_category::kApp, std::string("computer heartbeat failed: ") + failure.what());
  } catch (...) {
  }
}

QCoro::Task<void> AssistantSessionController::heartbeat() {
  if (!loggedIn() || heartbeatInFlight_ || sharingInterrupted_ || disposed_) co_return;
  std::weak_ptr<bool> alive = alive_;
  const int generation = generation_;
  heartbeatInFlight_ = true;
  std::exception_ptr failure;
  try {
    co_await sendHeartbeat(generation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  if (failure && generation == generation_) online_ = false;
  heartbeatInFlight_ = false;
  if (failure || generation == generation_) notifyListeners();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> AssistantSessionController::sendHeartbeat(int generation) {
  std::weak_ptr<bool> alive = alive_;
  auto moved = [&] { return alive.expired() || generation != generation_; };
  QString publicKey;
  if (collaborators_.remoteHostPublicKey) publicKey = co_await collaborators_.remoteHostPublicKey();
  // A heartbeat overtaken by a sign-out or an interruption must not bring the LAN server back.
  if (moved()) co_return;
  QString baseUrl;
  if (collaborators_.startLanServer) {
    baseUrl = co_await collaborators_.startLanServer();
    if (alive.expired()) co_return;
    if (generation != generation_) {
      // The server may have been closed while this start ran: close it again unless a newer
      // sharing run wants it.
      if ((!loggedIn() || sharingInterrupted_ || disposed_) && collaborators_.disposeLanServer) {
        detach(collaborators_.disposeLanServer());
      }
      co_return;
    }
    if (collaborators_.refreshLanAddress) {
      baseUrl = co_await collaborators_.refreshLanAddress();
      if (moved()) co_return;
    }
  }
  lanBaseUrl_ = baseUrl;

  std::optional<RemoteHostCapabilities> capabilities;
  if (collaborators_.remoteCapabilities) capabilities = collaborators_.remoteCapabilities();
  QString wake = collaborators_.wakeAddress ? collaborators_.wakeAddress(lanBaseUrl_) : QString();
  if (moved()) co_return;
  const bool peripheralWords =
      !publicKey.isEmpty() && collaborators_.peripheralAvailable && collaborators_.peripheralAvailable();
  QString status;
  if (capabilities && capabilities->ready() && !publicKey.isEmpty()) {
    status = QStringLiteral("ready");
  } else if (!capabilities || !capabilities->hostAvailable) {
    status = QStringLiteral("unavailable");
  } else {
    status = QStringLiteral("permission_required");
  }
  std::optional<QString> inboxWord;
  if (collaborators_.inboxCapability) inboxWord = collaborators_.inboxCapability();
  if (moved()) co_return;

  QStringList words = {"shared_file_pull_v1", "p2p_archive_v1"};
  if (inboxWord && !inboxWord->isEmpty()) words << *inboxWord;
  words << "file_thumbnail_v1" << "remote_delete_entry_v1" << "p2p_range_v1";
  if (!lanBaseUrl_.isEmpty()) words << "lan_archive_v1";
  if (capabilities) {
    if (capabilities->hostAvailable) words << "host_helper";
    if (capabilities->screenCapture) words << "screen_capture";
    if (capabilities->accessibility) words << "input_injection";
    if (capabilities->inputMonitoring) words << "input_monitoring";
    if (capabilities->hostAvailable) words << "native_rtc_host";
    if (peripheralWords && capabilities->peripheralKeyboard) words << "peripheral_keyboard";
    if (peripheralWords && capabilities->peripheralMouse) words << "peripheral_mouse";
  }

  const QString deviceId = deviceId_;
  const QString lanKey = lanAccessToken_;
  const QString base = lanBaseUrl_;
  RemoteHostIdentitySnapshot reply;
  // The failure is kept and judged outside the handler: g++ 12 mishandles rethrows there.
  std::optional<AssistantHttpFailure> firstFailure;
  try {
    reply = co_await api_.heartbeat(deviceId, lanKey, base, deviceName_, words, publicKey, status, wake);
  } catch (const AssistantHttpFailure& http) {
    firstFailure = http;
  }
  if (firstFailure) {
    if (firstFailure->statusCode() != 409 || publicKey.isEmpty()) throw *firstFailure;
    if (moved()) co_return;
    QStringList basic;
    for (const QString& word : words) {
      if (isBasicCapability(word)) basic << word;
    }
    publicKey.clear();
    reply = co_await api_.heartbeat(deviceId, lanKey, base, deviceName_, basic, QString(),
                                    QStringLiteral("unavailable"), wake);
  }
  if (moved()) co_return;
  remoteRegistered_ = !publicKey.isEmpty() && reply.remotePublicKey == publicKey;
  online_ = true;
}

void AssistantSessionController::interruptSharing() {
  if (sharingInterrupted_ || disposed_) return;
  sharingInterrupted_ = true;
  moveGeneration();
  cancelHeartbeatTimer();
  setLanAccessToken(QString());
  online_ = false;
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
  if (collaborators_.disposeLanServer) stops.push_back(collaborators_.disposeLanServer());
  if (collaborators_.stopServices) stops.push_back(collaborators_.stopServices());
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
  const QString token = token_;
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
  co_await api_.markOffline(deviceId_, deviceName_, token);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> AssistantSessionController::resumeSharing() {
  if (disposed_ || !sharingInterrupted_) co_return;
  if (!loggedIn()) {
    // Nothing runs to resume, but a later sign-in must be able to share again.
    sharingInterrupted_ = false;
    notifyListeners();
    co_return;
  }
  std::weak_ptr<bool> alive = alive_;
  const int generation = moveGeneration();
  sharingInterrupted_ = false;
  notifyListeners();
  // The interruption cancelled the old binding's requests; a fresh one carries the same token.
  api_.bindSession(token_);
  co_await startSharing(generation);
  if (alive.expired() || generation != generation_) co_return;
  statusMessage_ = online_ ? QStringLiteral("已恢复共享") : QStringLiteral("网络暂不可用，正在重连");
  notifyListeners();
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
  cancelHeartbeatTimer();
  QString token = token_;
  AssistantScope oldScope = scope();
  token_.clear();
  userId_.clear();
  nickname_.clear();
  setLanAccessToken(QString());
  lanBaseUrl_.clear();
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
  cancelHeartbeatTimer();
  api_.cancelRequests();
  if (collaborators_.disposeLanServer) detach(collaborators_.disposeLanServer());
  disconnect(this, &AssistantSessionController::changed, nullptr, nullptr);
}

}  // namespace velmora
