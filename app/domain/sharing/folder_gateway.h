#pragma once

#include <cstdint>
#include <optional>

#include <QString>
#include <qcoro/qcorotask.h>

#include "domain/sharing/shared_folder.h"

namespace velmora {

// The service calls with which the catalogue publishes and withdraws shares.
class FolderGateway {
 public:
  virtual ~FolderGateway() = default;
  virtual QCoro::Task<void> upsertFolder(QString deviceId, SharedFolder share) = 0;
  virtual QCoro::Task<void> deleteFolder(QString deviceId, QString localId) = 0;
  // The service's folder id of the published file.
  virtual QCoro::Task<std::int64_t> publishFile(QString deviceId, SharedFolder share,
                                                std::optional<std::int64_t> targetComputerId = std::nullopt) = 0;
};

}  // namespace velmora
