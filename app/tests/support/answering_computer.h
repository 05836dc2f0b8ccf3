#pragma once

// The other computer of the account (B) as the roads of this one meet it in the tests: its real
// LAN file server on 127.0.0.1 and its real answering side of peer-to-peer sessions, both over
// the shares it serves and, when given, its thumbnail source.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QHostAddress>
#include <QString>

#include "application/lan/lan_file_server.h"
#include "application/p2p/p2p_transfer_coordinator.h"
#include "application/thumbnails/shared_thumbnail_source.h"
#include "qt_test_support.h"
#include "tests/support/loopback_peers.h"

namespace velmora::test_computer {

using Shares = std::function<std::vector<SharedFolder>()>;

// B's LAN file server, started, keyed with `key`.
inline std::unique_ptr<LanFileServer> lanServer(Shares shares, TransferObserver& observer, std::string key,
                                                SharedThumbnailSource* thumbnails = nullptr) {
  LanFileServer::Collaborators lan;
  lan.servedFolders = std::move(shares);
  lan.observer = &observer;
  lan.lanKey = [key] { return QString::fromStdString(key); };
  lan.bindAddress = QHostAddress::LocalHost;
  if (thumbnails)
    lan.thumbnails = [thumbnails](QString folder, QString path,
                                  SharedThumbnailRevision expected) -> QCoro::Task<std::optional<QByteArray>> {
      return thumbnails->resolve(std::move(folder), std::move(path), expected);
    };
  auto server = std::make_unique<LanFileServer>(std::move(lan));
  testing_support::awaitTask(server->start());
  return server;
}

// B's answering side, begun, on loopback peers only; files outside `home`'s sensitive places.
inline std::unique_ptr<P2PTransferCoordinator> answeringSide(TransferApi& api, RealtimeEventGateway& gateway,
                                                             TransferObserver& observer, QString deviceId,
                                                             Shares shares, const std::filesystem::path& home,
                                                             SharedThumbnailSource* thumbnails = nullptr) {
  SensitiveLocations places;
  places.home = home;
  P2PTransferCoordinator::Collaborators calls;
  calls.api = &api;
  calls.gateway = &gateway;
  calls.observer = &observer;
  calls.deviceId = [deviceId] { return deviceId; };
  calls.servedFolders = std::move(shares);
  calls.resolver = SharedFileResolver(places);
  calls.thumbnails = thumbnails;
  calls.peers = test_api::loopbackPeers();
  auto answering = std::make_unique<P2PTransferCoordinator>(std::move(calls));
  answering->begin();
  return answering;
}

}  // namespace velmora::test_computer
