#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include "files/remote_file_cancellation.h"
#include "transport/http/assistant_http_client.h"

namespace velmora {

// The batch of files of one remote folder whose thumbnails are asked for.
struct ThumbnailFolderRecord {
  QString address;  // the device's LAN base URL
  std::int64_t computer = 0;
  std::int64_t folder = 0;
  QString prefix;  // the folder's path inside the share; empty at the top
};

struct SharedThumbnailReply {
  std::optional<QByteArray> jpeg;  // an acceptable thumbnail
  bool pending = false;            // 202: not ready yet
  std::optional<QString> requestId;
};

struct SharedThumbnailTicket {
  std::int64_t expiryMicros = 0;
  QString url;
};

// Readers of the service's replies, untrusted bytes: a body that is not JSON, or nests deeper
// than the reply depth limit of the HTTP client, fails as RemoteFilesFailure
// "缩略图服务的回复无法读取" before it is parsed.
// The id of a relayed request that is not ready yet (202), when the reply names one.
std::optional<QString> sharedThumbnailRequestId(const QByteArray& body);
// A LAN thumbnail ticket; RemoteFilesFailure "缩略图票据不可用" when it lacks its parts.
SharedThumbnailTicket sharedThumbnailTicketOf(const QByteArray& body);

// The service's thumbnail relay and LAN thumbnail tickets, on the HTTP client of the current
// API binding. Every reply body is capped at 65,536 bytes while it arrives and may pause at
// most 4 seconds. Failures: RemoteApiFailure "缩略图不可用" (connection, client time-out, an
// HTTP error), RemoteFileIntegrityFailure "缩略图超过大小上限", RemoteFilesFailure
// "缩略图票据不可用", RemoteFileCancelled; a pause over 4 seconds fails as the client's time-out.
class SharedThumbnailApi {
 public:
  using Token = std::shared_ptr<RemoteFileCancellation>;
  static constexpr qint64 kMaxReplyBytes = 65536;
  static constexpr std::chrono::milliseconds kReplyGap{4000};

  explicit SharedThumbnailApi(std::shared_ptr<AssistantHttpClient> client) : client_(std::move(client)) {}

  QCoro::Task<SharedThumbnailReply> request(ThumbnailFolderRecord folder, QString relativePath, Token token);
  QCoro::Task<SharedThumbnailReply> get(QString requestId, Token token);
  QCoro::Task<SharedThumbnailTicket> ticket(ThumbnailFolderRecord folder, Token token);
  // The answer to a relayed request: the JPEG, or an empty body when there is none.
  QCoro::Task<void> complete(QString requestId, std::optional<QByteArray> jpeg, Token token);

 private:
  struct Reply {
    int status = 0;
    QByteArray body;
  };
  QCoro::Task<Reply> send(QByteArray method, QString path, Token token, std::optional<nlohmann::ordered_json> json,
                          std::optional<QByteArray> raw);

  std::shared_ptr<AssistantHttpClient> client_;
};

}  // namespace velmora
