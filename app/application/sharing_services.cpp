#include "application/sharing_services.h"

#include <exception>

namespace velmora {

namespace {

void run(const SharingServices::Run& step) {
  if (step) step();
}

}  // namespace

QCoro::Task<void> SharingServices::start(std::function<bool()> isCurrent) {
  const AssistantScope scope = scope_();
  if (start_.bindPreviews) start_.bindPreviews(QString::fromStdString(scope.storageKey()));
  if (start_.initializeCatalog) co_await start_.initializeCatalog(scope);
  if (!isCurrent()) co_return;
  run(start_.startInboxAutoShare);
  if (start_.initializeIncomingUploads) co_await start_.initializeIncomingUploads();
  if (start_.reconcileIncomingUploads) co_await start_.reconcileIncomingUploads();
  if (!isCurrent()) co_return;
  if (start_.connectRealtime) co_await start_.connectRealtime();
  if (!isCurrent()) co_return;
  run(start_.startRemoteHostRequests);
  run(start_.startRemoteRequests);
  run(start_.startP2PTransfers);
  run(start_.startSharedUploadReceiver);
  run(start_.startSharedDeleteReceiver);
  run(start_.startThumbnailRelay);
  run(start_.refreshPreloginPresence);
}

QCoro::Task<void> SharingServices::stop() {
  run(stop_.stopRemoteHostRequests);
  run(stop_.unbindPreviews);
  run(stop_.resetWake);
  run(stop_.stopInboxAutoShare);
  if (stop_.stopRemoteFiles) co_await stop_.stopRemoteFiles();
  if (stop_.resetPeripheralInput) co_await stop_.resetPeripheralInput();
  if (stop_.resetRemoteDesktop) co_await stop_.resetRemoteDesktop();
  if (stop_.resetRemoteHostSession) co_await stop_.resetRemoteHostSession();
  run(stop_.stopRemoteRequests);
  run(stop_.stopP2PTransfers);
  std::exception_ptr catalogFailure;
  try {
    if (stop_.stopCatalog) co_await stop_.stopCatalog();
  } catch (...) {
    catalogFailure = std::current_exception();
  }
  run(stop_.clearTransferObserver);
  if (stop_.disconnectRealtime) co_await stop_.disconnectRealtime();
  if (catalogFailure) std::rethrow_exception(catalogFailure);
}

}  // namespace velmora
