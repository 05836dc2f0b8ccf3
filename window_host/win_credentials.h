#pragma once

#include <memory>
#include <string>

#include "channels/binary_messenger.h"
#include "platform/secret_service.h"

namespace velmora::host {

// The credential store the security channel calls, on its own worker thread, one call at a
// time, in arrival order: the Secret Service vault of the platform layer, or a test's own.
using platform::CredentialVault;
using platform::kCredentialSchema;
using platform::kCredentialTargetAttribute;
using platform::makeSecretServiceVault;

// Every credential of the app is stored under this prefix followed by the channel's key.
inline constexpr const char* kCredentialTargetPrefix = "com.velmora.desktop.assistant:";
inline constexpr size_t kMaxCredentialBytes = 2560;

// Installs the handler of "com.velmora.desktop/security" on the window host's messenger. It
// lives as long as the messenger keeps it; answers come on the UI (application) thread.
void RegisterAssistantCredentials(channels::BinaryMessenger& messenger,
                                  std::shared_ptr<CredentialVault> vault = nullptr);

}  // namespace velmora::host
