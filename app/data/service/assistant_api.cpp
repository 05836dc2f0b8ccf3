#include "data/service/assistant_api.h"

#include <cmath>

#include <QCoreApplication>
#include <QDateTime>
#include <QMetaObject>
#include <QUrl>
#include <QVariantList>

#include "core/app_log.h"
#include "core/clock.h"

namespace velmora {

using nlohmann::ordered_json;

namespace {

const HttpHeaders kJsonHeaders = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};

QString jsonText(const ordered_json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

std::optional<qint64> jsonInteger(const ordered_json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<qint64>();
  if (it->is_number_float()) {
    double value = it->get<double>();
    if (std::isfinite(value)) return static_cast<qint64>(value);
  }
  return std::nullopt;
}

AssistantHttpFailure badData(const QString& text, const QString& path) { return badReplyFailure(text, path); }

const ordered_json& dataObject(const AssistantHttpResponse& response, const QString& path) {
  return replyDataObject(response, path);
}

// The members that name this installation to the service, in the order every sign-in body
// carries them.
void appendDeviceMembers(ordered_json& body, const QString& deviceId, const QString& deviceName) {
  body["device_id"] = deviceId.toStdString();
  body["device_type"] = service_constants::kDeviceType;
  body["client_kind"] = service_constants::kClientKind;
  body["platform"] = service_constants::kPlatform;
  body["device_name"] = deviceName.toStdString();
  body["app_version"] = service_constants::kAppVersion;
}

QVariant toVariant(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::null:
      return {};
    case ordered_json::value_t::boolean:
      return value.get<bool>();
    case ordered_json::value_t::number_integer:
      return QVariant::fromValue(value.get<qlonglong>());
    case ordered_json::value_t::number_unsigned:
      return QVariant::fromValue(static_cast<qlonglong>(value.get<qulonglong>()));
    case ordered_json::value_t::number_float:
      return value.get<double>();
    case ordered_json::value_t::string:
      return QString::fromStdString(value.get<std::string>());
    case ordered_json::value_t::array: {
      QVariantList list;
      for (const auto& item : value) list.append(toVariant(item));
      return list;
    }
    case ordered_json::value_t::object: {
      QVariantMap map;
      for (auto it = value.begin(); it != value.end(); ++it) {
        map.insert(QString::fromStdString(it.key()), toVariant(it.value()));
      }
      return map;
    }
    default:
      return {};
  }
}

QString encodeComponent(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

}  // namespace

RemoteHostIdentitySnapshot RemoteHostIdentitySnapshot::fromJson(const ordered_json& computer) {
  RemoteHostIdentitySnapshot snapshot;
  snapshot.id = jsonInteger(computer, "id");
  snapshot.remotePublicKey = jsonText(computer, "remote_public_key").trimmed();
  snapshot.remoteKeyRevision = jsonInteger(computer, "remote_key_revision");
  return snapshot;
}

AssistantApi::AssistantApi(UnauthorizedCallback onUnauthorized, TokenProvider currentToken, ServiceConfig config,
                           Clock* clock, AssistantApiTimeouts timeouts)
    : onUnauthorized_(std::move(onUnauthorized)),
      currentToken_(std::move(currentToken)),
      config_(std::move(config)),
      clock_(clock ? clock : &Clock::instance()),
      timeouts_(timeouts),
      alive_(std::make_shared<bool>(true)) {
  bindSession(QString());
}

AssistantApi::~AssistantApi() { *alive_ = false; }

void AssistantApi::bindSession(const QString& token) {
  if (cancellation_) cancellation_->cancel(service_constants::kCancellationReason);
  auto cancellation = std::make_shared<AssistantCancellation>();
  cancellation_ = cancellation;

  AssistantHttpOptions options;
  options.baseUrl = config_.apiBase();
  options.sslConfiguration = config_.sslConfiguration();
  options.connectTimeout = timeouts_.connect;
  options.receiveTimeout = timeouts_.receive;
  options.defaultHeaders = kJsonHeaders;
  // The previous client is dropped, not closed: its cancelled requests end on their own.
  client_ = std::make_shared<AssistantHttpClient>(std::move(options), clock_);

  std::weak_ptr<AssistantCancellation> handle = cancellation;
  const QByteArray bearer = token.isEmpty() ? QByteArray() : "Bearer " + token.toUtf8();
  AssistantHttpInterceptor interceptor;
  interceptor.onRequest = [handle, bearer](AssistantHttpRequest& request) {
    if (!request.cancellation) request.cancellation = handle.lock();
    if (!bearer.isEmpty()) request.setHeader("Authorization", bearer);
  };
  std::weak_ptr<bool> alive = alive_;
  interceptor.onFailure = [this, alive, token](const AssistantHttpRequest&, const AssistantHttpFailure& failure) {
    if (failure.statusCode() != 401 || token.isEmpty()) return;
    auto live = alive.lock();
    if (!live || !*live) return;
    if (!currentToken_ || currentToken_() != token) return;
    // Signing out must not run inside the failing call: the caller sees the failure first.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, alive] {
          auto still = alive.lock();
          if (still && *still && onUnauthorized_) onUnauthorized_();
        },
        Qt::QueuedConnection);
  };
  client_->addInterceptor(std::move(interceptor));
}

