#pragma once

#include <filesystem>
#include <memory>

#include <QString>
#include <qcoro/qcorotask.h>

#include "data/remote_files/remote_files_api.h"
#include "domain/remote_files/remote_files.h"

namespace velmora {

// One file of another computer's share fetched into a local path by the best road that works.
// The transfer coordinator runs every download and every pull-task fetch through it; tests of
// the coordinator put their own road in its place.
class RemoteFileDownloadRoad {
 public:
  virtual ~RemoteFileDownloadRoad() = default;
  // `transferId` names the transfer's observer record; `exact` false lets a free numbered
  // variant of `path` be taken; `source` is the source identity kept with the resume data;
  // `lanEndpoint` the peer's LAN base address as its device record gives it ("" for none).
  // Answers the local path of the finished file.
  virtual QCoro::Task<std::filesystem::path> run(RemoteFileToken cancellation, RemoteComputerFileEntry entry,
                                                 std::shared_ptr<RemoteFilesGateway> api, QString transferId,
                                                 std::filesystem::path path, bool exact, QString source,
                                                 QString lanEndpoint = {}) = 0;
};

}  // namespace velmora
