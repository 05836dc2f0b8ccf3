#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

#include "data/remote_files/remote_files_api.h"
#include "domain/pool/shared_delete_task.h"
#include "domain/pool/shared_pool_item.h"
#include "transport/http/assistant_http_client.h"

namespace velmora {

// The service's delete tasks of moves between computers ("/warehouse/computers/delete-tasks/…",
// receive time-out 5 s). Every call is bound to its cancellation: RemoteFileCancelled when it
// fired (before sending nothing goes out), RemoteApiFailure with the status otherwise:
// "原文件已变化或移动任务已失效" for a 409, "无法联系来源设备完成移动" for everything else.
class SharedDeleteApi {
 public:
  static constexpr const char* kTaskInvalid = "原文件已变化或移动任务已失效";
  static constexpr const char* kUnreachable = "无法联系来源设备完成移动";

  virtual ~SharedDeleteApi() = default;
  // The tasks waiting for this computer.
  virtual QCoro::Task<std::vector<SharedDeleteTask>> pending(RemoteFileToken cancel) = 0;
  virtual QCoro::Task<SharedDeleteTask> status(QString taskId, RemoteFileToken cancel) = 0;
  // Creates the task for a move of `item` out of another computer's share.
  virtual QCoro::Task<SharedDeleteTask> start(QString taskId, SharedPoolItem item, MoveDisposition disposition,
                                              RemoteFileToken cancel) = 0;
  // The body holds only the members given.
  virtual QCoro::Task<void> update(QString taskId, SharedDeleteUpdate update, RemoteFileToken cancel,
                                   std::optional<QString> digest = std::nullopt,
                                   std::optional<SharedDeleteReceipt> receipt = std::nullopt,
                                   std::optional<QString> stamp = std::nullopt) = 0;
};

// The delete tasks on the session's HTTP client (AssistantApi::httpClient). Every call carries
// an abort handle of its own bound to its cancellation, so only that cancellation ends it.
class SharedDeleteClient final : public SharedDeleteApi {
 public:
  static constexpr std::chrono::milliseconds kReceiveTimeout{5000};

  explicit SharedDeleteClient(std::shared_ptr<AssistantHttpClient> client) : client_(std::move(client)) {}

  QCoro::Task<std::vector<SharedDeleteTask>> pending(RemoteFileToken cancel) override;
  QCoro::Task<SharedDeleteTask> status(QString taskId, RemoteFileToken cancel) override;
  QCoro::Task<SharedDeleteTask> start(QString taskId, SharedPoolItem item, MoveDisposition disposition,
                                      RemoteFileToken cancel) override;
  QCoro::Task<void> update(QString taskId, SharedDeleteUpdate update, RemoteFileToken cancel,
                           std::optional<QString> digest = std::nullopt,
                           std::optional<SharedDeleteReceipt> receipt = std::nullopt,
                           std::optional<QString> stamp = std::nullopt) override;

 private:
  // The reply's data object (empty unless it is an object).
  QCoro::Task<nlohmann::ordered_json> call(QByteArray method, QString path, RemoteFileToken cancel,
                                           std::optional<nlohmann::ordered_json> body = std::nullopt);

  std::shared_ptr<AssistantHttpClient> client_;
};

// A new client on the current session's REST client for each use; null while signed out.
using SharedDeleteApiFactory = std::function<std::shared_ptr<SharedDeleteApi>()>;

}  // namespace velmora
