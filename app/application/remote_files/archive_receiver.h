#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <qcoro/qcorotask.h>

#include "application/lan/lan_archive_transfer.h"
#include "domain/remote_files/remote_files.h"
#include "files/remote_file_cancellation.h"
#include "files/shared_archive_codec.h"
#include "files/shared_archive_destination.h"

namespace velmora {

class LanReachabilityCache;
class TransferObserver;

// What the receiver needs to know of the other computer.
struct ArchivePeer {
  std::int64_t computerId = 0;
  QString lanBaseUrl;
  bool lanArchive = false;  // online, serves folder archives on the LAN and has a LAN address
  bool p2pArchive = false;  // online and serves folder archives over peer-to-peer sessions
};

// The service call that hands out a LAN read ticket for one folder of a share; it fails with
// RemoteFilesFailure (or RemoteFileCancelled).
class ArchiveReadTickets {
 public:
  virtual ~ArchiveReadTickets() = default;
  virtual QCoro::Task<QString> archiveReadTicket(std::int64_t computerId, std::int64_t folderId, QString relativePath,
                                                 std::shared_ptr<RemoteFileCancellation> cancellation) = 0;
};

// The peer-to-peer folder road: decodes the folder into `targetDirectory`, checks it, calls
// `commit` and answers its result. RemoteP2PUnavailable means the road gave up.
class P2PArchiveRoad {
 public:
  using Counts = std::function<void(std::int64_t files, std::int64_t bytes)>;
  struct Request {
    std::int64_t computerId = 0;
    std::optional<std::int64_t> expectedBytes;
    std::int64_t folderId = 0;
    QString relativePath;
    std::filesystem::path targetDirectory;
    Counts progress;
    Counts totals;
    std::function<QCoro::Task<std::any>(ArchiveSummary)> commit;
  };
  virtual ~P2PArchiveRoad() = default;
  virtual QCoro::Task<std::any> receive(std::shared_ptr<RemoteFileCancellation> cancellation, Request request) = 0;
};

// Receives one folder of another computer into a hidden staging folder, over the LAN archive
// route when the peer offers it and is not marked unreachable, else over a peer-to-peer
// session, and hands the staged folder to the caller's commit. Nothing means that no archive
// road was available: the caller fetches the folder file by file. UI thread.
class ArchiveReceiver {
 public:
  using Counts = std::function<void(std::int64_t files, std::int64_t bytes)>;
  using Commit = std::function<QCoro::Task<std::any>(SharedArchiveDestination&, ArchiveSummary)>;

  ArchiveReceiver(LanArchiveTransfer lan, P2PArchiveRoad* p2p, LanReachabilityCache& reachability,
                  TransferObserver& observer)
      : lan_(lan), p2p_(p2p), reachability_(reachability), observer_(observer) {}

  // The transfer id is registered in the observer by the caller; this reports phases, the road
  // and the LAN fallback reason on it. The staging folder never outlives the call unless the
  // commit moved it into place.
  QCoro::Task<std::optional<std::any>> receive(QString transferId, ArchiveReadTickets& api, ArchivePeer device,
                                               std::int64_t folderId, QString relativePath,
                                               std::filesystem::path destinationParent,
                                               std::shared_ptr<RemoteFileCancellation> cancellation, Counts totals,
                                               Counts progress, Commit commit,
                                               std::optional<std::int64_t> expectedBytes = std::nullopt);

  // A pull task's whole share folder: the LAN route when the source offers it, else peer to
  // peer; totals and progress go to the observer under the caller's transfer id. Fails with
  // RemoteP2PUnavailable when neither road could be used.
  QCoro::Task<std::any> receivePull(QString transferId, ArchiveReadTickets& api, ShareUploadArchiveSource source,
                                    std::filesystem::path target, std::optional<std::int64_t> expectedBytes,
                                    std::shared_ptr<RemoteFileCancellation> cancellation, Commit commit);

 private:
  LanArchiveTransfer lan_;
  P2PArchiveRoad* p2p_;
  LanReachabilityCache& reachability_;
  TransferObserver& observer_;
};

}  // namespace velmora
