// The stand-in's remote-desktop sessions, wake requests and ICE lists: sessions are opened for
// a computer of the account (by a viewing computer, or by another device for this computer as
// host, announced on the account socket), move through the statuses posted to them, get the
// host's proof and hand out their credential once; wakes are recorded and, with a relay set,
// sent to it as magic packets; both ICE lists come from one setting.
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUdpSocket>
#include <QUrlQuery>

#include "service_stand_in/service_stand_in.h"
#include "service_stand_in/stand_in_replies.h"

namespace velmora::stand_in {

using nlohmann::ordered_json;

namespace {

std::string iso(const QDateTime& at) { return at.toUTC().toString(Qt::ISODate).toStdString(); }

int hexDigit(QChar c) {
  if (c >= u'0' && c <= u'9') return c.unicode() - u'0';
  if (c >= u'a' && c <= u'f') return c.unicode() - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c.unicode() - u'A' + 10;
  return -1;
}

// The six bytes of a wake address written as six hex pairs joined by ':' or by '-' (one of the
// two throughout, nothing around them); none for anything else, for the all-zero address and
// for group addresses, which no network card has.
std::optional<QByteArray> wakeAddressBytes(const QString& text) {
  if (text.size() != 17) return std::nullopt;
  const QChar separator = text[2];
  if (separator != u':' && separator != u'-') return std::nullopt;
  QByteArray bytes;
  for (int i = 0; i < 6; ++i) {
    const int high = hexDigit(text[i * 3]);
    const int low = hexDigit(text[i * 3 + 1]);
    if (high < 0 || low < 0 || (i < 5 && text[i * 3 + 2] != separator)) return std::nullopt;
    bytes.append(static_cast<char>(high * 16 + low));
  }
  if (bytes == QByteArray(6, '\0') || (static_cast<unsigned char>(bytes[0]) & 0x01) != 0) return std::nullopt;
  return bytes;
}

QByteArray magicPacket(const QByteArray& address) {
  QByteArray packet(6, '\xff');
  for (int i = 0; i < 16; ++i) packet += address;
  return packet;
}

}  // namespace

bool ServiceStandIn::setWakeRelay(const QString& address, quint16 port) {
  const QHostAddress parsed(address);
  // Only the dotted form itself: the parser also takes shorthands such as "127.1".
  if (port == 0 || parsed.protocol() != QAbstractSocket::IPv4Protocol || parsed.toString() != address ||
      !parsed.isInSubnet(QHostAddress(QStringLiteral("127.0.0.0")), 8)) {
    return false;
  }
  wakeRelay_ = WakeRelay{parsed, port};
  return true;
}

bool StandInRemoteSession::ended() const {
  return status == "closed" || status == "failed" || status == "rejected" || status == "expired";
}

std::int64_t ServiceStandIn::addRemoteSession(StandInRemoteSession session) {
  if (session.id == 0) session.id = nextRemoteSession_++;
  if (session.challenge.isEmpty()) {
    session.challenge = QStringLiteral("ch-%1-%2").arg(session.id).arg(QRandomGenerator::global()->generate64(), 0, 16);
  }
  if (!session.expiresAt.isValid()) {
    // Whole seconds, as the replies write it.
    session.expiresAt =
        QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() + remoteLeaseSeconds_, Qt::UTC);
  }
  const std::int64_t id = session.id;
  remoteSessions_[id] = std::move(session);
  return id;
}

std::optional<StandInRemoteSession> ServiceStandIn::remoteSession(std::int64_t id) const {
  const auto it = remoteSessions_.find(id);
  if (it == remoteSessions_.end()) return std::nullopt;
  return it->second;
}

std::int64_t ServiceStandIn::requestRemoteSession(const QString& token, const QString& hostDeviceId,
                                                  StandInRemoteSession session) {
  session.token = token;
  session.hostDeviceId = hostDeviceId;
  if (session.status == QStringLiteral("pending")) session.status = QStringLiteral("requested");
  if (!session.requestedAt.isValid()) session.requestedAt = QDateTime::currentDateTimeUtc();
  const std::int64_t id = addRemoteSession(std::move(session));
  const StandInRemoteSession& made = remoteSessions_.at(id);
  pushEvent(accountTokenOf(made.token), QStringLiteral("warehouse_remote_session.created"),
            {{"device_id", made.hostDeviceId.toStdString()}, {"payload", remoteSessionRecord(id)}});
  return id;
}

