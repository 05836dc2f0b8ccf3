// The pre-login heartbeat endpoint of the stand-in: a signed body checked byte for byte against
// the binding of its installation, without a session token.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>

#include "service_stand_in/service_stand_in.h"

namespace velmora::stand_in {

using nlohmann::ordered_json;

namespace {

qint64 sinceStart() {
  static QElapsedTimer timer = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return timer.elapsed();
}

std::optional<QByteArray> base64url(const QByteArray& text, int size) {
  auto decoded = QByteArray::fromBase64Encoding(
      text, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.size() != size ||
      decoded.decoded.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) != text)
    return std::nullopt;
  return decoded.decoded;
}

// A P-256 signature (r‖s) of SHA-256(message) by the 65-byte point.
bool verifies(const QByteArray& point, const QByteArray& message, const QByteArray& raw) {
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), static_cast<size_t>(point.size()));
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  bool made =
      EVP_PKEY_fromdata_init(fromData) == 1 && EVP_PKEY_fromdata(fromData, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(fromData);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  if (!made) return false;
  ECDSA_SIG* signature = ECDSA_SIG_new();
  ECDSA_SIG_set0(signature, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int derLength = i2d_ECDSA_SIG(signature, &der);
  ECDSA_SIG_free(signature);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = derLength > 0 && EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(context, der, static_cast<size_t>(derLength),
                             reinterpret_cast<const unsigned char*>(message.data()),
                             static_cast<size_t>(message.size())) == 1;
  EVP_MD_CTX_free(context);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

void ServiceStandIn::addPreloginBinding(const StandInPreloginBinding& binding) {
  sinceStart();
  preloginBindings_.push_back(binding);
}

bool ServiceStandIn::revokePrelogin(const QString& installationId) {
  bool found = false;
  for (auto& b : preloginBindings_)
    if (b.installationId == installationId) found = b.revoked = true;
  return found;
}

ScriptedReply ServiceStandIn::answerPreloginHeartbeat(const RecordedRequest& request) {
  auto answered = [&](ScriptedReply reply) {
    StandInPreloginHeartbeat heartbeat{sinceStart(), reply.status, request.body};
    preloginHeartbeats_.push_back(heartbeat);
    if (preloginObserver_) preloginObserver_(heartbeat);
    return reply;
  };
  auto script = scripts_.find(QStringLiteral("POST /warehouse/computers/prelogin-heartbeat"));
  if (script != scripts_.end() && !script->second.empty()) {
    ScriptedReply reply = script->second.front();
    ScriptedReply& stored = script->second.front();
    if (stored.times > 0 && --stored.times == 0) script->second.pop_front();
    return answered(reply);
  }
  auto refused = [&] { return answered(ScriptedReply::plain(403, {})); };
  if (request.body.size() > 1024 || request.header("content-type") != "application/json") return refused();
  const ordered_json body = request.json();
  static const char* kMembers[] = {"scope",       "env",       "installation_id", "device_id",
                                   "key_version", "timestamp", "nonce",           "signature"};
  if (!body.is_object() || body.size() != 8) return refused();
  auto member = body.begin();
  for (const char* name : kMembers) {
    if (member.key() != name) return refused();
    ++member;
  }
  // The exact bytes of the one compact form: no spaces, no escapes, members in order.
  if (QByteArray::fromStdString(body.dump()) != request.body) return refused();
  if (body["scope"] != "prelogin:heartbeat" || body["env"] != "prod" || !body["key_version"].is_number_unsigned() ||
      !body["timestamp"].is_number_integer() || !body["nonce"].is_string() || !body["signature"].is_string() ||
      !body["installation_id"].is_string() || !body["device_id"].is_string())
    return refused();
  const QString installation = QString::fromStdString(body["installation_id"].get<std::string>());
  const QString device = QString::fromStdString(body["device_id"].get<std::string>());
  const qint64 version = body["key_version"].get<qint64>();
  const qint64 timestamp = body["timestamp"].get<qint64>();
  const QByteArray nonce = QByteArray::fromStdString(body["nonce"].get<std::string>());
  const QByteArray signatureText = QByteArray::fromStdString(body["signature"].get<std::string>());
  const StandInPreloginBinding* binding = nullptr;
  for (const auto& b : preloginBindings_)
    if (b.installationId == installation && b.deviceId == device && b.keyVersion == version) binding = &b;
  auto point = binding ? base64url(binding->publicKey, 65) : std::nullopt;
  auto signature = base64url(signatureText, 64);
  if (!binding || !point || !signature || !base64url(nonce, 16) || preloginNonces_.contains(nonce) ||
      std::llabs(timestamp - QDateTime::currentSecsSinceEpoch()) > 300)
    return refused();
  const QByteArray text = "orvane.prelogin.v1\nprelogin:heartbeat\nprod\n" + installation.toLatin1() + '\n' +
                          device.toLatin1() + '\n' + QByteArray::number(version) + '\n' +
                          QByteArray::number(timestamp) + '\n' + nonce + '\n';
  if (!verifies(*point, text, *signature)) return refused();
  preloginNonces_.insert(nonce);
  if (binding->revoked) {
    ScriptedReply reply = ScriptedReply::plain(403, {});
    reply.headers = {{"X-Orvane-Prelogin-Status", "revoked"}};
    return answered(reply);
  }
  preloginSeen_[device] = sinceStart();
  return answered(ScriptedReply::plain(204, {}));
}

std::optional<ScriptedReply> ServiceStandIn::answerPreloginEnrolment(const QString& method, const QString& path,
                                                                     const RecordedRequest& request,
                                                                     const QString& token) {
  if (method != "POST" || !path.startsWith(QStringLiteral("/warehouse/computers/prelogin/"))) return std::nullopt;
  const QString step = path.mid(static_cast<int>(strlen("/warehouse/computers/prelogin/")));
  const ordered_json body = request.json();
  auto text = [&](const char* name) -> QByteArray {
    auto it = body.is_object() ? body.find(name) : body.end();
    return it != body.end() && it->is_string() ? QByteArray::fromStdString(it->get<std::string>()) : QByteArray();
  };
  auto version = [&]() -> qint64 {
    auto it = body.is_object() ? body.find("key_version") : body.end();
    return it != body.end() && it->is_number_integer() ? it->get<qint64>() : 0;
  };
  auto ok = [](const ordered_json& data) { return ScriptedReply::json(200, {{"data", data}}); };
  const QByteArray installation = text("installation_id");
  static const QRegularExpression hex64(QStringLiteral("^[0-9a-f]{64}$"));
  if (!hex64.match(QString::fromLatin1(installation)).hasMatch()) return ScriptedReply::json(422, {{"code", "bad_id"}});
  if (step == "challenge") {
    const QByteArray publicKey = text("public_key");
    if (!base64url(publicKey, 65)) return ScriptedReply::json(422, {{"code", "bad_key"}});
    qint64 next = 1;
    for (const auto& b : preloginBindings_)
      if (b.installationId == installation) next = std::max(next, b.keyVersion + 1);
    QByteArray random(32, '\0');
    for (auto& byte : random) byte = static_cast<char>(QRandomGenerator::system()->bounded(256));
    const QByteArray challenge = random.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    preloginChallenges_[challenge] = {QString::fromLatin1(installation), publicKey, next, token};
    return ok({{"challenge", challenge.toStdString()}, {"key_version", next}});
  }
  if (step == "register") {
    auto found = preloginChallenges_.find(text("challenge"));
    auto refused = [] { return ScriptedReply::json(403, {{"code", "bad_proof"}}); };
    if (found == preloginChallenges_.end()) return refused();
    const PreloginChallenge issued = found->second;
    const QString device = sessionDevices_.count(token) ? sessionDevices_.at(token) : QString();
    if (issued.token != token || issued.installationId != installation || issued.publicKey != text("public_key") ||
        issued.keyVersion != version() || device.isEmpty())
      return refused();
    preloginChallenges_.erase(found);
    const QByteArray signed_ = "orvane.prelogin.v1\nprelogin:enroll\nprod\n" + installation + '\n' + device.toLatin1() +
                               '\n' + QByteArray::number(issued.keyVersion) + '\n' + text("challenge") + '\n' +
                               issued.publicKey + '\n';
    auto signature = base64url(text("signature"), 64);
    if (!signature || !verifies(*base64url(issued.publicKey, 65), signed_, *signature)) return refused();
    // A re-enrolment also proves the key it replaces.
    for (const auto& b : preloginBindings_) {
      if (b.installationId != installation || b.revoked) continue;
      auto previous = base64url(text("previous_signature"), 64);
      auto point = base64url(b.publicKey, 65);
      if (!previous || !point || !verifies(*point, signed_, *previous)) return refused();
    }
    for (auto& b : preloginBindings_)
      if (b.installationId == installation) b.revoked = true;
    addPreloginBinding({issued.installationId, device, issued.keyVersion, issued.publicKey, false});
    return ok({{"installation_id", installation.toStdString()}, {"key_version", issued.keyVersion}});
  }
  if (step == "revoke") {
    for (auto& b : preloginBindings_)
      if (b.installationId == installation && b.keyVersion == version()) b.revoked = true;
    return ok(ordered_json::object());
  }
  return std::nullopt;
}

ordered_json ServiceStandIn::withPreloginOnline(ordered_json computers) const {
  if (!computers.is_array()) return computers;
  for (auto& computer : computers) {
    if (!computer.is_object() || !computer.contains("device_id") || !computer["device_id"].is_string()) continue;
    const QString device = QString::fromStdString(computer["device_id"].get<std::string>());
    auto seen = preloginSeen_.find(device);
    bool standing = false;
    for (const auto& b : preloginBindings_) standing = standing || (b.deviceId == device && !b.revoked);
    if (standing && seen != preloginSeen_.end() && sinceStart() - seen->second <= 90'000)
      computer["prelogin_online"] = true;
  }
  return computers;
}

}  // namespace velmora::stand_in
