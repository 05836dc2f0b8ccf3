#pragma once

// Folder read tickets asked of the service stand-in over the signed-in HTTP client, the way the
// remote-files REST client asks the service.
#include <memory>

#include "application/remote_files/archive_receiver.h"
#include "data/service/assistant_api.h"
#include "files/remote_files_failure.h"

namespace test_api {

class StandInArchiveTickets final : public velmora::ArchiveReadTickets {
 public:
  explicit StandInArchiveTickets(velmora::AssistantHttpClientProvider client) : client_(std::move(client)) {}

  QCoro::Task<QString> archiveReadTicket(std::int64_t computerId, std::int64_t folderId, QString relativePath,
                                         std::shared_ptr<velmora::RemoteFileCancellation> cancellation) override {
    cancellation->check();
    ++asked;
    // QStringLiteral does not compile inside a coroutine with g++ 12.
    const QString path =
        QString::fromLatin1("/warehouse/computers/%1/folders/%2/lan-archive-ticket").arg(computerId).arg(folderId);
    std::optional<int> status;
    bool failed = false;
    QString url;
    try {
      auto client = client_();
      nlohmann::ordered_json body = nlohmann::ordered_json::object();
      body["relative_path"] = relativePath.toStdString();
      const velmora::AssistantHttpResponse response = co_await client->post(path, std::move(body));
      const auto& data = velmora::replyDataObject(response, path);
      url = QString::fromStdString(data.at("ticket").value("url", ""));
    } catch (const velmora::AssistantHttpFailure& failure) {
      failed = true;
      status = failure.statusCode();
    }
    if (cancellation->isCancelled()) throw velmora::RemoteFileCancelled();
    if (failed) throw velmora::RemoteApiFailure("目标电脑的传输不可用，请确认对方在线", status);
    co_return url;
  }

  int asked = 0;

 private:
  velmora::AssistantHttpClientProvider client_;
};

}  // namespace test_api
