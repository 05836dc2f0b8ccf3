#include "service_stand_in/service_stand_in.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include "service_stand_in/test_authority.h"

namespace velmora::stand_in {

using nlohmann::ordered_json;

namespace {

constexpr qsizetype kMaxHeaderBytes = 64 * 1024;

QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

QString randomHex(int bytes) {
  QByteArray raw(bytes, Qt::Uninitialized);
  for (int i = 0; i < bytes; ++i) {
    raw[i] = static_cast<char>(QRandomGenerator::system()->bounded(256));
  }
  return QString::fromLatin1(raw.toHex());
}

QString jsonString(const ordered_json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

ScriptedReply unauthorized() { return ScriptedReply::json(401, {{"code", "unauthorized"}}); }

ScriptedReply notFound() { return ScriptedReply::json(404, {{"code", "not_found"}}); }

ScriptedReply okData(const ordered_json& data) { return ScriptedReply::json(200, {{"data", data}}); }

}  // namespace

ordered_json RecordedRequest::json() const {
  return ordered_json::parse(body.constBegin(), body.constEnd(), nullptr, false);
}

ScriptedReply ScriptedReply::json(int status, const ordered_json& body) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = QByteArray::fromStdString(body.dump());
  return reply;
}

ScriptedReply ScriptedReply::plain(int status, const QByteArray& body) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = body;
  reply.contentType = "text/plain";
  return reply;
}

class ServiceStandIn::Listener : public QTcpServer {
 public:
  explicit Listener(ServiceStandIn* owner) : owner_(owner) {}

 protected:
  void incomingConnection(qintptr descriptor) override { owner_->incoming(descriptor); }

 private:
  ServiceStandIn* owner_;
};

struct ServiceStandIn::Connection {
  QTcpSocket* socket = nullptr;
  bool busy = false;     // a request is being answered
  bool stalled = false;  // reading stopped for good
};

ServiceStandIn::ServiceStandIn(QObject* parent)
    : QObject(parent),
      listener_(std::make_unique<Listener>(this)),
      sockets_(std::make_unique<QWebSocketServer>(QStringLiteral("velmora-service-stand-in"),
                                                  QWebSocketServer::NonSecureMode)) {
  connect(sockets_.get(), &QWebSocketServer::newConnection, this, &ServiceStandIn::acceptSocket);
}

ServiceStandIn::~ServiceStandIn() {
  for (auto& open : open_) {
    open.socket->disconnect(this);
    open.socket->abort();
    delete open.socket;
  }
  open_.clear();
  for (auto& [key, connection] : connections_) {
    connection->socket->disconnect(this);
    connection->socket->abort();
    delete connection->socket;
  }
  connections_.clear();
  listener_->close();
  if (!caDir_.isEmpty()) QDir(caDir_).removeRecursively();
}

bool ServiceStandIn::start(quint16 port, QString* error) {
  try {
    TestAuthority authority = TestAuthority::generate();
    caPem_ = authority.caCertificatePem;
    serverCertificatePem_ = authority.serverCertificatePem;
    serverKeyPem_ = authority.serverKeyPem;
  } catch (const std::exception& e) {
    if (error) *error = QString::fromUtf8(e.what());
    return false;
  }
  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/velmora-stand-in-XXXXXX"));
  if (!dir.isValid()) {
    if (error) *error = QStringLiteral("cannot create a folder for the CA");
    return false;
  }
  dir.setAutoRemove(false);
  caDir_ = dir.path();
  caPath_ = caDir_ + QStringLiteral("/stand-in-ca.pem");
  QFile file(caPath_);
  if (!file.open(QIODevice::WriteOnly) || file.write(caPem_) != caPem_.size()) {
    if (error) *error = QStringLiteral("cannot write the CA file");
    return false;
  }
  file.close();
  if (!listener_->listen(QHostAddress::LocalHost, port)) {
    if (error) *error = listener_->errorString();
    return false;
  }
  return true;
}

quint16 ServiceStandIn::port() const { return listener_->serverPort(); }

