#include "data/warehouse_desktop_remote_api.h"

#include "domain/desktop_computer_list.h"

namespace velmora {

using nlohmann::ordered_json;

namespace {

QString computerPath(int64_t id) { return QStringLiteral("/warehouse/computers/") + QString::number(id); }

}  // namespace

WarehouseDesktopRemoteApi::WarehouseDesktopRemoteApi(std::shared_ptr<AssistantHttpClient> client, bool viewerAvailable,
                                                     bool peripheralViewerAvailable)
    : client_(std::move(client)),
      viewerAvailable_(viewerAvailable),
      peripheralViewerAvailable_(peripheralViewerAvailable) {}

AssistantHttpRequest WarehouseDesktopRemoteApi::request(QByteArray method, QString path) const {
  AssistantHttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.sendTimeout = kTimeout;
  r.receiveTimeout = kTimeout;
  return r;
}

QCoro::Task<std::vector<DesktopRemoteComputer>> WarehouseDesktopRemoteApi::list(std::string ownDeviceId) {
  const QString path = QStringLiteral("/warehouse/computers");
  AssistantHttpRequest r = request("GET", path);
  r.query.addQueryItem(QStringLiteral("include_prelogin"), QStringLiteral("1"));
  auto client = client_;
  AssistantHttpResponse response = co_await client->send(std::move(r));
  const ordered_json& data = replyDataObject(response, path);
  try {
    co_return readDesktopComputerList(data, ownDeviceId, peripheralViewerAvailable_);
  } catch (const DesktopComputerListFormatError& error) {
    throw badReplyFailure(QString::fromUtf8(error.what()), path);
  }
}

QCoro::Task<void> WarehouseDesktopRemoteApi::setSaved(int64_t computerId, bool saved) {
  AssistantHttpRequest r = request("PUT", computerPath(computerId) + QStringLiteral("/saved"));
  r.body = ordered_json{{"saved", saved}};
  auto client = client_;
  std::exception_ptr failure;
  try {
    co_await client->send(std::move(r));
  } catch (const AssistantHttpFailure&) {
    failure = std::current_exception();
  }
  if (failure) {
    throw DesktopRemoteFailure(assistantErrorMessage(failure, QStringLiteral("保存状态更新失败")).toStdString());
  }
}

QCoro::Task<void> WarehouseDesktopRemoteApi::remove(int64_t computerId) {
  auto client = client_;
  std::exception_ptr failure;
  try {
    co_await client->send(request("DELETE", computerPath(computerId)));
  } catch (const AssistantHttpFailure&) {
    failure = std::current_exception();
  }
  if (failure) throw DesktopRemoteFailure(assistantErrorMessage(failure, QStringLiteral("删除设备失败")).toStdString());
}

}  // namespace velmora
