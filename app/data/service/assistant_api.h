#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include "data/service/service_config.h"
#include "domain/session/login_result.h"
#include "domain/session/qr_login_remote_api.h"
#include "transport/http/assistant_http_client.h"

namespace velmora {

class Clock;

// Values the service expects from this client.
namespace service_constants {
inline constexpr const char* kAppVersion = VELMORA_APP_VERSION;
// Its two parts as the update bridge reports them (the build empty when configured without one).
inline constexpr const char* kProductVersion = VELMORA_PRODUCT_VERSION;
inline constexpr const char* kProductBuild = VELMORA_PRODUCT_BUILD;
inline constexpr const char* kBuildTime = VELMORA_BUILD_TIME;
inline constexpr const char* kPlatform = "windows";
inline constexpr const char* kDeviceType = "desktop";
inline constexpr const char* kClientKind = "desktop_assistant";
inline constexpr const char* kCountryCode = "+86";
inline constexpr const char* kCancellationReason = "会话结束";
}  // namespace service_constants

// Time-outs of the clients AssistantApi builds.
struct AssistantApiTimeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds receive{30'000};
  std::chrono::milliseconds revoke{5'000};       // connect and receive of the sign-out client
  std::chrono::milliseconds markOffline{1'000};  // connect, receive and send of the offline report
};

using AssistantHttpClientProvider = std::function<std::shared_ptr<AssistantHttpClient>()>;

// A client of its own on the API base with the bearer token and none of the API client's
// interceptors: a 401 on it signs nobody out. `clock` null: the process clock.
std::shared_ptr<AssistantHttpClient> makeStandaloneHttpClient(const ServiceConfig& config, Clock* clock,
                                                              const QString& token, std::chrono::milliseconds connect,
                                                              std::chrono::milliseconds receive,
                                                              std::optional<std::chrono::milliseconds> send);

// The app's one client of the service's REST API. Every reply is unwrapped from "data".
class AssistantApi : public QrLoginRemoteApi {
 public:
  using UnauthorizedCallback = std::function<void()>;
  using TokenProvider = std::function<QString()>;

  // Binds at once to the empty token. `clock` null: the process clock.
  AssistantApi(UnauthorizedCallback onUnauthorized, TokenProvider currentToken, ServiceConfig config,
               Clock* clock = nullptr, AssistantApiTimeouts timeouts = AssistantApiTimeouts{});
  ~AssistantApi() override;

  // Cancels the running requests of the old binding ("会话结束") and builds a new client.
  void bindSession(const QString& token);
  // Cancels every running request of this binding; later ones fail at once until rebinding.
  void cancelRequests();

  QCoro::Task<LoginResult> passwordLogin(QString deviceId, QString deviceName, QString password, QString phone);
  // The "data" object of GET /users/profile (numbers stay numbers: qlonglong or double).
  QCoro::Task<QVariantMap> currentUser();
  // Signs `token` out on the service through a client of its own; nothing when it is empty.
  QCoro::Task<void> revokeSession(QString token, QString deviceId);
  QCoro::Task<RemoteHostIdentitySnapshot> heartbeat(QString deviceId, QString lanAccessToken, QString lanBaseUrl,
                                                    QString computerName, QStringList remoteCapabilities,
                                                    QString remotePublicKey, QString remoteStatus,
                                                    QString wakeOnLanMac);
  // Best effort; never fails. Nothing is sent unless token and device id are non-empty.
  QCoro::Task<void> markOffline(QString deviceId, QString computerName, QString token);

  QCoro::Task<QrLoginCreateResult> createSession(QString deviceId, QString deviceName, QString platform) override;
  QCoro::Task<LoginResult> exchangeSession(QString exchangeCode, QString sessionId) override;
  QCoro::Task<void> cancelSession(QString nonce, QString sessionId) override;

  // The client of the latest binding, for the other API wrappers.
  std::shared_ptr<AssistantHttpClient> httpClient() const { return client_; }
  AssistantHttpClientProvider httpClientProvider() const;
  const ServiceConfig& config() const { return config_; }

 private:
  std::shared_ptr<AssistantHttpClient> makeStandaloneClient(const QString& token, std::chrono::milliseconds connect,
                                                            std::chrono::milliseconds receive,
                                                            std::optional<std::chrono::milliseconds> send) const;

  UnauthorizedCallback onUnauthorized_;
  TokenProvider currentToken_;
  ServiceConfig config_;
  Clock* clock_;
  AssistantApiTimeouts timeouts_;
  std::shared_ptr<AssistantHttpClient> client_;
  AssistantCancellationPtr cancellation_;
  std::shared_ptr<bool> alive_;
};

// The text of a service reply body to show the user: "message", else the same taken from
// "data", else "error" (non-empty after trimming; the trimmed text).
std::optional<QString> pickServiceMessage(const nlohmann::ordered_json& body);

// The user-facing text of a failed HTTP call, with `fallback` as the base text.
QString assistantErrorMessage(const AssistantHttpFailure& failure, const QString& fallback);
// The same for any failure: the fallback unless it is an AssistantHttpFailure.
QString assistantErrorMessage(std::exception_ptr failure, const QString& fallback);

}  // namespace velmora