QUrl ServiceStandIn::apiBase() const {
  QUrl url;
  url.setScheme(QStringLiteral("https"));
  url.setHost(QStringLiteral("127.0.0.1"));
  url.setPort(port());
  url.setPath(QString::fromLatin1(kApiPath));
  return url;
}

QList<QSslCertificate> ServiceStandIn::caCertificates() const { return QSslCertificate::fromData(caPem_, QSsl::Pem); }

void ServiceStandIn::addAccount(const StandInAccount& account) { accounts_.push_back(account); }

void ServiceStandIn::rejectToken(const QString& token) { revoked_.insert(token); }

void ServiceStandIn::script(const QByteArray& method, const QString& path, ScriptedReply reply) {
  scripts_[QString::fromLatin1(method.toUpper()) + ' ' + path].push_front(std::move(reply));
}

void ServiceStandIn::clearScripts() { scripts_.clear(); }

std::vector<RecordedRequest> ServiceStandIn::requestsTo(const QString& path) const {
  std::vector<RecordedRequest> result;
  const QString full = QString::fromLatin1(kApiPath) + path;
  for (const auto& request : requests_) {
    if (request.path == full) result.push_back(request);
  }
  return result;
}

void ServiceStandIn::setComputers(const QString& token, ordered_json computers) {
  const StandInAccount* account = accountNamed(token);
  computers_[account ? account->token : token] = std::move(computers);
  computersSet_.insert(account ? account->token : token);
}

void ServiceStandIn::clearComputers(const QString& token) {
  const StandInAccount* account = accountNamed(token);
  computers_.erase(account ? account->token : token);
  computersSet_.remove(account ? account->token : token);
}

const StandInAccount* ServiceStandIn::accountNamed(const QString& token) const {
  if (token.isEmpty()) return nullptr;
  for (const auto& account : accounts_) {
    if (account.token == token) return &account;
  }
  auto issued = issued_.find(token);
  return issued == issued_.end() ? nullptr : &accounts_[issued->second];
}

QString ServiceStandIn::accountTokenOf(const QString& token) const {
  const StandInAccount* account = accountNamed(token);
  return account ? account->token : token;
}

const StandInAccount* ServiceStandIn::accountFor(const QString& token) const {
  if (revoked_.contains(token)) return nullptr;
  return accountNamed(token);
}

// A sign-in's own token, from the system's random source; revoking it ends that sign-in alone.
QString ServiceStandIn::issueToken(const StandInAccount& account) {
  QString token = QStringLiteral("session-") + randomHex(32);
  issued_[token] = static_cast<std::size_t>(&account - accounts_.data());
  lastIssued_ = token;
  return token;
}

bool ServiceStandIn::socketOf(const Socket& open, const QString& token) const {
  if (open.signalSession) return false;  // signalling sockets carry no account events
  if (open.token == token) return true;
  const StandInAccount* account = accountNamed(open.token);
  return account && account->token == token;
}

QString ServiceStandIn::bearerToken(const RecordedRequest& request) const {
  QByteArray value = request.header("authorization").trimmed();
  if (!value.startsWith("Bearer ")) return {};
  return QString::fromUtf8(value.mid(7)).trimmed();
}

// ---- connections ----

