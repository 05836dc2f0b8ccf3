#include "domain/transfers/served_file_request.h"

#include "domain/time/iso_time.h"

namespace velmora {

ServedFileRequest ServedFileRequest::fromJson(const nlohmann::ordered_json& json) {
  ServedFileRequest served;
  served.record = ComputerFileRequest::fromJson(json);
  if (!json.is_object()) return served;
  auto time = json.find("source_modified_at");
  if (time != json.end() && time->is_string()) {
    served.sourceModifiedMicros = parseIsoMicros(QString::fromStdString(time->get<std::string>()));
  }
  return served;
}

ComputerFileRequest withFileRequestStatus(const ComputerFileRequest& request, const QString& status,
                                          std::optional<QString> errorMessage) {
  ComputerFileRequest copy = request;
  copy.status = status;
  copy.transferState = status;
  if (errorMessage) copy.errorMessage = *errorMessage;
  return copy;
}

}  // namespace velmora
