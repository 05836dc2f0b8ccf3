#pragma once

// Another device's thumbnails on this computer's pool page, over the real road: computer B's
// own thumbnail source over its shares (pictures made by the app's own fallback, as on A),
// behind B's real LAN file server on 127.0.0.1 with its thumbnail endpoint; B beats with that
// address and the thumbnail capability, and the stand-in mints B's tickets for it. A fetches
// them with the real RemoteFileThumbnails over its remote-files client and account stream.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include "application/lan/lan_file_server.h"
#include "application/p2p/remote_p2p_connection.h"
#include "application/remote_files/remote_file_thumbnails.h"
#include "application/thumbnails/shared_thumbnail_source.h"
#include "application/transfers/transfer_observer.h"
#include "channels/binary_messenger.h"
#include "data/remote_files/remote_files_api.h"
#include "data/thumbnails/native_shared_thumbnail.h"
#include "data/thumbnails/shared_thumbnail_api.h"
#include "data/thumbnails/shared_thumbnail_cache.h"
#include "domain/sharing/computer_manifest.h"
#include "tests/support/lan_ticket_minter.h"
#include "tests/support/loopback_peers.h"
#include "tests/support/pool_computers.h"
#include "tests/support/receiving_computer.h"
#include "tests/support/this_computers_thumbnails.h"

namespace test_pool {

struct OtherComputersThumbnails {
  // Serves B's thumbnails and makes A's loader; B's heartbeat now names its LAN address.
  explicit OtherComputersThumbnails(TwoComputers& computers)
      : standIn(computers.standIn),
        clock(computers.clock),
        cacheOfB(computers.dir.path() / "thumbnails-of-b"),
        nativeOfB(messengersOfB.appSide(), computers.clock),
        sourceOfB(cacheOfB, ThisComputersThumbnails::probesOf(*computers.b), nativeOfB.encoder(),
                  test_receiving::resolver()) {
    PoolComputer& b = *computers.b;
    LanFileServer::Collaborators lan =
        test_receiving::lanServer([&b] { return b.coordinator->folders(); }, &observerOfB, test_tickets::kKey, nullptr);
    lan.thumbnails = [this](QString folder, QString path, SharedThumbnailRevision expected) {
      return answer(std::move(folder), std::move(path), expected);
    };
    server = std::make_unique<LanFileServer>(std::move(lan));
    awaitTask(server->start());
    address = QStringLiteral("http://127.0.0.1:%1").arg(server->port());
    awaitTask(computers.api->heartbeat("dev-b", "key", address, "B 电脑", {QStringLiteral("file_thumbnail_v1")},
                                       QString(), QStringLiteral("unavailable"), QString()));
    standIn.setThumbnailTicketMinter(
        [this](std::int64_t, std::int64_t folder, const QString& prefix) { return ticket(folder, prefix); });

    auto clients = computers.api->httpClientProvider();
    RemoteWebRtcDownload::Options peers;
    peers.peers = test_api::loopbackPeers();
    offering = std::make_unique<RemoteWebRtcDownload>(&computers.realtime->events(), peers);
    loader = std::make_unique<RemoteFileThumbnails>(
        [clients] { return std::make_shared<SharedThumbnailApi>(clients()); }, computers.realtime->events(),
        [clients]() -> std::shared_ptr<RemoteFilesGateway> { return std::make_shared<RemoteFilesApi>(clients()); },
        *offering, computers.clock);
  }
  // Whatever A still fetches ends first; then B's server goes.
  ~OtherComputersThumbnails() {
    loader.reset();
    offering.reset();
    if (holdAnswers) holdAnswers->complete();
    standIn.setThumbnailTicketMinter(nullptr);
    awaitTask(server->dispose());
  }
  OtherComputersThumbnails(const OtherComputersThumbnails&) = delete;
  OtherComputersThumbnails& operator=(const OtherComputersThumbnails&) = delete;

  // The tickets the stand-in was asked for, for B's folders.
  std::size_t ticketRequests() const {
    std::size_t asked = 0;
    for (const auto& request : standIn.requests())
      asked += request.path.endsWith(QStringLiteral("/thumbnail-ticket")) ? 1 : 0;
    return asked;
  }
  // The files asked of B by the service's relay, and the batches offered to B peer to peer:
  // the roads other than the LAN.
  std::vector<std::string> relayedPaths() const {
    std::vector<std::string> paths;
    for (const auto& request : standIn.requests())
      if (request.path.endsWith(QStringLiteral("/thumbnail-requests")))
        paths.push_back(request.json().value("path", ""));
    return paths;
  }
  std::size_t peerToPeerOffers() const { return standIn.requestsTo("/warehouse/computers/p2p-sessions").size(); }

  stand_in::ServiceStandIn& standIn;
  Clock& clock;
  // B: the host's thumbnail channel answers nothing there either, so B's pictures are its own.
  channels::InProcessMessenger messengersOfB;
  SharedThumbnailCache cacheOfB;
  NativeSharedThumbnail nativeOfB;
  SharedThumbnailSource sourceOfB;
  TransferObserver observerOfB;
  std::unique_ptr<LanFileServer> server;
  QString address;
  // The thumbnails B's LAN server answered with, by the file's path in its share; the requests
  // it took, held while `holdAnswers` is not complete.
  std::map<QString, QByteArray> served;
  int asked = 0;
  std::optional<Completer<>> holdAnswers;
  // A.
  std::unique_ptr<RemoteWebRtcDownload> offering;
  std::unique_ptr<RemoteFileThumbnails> loader;

 private:
  QCoro::Task<std::optional<QByteArray>> answer(QString folder, QString path, SharedThumbnailRevision expected) {
    ++asked;
    if (holdAnswers) {
      Completer<> gate = *holdAnswers;
      co_await gate;
    }
    std::optional<QByteArray> jpeg = co_await sourceOfB.resolve(std::move(folder), path, expected);
    if (jpeg) served[path] = *jpeg;
    co_return jpeg;
  }
  // A ticket of B's LAN key for one of B's published shares, at B's address.
  std::optional<nlohmann::ordered_json> ticket(std::int64_t folder, const QString& prefix) {
    std::string localId;
    for (const auto& share : standIn.sharedFolders())
      if (share.value("id", std::int64_t{-1}) == folder && share.value("device_id", "") == "dev-b")
        localId = share.value("local_id", "");
    if (localId.empty()) return std::nullopt;
    const std::string minted = test_tickets::mint({{"v", 1},
                                                   {"mode", "thumbnail"},
                                                   {"folder_local_id", localId},
                                                   {"prefix", prefix.toStdString()},
                                                   {"exp", QDateTime::currentMSecsSinceEpoch() + 600'000}},
                                                  test_tickets::kKey);
    const QString url = address + QStringLiteral("/thumbnail?ticket=") +
                        QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(minted)));
    const std::int64_t expiry = clock.now().addSecs(600).toMSecsSinceEpoch() * 1000;
    return nlohmann::ordered_json{{"url", url.toStdString()}, {"expires_at", utcIsoText(expiry)}};
  }
};

}  // namespace test_pool
