#pragma once

#include <QString>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "domain/assistant_scope.h"

namespace velmora {

// The start-services and stop-services sequences of a sharing run, in their fixed order. Each
// step is a call into one long-lived service; a step whose service does not exist yet is left
// empty and skipped, so the order and the checks stay as they are when it arrives.
class SharingServices {
 public:
  using Run = std::function<void()>;
  using Await = std::function<QCoro::Task<void>()>;

  struct StartSteps {
    std::function<void(QString storageKey)> bindPreviews;
    std::function<QCoro::Task<void>(AssistantScope)> initializeCatalog;
    Run startInboxAutoShare;
    Await initializeIncomingUploads;
    Await reconcileIncomingUploads;
    Await connectRealtime;
    Run startRemoteHostRequests;
    Run startRemoteRequests;
    Run startP2PTransfers;
    Run startSharedUploadReceiver;
    Run startSharedDeleteReceiver;
    Run startThumbnailRelay;
    Run refreshPreloginPresence;
  };

  struct StopSteps {
    Run stopRemoteHostRequests;
    Run unbindPreviews;
    Run resetWake;
    Run stopInboxAutoShare;
    Await stopRemoteFiles;
    Await resetPeripheralInput;
    Await resetRemoteDesktop;
    Await resetRemoteHostSession;
    Run stopRemoteRequests;
    Run stopP2PTransfers;
    Await stopCatalog;
    Run clearTransferObserver;
    Await disconnectRealtime;
  };

  SharingServices(std::function<AssistantScope()> scope, StartSteps start, StopSteps stop)
      : scope_(std::move(scope)), start_(std::move(start)), stop_(std::move(stop)) {}

  // Ends quietly at the first check where `isCurrent` answers false.
  QCoro::Task<void> start(std::function<bool()> isCurrent);
  // Runs to its end or its first failure; the transfer observer is cleared and the realtime
  // socket disconnected even when stopping the catalogue failed.
  QCoro::Task<void> stop();

 private:
  std::function<AssistantScope()> scope_;
  StartSteps start_;
  StopSteps stop_;
};

}  // namespace velmora