void ServiceStandIn::incoming(qintptr descriptor) {
  ++accepted_;
  auto owned = std::make_unique<Connection>();
  Connection* connection = owned.get();
  if (stallHandshake_) {
    // Plain TCP that never speaks TLS: the client waits in its connect phase.
    auto* socket = new QTcpSocket(this);
    socket->setSocketDescriptor(descriptor);
    connection->socket = socket;
    connection->stalled = true;
    connect(socket, &QTcpSocket::disconnected, this, [this, connection] { closeConnection(connection); });
    connections_[connection] = std::move(owned);
    return;
  }
  auto* socket = new QSslSocket(this);
  if (!socket->setSocketDescriptor(descriptor)) {
    delete socket;
    return;
  }
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.setLocalCertificate(QSslCertificate(serverCertificatePem_, QSsl::Pem));
  config.setPrivateKey(QSslKey(serverKeyPem_, QSsl::Ec, QSsl::Pem));
  config.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients present no certificate
  config.setProtocol(QSsl::TlsV1_2OrLater);
  socket->setSslConfiguration(config);
  connection->socket = socket;
  connections_[connection] = std::move(owned);
  connect(socket, &QSslSocket::readyRead, this, [this, connection] { readFrom(connection); });
  connect(socket, &QSslSocket::disconnected, this, [this, connection] { closeConnection(connection); });
  connect(socket, &QSslSocket::errorOccurred, this, [this, connection](QAbstractSocket::SocketError) {
    QMetaObject::invokeMethod(
        this, [this, connection] { closeConnection(connection); }, Qt::QueuedConnection);
  });
  socket->startServerEncryption();
}

void ServiceStandIn::closeConnection(Connection* connection) {
  auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  QTcpSocket* socket = connection->socket;
  socket->disconnect(this);
  socket->deleteLater();
  connections_.erase(it);
}

void ServiceStandIn::readFrom(Connection* connection) {
  if (!connections_.count(connection)) return;
  if (connection->busy || connection->stalled) return;
  QTcpSocket* socket = connection->socket;
  QByteArray head = socket->peek(kMaxHeaderBytes);
  qsizetype end = head.indexOf("\r\n\r\n");
  if (end < 0) {
    if (head.size() >= kMaxHeaderBytes) {
      connection->stalled = true;
      respond(connection, ScriptedReply::json(431, {{"code", "headers_too_large"}}));
    }
    return;
  }
  QList<QByteArray> lines = head.left(end).split('\n');
  RecordedRequest request;
  QList<QByteArray> start = lines.takeFirst().trimmed().split(' ');
  if (start.size() != 3) {
    connection->stalled = true;
    respond(connection, ScriptedReply::json(400, {{"code", "bad_request"}}));
    return;
  }
  request.method = start[0];
  QByteArray target = start[1];
  qsizetype question = target.indexOf('?');
  request.path = QString::fromLatin1(question < 0 ? target : target.left(question));
  if (question >= 0) request.query = QString::fromLatin1(target.mid(question + 1));
  for (const QByteArray& line : lines) {
    qsizetype colon = line.indexOf(':');
    if (colon <= 0) continue;
    request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
  }
  const qint64 headerBytes = end + 4;

  if (request.header("upgrade").toLower() == "websocket") {
    handleUpgrade(connection, request);
    return;
  }
  if (request.headers.contains("transfer-encoding")) {
    connection->stalled = true;
    respond(connection, ScriptedReply::json(501, {{"code", "chunked_not_supported"}}));
    return;
  }
  bool ok = true;
  qint64 length = request.headers.contains("content-length") ? request.header("content-length").toLongLong(&ok) : 0;
  if (!ok || length < 0 || length > maxBodyBytes_) {
    connection->stalled = true;
    respond(connection, ScriptedReply::json(413, {{"code", "body_too_large"}}));
    return;
  }
  // A script that stops reading takes effect before the body arrives.
  const QString sub = request.path.mid(static_cast<int>(strlen(kApiPath)));
  auto script = scripts_.find(QString::fromLatin1(request.method) + ' ' + sub);
  if (script != scripts_.end() && !script->second.empty() && script->second.front().stallBody) {
    connection->stalled = true;
    socket->setReadBufferSize(1);
    requests_.push_back(request);
    emit requestRecorded(request.path);
    return;
  }
  if (socket->bytesAvailable() < headerBytes + length) return;
  socket->read(headerBytes);
  request.body = socket->read(length);
  handleRequest(connection, std::move(request));
}

