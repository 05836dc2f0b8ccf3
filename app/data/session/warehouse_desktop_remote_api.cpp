#include "data/session/warehouse_desktop_remote_api.h"

#include <cmath>

#include "core/clock.h"
#include "data/remote_desktop/remote_host_identity.h"
#include "domain/session/desktop_computer_list.h"

namespace velmora {

using nlohmann::ordered_json;

namespace {

QString computerPath(int64_t id) { return QStringLiteral("/warehouse/computers/") + QString::number(id); }
QString sessionPath(int64_t id) {
  return QStringLiteral("/warehouse/computers/remote-sessions/") + QString::number(id);
}

const char* const kIdentityFailed = "远程电脑的身份验证失败，请刷新列表后重试";

// Texts of the service that mean the host may become reachable again shortly.
bool hostUnavailableText(const QString& message) {
  return message == QStringLiteral("电脑已离线，请保持电脑助手运行") ||
         message == QStringLiteral("电脑权限未就绪，请在电脑助手中完成屏幕录制和设备控制授权") ||
         message == QStringLiteral("Windows 外设不可用，请解锁 Windows 并保持电脑助手在线") ||
         message == QStringLiteral("已有远程会话正在连接，请稍后重试");
}

// A failed session call as the user sees it, with whether it may be retried.
DesktopRemoteFailure classified(const AssistantHttpFailure& error, const QString& fallback,
                                bool retryHostUnavailable = false, bool retryLeaseConflict = false) {
  const QString message = assistantErrorMessage(error, fallback);
  const bool network = error.kind() == AssistantHttpFailureKind::connectionError || error.isTimeout();
  bool reconnectable = network;
  if (error.kind() == AssistantHttpFailureKind::badResponse && error.statusCode()) {
    const int status = *error.statusCode();
    reconnectable = status == 408 || status == 429 || status >= 500 || (status == 409 && retryLeaseConflict) ||
                    (status == 400 && retryHostUnavailable && hostUnavailableText(message));
  }
  return DesktopRemoteFailure(message.toStdString(), reconnectable, network);
}

const nlohmann::ordered_json& objectMember(const nlohmann::ordered_json& data, const char* key, const QString& path) {
  const auto it = data.find(key);
  if (it == data.end() || !it->is_object()) throw badReplyFailure(QStringLiteral("reply has no object ") + key, path);
  return *it;
}

std::string trimmedText(const nlohmann::ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>()).trimmed().toStdString();
}

std::optional<int64_t> integer(const nlohmann::ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<int64_t>();
}

std::optional<QDateTime> dateTime(const nlohmann::ordered_json& object, const char* key) {
  const std::string text = trimmedText(object, key);
  if (text.empty()) return std::nullopt;
  QDateTime parsed = QDateTime::fromString(QString::fromStdString(text), Qt::ISODateWithMs);
  if (!parsed.isValid()) return std::nullopt;
  return parsed;
}

bool supportedPlatform(const DesktopRemoteComputer& c) { return c.platform == "windows" || c.platform == "macos"; }

}  // namespace

WarehouseDesktopRemoteApi::WarehouseDesktopRemoteApi(std::shared_ptr<AssistantHttpClient> client, bool viewerAvailable,
                                                     bool peripheralViewerAvailable)
    : client_(std::move(client)),
      viewerAvailable_(viewerAvailable),
      peripheralViewerAvailable_(peripheralViewerAvailable) {}

AssistantHttpRequest WarehouseDesktopRemoteApi::request(QByteArray method, QString path) const {
  AssistantHttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.sendTimeout = kTimeout;
  r.receiveTimeout = kTimeout;
  return r;
}

