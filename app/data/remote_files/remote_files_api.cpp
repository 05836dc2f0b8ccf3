#include "data/remote_files/remote_files_api.h"

#include "files/remote_files_failure.h"

namespace velmora {

using nlohmann::ordered_json;

namespace {

const QString kComputers = QStringLiteral("/warehouse/computers");
const QString kSessions = QStringLiteral("/warehouse/computers/p2p-sessions");

QString folderPath(std::int64_t computerId, std::int64_t folderId) {
  return QStringLiteral("/warehouse/computers/%1/folders/%2").arg(computerId).arg(folderId);
}

QString filePath(const RemoteComputerFileEntry& entry) {
  return folderPath(entry.computerId, entry.folderId) + QStringLiteral("/files");
}

std::string utf8(const QString& text) { return text.toStdString(); }

ordered_json sessionBody(std::int64_t computerId, std::int64_t folderId, const QString& relativePath,
                         const QString& offerSdp, ordered_json body = ordered_json::object()) {
  body["computer_id"] = computerId;
  body["folder_id"] = folderId;
  body["relative_path"] = utf8(relativePath);
  body["offer_sdp"] = utf8(offerSdp);
  return body;
}

// Removes the listener on every way out of the call.
struct ListenerScope {
  RemoteFileCancellation::Remover remove;
  ~ListenerScope() {
    if (remove) remove();
  }
};

}  // namespace

std::exception_ptr remoteFilesFailureOf(const QByteArray& method, const QString& path,
                                        const AssistantHttpFailure& failure) {
  std::string message;
  if (const ordered_json& body = failure.responseBody(); body.is_object()) {
    if (auto it = body.find("message"); it != body.end() && it->is_string()) message = it->get<std::string>();
  }
  const bool uploadPost = method == "POST" && path.endsWith(QLatin1String("/uploads"));
  if (uploadPost && message == "file too large") {
    return std::make_exception_ptr(RemoteFilesFailure(remote_files_text::kFileTooLarge));
  }
  if ((uploadPost && failure.statusCode() == 409) || message == "computer LAN session unavailable" ||
      message == "computer offline") {
    return std::make_exception_ptr(RemoteApiFailure(remote_files_text::kPeerUnavailable, failure.statusCode()));
  }
  return std::make_exception_ptr(RemoteApiFailure(remote_files_text::kUnreachable, failure.statusCode()));
}

QCoro::Task<AssistantHttpResponse> sendCancellable(
    AssistantHttpClient& client, AssistantHttpRequest request, RemoteFileToken cancel,
    std::function<std::exception_ptr(const AssistantHttpFailure&)> mapFailure) {
  const AssistantCancellationPtr handle = request.cancellation;
  ListenerScope listener;
  if (cancel && handle) listener.remove = cancel->listen([handle] { handle->cancel(QStringLiteral("cancelled")); });
  std::optional<AssistantHttpResponse> response;
  std::optional<AssistantHttpFailure> failure;
  try {
    response = co_await client.send(std::move(request));
  } catch (const AssistantHttpFailure& f) {
    failure = f;
  }
  if (failure) {
    if (cancel && cancel->isCancelled()) throw RemoteFileCancelled();
    std::rethrow_exception(mapFailure(*failure));
  }
  co_return std::move(*response);
}

QCoro::Task<ordered_json> RemoteFilesApi::call(QByteArray method, QString path, Call options) {
  AssistantHttpRequest request;
  request.method = method;
  request.path = path;
  request.query = std::move(options.query);
  request.body = std::move(options.body);
  // A handle of its own keeps the session's end from aborting the call; without one the
  // client's interceptor attaches the session's.
  AssistantCancellationPtr handle;
  if (options.cancel || options.cleanup) handle = std::make_shared<AssistantCancellation>();
  request.cancellation = handle;
  if (options.cleanup) request.receiveTimeout = kCleanupReceiveTimeout;
  const RemoteFileToken cancel = options.cancel;
  if (cancel && cancel->isCancelled()) throw RemoteFileCancelled();
  const AssistantHttpResponse response = co_await sendCancellable(
      *client_, std::move(request), cancel,
      [&](const AssistantHttpFailure& failure) { return remoteFilesFailureOf(method, path, failure); });
  const ordered_json& body = response.body;
  if (!body.is_object()) throw RemoteFilesReplyError("reply is not an object");
  auto data = body.find("data");
  if (data == body.end() || data->is_null()) co_return ordered_json::object();
  if (!data->is_object()) throw RemoteFilesReplyError("reply key data is not an object");
  ordered_json result = *data;
  co_return result;
}

QCoro::Task<std::vector<SharedDeviceFiles>> RemoteFilesApi::sharedItems(RemoteFileToken cancel) {
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("online_only"), QStringLiteral("1"));
  Call options{cancel, false, std::nullopt, query};
  const ordered_json data = co_await call("GET", kComputers + "/shared-items", std::move(options));
  co_return readSharedItems(data);
}

