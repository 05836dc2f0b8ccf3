#include "application/sharing/sharing_services.h"

#include <exception>

namespace velmora {

QCoro::Task<void> SharingServices::start(AssistantScope scope, std::function<bool()> isCurrent) {
  const Members& m = members_;
  if (m.previews) co_await m.previews->start(scope);
  if (m.catalog) co_await m.catalog->start(scope);
  if (!isCurrent()) co_return;
  if (m.inboxAutoShare) co_await m.inboxAutoShare->start(scope);
  if (m.incomingUploads) co_await m.incomingUploads->start(scope);
  if (!isCurrent()) co_return;
  if (m.realtime) co_await m.realtime->start(scope);
  if (!isCurrent()) co_return;
  // Named arrays, not braced lists in the loop: their storage must live in the coroutine frame.
  SharingService* const rest[] = {m.remoteHostRequests,   m.remoteRequests, m.p2pTransfers,    m.sharedUploadReceiver,
                                  m.sharedDeleteReceiver, m.thumbnailRelay, m.preloginPresence};
  for (SharingService* service : rest) {
    if (service) co_await service->start(scope);
  }
}

QCoro::Task<void> SharingServices::stop() {
  const Members& m = members_;
  // Pulls stop with the remote files, whose upload-task receiver hands them in.
  SharingService* const first[] = {m.remoteHostRequests, m.previews,      m.wake,
                                   m.inboxAutoShare,     m.remoteFiles,   m.incomingUploads,
                                   m.peripheralInput,    m.remoteDesktop, m.remoteHostSession,
                                   m.remoteRequests,     m.p2pTransfers};
  for (SharingService* service : first) {
    if (service) co_await service->stop();
  }
  std::exception_ptr catalogFailure;
  try {
    if (m.catalog) co_await m.catalog->stop();
  } catch (...) {
    catalogFailure = std::current_exception();
  }
  if (m.transferObserver) co_await m.transferObserver->stop();
  if (m.realtime) co_await m.realtime->stop();
  if (catalogFailure) std::rethrow_exception(catalogFailure);
}

}  // namespace velmora
