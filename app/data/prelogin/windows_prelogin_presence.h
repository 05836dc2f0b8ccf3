#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "channels/binary_messenger.h"
#include "data/service/service_config.h"
#include "domain/prelogin/prelogin_presence_gateway.h"

namespace velmora {

class AssistantHttpClient;

struct PreloginChallenge {
  std::string challenge;
  std::int64_t keyVersion = 0;
};
// The "data" of a challenge reply: a text challenge and a key version of at least 1, else nothing.
std::optional<PreloginChallenge> readPreloginChallenge(const nlohmann::ordered_json& data);
// Whether a register reply body's "data" repeats the installation and key version sent.
bool preloginRegisterConfirms(const nlohmann::ordered_json& body, const std::string& installationId,
                              std::int64_t keyVersion);
class Clock;
class PreferencesStore;

// Enrols the local pre-login service through the window host's channel and the service API,
// keeping per account the bindings made here, the prepared installation and an outbox of
// revocations still owed to the server (lists stored as JSON text).
class WindowsPreloginPresence : public PreloginPresenceGateway {
 public:
  static constexpr const char* kChannel = "com.velmora.desktop/prelogin_heartbeat";
  static constexpr const char* kBindingKey = "prelogin:binding:";
  static constexpr const char* kPreparedKey = "prelogin:prepared:";
  static constexpr const char* kRevokeKey = "prelogin:revoke:";

  WindowsPreloginPresence(PreferencesStore& preferences, channels::BinaryMessenger& messenger, ServiceConfig config,
                          Clock* clock = nullptr);
  ~WindowsPreloginPresence() override;

  QCoro::Task<PreloginPresenceState> refresh(AssistantScope scope, QString token) override;
  QCoro::Task<PreloginPresenceState> enable(AssistantScope scope, QString token) override;
  QCoro::Task<void> disable(AssistantScope scope, QString token) override;

 private:
  struct Keys {
    std::string binding;
    std::string prepared;
    std::string revoke;
  };
  static Keys keysOf(const AssistantScope& scope);
  std::vector<std::string> readList(const std::string& key) const;
  bool writeList(const std::string& key, const std::vector<std::string>& list);
  std::shared_ptr<AssistantHttpClient> client(const QString& token) const;
  // The local service's reply split at tabs; a missing one is "unavailable".
  QCoro::Task<std::vector<std::string>> command(std::vector<std::string> fields);
  QCoro::Task<void> flushRevocations(std::string outboxKey, QString token);
  QCoro::Task<void> cancelPreparation(AssistantScope scope, std::string installationId,
                                      std::optional<std::string> binding);

  PreferencesStore& preferences_;
  channels::BinaryMessenger& messenger_;
  ServiceConfig config_;
  Clock* clock_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