QCoro::Task<std::vector<DesktopRemoteComputer>> WarehouseDesktopRemoteApi::list(std::string ownDeviceId) {
  const QString path = QStringLiteral("/warehouse/computers");
  AssistantHttpRequest r = request("GET", path);
  r.query.addQueryItem(QStringLiteral("include_prelogin"), QStringLiteral("1"));
  auto client = client_;
  AssistantHttpResponse response = co_await client->send(std::move(r));
  const ordered_json& data = replyDataObject(response, path);
  try {
    co_return readDesktopComputerList(data, ownDeviceId, peripheralViewerAvailable_);
  } catch (const DesktopComputerListFormatError& error) {
    throw badReplyFailure(QString::fromUtf8(error.what()), path);
  }
}

QCoro::Task<void> WarehouseDesktopRemoteApi::setSaved(int64_t computerId, bool saved) {
  AssistantHttpRequest r = request("PUT", computerPath(computerId) + QStringLiteral("/saved"));
  r.body = ordered_json{{"saved", saved}};
  auto client = client_;
  std::exception_ptr failure;
  try {
    co_await client->send(std::move(r));
  } catch (const AssistantHttpFailure&) {
    failure = std::current_exception();
  }
  if (failure) {
    throw DesktopRemoteFailure(assistantErrorMessage(failure, QStringLiteral("保存状态更新失败")).toStdString());
  }
}

QCoro::Task<void> WarehouseDesktopRemoteApi::remove(int64_t computerId) {
  auto client = client_;
  std::exception_ptr failure;
  try {
    co_await client->send(request("DELETE", computerPath(computerId)));
  } catch (const AssistantHttpFailure&) {
    failure = std::current_exception();
  }
  if (failure) throw DesktopRemoteFailure(assistantErrorMessage(failure, QStringLiteral("删除设备失败")).toStdString());
}

QCoro::Task<DesktopWakeResult> WarehouseDesktopRemoteApi::wake(DesktopRemoteComputer computer) {
  const QString path = computerPath(computer.id) + QStringLiteral("/wake");
  auto client = client_;
  std::optional<AssistantHttpResponse> response;
  std::optional<AssistantHttpFailure> failure;
  try {
    response = co_await client->send(request("POST", path));
  } catch (const AssistantHttpFailure& f) {
    failure = f;
  }
  if (failure) {
    const std::optional<int> status = failure->statusCode();
    QString own;
    const auto& body = failure->responseBody();
    if (body.is_object()) {
      const auto m = body.find("message");
      if (m != body.end() && m->is_string()) own = QString::fromStdString(m->get<std::string>()).trimmed();
    }
    QString text = QStringLiteral("电脑唤醒失败，请稍后重试");
    if (failure->kind() == AssistantHttpFailureKind::badResponse && status == 409) {
      text = own.isEmpty() ? QStringLiteral("当前部署没有可用的局域网唤醒中继") : own;
    } else if (failure->kind() == AssistantHttpFailureKind::badResponse && status == 422) {
      text = own.isEmpty() ? QStringLiteral("电脑的唤醒地址无效，请重新打开电脑助手") : own;
    }
    throw DesktopRemoteFailure(text.toStdString());
  }
  const auto& wake = objectMember(replyDataObject(*response, path), "wake", path);
  DesktopWakeResult result;
  result.message = trimmedText(wake, "message");
  const auto retry = wake.find("retry_after_seconds");
  if (retry != wake.end() && retry->is_number()) {
    // Clamped as a double first: a huge or non-finite number must not overflow the conversion.
    double seconds = std::trunc(retry->get<double>());
    if (!std::isfinite(seconds)) seconds = seconds > 0 ? 300 : 0;
    result.retryAfter = std::chrono::seconds(static_cast<int64_t>(std::clamp(seconds, 0.0, 300.0)));
  } else if (retry != wake.end() && !retry->is_null()) {
    throw badReplyFailure(QStringLiteral("retry_after_seconds is not a number"), path);
  }
  co_return result;
}

