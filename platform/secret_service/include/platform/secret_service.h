#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace velmora::platform {

// The desktop's credential store. Calls may block: callers make them off their UI thread.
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

// On the session bus of the process (DBUS_SESSION_BUS_ADDRESS).
std::unique_ptr<CredentialVault> makeSecretServiceVault();

}  // namespace velmora::platform
