#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include "application/thumbnails/shared_thumbnail_controller.h"
#include "core/broadcast.h"
#include "core/clock.h"
#include "domain/session/realtime_event.h"
#include "domain/thumbnails/shared_thumbnail.h"
#include "files/remote_file_cancellation.h"

namespace velmora {

class RemoteFilesGateway;
class RemoteWebRtcDownload;
class SharedThumbnailApi;

// Other devices' thumbnails for the pool page, one batch of one remote folder at a time, by the
// cheapest road that works: the device's LAN "/thumbnail" endpoint (a signed ticket of the
// service, one request per file), then one peer-to-peer batch for what is still missing, then
// the service's relay file by file. Every thumbnail passes `validFileThumbnail`; a file no road
// delivers gets none. A LAN address that could not be reached is skipped for 60 s, a failed
// peer-to-peer batch pauses that road for the computer for 30 s. Runs on the UI thread.
class RemoteFileThumbnails : public RemoteThumbnailLoader {
 public:
  using ThumbnailApiGetter = std::function<std::shared_ptr<SharedThumbnailApi>()>;
  using ApiGetter = std::function<std::shared_ptr<RemoteFilesGateway>()>;

  static constexpr std::size_t kMaxTickets = 64;
  static constexpr std::size_t kMaxPauses = 64;
  static constexpr std::chrono::seconds kTicketMargin{10};
  static constexpr std::chrono::seconds kP2PPause{30};
  static constexpr std::chrono::milliseconds kLanConnect{2000};
  static constexpr std::chrono::milliseconds kLanReply{4000};
  static constexpr std::chrono::seconds kP2PIdle{5};
  static constexpr std::chrono::seconds kRelayWait{3};
  static constexpr int kRelayQueries = 4;
  static constexpr std::size_t kMaxEarlyIds = 32;
  static constexpr const char* kBadManifest = "P2P 缩略图清单无效";
  static constexpr const char* kBadPayload = "P2P 缩略图校验失败";

  // `events` is the account's realtime stream and `connector` the one peer-to-peer offerer;
  // both must outlive the loader. `clock` times the peer-to-peer pause, the ticket expiry, the
  // relay waits and the LAN marks.
  RemoteFileThumbnails(ThumbnailApiGetter thumbnails, Broadcast<RealtimeEvent>& events, ApiGetter api,
                       RemoteWebRtcDownload& connector, Clock& clock = Clock::instance());
  // Batches still running end with RemoteFileCancelled.
  ~RemoteFileThumbnails() override;
  RemoteFileThumbnails(const RemoteFileThumbnails&) = delete;
  RemoteFileThumbnails& operator=(const RemoteFileThumbnails&) = delete;

  // One entry per job, in order; all jobs lie in one folder of one device. Fails only with
  // RemoteFileCancelled.
  QCoro::Task<std::vector<std::optional<QByteArray>>> load(std::vector<SharedThumbnailRequest> jobs,
                                                           std::shared_ptr<RemoteFileCancellation> token) override;
  // Cancels the ticket requests under way (their waiters give up the LAN road) and forgets the
  // tickets, the peer-to-peer pauses and the LAN marks.
  void reset() override;

  std::size_t keptTickets() const;
  std::size_t pausedComputers() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora
