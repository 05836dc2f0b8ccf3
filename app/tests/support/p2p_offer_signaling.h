#pragma once

// The offering connection's service calls over the signed-in HTTP client, for tests against the
// stand-in: each call maps a failed request to RemoteApiFailure (status kept) and a cancelled
// one to RemoteFileCancelled; counters let tests see what was asked. Tests can hold a creation
// reply back (`holdCreation`) to act while it is in flight.
#include <functional>
#include <memory>

#include "application/remote_p2p_connection.h"
#include "data/assistant_api.h"
#include "data/assistant_api_transfers.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"

namespace test_api {

class StandInP2PSignaling : public velmora::RemoteP2PSignaling {
 public:
  using Json = nlohmann::ordered_json;
  explicit StandInP2PSignaling(velmora::AssistantHttpClientProvider client) : client_(std::move(client)) {}

  // Runs after the creation request was answered and before its record is handed back.
  std::function<void()> onCreated;
  int creations = 0;
  int polls = 0;
  std::vector<QStringList> candidatePosts;

  QCoro::Task<velmora::WebRtcPeerConfig> iceConfiguration(
      std::shared_ptr<velmora::RemoteFileCancellation> cancellation) override {
    if (cancellation->isCancelled()) throw velmora::RemoteFileCancelled();
    auto client = client_();
    velmora::IceConfiguration ice = co_await velmora::readIceConfiguration(client);
    if (cancellation->isCancelled()) throw velmora::RemoteFileCancelled();
    velmora::WebRtcPeerConfig config;
    config.iceServers = ice.iceServers.is_array() ? ice.iceServers : Json::array();
    config.transportPolicy = ice.iceTransportPolicy;
    co_return config;
  }
  QCoro::Task<velmora::ComputerP2PSession> createP2PSession(velmora::RemoteP2PTarget target, QString sdp) override {
    return create(target, sdp, nullptr, false);
  }
  QCoro::Task<velmora::ComputerP2PSession> createP2PArchive(velmora::RemoteP2PTarget target, QString sdp) override {
    return create(target, sdp, "archive", false);
  }
  QCoro::Task<velmora::ComputerP2PSession> createP2PThumbnail(velmora::RemoteP2PTarget target, QString sdp) override {
    return create(target, sdp, "thumbnail", false);
  }
  QCoro::Task<velmora::ComputerP2PSession> createP2PRange(velmora::RemoteP2PTarget target, QString sdp,
                                                          std::shared_ptr<velmora::RemoteFileCancellation>) override {
    return create(target, sdp, "file", true);
  }
  QCoro::Task<velmora::ComputerP2PSession> p2pSession(
      std::int64_t id, std::shared_ptr<velmora::RemoteFileCancellation> cancellation) override {
    ++polls;
    Json data =
        co_await call("GET", "/warehouse/computers/p2p-sessions/" + QString::number(id), std::nullopt, cancellation);
    co_return velmora::ComputerP2PSession::fromJson(data.at("session"));
  }
  QCoro::Task<void> sendP2PCandidates(std::int64_t id, QStringList candidates,
                                      std::shared_ptr<velmora::RemoteFileCancellation> cancellation) override {
    candidatePosts.push_back(candidates);
    Json list = Json::array();
    for (const QString& c : candidates) list.push_back(c.toStdString());
    Json body = Json::object();
    body["role"] = "mobile";
    body["candidates"] = std::move(list);
    co_await call("POST", "/warehouse/computers/p2p-sessions/" + QString::number(id) + "/candidates", std::move(body),
                  cancellation);
  }
  QCoro::Task<void> finishP2PSession(std::int64_t id, QString status, QString errorMessage) override {
    Json body = Json::object();
    body["status"] = status.toStdString();
    body["error_message"] = errorMessage.toStdString();
    co_await call("POST", "/warehouse/computers/p2p-sessions/" + QString::number(id) + "/status", std::move(body),
                  nullptr);
  }

 private:
  QCoro::Task<velmora::ComputerP2PSession> create(velmora::RemoteP2PTarget target, QString sdp, const char* mode,
                                                  bool range) {
    ++creations;
    Json body = Json::object();
    if (mode) body["mode"] = mode;
    if (range) body["range"] = true;
    body["computer_id"] = target.computerId;
    body["folder_id"] = target.folderId;
    body["relative_path"] = target.relativePath.toStdString();
    body["offer_sdp"] = sdp.toStdString();
    Json data = co_await call("POST", "/warehouse/computers/p2p-sessions", std::move(body), nullptr);
    if (onCreated) onCreated();
    co_return velmora::ComputerP2PSession::fromJson(data.at("session"));
  }

  QCoro::Task<Json> call(QByteArray method, QString path, std::optional<Json> body,
                         std::shared_ptr<velmora::RemoteFileCancellation> cancellation) {
    if (cancellation && cancellation->isCancelled()) throw velmora::RemoteFileCancelled();
    velmora::AssistantHttpRequest request;
    request.method = method;
    request.path = path;
    request.body = std::move(body);
    auto abort = std::make_shared<velmora::AssistantCancellation>();
    request.cancellation = abort;
    std::function<void()> remove;
    if (cancellation) remove = cancellation->listen([abort] { abort->cancel(QStringLiteral("cancelled")); });
    std::optional<velmora::AssistantHttpResponse> response;
    std::optional<int> status;
    bool failed = false;
    try {
      auto client = client_();
      response = co_await client->send(std::move(request));
    } catch (const velmora::AssistantHttpFailure& e) {
      failed = true;
      status = e.statusCode();
    }
    if (remove) remove();
    if (cancellation && cancellation->isCancelled()) throw velmora::RemoteFileCancelled();
    if (failed) throw velmora::RemoteApiFailure("无法访问远程电脑，请检查网络后重试", status);
    Json data = velmora::replyDataObject(*response, path);
    co_return data;
  }

  velmora::AssistantHttpClientProvider client_;
};

}  // namespace test_api
