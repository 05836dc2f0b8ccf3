#pragma once

#include <cstdint>
#include <memory>

#include <QString>
#include <qcoro/qcorotask.h>

#include "application/lan/lan_file_upload.h"
#include "data/remote_files/remote_files_api.h"
#include "domain/remote_files/remote_files.h"

namespace velmora {

class LanReachabilityCache;
class ShareUploadFallback;
class TransferObserver;

// Copies one local file into a folder of another computer's share: PUT to the receiver's LAN
// upload address that the service's upload task names, else by the relay road, where the
// receiver pulls the file through the service. UI thread; the bytes move in the LAN upload
// client's worker.
class RemoteFileUpload {
 public:
  static constexpr std::int64_t kMaxBytes = 17'179'869'184;  // 16 GiB

  RemoteFileUpload(LanReachabilityCache& reachability, ShareUploadFallback& fallback, TransferObserver& observer,
                   LanFileUpload lan = LanFileUpload())
      : reachability_(reachability), fallback_(fallback), observer_(observer), lan_(lan) {}

  // The name the receiver stored the file under (display text only). The transfer id is
  // registered in the observer by the caller, which also ends it.
  QCoro::Task<QString> run(RemoteFileToken cancellation, std::shared_ptr<RemoteFilesGateway> api, QString transferId,
                           QString localPath, RemoteTransferConflictPolicy policy, ShareCopyTarget target);

 private:
  LanReachabilityCache& reachability_;
  ShareUploadFallback& fallback_;
  TransferObserver& observer_;
  LanFileUpload lan_;
};

}  // namespace velmora
