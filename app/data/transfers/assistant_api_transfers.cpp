#include "data/transfers/assistant_api_transfers.h"

#include <stdexcept>

#include <QFileInfo>
#include <QMimeDatabase>

#include "core/clock.h"
#include "data/transfers/verified_upload_stream.h"

namespace velmora {

using nlohmann::ordered_json;

namespace {

// data.<key> as a list; absent is empty, another type fails.
const ordered_json& replyList(const AssistantHttpResponse& response, const char* key, const QString& path) {
  static const ordered_json empty = ordered_json::array();
  const ordered_json& data = replyDataObject(response, path);
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return empty;
  if (!it->is_array()) throw badReplyFailure(QString("reply data.%1 is not a list").arg(key), path);
  return *it;
}

const ordered_json& replyObject(const AssistantHttpResponse& response, const char* key, const QString& path) {
  const ordered_json& data = replyDataObject(response, path);
  auto it = data.find(key);
  if (it == data.end() || !it->is_object())
    throw badReplyFailure(QString("reply data.%1 is not an object").arg(key), path);
  return *it;
}

QUrlQuery deviceQuery(const QString& deviceId) {
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("device_id"), deviceId);
  return query;
}

QString id(std::int64_t value) { return QString::number(value); }

}  // namespace

QCoro::Task<IceConfiguration> readIceConfiguration(std::shared_ptr<AssistantHttpClient> client,
                                                   AssistantCancellationPtr cancellation) {
  AssistantHttpRequest request;
  request.path = QStringLiteral("/rtc/ice-servers");
  request.cancellation = std::move(cancellation);
  AssistantHttpResponse response = co_await client->send(std::move(request));
  const ordered_json& data = replyDataObject(response, QStringLiteral("/rtc/ice-servers"));
  IceConfiguration config;
  config.iceServers = data.contains("servers") ? data["servers"] : ordered_json();
  auto relay = data.find("force_relay");
  const bool forceRelay = relay != data.end() && relay->is_boolean() && relay->get<bool>();
  config.iceTransportPolicy = forceRelay ? QStringLiteral("relay") : QStringLiteral("all");
  co_return config;
}

TransferApi::TransferApi(AssistantHttpClientProvider client, Clock* clock)
    : client_(std::move(client)), clock_(clock ? clock : &Clock::instance()) {}

QCoro::Task<std::vector<ComputerP2PSession>> TransferApi::pendingP2PSessions(QString deviceId) {
  const QString path = QStringLiteral("/warehouse/computers/p2p-sessions/pending");
  auto client = client_();
  AssistantHttpResponse response = co_await client->get(path, deviceQuery(deviceId));
  std::vector<ComputerP2PSession> sessions;
  for (const auto& item : replyList(response, "sessions", path)) {
    if (!item.is_object()) throw badReplyFailure("a session is not an object", path);
    sessions.push_back(ComputerP2PSession::fromJson(item));
  }
  co_return sessions;
}

QCoro::Task<ComputerP2PSession> TransferApi::getP2PSession(std::int64_t sessionId) {
  const QString path = "/warehouse/computers/p2p-sessions/" + id(sessionId);
  auto client = client_();
  AssistantHttpResponse response = co_await client->get(path);
  co_return ComputerP2PSession::fromJson(replyObject(response, "session", path));
}

QCoro::Task<void> TransferApi::answerP2PSession(std::int64_t sessionId, QString answerSdp) {
  ordered_json body = {{"answer_sdp", answerSdp.toStdString()}};
  auto client = client_();
  co_await client->post("/warehouse/computers/p2p-sessions/" + id(sessionId) + "/answer", std::move(body));
}

QCoro::Task<void> TransferApi::updateP2PCandidates(std::int64_t sessionId, QStringList candidates) {
  ordered_json list = ordered_json::array();
  for (const QString& candidate : candidates) list.push_back(candidate.toStdString());
  ordered_json body = ordered_json::object();
  body["role"] = "computer";
  body["candidates"] = std::move(list);
  auto client = client_();
  co_await client->post("/warehouse/computers/p2p-sessions/" + id(sessionId) + "/candidates", std::move(body));
}