void ServiceStandIn::handleRequest(Connection* connection, RecordedRequest request) {
  requests_.push_back(request);
  emit requestRecorded(request.path);
  ScriptedReply reply = answer(request);
  if (reply.hang) {
    connection->busy = true;
    return;
  }
  if (reply.drop) {
    connection->stalled = true;
    connection->socket->abort();
    closeConnection(connection);
    return;
  }
  if (reply.delay.count() > 0) {
    connection->busy = true;
    QTimer::singleShot(reply.delay, connection->socket, [this, connection, reply] {
      if (!connections_.count(connection)) return;  // closed while waiting
      connection->busy = false;
      respond(connection, reply);
    });
    return;
  }
  respond(connection, reply);
}

void ServiceStandIn::respond(Connection* connection, const ScriptedReply& reply) {
  if (!connections_.count(connection)) return;
  QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
  if (!reply.contentType.isEmpty()) out += "Content-Type: " + reply.contentType + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  if (reply.declaredLength || reply.unframed) connection->stalled = true;  // the body ends with the connection
  if (reply.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (!reply.unframed) {
    out += "Content-Length: " + QByteArray::number(reply.declaredLength.value_or(reply.body.size())) + "\r\n";
  }
  out += connection->stalled ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  if (reply.chunked) {
    constexpr qsizetype kChunk = 64 * 1024;
    for (qsizetype at = 0; at < reply.body.size(); at += kChunk) {
      QByteArray chunk = reply.body.mid(at, kChunk);
      out += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    }
    out += "0\r\n\r\n";
  } else {
    out += reply.body;
  }
  connection->socket->write(out);
  if (connection->stalled) {
    connection->socket->disconnectFromHost();
    return;
  }
  // The next request of a kept-alive connection may already be buffered.
  QMetaObject::invokeMethod(
      this, [this, connection] { readFrom(connection); }, Qt::QueuedConnection);
}

void ServiceStandIn::setReleaseFile(const QString& path, QByteArray bytes) { releaseFiles_[path] = std::move(bytes); }

void ServiceStandIn::scriptRelease(const QString& path, ScriptedReply reply) {
  releaseScripts_[path].push_front(std::move(reply));
}

QUrl ServiceStandIn::releaseUrl(const QString& path) const {
  QUrl url = apiBase();
  url.setPath(path);
  return url;
}

int ServiceStandIn::releaseRequests(const QString& path) const {
  int count = 0;
  for (const auto& request : requests_) count += request.path == path ? 1 : 0;
  return count;
}

ScriptedReply ServiceStandIn::answerRelease(const RecordedRequest& request) {
  auto script = releaseScripts_.find(request.path);
  if (script != releaseScripts_.end() && !script->second.empty()) {
    ScriptedReply reply = script->second.front();
    ScriptedReply& stored = script->second.front();
    if (stored.times > 0 && --stored.times == 0) script->second.pop_front();
    return reply;
  }
  auto file = releaseFiles_.find(request.path);
  if (request.method != "GET" || file == releaseFiles_.end()) return notFound();
  ScriptedReply reply;
  reply.body = file->second;
  reply.contentType = request.path.endsWith(".json") ? "application/json" : "application/octet-stream";
  return reply;
}

ScriptedReply ServiceStandIn::answer(const RecordedRequest& request) {
  if (request.path.startsWith("/releases/")) return answerRelease(request);
  if (request.path.startsWith("/relay/")) return answerRelayMedia(request);
  if (!request.path.startsWith(QString::fromLatin1(kApiPath) + '/')) return notFound();
  const QString path = request.path.mid(static_cast<int>(strlen(kApiPath)));
  const QString method = QString::fromLatin1(request.method);
  if (method == "POST" && path == "/warehouse/computers/prelogin-heartbeat") return answerPreloginHeartbeat(request);

  auto script = scripts_.find(method + ' ' + path);
  if (script != scripts_.end() && !script->second.empty()) {
    ScriptedReply reply = script->second.front();
    ScriptedReply& stored = script->second.front();
    if (stored.times > 0 && --stored.times == 0) script->second.pop_front();
    return reply;
  }

  const ordered_json body = request.json();
  if (method == "POST" && path == "/auth/password-login") {
    const QString phone = jsonString(body, "phone");
    const QString password = jsonString(body, "password");
    for (const auto& account : accounts_) {
      if (account.phone == phone && account.password == password) {
        const QString issued = issueToken(account);
        sessionDevices_[issued] = jsonString(body, "device_id");
        return okData({{"token", issued.toStdString()}});
      }
    }
    return ScriptedReply::json(401, {{"message", "账号或密码错误"}});
  }
  if (method == "POST" && path == "/auth/qr/sessions") {
    StandInQrSession session;
    session.id = randomHex(8);
    session.nonce = randomHex(16);
    session.exchangeCode = randomHex(16);
    session.deviceId = jsonString(body, "device_id");
    qr_.push_back(session);
    ordered_json data = ordered_json::object();
    data["session_id"] = session.id.toStdString();
    data["nonce"] = session.nonce.toStdString();
    data["exchange_code"] = session.exchangeCode.toStdString();
    data["qr_payload"] = ("velmora-assistant-login:" + session.id).toStdString();
    data["expires_in"] = qrExpiresIn_;
    return okData(data);
  }
  static const QRegularExpression qrAction(QStringLiteral("^/auth/qr/sessions/([^/]+)/(exchange|cancel)$"));
  if (auto match = qrAction.match(path); method == "POST" && match.hasMatch()) {
    StandInQrSession* session = qrSession(QUrl::fromPercentEncoding(match.captured(1).toLatin1()));
    if (!session) return notFound();
    if (match.captured(2) == "cancel") {
      if (jsonString(body, "nonce") != session->nonce) return ScriptedReply::json(403, {{"code", "bad_nonce"}});
      if (session->status == QrSessionStatus::pending || session->status == QrSessionStatus::scanned) {
        session->status = QrSessionStatus::cancelled;
        pushQr(session->id, QStringLiteral("auth.qr.cancelled"));
      }
      return okData(ordered_json::object());
    }
    if (jsonString(body, "exchange_code") != session->exchangeCode) {
      return ScriptedReply::json(403, {{"code", "bad_exchange_code"}});
    }
    if (session->status == QrSessionStatus::exchanged) {
      return ScriptedReply::json(409, {{"message", "二维码已使用"}});
    }
    if (session->status != QrSessionStatus::confirmed) {
      return ScriptedReply::json(409, {{"message", "二维码尚未确认"}});
    }
    const StandInAccount* confirmed = accountNamed(session->token);
    if (!confirmed) return ScriptedReply::json(409, {{"message", "二维码尚未确认"}});
    session->status = QrSessionStatus::exchanged;
    return okData({{"token", issueToken(*confirmed).toStdString()}});
  }

  // Everything else needs a valid session token.
  const QString token = bearerToken(request);
  const StandInAccount* account = accountFor(token);
  if (!account) return unauthorized();
  if (method == "GET" && path == "/users/profile") return okData(account->profile);
  if (method == "POST" && path == "/auth/logout") {
    revoked_.insert(token);
    return okData(ordered_json::object());
  }
  // Shares a test named directly come before the published ones.
  if (method == "POST" && path == "/warehouse/computers/p2p-sessions")
    if (auto created = createP2P(request)) return *created;
  if (auto pulls = answerPulls(method, path)) return *pulls;
  if (auto deletes = answerDeleteTasks(method, path, request, token)) return *deletes;
  if (auto archive = answerArchiveUploads(method, path, request)) return *archive;
  if (auto relay = answerFileRequests(method, path, request, token)) return *relay;
  if (auto remote = answerRemoteFiles(method, path, request, token)) return *remote;
  if (method == "POST" && path == "/warehouse/computers/heartbeat") {
    ordered_json computer = ordered_json::object();
    computer["id"] = computerIdOf(jsonString(body, "device_id"));
    computer["device_id"] = body.value("device_id", "");
    computer["remote_public_key"] = body.value("remote_public_key", "");
    computer["remote_key_revision"] = 1;
    computer["online"] = body.value("online", true);
    return okData({{"computer", computer}});
  }
  if (auto remote = answerRemote(method, path, request, *account, token)) return *remote;
  if (auto p2p = answerP2P(method, path, request)) return *p2p;
  if (auto thumbnails = answerThumbnails(method, path, request, token)) return *thumbnails;
  if (auto sharing = answerSharing(method, path, request)) {
    announceShareChange(method, path, request, *sharing, account->token);
    return *sharing;
  }
  if (auto prelogin = answerPreloginEnrolment(method, path, request, token)) return *prelogin;
  if (method == "GET" && path == "/warehouse/computers") {
    // Without a list a test set, the account's computers as their heartbeats describe them.
    auto it = computers_.find(account->token);
    const bool listed = computersSet_.contains(account->token) && it != computers_.end();
    return okData({{"computers", withPreloginOnline(listed ? it->second : computersFromHeartbeats(account->token))}});
  }
  static const QRegularExpression computerPath(QStringLiteral("^/warehouse/computers/(\\d+)(/saved)?$"));
  if (auto match = computerPath.match(path); match.hasMatch()) {
    const qint64 id = match.captured(1).toLongLong();
    auto& list = computers_[account->token];
    if (!list.is_array()) list = ordered_json::array();
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (!it->is_object() || it->value("id", -1LL) != id) continue;
      if (method == "DELETE" && match.captured(2).isEmpty()) {
        list.erase(it);
        return okData(ordered_json::object());
      }
      if (method == "PUT" && !match.captured(2).isEmpty()) {
        (*it)["saved"] = body.is_object() && body.value("saved", false);
        return okData({{"computer", *it}});
      }
      break;
    }
    return notFound();
  }
  return notFound();
}