void AssistantApi::cancelRequests() {
  if (cancellation_) cancellation_->cancel(service_constants::kCancellationReason);
}

AssistantHttpClientProvider AssistantApi::httpClientProvider() const {
  return [this] { return client_; };
}

std::shared_ptr<AssistantHttpClient> makeStandaloneHttpClient(const ServiceConfig& config, Clock* clock,
                                                              const QString& token, std::chrono::milliseconds connect,
                                                              std::chrono::milliseconds receive,
                                                              std::optional<std::chrono::milliseconds> send) {
  AssistantHttpOptions options;
  options.baseUrl = config.apiBase();
  options.sslConfiguration = config.sslConfiguration();
  options.connectTimeout = connect;
  options.receiveTimeout = receive;
  options.sendTimeout = send;
  options.defaultHeaders = kJsonHeaders;
  options.defaultHeaders.emplace_back("Authorization", "Bearer " + token.toUtf8());
  return std::make_shared<AssistantHttpClient>(std::move(options), clock);
}

std::shared_ptr<AssistantHttpClient> AssistantApi::makeStandaloneClient(
    const QString& token, std::chrono::milliseconds connect, std::chrono::milliseconds receive,
    std::optional<std::chrono::milliseconds> send) const {
  return makeStandaloneHttpClient(config_, clock_, token, connect, receive, send);
}

QCoro::Task<LoginResult> AssistantApi::passwordLogin(QString deviceId, QString deviceName, QString password,
                                                     QString phone) {
  ordered_json body = ordered_json::object();
  body["country_code"] = service_constants::kCountryCode;
  body["phone"] = phone.toStdString();
  body["password"] = password.toStdString();
  appendDeviceMembers(body, deviceId, deviceName);
  const QString path = QStringLiteral("/auth/password-login");
  auto client = client_;
  AssistantHttpResponse response = co_await client->post(path, std::move(body));
  co_return LoginResult{jsonText(dataObject(response, path), "token")};
}

QCoro::Task<QVariantMap> AssistantApi::currentUser() {
  const QString path = QStringLiteral("/users/profile");
  auto client = client_;
  AssistantHttpResponse response = co_await client->get(path);
  co_return toVariant(dataObject(response, path)).toMap();
}

QCoro::Task<void> AssistantApi::revokeSession(QString token, QString deviceId) {
  if (token.isEmpty()) co_return;
  auto client = makeStandaloneClient(token, timeouts_.revoke, timeouts_.revoke, std::nullopt);
  ordered_json offline = ordered_json::object();
  offline["device_id"] = deviceId.toStdString();
  offline["online"] = false;
  try {
    co_await client->post(QStringLiteral("/warehouse/computers/heartbeat"), std::move(offline));
  } catch (const AssistantHttpFailure& failure) {
    AppLog::info(log_category::kApi, std::string("offline report before sign-out failed: ") + failure.what());
  }
  std::optional<AssistantHttpFailure> logoutFailure;
  try {
    co_await client->post(QStringLiteral("/auth/logout"));
  } catch (const AssistantHttpFailure& failure) {
    logoutFailure = failure;
  }
  client->close();
  if (logoutFailure) throw *logoutFailure;
}

QCoro::Task<RemoteHostIdentitySnapshot> AssistantApi::heartbeat(QString deviceId, QString lanAccessToken,
                                                                QString lanBaseUrl, QString computerName,
                                                                QStringList remoteCapabilities, QString remotePublicKey,
                                                                QString remoteStatus, QString wakeOnLanMac) {
  ordered_json body = ordered_json::object();
  body["device_id"] = deviceId.toStdString();
  body["name"] = computerName.toStdString();
  body["platform"] = service_constants::kPlatform;
  body["app_version"] = service_constants::kAppVersion;
  body["lan_base_url"] = lanBaseUrl.toStdString();
  body["lan_access_token"] = lanAccessToken.toStdString();
  body["remote_status"] = remoteStatus.toStdString();
  body["remote_public_key"] = remotePublicKey.toStdString();
  body["wake_on_lan_mac"] = wakeOnLanMac.toStdString();
  ordered_json capabilities = ordered_json::array();
  for (const QString& capability : remoteCapabilities) capabilities.push_back(capability.toStdString());
  body["remote_capabilities"] = std::move(capabilities);
  const QString path = QStringLiteral("/warehouse/computers/heartbeat");
  auto client = client_;
  AssistantHttpResponse response = co_await client->post(path, std::move(body));
  const ordered_json& data = dataObject(response, path);
  auto computer = data.find("computer");
  if (computer == data.end() || !computer->is_object()) {
    throw badData("reply data.computer is not an object", path);
  }
  co_return RemoteHostIdentitySnapshot::fromJson(*computer);
}

