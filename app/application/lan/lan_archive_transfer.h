#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QString>
#include <qcoro/qcorotask.h>

#include "files/remote_file_cancellation.h"
#include "files/shared_archive_codec.h"
#include "files/shared_archive_plan.h"
#include "transport/lan/lan_http_client.h"

namespace velmora {

class ArchiveWorker;

// This computer's side of another computer's LAN folder routes: GET "/archive" decoded into a
// folder, POST "/archive-upload" encoded from a scanned plan. Each runs in one background
// worker that drives the HTTP client itself: the decoder pulls the reply body out of the
// client's callbacks, and the encoder's next piece is made only once the last one was taken
// by the request. Nothing of the archive is held whole in memory.
class LanArchiveTransfer {
 public:
  using Totals = std::pair<std::int64_t, std::int64_t>;  // files, bytes
  using DownloadProgress = std::function<void(std::int64_t files, std::int64_t bytes, std::optional<Totals>)>;
  using UploadProgress = std::function<void(std::int64_t files, std::int64_t bytes)>;

  // Connect 3 s, reply head 30 s, 30 s without a piece either way, upload 7,200 s, 45 s from
  // the end of an upload to its reply.
  static LanHttpLimits defaultLimits();

  explicit LanArchiveTransfer(LanHttpLimits limits = defaultLimits()) : limits_(limits) {}

  // The folder receives the archive's entries directly: callers pass a staging folder. The
  // progress gets (0, 0, totals) once the reply declared them, then (files, bytes, nothing).
  QCoro::Task<ArchiveSummary> download(QString ticketUrl, std::string targetFolder,
                                       std::shared_ptr<RemoteFileCancellation> cancellation,
                                       DownloadProgress progress) const;
  // The name of the folder the receiver created; once it named one, that name is answered even
  // when the user cancelled meanwhile.
  QCoro::Task<QString> upload(QString ticketUrl, SharedArchivePlan plan,
                              std::shared_ptr<RemoteFileCancellation> cancellation, UploadProgress progress) const;

  // The workers' bodies, on the worker's thread; failures mapped to their messages.
  static ArchiveSummary receive(const std::string& url, const std::string& targetFolder, ArchiveWorker& worker,
                                const LanHttpLimits& limits);
  static std::string send(const std::string& url, const SharedArchivePlan& plan, ArchiveWorker& worker,
                          const LanHttpLimits& limits);

 private:
  LanHttpLimits limits_;
};

}  // namespace velmora
