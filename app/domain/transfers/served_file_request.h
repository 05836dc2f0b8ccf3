#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include <QString>

#include "domain/transfers/transfer_records.h"

namespace velmora {

// A file request of the service addressed to this computer, as the relay road serves it: the
// service's record, and the source's modification time in whole microseconds since the epoch as
// the manifest published it ("…T12:34:56.123956Z"), which a QDateTime would round to the
// millisecond. None when the request carries no time or one that does not read as a time.
struct ServedFileRequest {
  ComputerFileRequest record;
  std::optional<std::int64_t> sourceModifiedMicros;

  static ServedFileRequest fromJson(const nlohmann::ordered_json& json);
};

// A copy of the record with another status (and, when given, error message); the transfer state
// follows the status.
ComputerFileRequest withFileRequestStatus(const ComputerFileRequest& request, const QString& status,
                                          std::optional<QString> errorMessage = std::nullopt);

}  // namespace velmora