ordered_json ServiceStandIn::remoteSessionRecord(std::int64_t id) const {
  const auto it = remoteSessions_.find(id);
  if (it == remoteSessions_.end()) return ordered_json::object();
  const StandInRemoteSession& s = it->second;
  return {{"id", s.id},
          {"computer_id", s.computerId},
          {"status", s.status.toStdString()},
          {"failure_code", s.failureCode.toStdString()},
          {"transport", s.transport.toStdString()},
          {"session_kind", s.sessionKind.toStdString()},
          {"challenge", s.challenge.toStdString()},
          {"controller_device_id", s.controllerDeviceId.toStdString()},
          {"controller_device_name", s.controllerDeviceName.toStdString()},
          {"controller_nickname", s.controllerNickname.toStdString()},
          {"requested_at", s.requestedAt.isValid() ? iso(s.requestedAt) : std::string()},
          {"expires_at", iso(s.expiresAt)}};
}

void ServiceStandIn::announceRemoteSession(std::int64_t id) {
  const auto it = remoteSessions_.find(id);
  if (it == remoteSessions_.end()) return;
  pushEvent(accountTokenOf(it->second.token), QStringLiteral("warehouse_remote_session.updated"),
            {{"device_id", it->second.hostDeviceId.toStdString()}, {"payload", remoteSessionRecord(id)}});
}

void ServiceStandIn::setRemoteSessionStatus(std::int64_t id, const QString& status, const QString& failureCode) {
  const auto it = remoteSessions_.find(id);
  if (it == remoteSessions_.end()) return;
  it->second.status = status;
  it->second.failureCode = failureCode;
}

void ServiceStandIn::proveRemoteHost(std::int64_t id, const QString& publicKey, const QString& signature) {
  const auto it = remoteSessions_.find(id);
  if (it == remoteSessions_.end()) return;
  it->second.hostPublicKey = publicKey;
  it->second.hostSignature = signature;
}

