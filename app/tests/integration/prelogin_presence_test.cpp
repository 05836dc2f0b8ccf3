// The pre-login presence over HTTPS against the stand-in, with the window host's channel answered
// by a scripted pre-login service that holds real P-256 keys, so the stand-in checks real
// proofs; the preferences store is a real file.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>

#include "application/prelogin/prelogin_presence_controller.h"
#include "channels/method_channel.h"
#include "common/temp_dir.h"
#include "data/prelogin/windows_prelogin_presence.h"
#include "data/service/assistant_api.h"
#include "data/storage/preferences_store.h"
#include "domain/prelogin/prelogin_binding.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"

namespace velmora {
namespace {

using channels::EncodableValue;
using channels::MethodCall;
using channels::MethodResult;
using nlohmann::ordered_json;
using stand_in::ScriptedReply;
using stand_in::ServiceStandIn;
using testing_support::awaitTask;
using PresenceState = PreloginPresenceState;

constexpr const char* kToken = "token-a";
const QString kRegister = QStringLiteral("/warehouse/computers/prelogin/register");
const QString kRevoke = QStringLiteral("/warehouse/computers/prelogin/revoke");
const std::string kOldA = std::string(64, 'a') + ":1";
const std::string kOldB = std::string(64, 'b') + ":2";

QByteArray base64url(const QByteArray& bytes) {
  return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

struct Key {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ~Key() { EVP_PKEY_free(key); }
  QByteArray point() const {
    unsigned char out[65];
    size_t length = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out, sizeof out, &length);
    return QByteArray(reinterpret_cast<const char*>(out), static_cast<qsizetype>(length));
  }
  // r‖s of SHA-256(text), base64url.
  std::string sign(const std::string& text) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t length = 0;
    EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::vector<unsigned char> der(length);
    EVP_DigestSign(context, der.data(), &length, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EVP_MD_CTX_free(context);
    const unsigned char* read = der.data();
    ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &read, static_cast<long>(length));
    QByteArray raw(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(signature), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(signature), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(signature);
    return base64url(raw).toStdString();
  }
};

// The pre-login service's commands as the app meets them: one binding, a pending key while
// enrolling, the installation id kept on re-enrolment.
class ScriptedService {
 public:
  std::string handle(const std::string& text) {
    std::vector<std::string> f;
    for (std::size_t start = 0;;) {
      std::size_t tab = text.find('\t', start);
      f.push_back(text.substr(start, tab == std::string::npos ? tab : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (f[0] == "status") return status();
    if (f[0] == "disable") {
      current_.reset();
      pending_.reset();
      version_ = 0;
      return "disabled";
    }
    if (f.size() < 3 || f[0] != "enroll") return "invalid";
    if (f[1] == "prepare") {
      if (!pending_) pending_ = std::make_unique<Key>();
      if (!current_)
        id_ = QCryptographicHash::hash(pending_->point(), QCryptographicHash::Sha256).toHex().toStdString();
      device_ = f[2];
      return "prepared\t" + id_ + '\t' + base64url(pending_->point()).toStdString();
    }
    if (f[1] == "prove" && f.size() == 5 && pending_) {
      const std::string signedText = "orvane.prelogin.v1\nprelogin:enroll\nprod\n" + id_ + '\n' + f[2] + '\n' + f[4] +
                                     '\n' + f[3] + '\n' + base64url(pending_->point()).toStdString() + '\n';
      proved_ = f[4];
      return "proof\t" + pending_->sign(signedText) + '\t' + (current_ ? current_->sign(signedText) : "");
    }
    if (f[1] == "activate" && f.size() == 5 && pending_ && f[4] == proved_) {
      current_ = std::move(pending_);
      version_ = std::stoll(f[4]);
      return "activated";
    }
    if (f[1] == "cancel" && f.size() == 4) {
      pending_.reset();
      return "cancelled";
    }
    return "invalid";
  }
  std::string signWithCurrent(const std::string& text) const { return current_ ? current_->sign(text) : ""; }
  std::string status() const {
    if (current_) return "enabled\t" + id_ + '\t' + device_ + '\t' + std::to_string(version_);
    if (pending_) return "prepared\t" + id_ + '\t' + device_ + "\t0";
    return "disabled";
  }

 private:
  std::unique_ptr<Key> pending_, current_;
  std::string id_, device_, proved_;
  long long version_ = 0;
};

class PreloginPresenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(standIn.start(0, &error)) << error.toStdString();
    standIn.addAccount({"1", "pw", kToken, ordered_json{{"id", 7}}});
    standIn.setSessionDevice(kToken, "pc-1");
    gateway = std::make_unique<WindowsPreloginPresence>(*preferences, messenger.appSide(),
                                                        ServiceConfig(standIn.apiBase(), standIn.caCertificates()));
    controller = std::make_unique<PreloginPresenceController>(
        *gateway, [this]() -> std::optional<PreloginPresenceController::Credentials> {
          if (!signedIn) return std::nullopt;
          return PreloginPresenceController::Credentials{scope, kToken};
        });
    host.setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
      const std::string text = call.arguments.as<std::string>();
      commands.push_back(text);
      if (busy) return result->error("busy", "");
      std::optional<std::string> scripted = answer ? answer(text) : std::nullopt;
      result->success(EncodableValue(scripted ? *scripted : service.handle(text)));
    });
  }

