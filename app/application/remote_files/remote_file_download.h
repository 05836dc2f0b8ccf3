#pragma once

// One file of another computer's share fetched by the fastest road that works: the peer's LAN
// file server with a ticket (resumable through the target's partial), else a peer-to-peer data
// channel, else the service's relay. Every step is reported to the transfer observer; nothing
// half-written stays behind but the LAN partial kept for a later resume.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include <QString>
#include <qcoro/qcorotask.h>

#include "application/lan/lan_file_download.h"
#include "application/p2p/p2p_wire_reader.h"
#include "application/remote_files/remote_file_download_road.h"
#include "application/remote_files/remote_file_http.h"
#include "core/broadcast.h"
#include "core/clock.h"
#include "domain/session/realtime_event.h"
#include "files/remote_download_targets.h"

namespace velmora {

class LanReachabilityCache;
class TransferObserver;

struct RemoteFileDownloadOptions {
  Clock* clock = nullptr;  // null: the process clock
  std::chrono::milliseconds relayPoll{1'000};
  std::chrono::milliseconds relayLimit{600'000};
  LanHttpLimits lan = lanHttpClient();  // shortened only by tests
  RemoteFileHttpOptions relay;
};

class RemoteFileDownload final : public RemoteFileDownloadRoad {
 public:
  using Options = RemoteFileDownloadOptions;

  static constexpr std::int64_t kLanLimit = 17'179'869'184LL;  // 16 GiB
  static constexpr std::int64_t kRelayLimit = 536'870'912LL;   // 512 MiB
  static constexpr const char* kLog = "velmora.desktop.file_transfer";

  // `events` (the account's realtime stream), the connector, the cache and the observer must
  // outlive every download.
  RemoteFileDownload(Broadcast<RealtimeEvent>* events, RemoteP2PConnector& p2p, LanReachabilityCache& reachability,
                     TransferObserver* observer, Options options = {});

  QCoro::Task<std::filesystem::path> run(RemoteFileToken cancellation, RemoteComputerFileEntry entry,
                                         std::shared_ptr<RemoteFilesGateway> api, QString transferId,
                                         std::filesystem::path path, bool exact, QString source,
                                         QString lanEndpoint = {}) override;

  // Names of running downloads (for tests: every download releases its names).
  std::size_t namesInUse() const { return targets_.namesInUse(); }

 private:
  struct Attempt;
  QCoro::Task<std::filesystem::path> road(std::shared_ptr<Attempt> attempt);
  QCoro::Task<std::filesystem::path> fallback(std::shared_ptr<Attempt> attempt);
  QCoro::Task<std::filesystem::path> relay(std::shared_ptr<Attempt> attempt);
  QCoro::Task<RemoteFileRequest> waitForRelay(std::shared_ptr<Attempt> attempt, RemoteFileRequest request);

  Clock& clock() const { return options_.clock ? *options_.clock : Clock::instance(); }

  Broadcast<RealtimeEvent>* events_;
  LanReachabilityCache& reachability_;
  TransferObserver* observer_;
  Options options_;
  LanFileDownload lan_;
  RemoteFileHttp http_;
  RemoteP2PReceive p2p_;
  RemoteDownloadTargets targets_;
};

}  // namespace velmora
