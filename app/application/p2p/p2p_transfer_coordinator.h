#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

#include "application/p2p/p2p_file_transfer.h"
#include "application/sharing/answering_service.h"
#include "core/broadcast.h"
#include "data/sharing/shared_file_resolver.h"
#include "domain/sharing/shared_folder.h"

namespace velmora {

class SharedThumbnailSource;

// This computer's answering desk for peer-to-peer sessions: learns of them from realtime events
// and the pending list, admits at most two data sessions and one thumbnail session, finds the
// share a session names among the served folders, builds its source and runs one transfer per
// admitted session. Work of an earlier run (a fetch, a source, a status text) changes nothing.
class P2PTransferCoordinator : public AnsweringService {
 public:
  static constexpr std::size_t kDataSessions = 2;
  static constexpr const char* kWithdrawn = "共享项已撤销或不再可读";

  struct Collaborators {
    TransferApi* api = nullptr;
    RealtimeEventGateway* gateway = nullptr;
    TransferObserver* observer = nullptr;
    std::function<QString()> deviceId;  // empty while signed out
    std::function<std::vector<SharedFolder>()> servedFolders;
    std::function<void(QString)> status;
    SharedFileResolver resolver;
    SharedThumbnailSource* thumbnails = nullptr;  // none: thumbnail sessions find no source
    P2PFileTransfer::PeerFactory peers;           // empty: the stack's
    Clock* clock = nullptr;
  };

  explicit P2PTransferCoordinator(Collaborators collaborators);
  ~P2PTransferCoordinator() override;

  void begin() override;
  // Cancels every transfer without waiting for them.
  void halt() override;
  // Cancels the transfers whose session names this share.
  void cancelFolder(const QString& localId);
  void dispose();

  // Told (with the session id) whenever a data session leaves the admitted ones.
  Broadcast<std::int64_t>& dataSessionEnded() { return dataSessionEnded_; }
  // Sessions holding a place (those being prepared among them).
  std::size_t admitted() const;
  bool running() const { return running_; }

 private:
  struct Entry {
    ComputerP2PSession session;
    std::shared_ptr<P2PFileTransfer> transfer;  // null while the source is being prepared
    std::shared_ptr<std::atomic<bool>> served;  // the share is still served (read by readers)
    // The session's outcome is settled or its peer connection closed or failed: the place is
    // free while the transfer winds down, and the entry keeps the session from being admitted
    // twice.
    bool released = false;
  };
  QCoro::Task<void> reconcile();
  void handleRealtimeEvent(const RealtimeEvent& event);
  QCoro::Task<void> handleSession(ComputerP2PSession session);
  std::optional<SharedFolder> findFolder(const QString& localId) const;
  std::shared_ptr<P2PTransferSource> source(const SharedFolder& share, const ComputerP2PSession& session,
                                            const std::shared_ptr<std::atomic<bool>>& served) const;
  std::size_t dataCount() const;
  // Frees the session's place; a session turned away meanwhile is looked for again.
  void release(std::int64_t id);

  Collaborators c_;
  std::map<std::int64_t, Entry> transfers_;
  std::uint64_t generation_ = 0;
  std::optional<std::int64_t> thumbnailSession_;
  bool running_ = false;
  bool reconciling_ = false;
  bool turnedAway_ = false;  // a session was ignored for want of a place
  Broadcast<std::int64_t> dataSessionEnded_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
