#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QString>
#include <qcoro/qcorotask.h>

#include "application/transfers/transfer_observer.h"
#include "core/clock.h"
#include "data/sharing/shared_file_resolver.h"
#include "domain/lan/lan_ticket.h"
#include "domain/sharing/shared_folder.h"
#include "files/remote_file_cancellation.h"

namespace velmora {

class HttpRequest;
class HttpResponse;

// Folder archives over the LAN: GET "/archive" streams a shared folder (or a sub-folder) as one
// archive stream; POST "/archive-upload" is admitted here and handed to the upload handler. At
// most four jobs of both kinds run at once; a job ends when sharing or its folder changes, after
// two hours, when the peer goes away, or when it is cancelled.
class LanArchiveServer {
 public:
  using FolderLookup = std::function<std::optional<SharedFolder>(const QString& localId)>;
  using UploadHandler =
      std::function<QCoro::Task<void>(HttpRequest&, HttpResponse&, LanArchiveTicket, std::optional<SharedFolder>,
                                      std::shared_ptr<RemoteFileCancellation>)>;

  static constexpr std::size_t kMaxJobs = 4;
  static constexpr std::chrono::milliseconds kWatchInterval{250};
  static constexpr std::chrono::milliseconds kJobLimit{7'200'000};
  static constexpr std::chrono::milliseconds kFlushTimeout{30'000};

  // Without an upload handler, admitted uploads are answered 503.
  LanArchiveServer(const SharedFileResolver& resolver, FolderLookup folders, UploadHandler uploads,
                   TransferObserver& observer, Clock& clock);

  QCoro::Task<void> handle(HttpRequest& request, HttpResponse& response, QString transferId, QString key,
                           std::function<bool()> stillCurrent);
  void cancelAll();
  void cancelFolder(const QString& folderLocalId);
  std::size_t activeJobs() const { return jobs_.size(); }

  // A reply without body, never cached; `rejection` goes into "x-archive-rejection".
  static QCoro::Task<void> archiveReply(HttpResponse& response, int status,
                                        std::optional<QString> rejection = std::nullopt);

 private:
  struct Job {
    std::shared_ptr<RemoteFileCancellation> cancel;
    QString folder;
  };
  QCoro::Task<void> provide(HttpRequest& request, HttpResponse& response, QString transferId, SharedFolder folder,
                            LanArchiveTicket ticket, std::shared_ptr<RemoteFileCancellation> cancellation);
  void cancelMatching(const std::function<bool(const Job&)>& matches);

  const SharedFileResolver& resolver_;
  FolderLookup folders_;
  UploadHandler uploads_;
  TransferObserver& observer_;
  Clock& clock_;
  std::map<QString, Job> jobs_;
};

}  // namespace velmora
