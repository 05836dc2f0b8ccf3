#include "data/session/local_session_store.h"

#include <cstdlib>
#include <sodium.h>

#include <QString>
#include <QSysInfo>

#include "data/storage/preferences_store.h"
#include "data/storage/secure_assistant_store.h"

namespace velmora {
namespace {

std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

void require(bool written, const char* what) {
  if (!written) throw SessionStoreError(std::string("Cannot store ") + what);
}

// Runs one queued operation once the one before it has finished, whatever that one's outcome.
QCoro::Task<void> runQueued(Completer<> previous, std::function<QCoro::Task<void>()> operation, Completer<> result,
                            Completer<> finished) {
  co_await previous;  // never fails: the chain only ever completes
  try {
    co_await operation();
    result.complete();
  } catch (...) {
    result.fail(std::current_exception());
  }
  finished.complete();
}

}  // namespace

ComputerNameSource ComputerNameSource::system() {
  return ComputerNameSource{[](const std::string& name) -> std::optional<std::string> {
                              const char* value = std::getenv(name.c_str());
                              if (!value) return std::nullopt;
                              return std::string(value);
                            },
                            [] { return QSysInfo::machineHostName().toStdString(); }};
}

std::string randomUuidV4() {
  unsigned char bytes[16];
  if (sodium_init() < 0) throw std::runtime_error("random source unavailable");
  randombytes_buf(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

LocalSessionStore::LocalSessionStore(PreferencesStore& preferences, AssistantSecretStore& secrets,
                                     ComputerNameSource names)
    : preferences_(preferences), secrets_(secrets), names_(std::move(names)) {
  writeChain_.complete();
}

QCoro::Task<std::string> LocalSessionStore::deviceId() {
  auto stored = preferences_.getString(kDeviceIdKey);
  if (stored && !stored->empty()) co_return *stored;
  std::string id = randomUuidV4();
  require(preferences_.setString(kDeviceIdKey, id), "the device id");
  co_return id;
}

QCoro::Task<std::optional<std::string>> LocalSessionStore::readToken() {
  // Older builds kept tokens in plain preferences; they must not linger there.
  preferences_.remove("auth_token");
  preferences_.remove("lan_access_token");
  co_return co_await secrets_.readSecret(kTokenKey);
}

QCoro::Task<void> LocalSessionStore::writeToken(std::string token) {
  AssistantSecretStore* secrets = &secrets_;
  return persist(
      [secrets, token = std::move(token)]() -> QCoro::Task<void> { return secrets->writeSecret(kTokenKey, token); });
}

QCoro::Task<void> LocalSessionStore::deleteToken() {
  AssistantSecretStore* secrets = &secrets_;
  return persist([secrets]() -> QCoro::Task<void> { return secrets->deleteSecret(kTokenKey); });
}

QCoro::Task<void> LocalSessionStore::persist(Operation operation) {
  Completer<> result;
  Completer<> finished;
  Completer<> previous = writeChain_;
  writeChain_ = finished;
  // Runs on its own, so the order holds even when a caller never awaits its result.
  runQueued(previous, std::move(operation), result, finished);
  co_await result;
}

QCoro::Task<std::string> LocalSessionStore::lastPhone() {
  co_return preferences_.getString(kLastPhoneKey).value_or(std::string());
}

QCoro::Task<void> LocalSessionStore::rememberPhone(std::string phone) {
  require(preferences_.setString(kLastPhoneKey, trimmed(phone)), "the phone number");
  co_return;
}

QCoro::Task<bool> LocalSessionStore::cloudRelay(AssistantScope scope) {
  co_return preferences_.getBool(kCloudRelayPrefix + scope.storageKey()).value_or(true);
}

QCoro::Task<void> LocalSessionStore::setCloudRelay(AssistantScope scope, bool enabled) {
  require(preferences_.setBool(kCloudRelayPrefix + scope.storageKey(), enabled), "the cloud-relay switch");
  co_return;
}

QCoro::Task<std::string> LocalSessionStore::deviceName() {
  std::optional<std::string> name = names_.environment("COMPUTERNAME");
  if (!name) name = names_.environment("HOSTNAME");
  // Linux desktops rarely export either variable; the machine's own name comes next.
  if (!name && names_.hostName) name = names_.hostName();
  std::string text = trimmed(name.value_or(std::string()));
  co_return text.empty() ? std::string(kFallbackDeviceName) : text;
}

}  // namespace velmora