  std::vector<std::string> stored(const char* prefix) {
    auto text = preferences->getString(prefix + scope.storageKey());
    if (!text) return {};
    return ordered_json::parse(*text).get<std::vector<std::string>>();
  }
  void store(const char* prefix, const std::vector<std::string>& list) {
    ASSERT_TRUE(preferences->setString(prefix + scope.storageKey(), ordered_json(list).dump()));
  }
  bool sent(const std::string& start) const {
    return std::any_of(commands.begin(), commands.end(), [&](const std::string& c) { return c.rfind(start, 0) == 0; });
  }
  std::string localWord() { return service.status().substr(0, 8); }
  std::string statusOfOtherDevice() {
    std::string line = service.status();
    return line.replace(line.find("\tpc-1\t"), 6, "\tpc-other\t");
  }
  int standingBindings() const {
    int n = 0;
    for (const auto& b : standIn.preloginBindings()) n += b.revoked ? 0 : 1;
    return n;
  }

  // One heartbeat as the service sends it, signed with the active key; its status.
  int heartbeat() {
    const auto& b = standIn.preloginBindings().back();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QByteArray random(16, '\0');
    for (auto& byte : random) byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
    const std::string nonce = base64url(random).toStdString();
    const std::string text = "orvane.prelogin.v1\nprelogin:heartbeat\nprod\n" + b.installationId.toStdString() + '\n' +
                             b.deviceId.toStdString() + '\n' + std::to_string(b.keyVersion) + '\n' +
                             std::to_string(now) + '\n' + nonce + '\n';
    ordered_json body = ordered_json::object();
    body["scope"] = "prelogin:heartbeat";
    body["env"] = "prod";
    body["installation_id"] = b.installationId.toStdString();
    body["device_id"] = b.deviceId.toStdString();
    body["key_version"] = b.keyVersion;
    body["timestamp"] = now;
    body["nonce"] = nonce;
    body["signature"] = service.signWithCurrent(text);
    auto client = makeStandaloneHttpClient(ServiceConfig(standIn.apiBase(), standIn.caCertificates()), nullptr, {},
                                           std::chrono::seconds(3), std::chrono::seconds(3), std::nullopt);
    AssistantHttpRequest request;
    request.method = "POST";
    request.path = QStringLiteral("/warehouse/computers/prelogin-heartbeat");
    request.rawBody = QByteArray::fromStdString(body.dump());
    request.rawReply = true;
    request.setHeader("Content-Type", "application/json");
    int status = 0;
    try {
      status = awaitTask(client->send(request), 10000).statusCode;
    } catch (const AssistantHttpFailure& failure) {
      status = failure.statusCode().value_or(-1);
    }
    client->close();
    return status;
  }
  bool listedWaiting() {
    auto client = makeStandaloneHttpClient(ServiceConfig(standIn.apiBase(), standIn.caCertificates()), nullptr,
                                           QString::fromUtf8(kToken), std::chrono::seconds(3), std::chrono::seconds(3),
                                           std::nullopt);
    ordered_json list = awaitTask(client->get(QStringLiteral("/warehouse/computers")), 10000).body;
    client->close();
    return list["data"]["computers"][0].value("prelogin_online", false);
  }