QCoro::Task<std::vector<RemoteComputerFileEntry>> RemoteFilesApi::files(std::int64_t computerId, std::int64_t folderId,
                                                                        QString parentPath, RemoteFileToken cancel) {
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("parent_path"), parentPath);
  Call options{cancel, false, std::nullopt, query};
  const ordered_json data = co_await call("GET", folderPath(computerId, folderId) + "/files", std::move(options));
  co_return readRemoteFiles(data);
}

QCoro::Task<QString> RemoteFilesApi::ticket(RemoteComputerFileEntry entry, RemoteFileToken cancel) {
  ordered_json body = {{"relative_path", utf8(entry.relativePath)}};
  Call options{cancel, false, body, {}};
  const ordered_json data = co_await call("POST", filePath(entry) + "/ticket", std::move(options));
  co_return readTicketUrl(data);
}

QCoro::Task<QString> RemoteFilesApi::archiveReadTicket(std::int64_t computerId, std::int64_t folderId,
                                                       QString relativePath, RemoteFileToken cancel) {
  ordered_json body = {{"relative_path", utf8(relativePath)}};
  Call options{cancel, false, body, {}};
  const ordered_json data =
      co_await call("POST", folderPath(computerId, folderId) + "/lan-archive-ticket", std::move(options));
  co_return readTicketUrl(data);
}

QCoro::Task<RemoteFileRequest> RemoteFilesApi::requestFile(RemoteComputerFileEntry entry) {
  ordered_json body = {{"relative_path", utf8(entry.relativePath)}};
  Call options{nullptr, false, body, {}};
  const ordered_json data = co_await call("POST", filePath(entry) + "/request", std::move(options));
  co_return readRemoteFileRequest(requiredReplyObject(data, "request"));
}

QCoro::Task<RemoteFileRequest> RemoteFilesApi::fileRequest(std::int64_t id, RemoteFileToken cancel) {
  Call options{cancel, false, std::nullopt, {}};
  const ordered_json data =
      co_await call("GET", kComputers + "/file-requests/" + QString::number(id), std::move(options));
  co_return readRemoteFileRequest(requiredReplyObject(data, "request"));
}

QCoro::Task<void> RemoteFilesApi::cancelFileRequest(std::int64_t id) {
  Call options{nullptr, true, std::nullopt, {}};
  co_await call("POST", kComputers + "/file-requests/" + QString::number(id) + "/cancel", std::move(options));
}

QCoro::Task<ComputerP2PSession> RemoteFilesApi::createSession(ordered_json body, RemoteFileToken cancel) {
  Call options{cancel, false, std::move(body), {}};
  const ordered_json data = co_await call("POST", kSessions, std::move(options));
  co_return ComputerP2PSession::fromJson(requiredReplyObject(data, "session"));
}

QCoro::Task<ComputerP2PSession> RemoteFilesApi::createP2PSession(RemoteComputerFileEntry entry, QString offerSdp) {
  co_return co_await createSession(sessionBody(entry.computerId, entry.folderId, entry.relativePath, offerSdp),
                                   nullptr);
}