// ---- sockets ----

bool ServiceStandIn::handleUpgrade(Connection* connection, const RecordedRequest& request) {
  requests_.push_back(request);
  emit requestRecorded(request.path);
  PendingUpgrade pending;
  pending.path = request.path;
  auto refuse = [&](int status) {
    // Consume the handshake so that the answer is the only thing on the wire.
    connection->socket->readAll();
    connection->stalled = true;
    respond(connection, ScriptedReply::json(status, {{"code", "socket_refused"}}));
    return false;
  };
  if (refuseSockets_) return refuse(503);
  static const QRegularExpression qrSocket(QStringLiteral("^/api/v1/auth/qr/sessions/([^/]+)/ws$"));
  if (request.path == QString::fromLatin1(kApiPath) + "/ws") {
    pending.token = bearerToken(request);
    if (!accountFor(pending.token)) return refuse(401);
  } else if (auto match = qrSocket.match(request.path); match.hasMatch()) {
    pending.qrSession = QUrl::fromPercentEncoding(match.captured(1).toLatin1());
    StandInQrSession* session = qrSession(pending.qrSession);
    if (!session) return refuse(404);
    if (QString::fromUtf8(request.header("x-qr-nonce")) != session->nonce) return refuse(403);
  } else if (const std::int64_t session = signalSessionOf(request.path)) {
    pending.token = bearerToken(request);
    if (!accountFor(pending.token)) return refuse(401);
    if (const int status = signalRefusals_[session]) return refuse(status);
    pending.signalSession = session;
  } else {
    return refuse(404);
  }
  pendingUpgrades_.push_back(pending);
  QTcpSocket* socket = connection->socket;
  socket->disconnect(this);
  connections_.erase(connection);
  sockets_->handleConnection(socket);
  return true;
}

