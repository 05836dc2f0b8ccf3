#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "domain/session/assistant_scope.h"

namespace velmora {

class AssistantSecretStore;
class PreferencesStore;

// A preferences write that could not be stored.
class SessionStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the signed-in session keeps across runs. Secret failures pass through unchanged (see
// `AssistantSecretStore`); failed preference writes throw `SessionStoreError`.
class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // This installation's id, created once (a random UUID v4) and never changed afterwards.
  virtual QCoro::Task<std::string> deviceId() = 0;
  // The stored session token, or nothing. Also removes stale plain token entries.
  virtual QCoro::Task<std::optional<std::string>> readToken() = 0;
  // Token writes and deletes reach the secret store one after another, in call order.
  virtual QCoro::Task<void> writeToken(std::string token) = 0;
  virtual QCoro::Task<void> deleteToken() = 0;
  // The phone number of the last successful password sign-in, empty when none.
  virtual QCoro::Task<std::string> lastPhone() = 0;
  virtual QCoro::Task<void> rememberPhone(std::string phone) = 0;
  // The account's cloud-relay switch on this installation; on when never set.
  virtual QCoro::Task<bool> cloudRelay(AssistantScope scope) = 0;
  virtual QCoro::Task<void> setCloudRelay(AssistantScope scope, bool enabled) = 0;
  // This computer's name as the service shows it.
  virtual QCoro::Task<std::string> deviceName() = 0;
};

// Where the computer's name comes from; replaceable in tests.
struct ComputerNameSource {
  // The value of an environment variable, or nothing when it is not set.
  std::function<std::optional<std::string>(const std::string&)> environment;
  // The machine's host name (may be empty).
  std::function<std::string()> hostName;

  static ComputerNameSource system();
};

// A random UUID version 4 from the CSPRNG, 36 lower-case characters with hyphens.
std::string randomUuidV4();

// The session store over the app's preferences and the secret store.
class LocalSessionStore : public SessionStore {
 public:
  static constexpr const char* kDeviceIdKey = "prod:device_id";
  static constexpr const char* kTokenKey = "prod:auth_token";
  static constexpr const char* kLastPhoneKey = "prod:last_phone";
  static constexpr const char* kCloudRelayPrefix = "cloud-relay:";
  static constexpr const char* kFallbackDeviceName = "电脑";

  LocalSessionStore(PreferencesStore& preferences, AssistantSecretStore& secrets,
                    ComputerNameSource names = ComputerNameSource::system());

  QCoro::Task<std::string> deviceId() override;
  QCoro::Task<std::optional<std::string>> readToken() override;
  QCoro::Task<void> writeToken(std::string token) override;
  QCoro::Task<void> deleteToken() override;
  QCoro::Task<std::string> lastPhone() override;
  QCoro::Task<void> rememberPhone(std::string phone) override;
  QCoro::Task<bool> cloudRelay(AssistantScope scope) override;
  QCoro::Task<void> setCloudRelay(AssistantScope scope, bool enabled) override;
  QCoro::Task<std::string> deviceName() override;

 private:
  using Operation = std::function<QCoro::Task<void>()>;
  // Queues `operation` after the last queued one; completes or fails with its own outcome.
  QCoro::Task<void> persist(Operation operation);

  PreferencesStore& preferences_;
  AssistantSecretStore& secrets_;
  ComputerNameSource names_;
  // Completes when the last queued token operation has finished, whatever its outcome.
  Completer<> writeChain_;
};

}  // namespace velmora
