#include "data/pool/shared_delete_api.h"

#include <string>

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include "files/remote_files_failure.h"

namespace velmora {

using nlohmann::ordered_json;

namespace {

const QString kTasks = QStringLiteral("/warehouse/computers/delete-tasks/");

// The id comes from another computer: one path segment, whatever it holds. Dot segments would
// be resolved on the way (to another endpoint), so no call is made for them.
QString taskPath(const QString& taskId) {
  if (taskId.isEmpty() || taskId == QLatin1String(".") || taskId == QLatin1String("..")) {
    throw RemoteApiFailure(SharedDeleteApi::kTaskInvalid);
  }
  return kTasks + QString::fromLatin1(QUrl::toPercentEncoding(taskId));
}

std::string deleteTaskUtf8(const QString& text) { return text.toStdString(); }

// The HTTP client hands out JSON as it parsed it (within its depth limit); the task readers
// take Qt's form.
QJsonObject qtObject(const ordered_json& object) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(object.dump())).object();
}

SharedDeleteTask replyTask(const ordered_json& data) {
  const auto task = data.find("task");
  if (task == data.end() || !task->is_object()) throw RemoteFilesReplyError("reply key task is not an object");
  return SharedDeleteTask::fromJson(qtObject(*task));
}

void throwIfCancelled(const RemoteFileToken& cancel) {
  if (cancel && cancel->isCancelled()) throw RemoteFileCancelled();
}

}  // namespace

QCoro::Task<ordered_json> SharedDeleteClient::call(QByteArray method, QString path, RemoteFileToken cancel,
                                                   std::optional<ordered_json> body) {
  throwIfCancelled(cancel);
  AssistantHttpRequest request;
  request.method = method;
  request.path = path;
  request.body = std::move(body);
  request.receiveTimeout = kReceiveTimeout;
  auto handle = std::make_shared<AssistantCancellation>();
  request.cancellation = handle;
  const AssistantHttpResponse response =
      co_await sendCancellable(*client_, std::move(request), cancel, [](const AssistantHttpFailure& failure) {
        const std::optional<int> status = failure.statusCode();
        return std::make_exception_ptr(RemoteApiFailure(status == 409 ? kTaskInvalid : kUnreachable, status));
      });
  const ordered_json& reply = response.body;
  if (reply.is_object()) {
    const auto data = reply.find("data");
    if (data != reply.end() && data->is_object()) {
      ordered_json result = *data;
      co_return result;
    }
  }
  co_return ordered_json::object();
}

QCoro::Task<std::vector<SharedDeleteTask>> SharedDeleteClient::pending(RemoteFileToken cancel) {
  const ordered_json data = co_await call("GET", kTasks + QStringLiteral("pending"), cancel);
  co_return readSharedDeleteTasks(qtObject(data));
}

QCoro::Task<SharedDeleteTask> SharedDeleteClient::status(QString taskId, RemoteFileToken cancel) {
  throwIfCancelled(cancel);
  const ordered_json data = co_await call("GET", taskPath(taskId), cancel);
  co_return replyTask(data);
}

QCoro::Task<SharedDeleteTask> SharedDeleteClient::start(QString taskId, SharedPoolItem item,
                                                        MoveDisposition disposition, RemoteFileToken cancel) {
  throwIfCancelled(cancel);
  ordered_json body = ordered_json::object();
  body["source_id"] = item.device.computerId;
  body["folder_id"] = item.folder.folderId;
  body["relative_path"] = deleteTaskUtf8(item.relativePath());
  body["directory"] = item.directory();
  body["disposition"] = std::string(moveDispositionName(disposition));
  const ordered_json data = co_await call("PUT", taskPath(taskId), cancel, std::move(body));
  co_return replyTask(data);
}

QCoro::Task<void> SharedDeleteClient::update(QString taskId, SharedDeleteUpdate update, RemoteFileToken cancel,
                                             std::optional<QString> digest, std::optional<SharedDeleteReceipt> receipt,
                                             std::optional<QString> stamp) {
  throwIfCancelled(cancel);
  ordered_json body = ordered_json::object();
  if (digest) body["content_digest"] = deleteTaskUtf8(*digest);
  if (stamp) body["source_stamp"] = deleteTaskUtf8(*stamp);
  if (receipt) body["receipt"] = wireText(*receipt);
  co_await call("POST", taskPath(taskId) + QLatin1Char('/') + QLatin1String(toString(update)), cancel, std::move(body));
}

}  // namespace velmora
