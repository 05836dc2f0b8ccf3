#pragma once

// This computer's pool copy over its real transfer coordinator and queue, as the shared pool's
// tests build it: the network reads as one LAN ("eth0:192.168.1.20"), the peer-to-peer road is
// refused, the relay roads' temporary shares are only counted and their upload tasks polled
// (unless the test hands in its own), and nothing is ever shown in the file manager.
#include <filesystem>
#include <memory>
#include <optional>

#include "application/lan/lan_reachability_cache.h"
#include "application/pool/shared_pool_copy.h"
#include "application/pool/shared_pool_export.h"
#include "application/remote_files/outbound_file_sources.h"
#include "application/remote_files/remote_file_download.h"
#include "application/remote_files/remote_file_transfer_coordinator.h"
#include "application/remote_files/share_upload_status.h"
#include "application/transfers/transfer_observer.h"
#include "data/remote_files/remote_files_api.h"
#include "data/service/assistant_api.h"
#include "tests/support/no_peer_to_peer.h"
#include "tests/support/receiving_computer.h"
#include "tests/support/share_upload_stand_in.h"

namespace test_pool {

using namespace velmora;

struct PoolCopyStack {
  // What differs between the tests that build the stack.
  struct Wiring {
    // The signed-in account whose remote-files client the transfers and the copy call.
    AssistantApi* api = nullptr;
    // The download folder, and where relays and sends stage other devices' items.
    std::filesystem::path downloads;
    std::filesystem::path temporary;
    // The one-file download road's options; none: the coordinator has no download road.
    std::optional<RemoteFileDownload::Options> download = RemoteFileDownload::Options{};
    // The relay roads' temporary shares and upload-task wait; none: the counted and polled ones
    // below.
    OutboundFileSources* sources = nullptr;
    ShareUploadStatus* uploadStatus = nullptr;
    SharedPoolCopy::AfterLocalWrite afterLocalWrite = [](const SharedFolder&) {};
    SharedPoolCopy::IsShared isShared;
  };

  void build(Wiring wiring) {
    AssistantApi* account = wiring.api;
    RemoteFileTransferCoordinator::Collaborators t;
    t.api = [account]() -> std::shared_ptr<RemoteFilesGateway> {
      return std::make_shared<RemoteFilesApi>(account->httpClient());
    };
    t.scope = [] { return QStringLiteral("scope-a"); };
    t.observer = &observer;
    t.downloadFolder = [folder = QString::fromStdString(wiring.downloads.string())]() -> QCoro::Task<QString> {
      co_return folder;
    };
    t.reveal = [](const QString&) { return false; };
    t.reachability = &reachability;
    if (wiring.download)
      t.download = std::make_unique<RemoteFileDownload>(nullptr, p2p, reachability, &observer, *wiring.download);
    t.sources = wiring.sources ? wiring.sources : &sources;
    t.uploadStatus = wiring.uploadStatus ? wiring.uploadStatus : &status;
    transfers = std::make_unique<RemoteFileTransferCoordinator>(std::move(t));
    SharedPoolCopy::Options options{test_receiving::resolver(), [temporary = wiring.temporary] { return temporary; }};
    copy = std::make_unique<SharedPoolCopy>(
        [account]() -> std::shared_ptr<RemoteFilesGateway> {
          return std::make_shared<RemoteFilesApi>(account->httpClient());
        },
        *transfers, std::move(wiring.afterLocalWrite), std::move(wiring.isShared), std::move(options));
  }
  // The export's download of another computer's item as the runtime wires it: through this
  // copy, to exactly the export's staging path, transient, asking on a conflict.
  SharedPoolExport::Download exportDownload() {
    return [this](SharedPoolItem item, QString path, RemoteFileToken cancel) -> QCoro::Task<std::optional<QString>> {
      SharedPoolDownloadOptions options;
      options.cancel = std::move(cancel);
      options.exactPath = std::move(path);
      options.transient = true;
      options.policy = RemoteTransferConflictPolicy::ask;
      QCoro::Task<std::optional<QString>> fetching = copy->download(std::move(item), options);
      std::optional<QString> written = co_await fetching;
      co_return written;
    };
  }
  // The copy first, then the transfers it runs on.
  void reset() {
    copy.reset();
    transfers.reset();
  }

  TransferObserver observer;
  LanReachabilityCache reachability{[]() -> QCoro::Task<std::optional<QString>> {
    std::optional<QString> network = QStringLiteral("eth0:192.168.1.20");
    co_return network;
  }};
  test_support::NoPeerToPeer p2p;
  test_support::CountedOutboundSources sources;
  test_support::PolledUploadStatus status;
  std::unique_ptr<RemoteFileTransferCoordinator> transfers;
  std::unique_ptr<SharedPoolCopy> copy;
};

}  // namespace test_pool