QCoro::Task<DesktopRemoteLease> WarehouseDesktopRemoteApi::request(DesktopRemoteComputer computer) {
  const QString path = QStringLiteral("/warehouse/computers/remote-sessions");
  AssistantHttpRequest r = request("POST", path);
  nlohmann::ordered_json body{{"computer_id", computer.id}};
  if (viewerAvailable_ && supportedPlatform(computer)) body["native_rtc"] = true;
  r.body = body;
  auto client = client_;
  std::optional<AssistantHttpResponse> response;
  std::optional<AssistantHttpFailure> failure;
  try {
    response = co_await client->send(std::move(r));
  } catch (const AssistantHttpFailure& f) {
    failure = f;
  }
  if (failure) throw classified(*failure, QStringLiteral("无法发起远程控制，请稍后重试"), true);
  const auto& session = objectMember(replyDataObject(*response, path), "session", path);
  if (trimmedText(session, "transport") != "native_rtc") {
    if (const auto id = integer(session, "id")) {
      try {
        co_await update(*id, "closed");
      } catch (...) {
      }
    }
    throw DesktopRemoteFailure("远程会话传输类型不可用");
  }
  const std::optional<QDateTime> expires = dateTime(session, "expires_at");
  if (!expires) throw DesktopRemoteFailure("远程会话有效期无效，请重试");
  const std::optional<int64_t> id = integer(session, "id");
  if (!id) throw badReplyFailure(QStringLiteral("session id is not an integer"), path);
  DesktopRemoteLease lease;
  lease.id = *id;
  lease.challenge = trimmedText(session, "challenge");
  lease.sessionKind = trimmedText(session, "session_kind");
  if (lease.sessionKind.empty()) lease.sessionKind = "desktop";
  lease.expiresAt = *expires;
  co_return lease;
}

QCoro::Task<DesktopRemoteLease> WarehouseDesktopRemoteApi::requestPeripheral(DesktopRemoteComputer computer) {
  if (!peripheralViewerAvailable_ || !supportedPlatform(computer) ||
      !(computer.peripheralKeyboard || computer.peripheralMouse)) {
    throw DesktopRemoteFailure("这台电脑暂不支持外设调用");
  }
  const QString path = QStringLiteral("/warehouse/computers/remote-sessions");
  AssistantHttpRequest r = request("POST", path);
  r.body = nlohmann::ordered_json{{"computer_id", computer.id}, {"native_rtc", true}, {"session_kind", "peripheral"}};
  auto client = client_;
  std::optional<AssistantHttpResponse> response;
  std::optional<AssistantHttpFailure> failure;
  try {
    response = co_await client->send(std::move(r));
  } catch (const AssistantHttpFailure& f) {
    failure = f;
  }
  if (failure) throw classified(*failure, QStringLiteral("无法调用这台电脑的外设，请稍后重试"), true);
  const auto& data = replyDataObject(*response, path);
  const auto it = data.find("session");
  const std::optional<QDateTime> expires =
      it != data.end() && it->is_object() ? dateTime(*it, "expires_at") : std::nullopt;
  const std::optional<int64_t> id = expires ? integer(*it, "id") : std::nullopt;
  if (!id || trimmedText(*it, "transport") != "native_rtc" || trimmedText(*it, "session_kind") != "peripheral") {
    throw DesktopRemoteFailure("外设会话响应无效，请重试");
  }
  DesktopRemoteLease lease;
  lease.id = *id;
  lease.challenge = trimmedText(*it, "challenge");
  lease.sessionKind = "peripheral";
  lease.expiresAt = *expires;
  co_return lease;
}

QCoro::Task<DesktopRemoteState> WarehouseDesktopRemoteApi::state(int64_t sessionId) {
  return stoppableState(sessionId, nullptr);
}