QCoro::Task<void> AssistantApi::markOffline(QString deviceId, QString computerName, QString token) {
  if (token.isEmpty() || deviceId.isEmpty()) co_return;
  auto client = makeStandaloneClient(token, timeouts_.markOffline, timeouts_.markOffline, timeouts_.markOffline);
  ordered_json body = ordered_json::object();
  body["device_id"] = deviceId.toStdString();
  body["name"] = computerName.toStdString();
  body["platform"] = service_constants::kPlatform;
  body["app_version"] = service_constants::kAppVersion;
  body["online"] = false;
  try {
    co_await client->post(QStringLiteral("/warehouse/computers/heartbeat"), std::move(body));
  } catch (const std::exception& failure) {
    AppLog::info(log_category::kApi, std::string("offline report failed: ") + failure.what());
  }
  client->close();
}

QCoro::Task<QrLoginCreateResult> AssistantApi::createSession(QString deviceId, QString deviceName, QString platform) {
  // The platform is fixed for this client; the argument is the caller's view of the same value.
  Q_UNUSED(platform);
  ordered_json body = ordered_json::object();
  appendDeviceMembers(body, deviceId, deviceName);
  const QString path = QStringLiteral("/auth/qr/sessions");
  auto client = client_;
  AssistantHttpResponse response = co_await client->post(path, std::move(body));
  const ordered_json& data = dataObject(response, path);
  QrLoginCreateResult result;
  result.sessionId = jsonText(data, "session_id");
  result.nonce = jsonText(data, "nonce");
  result.exchangeCode = jsonText(data, "exchange_code");
  result.qrPayload = jsonText(data, "qr_payload");
  QDateTime expires = QDateTime::fromString(jsonText(data, "expires_at"), Qt::ISODateWithMs);
  if (!expires.isValid()) {
    qint64 seconds = jsonInteger(data, "expires_in").value_or(120);
    expires = clock_->now().addSecs(seconds);
  }
  result.expiresAt = expires.toUTC();
  co_return result;
}

QCoro::Task<LoginResult> AssistantApi::exchangeSession(QString exchangeCode, QString sessionId) {
  ordered_json body = ordered_json::object();
  body["exchange_code"] = exchangeCode.toStdString();
  const QString path = "/auth/qr/sessions/" + encodeComponent(sessionId) + "/exchange";
  auto client = client_;
  AssistantHttpResponse response = co_await client->post(path, std::move(body));
  co_return LoginResult{jsonText(dataObject(response, path), "token")};
}

QCoro::Task<void> AssistantApi::cancelSession(QString nonce, QString sessionId) {
  ordered_json body = ordered_json::object();
  body["nonce"] = nonce.toStdString();
  const QString path = "/auth/qr/sessions/" + encodeComponent(sessionId) + "/cancel";
  auto client = client_;
  co_await client->post(path, std::move(body));
}

std::optional<QString> pickServiceMessage(const ordered_json& body) {
  if (!body.is_object()) return std::nullopt;
  auto trimmedText = [&body](const char* key) -> std::optional<QString> {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    QString text = QString::fromStdString(it->get<std::string>()).trimmed();
    if (text.isEmpty()) return std::nullopt;
    return text;
  };
  if (auto message = trimmedText("message")) return message;
  if (auto data = body.find("data"); data != body.end()) {
    if (auto inner = pickServiceMessage(*data)) return inner;
  }
  return trimmedText("error");
}

QString assistantErrorMessage(const AssistantHttpFailure& failure, const QString& fallback) {
  if (auto picked = pickServiceMessage(failure.responseBody())) return *picked;
  if (failure.statusCode() == 401) return QStringLiteral("登录已失效，请重新登录");
  if (failure.statusCode()) {
    return fallback + QStringLiteral("（HTTP ") + QString::number(*failure.statusCode()) + QStringLiteral("）");
  }
  if (failure.isTimeout()) return fallback + QStringLiteral("（连接超时）");
  if (failure.kind() == AssistantHttpFailureKind::connectionError) {
    QString text = failure.message().trimmed();
    if (text.isEmpty()) text = QStringLiteral("网络不可用");
    return fallback + QStringLiteral("（连接失败：") + text + QStringLiteral("）");
  }
  return fallback;
}

QString assistantErrorMessage(std::exception_ptr failure, const QString& fallback) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const AssistantHttpFailure& http) {
    return assistantErrorMessage(http, fallback);
  } catch (...) {
  }
  return fallback;
}

}  // namespace velmora