QCoro::Task<ComputerP2PSession> RemoteFilesApi::createP2PArchive(std::int64_t computerId, std::int64_t folderId,
                                                                 QString relativePath, QString offerSdp) {
  ordered_json body = {{"mode", "archive"}};
  co_return co_await createSession(sessionBody(computerId, folderId, relativePath, offerSdp, std::move(body)), nullptr);
}

QCoro::Task<ComputerP2PSession> RemoteFilesApi::createP2PThumbnail(std::int64_t computerId, std::int64_t folderId,
                                                                   QString directoryPath, QString offerSdp) {
  ordered_json body = {{"mode", "thumbnail"}};
  co_return co_await createSession(sessionBody(computerId, folderId, directoryPath, offerSdp, std::move(body)),
                                   nullptr);
}

QCoro::Task<ComputerP2PSession> RemoteFilesApi::createP2PRange(RemoteComputerFileEntry entry, QString offerSdp,
                                                               RemoteFileToken cancel) {
  ordered_json body = ordered_json::object();
  body["mode"] = "file";
  body["range"] = true;
  co_return co_await createSession(
      sessionBody(entry.computerId, entry.folderId, entry.relativePath, offerSdp, std::move(body)), cancel);
}

QCoro::Task<ComputerP2PSession> RemoteFilesApi::p2pSession(std::int64_t id, RemoteFileToken cancel) {
  Call options{cancel, false, std::nullopt, {}};
  const ordered_json data = co_await call("GET", kSessions + "/" + QString::number(id), std::move(options));
  co_return ComputerP2PSession::fromJson(requiredReplyObject(data, "session"));
}

QCoro::Task<void> RemoteFilesApi::sendP2PCandidates(std::int64_t id, QStringList candidates, RemoteFileToken cancel) {
  ordered_json list = ordered_json::array();
  for (const QString& candidate : candidates) list.push_back(utf8(candidate));
  ordered_json body = ordered_json::object();
  body["role"] = "mobile";
  body["candidates"] = std::move(list);
  Call options{cancel, false, std::move(body), {}};
  co_await call("POST", kSessions + "/" + QString::number(id) + "/candidates", std::move(options));
}

QCoro::Task<void> RemoteFilesApi::finishP2PSession(std::int64_t id, QString status, QString errorMessage) {
  ordered_json body = ordered_json::object();
  body["status"] = utf8(status);
  body["error_message"] = utf8(errorMessage);
  Call options{nullptr, true, std::move(body), {}};
  co_await call("POST", kSessions + "/" + QString::number(id) + "/status", std::move(options));
}

QCoro::Task<IceConfiguration> RemoteFilesApi::iceConfiguration(RemoteFileToken cancel) {
  auto handle = std::make_shared<AssistantCancellation>();
  ListenerScope listener;
  if (cancel) listener.remove = cancel->listen([handle] { handle->cancel(QStringLiteral("cancelled")); });
  co_return co_await readIceConfiguration(client_, handle);
}

QCoro::Task<RemoteUploadSlot> RemoteFilesApi::createUpload(std::int64_t computerId, QString destinationPath,
                                                           QString fileName, std::int64_t size, std::int64_t folderId,
                                                           QString mimeType, RemoteTransferConflictPolicy policy) {
  ordered_json body = ordered_json::object();
  body["destination_path"] = utf8(destinationPath);
  body["file_name"] = utf8(fileName);
  body["file_size"] = size;
  body["mime_type"] = utf8(mimeType);
  body["sha256"] = "";
  body["conflict_policy"] = toString(policy);
  Call options{nullptr, false, std::move(body), {}};
  const ordered_json data = co_await call("POST", folderPath(computerId, folderId) + "/uploads", std::move(options));
  co_return readUploadSlot(data);
}

