#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QString>
#include <qcoro/qcorotask.h>

#include "application/lan/lan_download_sessions.h"
#include "files/remote_file_cancellation.h"
#include "transport/lan/lan_http_client.h"

namespace velmora {

// Sends one local file to another computer's LAN upload endpoint with one PUT, hashing it with
// SHA-256 while it goes, and checks the digest the receiver reports. The name the receiver
// answers is display text for the user, never a local path.
class LanFileUpload {
 public:
  explicit LanFileUpload(LanHttpLimits limits = LanHttpLimits{}) : limits_(limits) {}

  // The stored file name. `facts` are the file's status as the caller read it before.
  QCoro::Task<QString> run(std::shared_ptr<RemoteFileCancellation> cancellation, QString file, QString fileName,
                           LanFileStatus facts, QString contentType, std::function<void(std::int64_t)> progress,
                           QString uploadUrl);

  // The worker's body; failures mapped to their messages.
  static std::string send(const std::string& url, const std::string& file, const std::string& fileName,
                          const LanFileStatus& facts, const std::string& contentType,
                          const RemoteFileCancellation& cancellation, const std::function<void(std::int64_t)>& progress,
                          const LanHttpLimits& limits);

 private:
  LanHttpLimits limits_;
};

}  // namespace velmora