std::optional<ScriptedReply> ServiceStandIn::answerRemote(const QString& method, const QString& path,
                                                          const RecordedRequest& request, const StandInAccount& account,
                                                          const QString& token) {
  const ordered_json body = request.json();
  // The list a test set, else the computers as their heartbeats describe them.
  const ordered_json computers = computersSet_.contains(account.token) && computers_[account.token].is_array()
                                     ? computers_[account.token]
                                     : computersFromHeartbeats(account.token);
  const auto computerOf = [&](std::int64_t id) -> const ordered_json* {
    for (const ordered_json& c : computers) {
      if (c.is_object() && c.value("id", std::int64_t{-1}) == id) return &c;
    }
    return nullptr;
  };

  if (method == "GET" && path == "/rtc/ice-servers") {
    return ok({{"servers", iceServers_}, {"force_relay", forceRelay_}});
  }

  static const QRegularExpression wakePath(QStringLiteral("^/warehouse/computers/([0-9]+)/wake$"));
  if (auto wake = wakePath.match(path); method == "POST" && wake.hasMatch()) {
    const std::int64_t id = wake.captured(1).toLongLong();
    const ordered_json* computer = computerOf(id);
    if (!computer) return refused(404, "no such computer");
    wakeRequests_.push_back(id);
    if (!wakeRelay_) return ScriptedReply::json(409, ordered_json::object());
    const std::optional<QByteArray> address = wakeAddressBytes(text(*computer, "wake_on_lan_mac"));
    if (!address) return ScriptedReply::json(422, ordered_json::object());
    if (!wakeSocket_) {
      wakeSocket_ = new QUdpSocket(this);
      wakeSocket_->bind(QHostAddress::LocalHost, 0);
    }
    const QByteArray packet = magicPacket(*address);
    if (wakeSocket_->writeDatagram(packet, wakeRelay_->address, wakeRelay_->port) != packet.size()) {
      return refused(502, "唤醒中继发送失败");
    }
    ordered_json answer{{"message", "已发送唤醒请求"}};
    if (!wakeRetryAfter_.is_null()) answer["retry_after_seconds"] = wakeRetryAfter_;
    return ok({{"wake", answer}});
  }

  if (method == "POST" && path == "/warehouse/computers/remote-sessions") {
    const std::int64_t computerId = body.is_object() ? body.value("computer_id", std::int64_t{0}) : 0;
    const ordered_json* computer = computerOf(computerId);
    if (!computer) return refused(404, "no such computer");
    if (computer->value("status", "offline") != "online") return refused(400, "电脑已离线，请保持电脑助手运行");
    StandInRemoteSession session;
    session.token = token;
    session.computerId = computerId;
    session.sessionKind = text(body, "session_kind").isEmpty() ? QStringLiteral("desktop") : text(body, "session_kind");
    session.transport =
        body.is_object() && body.value("native_rtc", false) ? remoteTransport_ : QStringLiteral("webrtc");
    // The host computer hears of it (event and pending list) with the asking computer's name.
    session.hostDeviceId = text(*computer, "device_id");
    if (auto asker = sessionDevices_.find(token); asker != sessionDevices_.end()) {
      session.controllerDeviceId = asker->second;
      if (auto beat = standInComputers_.find(asker->second); beat != standInComputers_.end())
        session.controllerDeviceName = QString::fromStdString(textOf(beat->second.heartbeat, "name"));
    }
    session.controllerNickname = QString::fromStdString(textOf(account.profile, "nickname"));
    session.requestedAt = QDateTime::currentDateTimeUtc();
    const StandInRemoteSession& made = remoteSessions_[addRemoteSession(session)];
    if (!made.hostDeviceId.isEmpty()) {
      pushEvent(account.token, QStringLiteral("warehouse_remote_session.created"),
                {{"device_id", made.hostDeviceId.toStdString()}, {"payload", remoteSessionRecord(made.id)}});
    }
    ScriptedReply reply = ok({{"session",
                               {{"id", made.id},
                                {"computer_id", made.computerId},
                                {"session_kind", made.sessionKind.toStdString()},
                                {"transport", made.transport.toStdString()},
                                {"challenge", made.challenge.toStdString()},
                                {"status", made.status.toStdString()},
                                {"expires_at", iso(made.expiresAt)}}}});
    emit remoteSessionOpened(made.id);
    return reply;
  }

  if (method == "GET" && path == "/warehouse/computers/remote-sessions/pending" && !transferLists_.contains(path)) {
    const QString device = QUrlQuery(request.query).queryItemValue(QStringLiteral("device_id"));
    ordered_json list = ordered_json::array();
    for (const auto& [id, session] : remoteSessions_) {
      if (!session.hostDeviceId.isEmpty() && session.hostDeviceId == device && !session.ended()) {
        list.push_back(remoteSessionRecord(id));
      }
    }
    return ok({{"sessions", list}});
  }

  static const QRegularExpression sessionPath(QStringLiteral(
      "^/warehouse/computers/remote-sessions/([0-9]+)(/status/([a-z_]+)|/claim-credential|/native-rtc/ready|"
      "/native-rtc/ice)?$"));
  const auto match = sessionPath.match(path);
  if (!match.hasMatch()) return std::nullopt;
  const auto found = remoteSessions_.find(match.captured(1).toLongLong());
  // A session the service never opened knows no status, proof or credential.
  if (found == remoteSessions_.end()) return refused(404, "no such session");
  StandInRemoteSession& session = found->second;
  const QString step = match.captured(2);

  if (step.isEmpty() && method == "GET") {
    return ok({{"session",
                {{"id", session.id},
                 {"computer_id", session.computerId},
                 {"session_kind", session.sessionKind.toStdString()},
                 {"status", session.status.toStdString()},
                 {"credential_ready", !session.hostSignature.isEmpty() && session.claims == 0},
                 {"failure_code", session.failureCode.toStdString()}}}});
  }
  if (step.startsWith(QStringLiteral("/status/")) && method == "POST") {
    const QString status = match.captured(3);
    session.statusPosts << status;
    if (session.ended()) return refused(409, "session ended");
    session.status = status;
    session.failureCode = text(body, "failure_code");
    return ok(ordered_json::object());
  }
  if (step == QStringLiteral("/native-rtc/ready") && method == "POST") {
    if (session.ended()) return refused(409, "session ended");
    session.hostPublicKey = text(body, "public_key");
    session.hostSignature = text(body, "challenge_signature");
    return ok(ordered_json::object());
  }
  if (step == QStringLiteral("/claim-credential") && method == "POST") {
    if (session.ended() || session.hostSignature.isEmpty() || session.claims > 0) {
      return refused(409, "credential not ready");
    }
    ++session.claims;
    return ok({{"credential",
                {{"id", session.id},
                 {"computer_id", session.computerId},
                 {"session_kind", session.sessionKind.toStdString()},
                 {"public_key", session.hostPublicKey.toStdString()},
                 {"challenge", session.challenge.toStdString()},
                 {"challenge_signature", session.hostSignature.toStdString()},
                 {"expires_at", iso(session.expiresAt)}}}});
  }
  if (step == QStringLiteral("/native-rtc/ice") && method == "GET") {
    if (session.ended()) return refused(403, "session ended");
    return ScriptedReply::json(200, {{"servers", iceServers_}});
  }
  return std::nullopt;
}

}  // namespace velmora::stand_in