void ServiceStandIn::acceptSocket() {
  while (sockets_->hasPendingConnections()) {
    QWebSocket* ws = sockets_->nextPendingConnection();
    if (!ws) break;
    const QString path = ws->requestUrl().path();
    Socket open;
    open.socket = ws;
    auto it = std::find_if(pendingUpgrades_.begin(), pendingUpgrades_.end(),
                           [&](const PendingUpgrade& p) { return p.path == path; });
    if (it == pendingUpgrades_.end()) {
      ws->abort();
      ws->deleteLater();
      continue;
    }
    open.token = it->token;
    open.qrSession = it->qrSession;
    open.signalSession = it->signalSession;
    pendingUpgrades_.erase(it);
    open_.push_back(open);
    if (!open.qrSession.isEmpty()) emit qrSocketOpened(open.qrSession);
    watchPings(ws);
    const std::int64_t session = open.signalSession;
    if (session) signalSocketOpened(session);
    connect(ws, &QWebSocket::textMessageReceived, this, [this, ws, session](const QString& text) {
      if (session) {
        signalMessage(ws, session, text);
      } else {
        socketMessages_.append(text);
      }
    });
    connect(ws, &QWebSocket::disconnected, this, [this, ws] {
      auto found = std::find_if(open_.begin(), open_.end(), [ws](const Socket& s) { return s.socket == ws; });
      if (found == open_.end()) return;
      open_.erase(found);
      ws->deleteLater();
      emit socketsChanged();
    });
    emit socketsChanged();
  }
}