QCoro::Task<DesktopRemoteState> WarehouseDesktopRemoteApi::stoppableState(int64_t sessionId,
                                                                          std::shared_ptr<DesktopRemoteCallStop> stop) {
  const QString path = sessionPath(sessionId);
  auto client = client_;
  AssistantHttpRequest r = request("GET", path);
  if (stop) {
    auto cancellation = std::make_shared<AssistantCancellation>();
    stop->onStop([cancellation] {
      if (!cancellation->isCancelled()) cancellation->cancel(QStringLiteral("no longer awaited"));
    });
    r.cancellation = cancellation;
  }
  std::optional<AssistantHttpResponse> response;
  std::optional<AssistantHttpFailure> failure;
  try {
    response = co_await client->send(std::move(r));
  } catch (const AssistantHttpFailure& f) {
    failure = f;
  }
  if (failure) {
    const std::optional<int> status = failure->statusCode();
    if (failure->kind() == AssistantHttpFailureKind::badResponse &&
        (status == 401 || status == 403 || status == 404 || status == 410)) {
      co_return DesktopRemoteState{"closed", false, "access_lost"};
    }
    throw classified(*failure, QStringLiteral("无法查询远程会话状态"));
  }
  const auto& session = objectMember(replyDataObject(*response, path), "session", path);
  DesktopRemoteState state;
  state.status = trimmedText(session, "status");
  const auto ready = session.find("credential_ready");
  state.credentialReady = ready != session.end() && ready->is_boolean() && ready->get<bool>();
  state.failureCode = trimmedText(session, "failure_code");
  co_return state;
}

QCoro::Task<void> WarehouseDesktopRemoteApi::update(int64_t sessionId, std::string status) {
  AssistantHttpRequest r =
      request("POST", sessionPath(sessionId) + QStringLiteral("/status/") + QString::fromStdString(status));
  r.body = nlohmann::ordered_json::object();
  auto client = client_;
  std::optional<AssistantHttpFailure> failure;
  try {
    co_await client->send(std::move(r));
  } catch (const AssistantHttpFailure& f) {
    failure = f;
  }
  if (!failure) co_return;
  const std::optional<int> code = failure->statusCode();
  const bool ending = status == "closed" || status == "failed";
  if (ending && failure->kind() == AssistantHttpFailureKind::badResponse &&
      (code == 400 || code == 409 || code == 410)) {
    const DesktopRemoteState now = co_await state(sessionId);
    if (now.status != "pending" && now.status != "approved" && now.status != "starting" && now.status != "connected") {
      co_return;  // already over: the post had nothing left to end
    }
  }
  throw classified(*failure, QStringLiteral("无法更新远程会话状态"), false, true);
}

QCoro::Task<DesktopRemoteCredential> WarehouseDesktopRemoteApi::claim(DesktopRemoteComputer computer,
                                                                      DesktopRemoteLease lease) {
  const QString path = sessionPath(lease.id) + QStringLiteral("/claim-credential");
  auto client = client_;
  std::optional<AssistantHttpResponse> response;
  std::optional<AssistantHttpFailure> failure;
  try {
    response = co_await client->send(request("POST", path));
  } catch (const AssistantHttpFailure& f) {
    failure = f;
  }
  if (failure) throw classified(*failure, QStringLiteral("远程会话凭据不可用"), false, true);
  const auto& credential = objectMember(replyDataObject(*response, path), "credential", path);
  const std::string publicKey = trimmedText(credential, "public_key");
  std::string kind = trimmedText(credential, "session_kind");
  if (kind.empty()) kind = "desktop";
  const std::string challenge = trimmedText(credential, "challenge");
  const std::optional<QDateTime> expires = dateTime(credential, "expires_at");
  const bool accepted = viewerAvailable_ && integer(credential, "id") == lease.id &&
                        integer(credential, "computer_id") == computer.id && kind == lease.sessionKind &&
                        publicKey == computer.remotePublicKey && !lease.challenge.empty() &&
                        challenge == lease.challenge && expires && *expires > Clock::instance().now() &&
                        verifyRemoteHostSignature(challenge, publicKey, trimmedText(credential, "challenge_signature"));
  if (!accepted) throw DesktopRemoteFailure(kIdentityFailed);
  co_return DesktopRemoteCredential{lease.id};
}

}  // namespace velmora