QCoro::Task<void> TransferApi::updateP2PStatus(std::int64_t sessionId, QString status, QString errorMessage) {
  ordered_json body = ordered_json::object();
  body["status"] = status.toStdString();
  body["error_message"] = errorMessage.toStdString();
  auto client = client_();
  co_await client->post("/warehouse/computers/p2p-sessions/" + id(sessionId) + "/status", std::move(body));
}

QCoro::Task<IceConfiguration> TransferApi::iceConfiguration() { co_return co_await readIceConfiguration(client_()); }

QCoro::Task<void> TransferApi::completeComputerUploadTask(std::int64_t taskId, std::int64_t fileSize, QString sha256,
                                                          std::optional<QString> storedName) {
  ordered_json body = ordered_json::object();
  body["file_size"] = fileSize;
  body["sha256"] = sha256.toStdString();
  if (storedName) body["stored_name"] = storedName->toStdString();
  auto client = client_();
  co_await client->post("/warehouse/computers/uploads/" + id(taskId) + "/complete", std::move(body));
}

QCoro::Task<void> TransferApi::failComputerUploadTask(std::int64_t taskId, QString errorMessage) {
  ordered_json body = {{"error_message", errorMessage.toStdString()}};
  auto client = client_();
  co_await client->post("/warehouse/computers/uploads/" + id(taskId) + "/fail", std::move(body));
}

QCoro::Task<bool> TransferApi::claimComputerArchiveUpload(std::int64_t taskId) {
  auto client = client_();
  // The failure is judged outside the handler, as everywhere in the coroutines here.
  std::optional<AssistantHttpFailure> failed;
  try {
    co_await client->post("/warehouse/computers/uploads/" + id(taskId) + "/archive-claim");
  } catch (const AssistantHttpFailure& failure) {
    failed = failure;
  }
  if (!failed) co_return true;
  const int status = failed->statusCode().value_or(0);
  if (status != 403 && status != 404 && status != 409) throw *failed;
  co_return false;
}

QCoro::Task<void> TransferApi::cancelComputerArchiveUpload(std::int64_t taskId) {
  auto client = client_();
  co_await client->post("/warehouse/computers/uploads/" + id(taskId) + "/cancel");
}

QCoro::Task<std::vector<RemoteHostSession>> TransferApi::pendingRemoteSessions(QString deviceId) {
  const QString path = QStringLiteral("/warehouse/computers/remote-sessions/pending");
  auto client = client_();
  // The reply may come after this object is gone (its owner's teardown): nothing of it is read
  // past the wait.
  Clock* clock = clock_;
  AssistantHttpResponse response = co_await client->get(path, deviceQuery(deviceId));
  std::vector<RemoteHostSession> sessions;
  const QDateTime now = clock->now();
  for (const auto& item : replyList(response, "sessions", path)) {
    if (!item.is_object() || jsonValueText(item, "transport") != "native_rtc") continue;
    // An id that is there but no whole number within 64 bits makes the whole list unreadable:
    // a session under a guessed id would be posted to the wrong path.
    if (auto id = item.find("id"); id != item.end() && !id->is_null() && !truncatedJsonInteger(*id)) {
      throw badReplyFailure(QStringLiteral("a remote session's id is not a number"), path);
    }
    sessions.push_back(RemoteHostSession::fromPendingJson(item, now));
  }
  co_return sessions;
}

QCoro::Task<QString> TransferApi::remoteHostSessionStatus(std::int64_t sessionId) {
  const QString path = "/warehouse/computers/remote-sessions/" + id(sessionId);
  auto client = client_();
  std::optional<AssistantHttpResponse> response;
  std::optional<AssistantHttpFailure> failed;
  try {
    response = co_await client->get(path);
  } catch (const AssistantHttpFailure& failure) {
    failed = failure;
  }
  if (failed && failed->statusCode() != 404) throw *failed;
  if (!response) co_return QStringLiteral("closed");
  const ordered_json& session = replyObject(*response, "session", path);
  co_return jsonValueText(session, "status");
}