  ServiceStandIn standIn;
  testing_support::TempDir dir{"prelogin-presence"};
  ScriptedService service;
  std::unique_ptr<PreferencesStore> preferences =
      PreferencesStore::open(QString::fromStdString((dir.path() / "prefs.json").string()));
  channels::InProcessMessenger messenger;
  channels::MethodChannel host{messenger.hostSide(), WindowsPreloginPresence::kChannel};
  std::vector<std::string> commands;
  std::function<std::optional<std::string>(const std::string&)> answer;
  bool busy = false;
  AssistantScope scope{"prod", "7", "pc-1"};
  bool signedIn = true;
  // Built once the stand-in listens.
  std::unique_ptr<WindowsPreloginPresence> gateway;
  std::unique_ptr<PreloginPresenceController> controller;
};

TEST_F(PreloginPresenceTest, EnableRegistersAProvedKeyAndDisableRevokesIt) {
  awaitTask(controller->setEnabled(true), 15000);
  EXPECT_EQ(controller->state(), PresenceState::enabled);
  EXPECT_FALSE(controller->errorMessage());
  ASSERT_EQ(standingBindings(), 1);
  const auto& binding = standIn.preloginBindings().back();
  EXPECT_EQ(binding.deviceId, "pc-1");
  EXPECT_EQ(stored(WindowsPreloginPresence::kBindingKey),
            std::vector<std::string>{binding.installationId.toStdString() + ":1"});
  EXPECT_EQ(localWord(), "enabled\t");

  awaitTask(controller->refresh(), 15000);
  EXPECT_EQ(controller->state(), PresenceState::enabled);
  // The other devices see this computer waiting for login once a heartbeat went through.
  standIn.setComputers(kToken, ordered_json::array({{{"id", 1}, {"device_id", "pc-1"}, {"status", "offline"}}}));
  EXPECT_FALSE(listedWaiting());
  EXPECT_EQ(heartbeat(), 204);
  EXPECT_TRUE(listedWaiting());

  awaitTask(controller->setEnabled(false), 15000);
  EXPECT_FALSE(listedWaiting());
  EXPECT_EQ(controller->state(), PresenceState::disabled);
  EXPECT_EQ(localWord().substr(0, 8), "disabled");
  EXPECT_EQ(standingBindings(), 0);
  EXPECT_EQ(standIn.requestsTo(kRevoke).size(), 1u);
  for (const char* key : {WindowsPreloginPresence::kBindingKey, WindowsPreloginPresence::kPreparedKey,
                          WindowsPreloginPresence::kRevokeKey})
    EXPECT_FALSE(preferences->contains(key + scope.storageKey())) << key;
}

TEST_F(PreloginPresenceTest, RegisterAnswersDecideBetweenUnconfirmedAndACleanedUpFailure) {
  // 502: the binding stays and a later refresh that finds it only prepared still says so.
  standIn.script("POST", kRegister, ScriptedReply::json(502, {{"message", "bad gateway"}}));
  awaitTask(controller->setEnabled(true), 15000);
  EXPECT_EQ(controller->state(), PresenceState::unconfirmed);
  EXPECT_EQ(stored(WindowsPreloginPresence::kBindingKey).size(), 1u);
  EXPECT_FALSE(sent("enroll\tactivate"));
  awaitTask(controller->refresh(), 15000);
  EXPECT_EQ(controller->state(), PresenceState::unconfirmed);

  // 403: the service is told to cancel and the entries go; the switch shows the failure text.
  standIn.script("POST", kRegister, ScriptedReply::json(403, {{"message", "no"}}));
  awaitTask(controller->setEnabled(false), 15000);
  commands.clear();
  awaitTask(controller->setEnabled(true), 15000);
  EXPECT_TRUE(sent("enroll\tcancel\tpc-1\t"));
  EXPECT_EQ(controller->state(), PresenceState::disabled);
  EXPECT_EQ(controller->errorMessage(), QString::fromUtf8(PreloginPresenceController::kFailureText));
  EXPECT_FALSE(preferences->contains(WindowsPreloginPresence::kBindingKey + scope.storageKey()));
  EXPECT_FALSE(preferences->contains(WindowsPreloginPresence::kPreparedKey + scope.storageKey()));
  EXPECT_EQ(localWord().substr(0, 8), "disabled");
}

TEST_F(PreloginPresenceTest, ServiceDownIsUnavailableAndDisableKeepsTheBindings) {
  answer = [](const std::string&) { return std::optional<std::string>("pipe_unavailable"); };
  awaitTask(controller->refresh(), 15000);
  EXPECT_EQ(controller->state(), PresenceState::unavailable);
  store(WindowsPreloginPresence::kBindingKey, {kOldA});
  try {
    awaitTask(gateway->disable(scope, kToken), 15000);
    ADD_FAILURE() << "disable went through";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Prelogin local service unavailable");
  }
  EXPECT_EQ(stored(WindowsPreloginPresence::kBindingKey), std::vector<std::string>{kOldA});
  // Through the switch the failure is the one text and the state stays.
  awaitTask(controller->setEnabled(false), 15000);
  EXPECT_EQ(controller->state(), PresenceState::unavailable);
  EXPECT_EQ(controller->errorMessage(), QString::fromUtf8(PreloginPresenceController::kFailureText));
}

TEST_F(PreloginPresenceTest, ABindingOfAnotherDeviceIsOnlyQueuedForRevocation) {
  awaitTask(controller->setEnabled(true), 15000);
  ASSERT_EQ(controller->state(), PresenceState::enabled);
  const std::string other = statusOfOtherDevice();
  answer = [other](const std::string& text) {
    return text == "status" ? std::optional<std::string>(other) : std::nullopt;
  };
  awaitTask(controller->refresh(), 15000);
  EXPECT_EQ(controller->state(), PresenceState::unavailable);
  commands.clear();
  awaitTask(gateway->disable(scope, kToken), 15000);
  EXPECT_EQ(commands, std::vector<std::string>{"status"});
  EXPECT_EQ(localWord(), "enabled\t");
  EXPECT_EQ(standingBindings(), 0);
  EXPECT_FALSE(preferences->contains(WindowsPreloginPresence::kBindingKey + scope.storageKey()));
}

TEST_F(PreloginPresenceTest, OutboxKeepsWhatTheServerDidNotTakeAndRefreshKeepsOnlyTheActiveBinding) {
  store(WindowsPreloginPresence::kRevokeKey, {"not a binding", kOldA, kOldB});
  standIn.script("POST", kRevoke, [] {
    ScriptedReply reply = ScriptedReply::json(500, {{"message", "later"}});
    reply.times = 1;
    return reply;
  }());
  awaitTask(controller->refresh(), 15000);
  EXPECT_EQ(controller->state(), PresenceState::disabled);
  EXPECT_EQ(stored(WindowsPreloginPresence::kRevokeKey), (std::vector<std::string>{kOldA, kOldB}));
  awaitTask(controller->refresh(), 15000);
  EXPECT_FALSE(preferences->contains(WindowsPreloginPresence::kRevokeKey + scope.storageKey()));
  EXPECT_EQ(standIn.requestsTo(kRevoke).size(), 3u);

  awaitTask(controller->setEnabled(true), 15000);
  const std::string active = stored(WindowsPreloginPresence::kBindingKey).at(0);
  store(WindowsPreloginPresence::kBindingKey, {kOldA, kOldB, active});
  awaitTask(controller->refresh(), 15000);
  EXPECT_EQ(controller->state(), PresenceState::enabled);
  EXPECT_EQ(stored(WindowsPreloginPresence::kBindingKey), std::vector<std::string>{active});
}

TEST_F(PreloginPresenceTest, OneOperationAtATimeAndSignOutSupersedesIt) {
  // Switching on during a refresh gives the refresh's result and enrols nothing.
  auto refreshing = controller->refresh();
  EXPECT_TRUE(controller->running());
  awaitTask(controller->setEnabled(true), 15000);
  awaitTask(std::move(refreshing), 15000);
  EXPECT_FALSE(sent("enroll"));
  EXPECT_EQ(controller->state(), PresenceState::disabled);

  // Signing out while switching on: the result is dropped and the disable follows the enable.
  auto enabling = controller->setEnabled(true);
  signedIn = false;
  awaitTask(controller->signOut(scope, kToken), 15000);
  awaitTask(std::move(enabling), 15000);
  EXPECT_EQ(controller->state(), PresenceState::unavailable);
  EXPECT_FALSE(controller->running());
  ASSERT_TRUE(sent("enroll\tactivate"));
  EXPECT_EQ(commands.back(), "disable");
  EXPECT_EQ(standingBindings(), 0);
  EXPECT_EQ(localWord().substr(0, 8), "disabled");
}

TEST_F(PreloginPresenceTest, ABusyChannelFailsTheOperationWithTheUserText) {
  busy = true;
  awaitTask(controller->refresh(), 15000);
  EXPECT_EQ(controller->state(), PresenceState::unavailable);
  EXPECT_EQ(controller->errorMessage(), QString::fromUtf8(PreloginPresenceController::kFailureText));
  busy = false;
  awaitTask(controller->refresh(), 15000);
  EXPECT_EQ(controller->state(), PresenceState::disabled);
  EXPECT_FALSE(controller->errorMessage());
}

}  // namespace
}  // namespace velmora
