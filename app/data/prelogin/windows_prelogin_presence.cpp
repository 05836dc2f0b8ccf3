#include "data/prelogin/windows_prelogin_presence.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "channels/method_channel.h"
#include "data/service/assistant_api.h"
#include "data/storage/preferences_store.h"
#include "domain/prelogin/prelogin_binding.h"
#include "transport/http/assistant_http_client.h"

namespace velmora {

namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

const QString kChallengePath = QStringLiteral("/warehouse/computers/prelogin/challenge");
const QString kRegisterPath = QStringLiteral("/warehouse/computers/prelogin/register");
const QString kRevokePath = QStringLiteral("/warehouse/computers/prelogin/revoke");

// Built outside the coroutines: g++ 12 cannot keep a braced list across a suspension.
template <typename... Texts>
std::vector<std::string> fields(const Texts&... texts) {
  return std::vector<std::string>{std::string(texts)...};
}

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

std::vector<std::string> splitTabs(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = text.find('\t', start);
    fields.push_back(text.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

std::string joinTabs(const std::vector<std::string>& fields) {
  std::string text;
  for (std::size_t i = 0; i < fields.size(); ++i) text += (i ? "\t" : "") + fields[i];
  return text;
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

void appendNew(std::vector<std::string>& list, const std::vector<std::string>& more) {
  for (const auto& text : more)
    if (!contains(list, text)) list.push_back(text);
}

// Closes the operation's own client on every way out.
struct ClosingClient {
  std::shared_ptr<AssistantHttpClient> client;
  ~ClosingClient() {
    if (client) client->close();
  }
};

void checkAlive(const std::shared_ptr<bool>& alive) {
  if (!*alive) throw std::runtime_error("pre-login presence is gone");
}

QCoro::Task<AssistantHttpResponse> post(std::shared_ptr<AssistantHttpClient> client, QString path, ordered_json body,
                                        std::shared_ptr<bool> alive) {
  AssistantHttpResponse response = co_await client->post(path, std::move(body));
  checkAlive(alive);
  co_return response;
}

}  // namespace

std::optional<PreloginChallenge> readPreloginChallenge(const ordered_json& data) {
  if (!data.is_object()) return std::nullopt;
  auto challenge = data.find("challenge");
  auto version = data.find("key_version");
  if (challenge == data.end() || !challenge->is_string() || version == data.end() || !version->is_number_integer())
    return std::nullopt;
  // An unsigned value past the signed range reads as negative and is refused with the rest.
  const std::int64_t keyVersion = version->get<std::int64_t>();
  if (keyVersion < 1) return std::nullopt;
  return PreloginChallenge{challenge->get<std::string>(), keyVersion};
}

bool preloginRegisterConfirms(const ordered_json& body, const std::string& installationId, std::int64_t keyVersion) {
  if (!body.is_object()) return false;
  auto data = body.find("data");
  if (data == body.end() || !data->is_object()) return false;
  auto id = data->find("installation_id");
  auto version = data->find("key_version");
  return id != data->end() && id->is_string() && id->get<std::string>() == installationId && version != data->end() &&
         version->is_number_integer() && version->get<std::int64_t>() == keyVersion;
}

WindowsPreloginPresence::WindowsPreloginPresence(PreferencesStore& preferences, channels::BinaryMessenger& messenger,
                                                 ServiceConfig config, Clock* clock)
    : preferences_(preferences), messenger_(messenger), config_(std::move(config)), clock_(clock) {}

WindowsPreloginPresence::~WindowsPreloginPresence() { *alive_ = false; }

WindowsPreloginPresence::Keys WindowsPreloginPresence::keysOf(const AssistantScope& scope) {
  const std::string key = scope.storageKey();
  return {kBindingKey + key, kPreparedKey + key, kRevokeKey + key};
}

std::vector<std::string> WindowsPreloginPresence::readList(const std::string& key) const {
  std::vector<std::string> list;
  auto text = preferences_.getString(key);
  if (!text) return list;
  ordered_json parsed = ordered_json::parse(*text, nullptr, false);
  if (!parsed.is_array()) return list;
  for (const auto& entry : parsed)
    if (entry.is_string() && !contains(list, entry.get<std::string>())) list.push_back(entry.get<std::string>());
  return list;
}

bool WindowsPreloginPresence::writeList(const std::string& key, const std::vector<std::string>& list) {
  if (list.empty()) return preferences_.remove(key);
  return preferences_.setString(key, ordered_json(list).dump());
}

std::shared_ptr<AssistantHttpClient> WindowsPreloginPresence::client(const QString& token) const {
  return makeStandaloneHttpClient(config_, clock_, token, 3s, 4s, 3s);
}

QCoro::Task<std::vector<std::string>> WindowsPreloginPresence::command(std::vector<std::string> fields) {
  auto alive = alive_;
  channels::MethodChannel channel(messenger_, kChannel);
  channels::MethodResponse response = co_await channel.respond("command", channels::EncodableValue(joinTabs(fields)));
  checkAlive(alive);
  using Kind = channels::MethodResponse::Kind;
  switch (response.kind) {
    case Kind::kSuccess:
      if (response.value.is<std::string>()) co_return splitTabs(response.value.as<std::string>());
      co_return std::vector<std::string>{"unavailable"};
    case Kind::kMissingHandler:
    case Kind::kNotImplemented:
      co_return std::vector<std::string>{"unavailable"};
    case Kind::kError:
      throw channels::PlatformException(response.error);
    case Kind::kMalformed:
      break;
  }
  throw std::runtime_error("malformed reply on " + std::string(kChannel));
}

QCoro::Task<PreloginPresenceState> WindowsPreloginPresence::refresh(AssistantScope scope, QString token) {
  const Keys keys = keysOf(scope);
  const std::vector<std::string> reply = co_await command(fields("status"));
  co_await flushRevocations(keys.revoke, token);
  if (reply[0] == "disabled") co_return PreloginPresenceState::disabled;
  if (reply.size() == 4 && reply[2] == scope.deviceId()) {
    const std::string& word = reply[0];
    const std::string& installation = reply[1];
    std::vector<std::string> bindings = readList(keys.binding);
    if (word == "prepared" && reply[3] == "0") {
      const bool stored = std::any_of(bindings.begin(), bindings.end(), [&](const std::string& text) {
        auto binding = PreloginBinding::tryParse(text);
        return binding && binding->installationId() == installation;
      });
      const bool prepared = preferences_.getString(keys.prepared) == installation;
      co_return prepared&& stored ? PreloginPresenceState::unconfirmed : PreloginPresenceState::disabled;
    }
    const std::string text = installation + ':' + reply[3];
    if (!contains(bindings, text)) co_return PreloginPresenceState::disabled;
    if (word == "enabled") {
      // Older bindings of this account were replaced on the service; only the active one stays.
      if (bindings.size() > 1) writeList(keys.binding, fields(text));
      co_return PreloginPresenceState::enabled;
    }
  }
  co_return PreloginPresenceState::unavailable;
}

QCoro::Task<PreloginPresenceState> WindowsPreloginPresence::enable(AssistantScope scope, QString token) {
  if (token.isEmpty() || scope.userId().empty()) fail("Prelogin requires an authenticated account in this environment");
  const Keys keys = keysOf(scope);
  const std::string& device = scope.deviceId();
  co_await flushRevocations(keys.revoke, token);
  const std::vector<std::string> prepared = co_await command(fields("enroll", "prepare", device));
  if (prepared.size() != 3 || prepared[0] != "prepared") fail("Prelogin prepare failed");
  const std::string installation = prepared[1];
  const std::string publicKey = prepared[2];
  auto alive = alive_;

  ClosingClient http{client(token)};
  std::exception_ptr failure;
  std::optional<std::string> bindingText;
  std::string challenge;
  std::int64_t keyVersion = 0;
  std::vector<std::string> proof;
  try {
    if (!preferences_.setString(keys.prepared, installation)) fail("Prelogin preparation could not be saved");
    ordered_json body = ordered_json::object();
    body["installation_id"] = installation;
    body["public_key"] = publicKey;
    AssistantHttpResponse response = co_await post(http.client, kChallengePath, std::move(body), alive);
    auto read = readPreloginChallenge(replyDataObject(response, kChallengePath));
    if (!read) throw badReplyFailure(QStringLiteral("Invalid prelogin challenge"), kChallengePath);
    challenge = read->challenge;
    keyVersion = read->keyVersion;
    proof = co_await command(fields("enroll", "prove", device, challenge, std::to_string(keyVersion)));
    if (proof.size() != 3 || proof[0] != "proof") fail("Prelogin proof failed");
    bindingText = PreloginBinding(installation, keyVersion).storage();
    std::vector<std::string> bindings = readList(keys.binding);
    appendNew(bindings, fields(*bindingText));
    if (!writeList(keys.binding, bindings)) fail("Prelogin binding could not be saved");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    checkAlive(alive);
    co_await cancelPreparation(scope, installation, bindingText);
    std::rethrow_exception(failure);
  }

  ordered_json body = ordered_json::object();
  body["installation_id"] = installation;
  body["public_key"] = publicKey;
  body["challenge"] = challenge;
  body["key_version"] = keyVersion;
  body["signature"] = proof[1];
  if (!proof[2].empty()) body["previous_signature"] = proof[2];
  int status = 0;
  ordered_json reply;
  try {
    AssistantHttpResponse response = co_await http.client->post(kRegisterPath, std::move(body));
    status = response.statusCode;
    reply = std::move(response.body);
  } catch (const AssistantHttpFailure& error) {
    // Every status counts as an answer here; only a call without one leaves it open.
    if (error.kind() == AssistantHttpFailureKind::badResponse && error.statusCode()) {
      status = *error.statusCode();
      reply = error.responseBody();
    }
  } catch (...) {
  }
  checkAlive(alive);
  if (status >= 400 && status <= 599 && status != 408 && status != 502 && status != 504) {
    co_await cancelPreparation(scope, installation, bindingText);
    fail("Prelogin registration rejected");
  }
  if (status != 200 || !preloginRegisterConfirms(reply, installation, keyVersion))
    co_return PreloginPresenceState::unconfirmed;
  std::vector<std::string> activated;
  try {
    activated = co_await command(fields("enroll", "activate", device, installation, std::to_string(keyVersion)));
  } catch (...) {
  }
  co_return !activated.empty() && activated[0] == "activated" ? PreloginPresenceState::enabled
                                                              : PreloginPresenceState::unconfirmed;
}

QCoro::Task<void> WindowsPreloginPresence::cancelPreparation(AssistantScope scope, std::string installationId,
                                                             std::optional<std::string> binding) {
  const Keys keys = keysOf(scope);
  const std::vector<std::string> reply = co_await command(fields("enroll", "cancel", scope.deviceId(), installationId));
  if (reply[0] != "cancelled") fail("Prelogin preparation cleanup failed");
  if (binding) {
    std::vector<std::string> bindings = readList(keys.binding);
    if (contains(bindings, *binding)) {
      std::erase(bindings, *binding);
      if (!writeList(keys.binding, bindings)) fail("Prelogin binding cleanup failed");
    }
  }
  if (preferences_.getString(keys.prepared) == installationId) preferences_.remove(keys.prepared);
}

QCoro::Task<void> WindowsPreloginPresence::disable(AssistantScope scope, QString token) {
  const Keys keys = keysOf(scope);
  std::vector<std::string> bindings = readList(keys.binding);
  std::optional<std::string> prepared = preferences_.getString(keys.prepared);
  if (!bindings.empty() || prepared) {
    const std::vector<std::string> status = co_await command(fields("status"));
    const std::string& word = status[0];
    if (word != "enabled" && word != "prepared" && word != "disabled") fail("Prelogin local service unavailable");
    bindings = readList(keys.binding);
    prepared = preferences_.getString(keys.prepared);
    if (status.size() == 4 && status[2] == scope.deviceId() && word != "disabled") {
      const bool ours = contains(bindings, status[1] + ':' + status[3]) ||
                        (word == "prepared" && status[3] == "0" && prepared == status[1]);
      if (ours) {
        const std::vector<std::string> reply = co_await command(fields("disable"));
        if (reply[0] != "disabled") fail("Prelogin local disable failed");
      }
    }
    std::vector<std::string> outbox = readList(keys.revoke);
    appendNew(outbox, bindings);
    if (!writeList(keys.revoke, outbox)) fail("Prelogin revocation could not be queued");
    preferences_.remove(keys.binding);
    preferences_.remove(keys.prepared);
  }
  co_await flushRevocations(keys.revoke, token);
}

QCoro::Task<void> WindowsPreloginPresence::flushRevocations(std::string outboxKey, QString token) {
  if (token.isEmpty()) co_return;
  const std::vector<std::string> outbox = readList(outboxKey);
  if (outbox.empty()) co_return;
  auto alive = alive_;
  ClosingClient http{client(token)};
  std::size_t done = 0;
  std::exception_ptr other;
  for (; done < outbox.size(); ++done) {
    auto binding = PreloginBinding::tryParse(outbox[done]);
    if (!binding) continue;
    ordered_json body = ordered_json::object();
    body["installation_id"] = binding->installationId();
    body["key_version"] = binding->keyVersion();
    try {
      co_await http.client->post(kRevokePath, std::move(body));
    } catch (const AssistantHttpFailure&) {
      break;
    } catch (...) {
      other = std::current_exception();
      break;
    }
  }
  checkAlive(alive);
  writeList(outboxKey, std::vector<std::string>(outbox.begin() + static_cast<std::ptrdiff_t>(done), outbox.end()));
  if (other) std::rethrow_exception(other);
}

}  // namespace velmora
