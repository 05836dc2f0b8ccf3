// The shared pool's change notice of the stand-in: publications, withdrawals and manifest
// commits of shares announced to the account's sockets, as the service tells the pages that
// show other devices' shares.
#include <QUrl>
#include <QUrlQuery>

#include "service_stand_in/service_stand_in.h"

namespace velmora::stand_in {

using nlohmann::ordered_json;

void ServiceStandIn::announceShareChange(const QString& method, const QString& path, const RecordedRequest& request,
                                         const ScriptedReply& reply, const QString& token) {
  if (!announceShareChanges_ || reply.status != 200) return;
  const ordered_json body = request.json();
  std::string device;
  std::string local;
  const QString folders = QStringLiteral("/warehouse/computers/folders");
  if (method == "POST" && (path == folders || path == "/warehouse/computers/files/manifests/commit")) {
    if (body.is_object()) {
      device = body.value("device_id", "");
      local = body.value("local_id", "");
    }
  } else if (method == "DELETE" && path.startsWith(folders + QLatin1Char('/'))) {
    device = QUrlQuery(request.query).queryItemValue(QStringLiteral("device_id")).toStdString();
    local = QUrl::fromPercentEncoding(path.mid(folders.size() + 1).toLatin1()).toStdString();
  } else {
    return;
  }
  pushEvent(token, QStringLiteral("warehouse_shared_changed"), {{"device_id", device}, {"local_id", local}});
}

}  // namespace velmora::stand_in
