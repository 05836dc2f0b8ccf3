#include "data/storage/secure_assistant_store.h"

#include <stdexcept>

#include "data/storage/preferences_store.h"

namespace velmora {

using channels::EncodableMap;
using channels::EncodableValue;

SecureAssistantStore::SecureAssistantStore(PreferencesStore& preferences, channels::BinaryMessenger& messenger)
    : preferences_(preferences), channel_(std::make_unique<channels::MethodChannel>(messenger, kChannel)) {}

SecureAssistantStore::~SecureAssistantStore() = default;

QCoro::Task<void> SecureAssistantStore::writeSecret(std::string key, std::string value) {
  EncodableMap arguments{{EncodableValue("key"), EncodableValue(std::move(key))},
                         {EncodableValue("value"), EncodableValue(std::move(value))}};
  co_await channel_->call("writeSecret", EncodableValue(std::move(arguments)));
}

QCoro::Task<std::optional<std::string>> SecureAssistantStore::readSecret(std::string key) {
  EncodableMap arguments{{EncodableValue("key"), EncodableValue(std::move(key))}};
  EncodableValue reply = co_await channel_->call("readSecret", EncodableValue(std::move(arguments)));
  if (reply.isNull()) co_return std::nullopt;
  // Anything but text would be a host fault; never guess a secret from it.
  if (!reply.is<std::string>()) throw std::runtime_error("secure store answered a non-text secret");
  co_return reply.as<std::string>();
}

QCoro::Task<void> SecureAssistantStore::deleteSecret(std::string key) {
  preferences_.remove(key);
  EncodableMap arguments{{EncodableValue("key"), EncodableValue(std::move(key))}};
  co_await channel_->call("deleteSecret", EncodableValue(std::move(arguments)));
}

}  // namespace velmora
