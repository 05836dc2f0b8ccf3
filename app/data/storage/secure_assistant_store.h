#pragma once

#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "channels/binary_messenger.h"
#include "channels/method_channel.h"

namespace velmora {

class PreferencesStore;

// Where the app keeps its secrets. Failures are thrown as they come from the store: for the
// window host's store a `channels::PlatformException` (code and message of the host) or a
// `channels::MissingPluginException` when the host offers no such channel.
class AssistantSecretStore {
 public:
  virtual ~AssistantSecretStore() = default;
  // Completes once the secret is stored.
  virtual QCoro::Task<void> writeSecret(std::string key, std::string value) = 0;
  // The stored text, or nothing when no secret has that key.
  virtual QCoro::Task<std::optional<std::string>> readSecret(std::string key) = 0;
  // Deleting a secret that does not exist succeeds.
  virtual QCoro::Task<void> deleteSecret(std::string key) = 0;
};

// Secrets in the desktop's credential store, through the window host's security channel.
class SecureAssistantStore : public AssistantSecretStore {
 public:
  static constexpr const char* kChannel = "com.velmora.desktop/security";

  // The preferences are used only to remove stale plain entries of a deleted key.
  SecureAssistantStore(PreferencesStore& preferences, channels::BinaryMessenger& messenger);
  ~SecureAssistantStore() override;

  QCoro::Task<void> writeSecret(std::string key, std::string value) override;
  QCoro::Task<std::optional<std::string>> readSecret(std::string key) override;
  QCoro::Task<void> deleteSecret(std::string key) override;

 private:
  PreferencesStore& preferences_;
  std::unique_ptr<channels::MethodChannel> channel_;
};

}  // namespace velmora
