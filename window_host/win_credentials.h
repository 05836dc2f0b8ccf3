#pragma once

#include <memory>
#include <string>

#include "channels/binary_messenger.h"

namespace velmora::host {

// The desktop's credential store as the security channel needs it. Calls may block; the
// channel makes them on its own worker thread, one at a time, in arrival order.
class CredentialVault {
 public:
  enum class Status {
    ok,
    notFound,
    // Locked, unreachable or refusing: never to be taken for "not found".
    failed,
  };
  struct Read {
    Status status = Status::failed;
    std::string value;
  };

  virtual ~CredentialVault() = default;
  virtual Read read(const std::string& target) = 0;
  // Creates the credential or replaces the one with the same target.
  virtual Status write(const std::string& target, const std::string& value) = 0;
  // A credential that does not exist gives notFound.
  virtual Status remove(const std::string& target) = 0;
};

// Secret Service (libsecret): one item per target in the default collection, found by the
// schema below and the attribute "target". It never unlocks (no prompts): a locked
// collection or item fails the call.
inline constexpr const char* kCredentialSchema = "com.velmora.desktop.assistant.Credential";
inline constexpr const char* kCredentialTargetAttribute = "target";
inline constexpr const char* kCredentialTargetPrefix = "com.velmora.desktop.assistant:";
inline constexpr size_t kMaxCredentialBytes = 2560;

// On the session bus of the process (DBUS_SESSION_BUS_ADDRESS).
std::unique_ptr<CredentialVault> makeSecretServiceVault();

// Installs the handler of "com.velmora.desktop/security" on the window host's messenger. It
// lives as long as the messenger keeps it; answers come on the UI (application) thread.
void RegisterAssistantCredentials(channels::BinaryMessenger& messenger,
                                  std::shared_ptr<CredentialVault> vault = nullptr);

}  // namespace velmora::host