QCoro::Task<void> TransferApi::updateRemoteSessionStatus(RemoteHostSession session, QString status,
                                                         QString failureCode) {
  if (!session.id) co_return;
  ordered_json body = ordered_json::object();
  body["failure_code"] = failureCode.toStdString();
  body["error_message"] = "";
  auto client = client_();
  co_await client->post("/warehouse/computers/remote-sessions/" + id(*session.id) + "/status/" + status,
                        std::move(body));
}

QCoro::Task<void> TransferApi::registerNativeRtcHost(RemoteHostSession session, RemoteHostChallengeProof proof) {
  if (!session.id) throw std::invalid_argument("a remote session without a service id cannot be registered");
  ordered_json body = ordered_json::object();
  body["public_key"] = proof.publicKey.toStdString();
  body["challenge_signature"] = proof.signature.toStdString();
  body["session_kind"] = session.sessionKind.toStdString();
  auto client = client_();
  co_await client->post("/warehouse/computers/remote-sessions/" + id(*session.id) + "/native-rtc/ready",
                        std::move(body));
}

QCoro::Task<std::vector<ComputerFileRequest>> FileRequestApi::list(QString path, QString deviceId) {
  auto client = client_();
  AssistantHttpResponse response = co_await client->get(path, deviceQuery(deviceId));
  std::vector<ComputerFileRequest> requests;
  for (const auto& item : replyList(response, "requests", path)) {
    if (!item.is_object()) throw badReplyFailure("a request is not an object", path);
    requests.push_back(ComputerFileRequest::fromJson(item));
  }
  co_return requests;
}

QCoro::Task<std::vector<ServedFileRequest>> FileRequestApi::pendingFileRequests(QString deviceId) {
  const QString path = QStringLiteral("/warehouse/computers/file-requests/pending");
  auto client = client_();
  AssistantHttpResponse response = co_await client->get(path, deviceQuery(deviceId));
  std::vector<ServedFileRequest> requests;
  for (const auto& item : replyList(response, "requests", path)) {
    if (!item.is_object()) throw badReplyFailure("a request is not an object", path);
    requests.push_back(ServedFileRequest::fromJson(item));
  }
  co_return requests;
}

QCoro::Task<std::vector<ComputerFileRequest>> FileRequestApi::recentFileRequests(QString deviceId) {
  co_return co_await list(QStringLiteral("/warehouse/computers/file-requests/recent"), deviceId);
}

QCoro::Task<void> FileRequestApi::failFileRequest(std::int64_t requestId, QString errorMessage) {
  ordered_json body = {{"error_message", errorMessage.toStdString()}};
  auto client = client_();
  co_await client->post("/warehouse/computers/file-requests/" + id(requestId) + "/fail", std::move(body));
}

QCoro::Task<ComputerFileRequest> FileRequestApi::uploadFileRequest(
    std::int64_t requestId, std::shared_ptr<VerifiedUploadStream> stream, QString fileName,
    std::function<void(qint64 sent, qint64 total)> onProgress, AssistantCancellationPtr cancellation) {
  QMimeType type = QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
  QByteArray contentType =
      type.isValid() && !type.isDefault() ? type.name().toUtf8() : QByteArray("application/octet-stream");
  AssistantHttpRequest request;
  request.method = "POST";
  request.path = "/warehouse/computers/file-requests/" + id(requestId) + "/upload";
  request.upload = AssistantHttpRequest::Upload{"file", fileName, contentType, stream, std::move(onProgress)};
  request.cancellation = std::move(cancellation);
  request.sendTimeout = std::chrono::seconds(900);
  request.receiveTimeout = std::chrono::seconds(900);
  auto client = client_();
  std::optional<AssistantHttpResponse> response;
  std::exception_ptr failure;
  try {
    response = co_await client->send(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  // A change of the file is the cause, whatever the transport made of the aborted body.
  if (stream->changed()) throw FileChangedDuringUpload();
  if (failure) std::rethrow_exception(failure);
  const QString path = QStringLiteral("/warehouse/computers/file-requests/upload");
  const ordered_json& data = replyDataObject(*response, path);
  auto record = data.find("request");
  if (record == data.end() || !record->is_object()) {
    throw badReplyFailure(QStringLiteral("reply without a request object"), path);
  }
  co_return ComputerFileRequest::fromJson(*record);
}

}  // namespace velmora