QCoro::Task<ShareUploadIntent> RemoteFilesApi::startShareUpload(QString mimeType, QString fileName,
                                                                RemoteTransferConflictPolicy policy, std::int64_t size,
                                                                ShareCopyTarget target, bool directory,
                                                                std::optional<std::int64_t> sourceFolder) {
  ordered_json body = ordered_json::object();
  body["destination_path"] = utf8(target.destinationPath);
  body["file_name"] = utf8(fileName);
  body["file_size"] = size;
  body["mime_type"] = utf8(mimeType);
  body["conflict_policy"] = toString(policy);
  if (directory) body["is_directory"] = true;
  body["pull"] = true;
  if (sourceFolder) body["source_folder_id"] = *sourceFolder;
  const QString path = folderPath(target.device.computerId, target.folder.folderId) + "/uploads";
  Call options{nullptr, false, std::move(body), {}};
  const ordered_json data = co_await call("POST", path, std::move(options));
  co_return readShareUploadIntent(requiredReplyObject(data, "task"));
}

QCoro::Task<ShareUploadIntent> RemoteFilesApi::startArchive(ShareCopyTarget target, QString fileName, std::int64_t size,
                                                            RemoteTransferConflictPolicy policy,
                                                            std::optional<std::int64_t> sourceFolder) {
  ordered_json body = ordered_json::object();
  body["archive"] = true;
  if (sourceFolder) {
    body["pull"] = true;
    body["source_folder_id"] = *sourceFolder;
  }
  body["is_directory"] = true;
  body["destination_path"] = utf8(target.destinationPath);
  body["file_name"] = utf8(fileName);
  body["file_size"] = size;
  body["conflict_policy"] = toString(policy);
  const QString path = folderPath(target.device.computerId, target.folder.folderId) + "/uploads";
  Call options{nullptr, false, std::move(body), {}};
  const ordered_json data = co_await call("POST", path, std::move(options));
  co_return readShareUploadIntent(requiredReplyObject(data, "task"));
}

QCoro::Task<ShareUploadIntent> RemoteFilesApi::startInboxUpload(bool archive, RemoteComputerFileDevice device,
                                                                QString sha256, QString fileName,
                                                                RemoteTransferConflictPolicy policy, std::int64_t size,
                                                                QString mime,
                                                                std::optional<std::int64_t> sourceFolder) {
  ordered_json body = ordered_json::object();
  body["inbox"] = true;
  body["destination_path"] = "";
  body["file_name"] = utf8(fileName);
  body["file_size"] = size;
  body["mime_type"] = utf8(mime);
  body["conflict_policy"] = toString(policy);
  if (archive) {
    body["archive"] = true;
  } else {
    body["sha256"] = utf8(sha256);
  }
  if (sourceFolder) {
    body["pull"] = true;
    body["source_folder_id"] = *sourceFolder;
  }
  const QString path = kComputers + "/" + QString::number(device.computerId) + "/inbox/uploads";
  Call options{nullptr, false, std::move(body), {}};
  const ordered_json data = co_await call("POST", path, std::move(options));
  co_return readShareUploadIntent(requiredReplyObject(data, "task"));
}

QCoro::Task<ShareUploadIntent> RemoteFilesApi::uploadStatus(std::int64_t id, RemoteFileToken cancel) {
  Call options{cancel, false, std::nullopt, {}};
  const ordered_json data = co_await call("GET", kComputers + "/uploads/" + QString::number(id), std::move(options));
  co_return readShareUploadIntent(requiredReplyObject(data, "task"));
}

QCoro::Task<std::vector<ShareUploadIntent>> RemoteFilesApi::pendingShareUploads(QString deviceId,
                                                                                RemoteFileToken cancel) {
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("device_id"), deviceId);
  Call options{cancel, false, std::nullopt, query};
  const ordered_json data = co_await call("GET", kComputers + "/uploads/pending", std::move(options));
  co_return readShareUploadTasks(data);
}

QCoro::Task<void> RemoteFilesApi::cancelUpload(std::int64_t id) {
  Call options{nullptr, true, std::nullopt, {}};
  co_await call("POST", kComputers + "/uploads/" + QString::number(id) + "/cancel", std::move(options));
}

QCoro::Task<void> RemoteFilesApi::failUpload(std::int64_t id, QString errorMessage) {
  ordered_json body = {{"error_message", utf8(errorMessage)}};
  Call options{nullptr, true, std::move(body), {}};
  co_await call("POST", kComputers + "/uploads/" + QString::number(id) + "/fail", std::move(options));
}

}  // namespace velmora