// Qt answers a ping itself and tells nobody: the socket's frame reader, a private child object,
// is the one place a ping shows. A socket that must not answer loses Qt's own answer there.
void ServiceStandIn::watchPings(QWebSocket* ws) {
  QObject* reader = nullptr;
  for (QObject* child : ws->children()) {
    if (qstrcmp(child->metaObject()->className(), "QWebSocketDataProcessor") == 0) reader = child;
  }
  if (!reader) {
    qWarning("service stand-in: this Qt has no frame reader to see pings on");
    return;
  }
  if (!answerPings_) QObject::disconnect(reader, SIGNAL(pingReceived(QByteArray)), nullptr, nullptr);
  connect(reader, SIGNAL(pingReceived(QByteArray)), this, SLOT(pingArrived()));
}

void ServiceStandIn::pingArrived() { ++pings_; }

QString ServiceStandIn::pushSizedTo(const SizedMessage& message, const QString& qrSession,
                                    const std::function<bool(const Socket&)>& addressed) {
  const QString eventId = QStringLiteral("evt-%1").arg(nextEvent_++);
  QString head = QStringLiteral(R"({"event_id":"%1","type":"%2","payload":{)").arg(eventId, message.type);
  if (!qrSession.isEmpty()) head += QStringLiteral(R"("session_id":"%1",)").arg(qrSession);
  head += QStringLiteral(R"("pad":")");
  const QString tail = QStringLiteral(R"("}})");
  // The fill starts at a multiple of its own length: frames of a multiple of it then end between
  // characters (Qt's reader refuses a text frame that ends inside one).
  const qint64 fillBytes = QString(message.fill).toUtf8().size();
  const qint64 headBytes = head.toUtf8().size();
  head += QString(static_cast<qsizetype>((fillBytes - headBytes % fillBytes) % fillBytes), u'x');
  const qint64 pad = std::max<qint64>(0, message.bytes - head.toUtf8().size() - tail.toUtf8().size());
  QString text = head + QString(static_cast<qsizetype>(pad / fillBytes), message.fill) +
                 QString(static_cast<qsizetype>(pad % fillBytes), u'x') + tail;
  if (text.toUtf8().size() != message.bytes) qWarning("service stand-in: a sized message came out at another size");
  for (const auto& open : open_) {
    if (!addressed(open)) continue;
    const quint64 frames = open.socket->outgoingFrameSize();
    open.socket->setOutgoingFrameSize(
        static_cast<quint64>(message.frameBytes > 0 ? message.frameBytes : message.bytes));
    open.socket->sendTextMessage(text);
    open.socket->setOutgoingFrameSize(frames);
  }
  return eventId;
}

QString ServiceStandIn::pushSized(const QString& token, const SizedMessage& message) {
  return pushSizedTo(message, {},
                     [&](const Socket& s) { return s.qrSession.isEmpty() && !s.signalSession && s.token == token; });
}

