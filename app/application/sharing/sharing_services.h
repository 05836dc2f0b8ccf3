#pragma once

#include <functional>

#include <qcoro/qcorotask.h>

#include "application/session/session_services.h"
#include "application/sharing/sharing_service.h"
#include "domain/session/assistant_scope.h"

namespace velmora {

// The start-services and stop-services sequences of a sharing run, in their fixed order. Each
// step is a call into one long-lived service; a service that does not exist yet is left null
// and skipped, so the order and the checks stay as they are when it arrives.
class SharingServices : public SessionServices {
 public:
  // The services in the order the start sequence reaches them; the last few are only stopped.
  struct Members {
    // Started with the account's storage key, stopped by unbinding.
    SharingService* previews = nullptr;
    SharingService* catalog = nullptr;
    SharingService* inboxAutoShare = nullptr;
    // Started by initialising, then reconciling, the incoming uploads; never stopped.
    SharingService* incomingUploads = nullptr;
    SharingService* realtime = nullptr;
    SharingService* remoteHostRequests = nullptr;
    SharingService* remoteRequests = nullptr;
    SharingService* p2pTransfers = nullptr;
    SharingService* sharedUploadReceiver = nullptr;
    SharingService* sharedDeleteReceiver = nullptr;
    SharingService* thumbnailRelay = nullptr;
    // Started by refreshing the presence.
    SharingService* preloginPresence = nullptr;
    SharingService* wake = nullptr;
    SharingService* remoteFiles = nullptr;
    SharingService* peripheralInput = nullptr;
    SharingService* remoteDesktop = nullptr;
    SharingService* remoteHostSession = nullptr;
    SharingService* transferObserver = nullptr;
  };

  explicit SharingServices(Members members) : members_(members) {}

  // Ends quietly at the first check where `isCurrent` answers false.
  QCoro::Task<void> start(AssistantScope scope, std::function<bool()> isCurrent) override;
  // Runs to its end or its first failure; the transfer observer is cleared and the realtime
  // socket disconnected even when stopping the catalogue failed.
  QCoro::Task<void> stop() override;

 private:
  Members members_;
};

}  // namespace velmora
