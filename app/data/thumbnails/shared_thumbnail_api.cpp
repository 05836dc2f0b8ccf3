#include "data/thumbnails/shared_thumbnail_api.h"

#include "core/json_depth.h"
#include "domain/thumbnails/shared_thumbnail.h"
#include "domain/time/iso_time.h"
#include "files/remote_files_failure.h"

namespace velmora {

namespace {

QString sharePath(const ThumbnailFolderRecord& folder) {
  return QStringLiteral("/warehouse/computers/%1/folders/%2").arg(folder.computer).arg(folder.folder);
}

constexpr const char* kUnreadableReply = "缩略图服务的回复无法读取";

// The "data" object of a JSON body, else an empty object. A body that is not UTF-8 JSON, or
// that nests too deep for the parser's recursion, fails.
nlohmann::ordered_json dataOf(const QByteArray& body) {
  const std::string_view text(body.constData(), static_cast<std::size_t>(body.size()));
  if (!jsonWithinDepth(text, kMaxReplyJsonDepth)) throw RemoteFilesFailure(kUnreadableReply);
  const auto json = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (json.is_discarded()) throw RemoteFilesFailure(kUnreadableReply);
  if (json.is_object()) {
    auto it = json.find("data");
    if (it != json.end() && it->is_object()) return *it;
  }
  return nlohmann::ordered_json::object();
}

SharedThumbnailReply jpegReply(int status, const QByteArray& body) {
  SharedThumbnailReply reply;
  if (status == 200 && validFileThumbnail(body)) reply.jpeg = body;
  reply.pending = status == 202;
  return reply;
}

}  // namespace

std::optional<QString> sharedThumbnailRequestId(const QByteArray& body) {
  const auto data = dataOf(body);
  if (auto it = data.find("request_id"); it != data.end() && it->is_string()) {
    return QString::fromStdString(it->get<std::string>());
  }
  return std::nullopt;
}

SharedThumbnailTicket sharedThumbnailTicketOf(const QByteArray& body) {
  const auto data = dataOf(body);
  const auto it = data.find("ticket");
  if (it == data.end() || !it->is_object()) throw RemoteFilesFailure("缩略图票据不可用");
  const auto url = it->find("url");
  const auto expires = it->find("expires_at");
  if (url == it->end() || !url->is_string() || expires == it->end() || !expires->is_string()) {
    throw RemoteFilesFailure("缩略图票据不可用");
  }
  const auto expiry = parseIsoMicros(QString::fromStdString(expires->get<std::string>()));
  if (!expiry) throw RemoteFilesFailure("缩略图票据不可用");
  return SharedThumbnailTicket{*expiry, QString::fromStdString(url->get<std::string>())};
}

QCoro::Task<SharedThumbnailApi::Reply> SharedThumbnailApi::send(QByteArray method, QString path, Token token,
                                                                std::optional<nlohmann::ordered_json> json,
                                                                std::optional<QByteArray> raw) {
  if (token && token->isCancelled()) throw RemoteFileCancelled();
  // A handle of its own: cancelling the binding's other requests leaves this one alone.
  auto handle = std::make_shared<AssistantCancellation>();
  RemoteFileCancellation::Remover unlisten;
  if (token) unlisten = token->listen([handle] { handle->cancel(QStringLiteral("cancelled")); });
  struct Unlisten {
    RemoteFileCancellation::Remover& remove;
    ~Unlisten() {
      if (remove) remove();
    }
  } unlistenAtEnd{unlisten};

  AssistantHttpRequest request;
  request.method = method;
  request.path = path;
  request.body = std::move(json);
  if (raw) {
    request.rawBody = std::move(raw);
    request.setHeader("content-type", "image/jpeg");
  }
  request.cancellation = handle;
  request.receiveTimeout = kReplyGap;
  request.rawReply = true;
  request.maxResponseBytes = kMaxReplyBytes;
  std::optional<AssistantHttpFailure> failure;
  AssistantHttpResponse response;
  try {
    response = co_await client_->send(std::move(request));
  } catch (const AssistantHttpFailure& f) {
    failure = f;
  }
  if (failure) {
    if (token && token->isCancelled()) throw RemoteFileCancelled();
    if (failure->kind() == AssistantHttpFailureKind::badData) {
      throw RemoteFileIntegrityFailure("缩略图超过大小上限");
    }
    if (failure->kind() == AssistantHttpFailureKind::receiveTimeout) throw *failure;  // the reply paused too long
    throw RemoteApiFailure("缩略图不可用", failure->statusCode());
  }
  if (token && token->isCancelled()) throw RemoteFileCancelled();
  co_return Reply{response.statusCode, response.rawBody};
}

QCoro::Task<SharedThumbnailReply> SharedThumbnailApi::request(ThumbnailFolderRecord folder, QString relativePath,
                                                              Token token) {
  nlohmann::ordered_json body = {{"path", relativePath.toStdString()}};
  const Reply reply = co_await send("POST", sharePath(folder) + "/thumbnail-requests", token, body, std::nullopt);
  if (reply.status != 202) co_return jpegReply(reply.status, reply.body);
  SharedThumbnailReply pending;
  pending.pending = true;
  pending.requestId = sharedThumbnailRequestId(reply.body);
  co_return pending;
}

QCoro::Task<SharedThumbnailReply> SharedThumbnailApi::get(QString requestId, Token token) {
  const Reply reply =
      co_await send("GET", "/warehouse/computers/thumbnail-requests/" + requestId, token, std::nullopt, std::nullopt);
  co_return jpegReply(reply.status, reply.body);
}

QCoro::Task<SharedThumbnailTicket> SharedThumbnailApi::ticket(ThumbnailFolderRecord folder, Token token) {
  nlohmann::ordered_json body = {{"prefix", folder.prefix.toStdString()}};
  const Reply reply = co_await send("POST", sharePath(folder) + "/thumbnail-ticket", token, body, std::nullopt);
  co_return sharedThumbnailTicketOf(reply.body);
}

QCoro::Task<void> SharedThumbnailApi::complete(QString requestId, std::optional<QByteArray> jpeg, Token token) {
  co_await send("PUT", "/warehouse/computers/thumbnail-requests/" + requestId, token, std::nullopt,
                jpeg.value_or(QByteArray()));
}

}  // namespace velmora