QString ServiceStandIn::pushQrSized(const QString& sessionId, const SizedMessage& message) {
  return pushSizedTo(message, sessionId, [&](const Socket& s) { return s.qrSession == sessionId; });
}

int ServiceStandIn::socketCount(const QString& token) const {
  int count = 0;
  for (const auto& open : open_) {
    if (!open.qrSession.isEmpty() || open.signalSession) continue;
    if (token.isEmpty() || socketOf(open, token)) ++count;
  }
  return count;
}

int ServiceStandIn::qrSocketCount(const QString& sessionId) const {
  int count = 0;
  for (const auto& open : open_) {
    if (open.qrSession.isEmpty()) continue;
    if (sessionId.isEmpty() || open.qrSession == sessionId) ++count;
  }
  return count;
}

int ServiceStandIn::pushRaw(const QString& token, const QString& text) {
  int sent = 0;
  for (const auto& open : open_) {
    if (open.qrSession.isEmpty() && socketOf(open, token)) {
      open.socket->sendTextMessage(text);
      ++sent;
    }
  }
  return sent;
}

QString ServiceStandIn::pushEvent(const QString& token, const QString& type, const ordered_json& payload,
                                  QString eventId) {
  if (eventId.isEmpty()) eventId = QStringLiteral("evt-%1").arg(nextEvent_++);
  ordered_json envelope = ordered_json::object();
  envelope["event_id"] = eventId.toStdString();
  envelope["type"] = type.toStdString();
  envelope["payload"] = payload;
  envelope["created_at"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
  pushRaw(token, QString::fromStdString(envelope.dump()));
  return eventId;
}

void ServiceStandIn::dropSockets() {
  auto open = open_;
  for (const auto& socket : open) socket.socket->abort();
}

// ---- QR login ----

StandInQrSession* ServiceStandIn::qrSession(const QString& id) {
  for (auto& session : qr_) {
    if (session.id == id) return &session;
  }
  return nullptr;
}

std::vector<StandInQrSession> ServiceStandIn::qrSessions() const { return qr_; }

std::optional<StandInQrSession> ServiceStandIn::newestQrSession() const {
  if (qr_.empty()) return std::nullopt;
  return qr_.back();
}

void ServiceStandIn::pushQr(const QString& sessionId, const QString& type) {
  ordered_json envelope = ordered_json::object();
  envelope["event_id"] = QStringLiteral("evt-%1").arg(nextEvent_++).toStdString();
  envelope["type"] = type.toStdString();
  envelope["payload"] = {{"session_id", sessionId.toStdString()}};
  envelope["created_at"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
  const QString text = QString::fromStdString(envelope.dump());
  for (const auto& open : open_) {
    if (open.qrSession == sessionId) open.socket->sendTextMessage(text);
  }
}

bool ServiceStandIn::qrScan(const QString& sessionId) {
  StandInQrSession* session = qrSession(sessionId);
  if (!session || session->status != QrSessionStatus::pending) return false;
  session->status = QrSessionStatus::scanned;
  pushQr(sessionId, QStringLiteral("auth.qr.scanned"));
  return true;
}

bool ServiceStandIn::qrConfirm(const QString& sessionId, const QString& token) {
  StandInQrSession* session = qrSession(sessionId);
  // The phone confirms as the account; whether an earlier sign-in of it ended plays no part.
  if (!session || !accountNamed(token)) return false;
  if (session->status != QrSessionStatus::pending && session->status != QrSessionStatus::scanned) {
    return false;
  }
  session->status = QrSessionStatus::confirmed;
  session->token = token;
  pushQr(sessionId, QStringLiteral("auth.qr.confirmed"));
  return true;
}

bool ServiceStandIn::qrExpire(const QString& sessionId) {
  StandInQrSession* session = qrSession(sessionId);
  if (!session || session->status == QrSessionStatus::exchanged) return false;
  session->status = QrSessionStatus::expired;
  pushQr(sessionId, QStringLiteral("auth.qr.expired"));
  return true;
}

}  // namespace velmora::stand_in
