// The start-services and stop-services sequences: their order, the checks that end a superseded
// start, and the clean-up that still runs when stopping the catalogue fails.
#include <gtest/gtest.h>

#include "application/sharing_services.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

using testing_support::awaitTask;

struct Recorder {
  std::vector<std::string> steps;
  SharingServices::Run run(std::string name) {
    return [this, name] { steps.push_back(name); };
  }
  SharingServices::Await await(std::string name, std::function<void()> then = {}) {
    return [this, name, then]() -> QCoro::Task<void> {
      steps.push_back(name);
      if (then) then();
      co_return;
    };
  }
};

SharingServices::StartSteps startSteps(Recorder& r) {
  SharingServices::StartSteps s;
  s.bindPreviews = [&r](QString key) { r.steps.push_back("bind:" + key.toStdString()); };
  s.initializeCatalog = [&r](AssistantScope) -> QCoro::Task<void> {
    r.steps.push_back("catalog");
    co_return;
  };
  s.startInboxAutoShare = r.run("inbox");
  s.initializeIncomingUploads = r.await("uploads.init");
  s.reconcileIncomingUploads = r.await("uploads.reconcile");
  s.connectRealtime = r.await("realtime");
  s.startRemoteHostRequests = r.run("remoteHost");
  s.startRemoteRequests = r.run("remoteRequests");
  s.startP2PTransfers = r.run("p2p");
  s.startSharedUploadReceiver = r.run("uploadReceiver");
  s.startSharedDeleteReceiver = r.run("deleteReceiver");
  s.startThumbnailRelay = r.run("thumbnails");
  s.refreshPreloginPresence = r.run("prelogin");
  return s;
}

TEST(SharingServices, StartRunsInOrderAndEndsAtTheFirstFailedCheck) {
  const AssistantScope scope{"prod", "7", "d"};
  const std::vector<std::string> all = {"bind:prod:7:d", "catalog", "inbox", "uploads.init", "uploads.reconcile",
                                        "realtime", "remoteHost", "remoteRequests", "p2p", "uploadReceiver",
                                        "deleteReceiver", "thumbnails", "prelogin"};
  // The check after step n of the sequence answers false: what ran before it.
  struct Case {
    int currentChecks;
    std::size_t ran;
  };
  for (Case c : {Case{99, all.size()}, Case{0, 2}, Case{1, 5}, Case{2, 6}}) {
    Recorder r;
    SharingServices services([&] { return scope; }, startSteps(r), {});
    int checks = 0;
    std::function<bool()> isCurrent = [&] { return checks++ < c.currentChecks; };
    awaitTask(services.start(isCurrent));
    EXPECT_EQ(r.steps, std::vector<std::string>(all.begin(), all.begin() + c.ran)) << c.currentChecks;
  }
}

TEST(SharingServices, StopRunsInOrderAndStillDisconnectsAfterACatalogueFailure) {
  Recorder r;
  SharingServices::StopSteps s;
  s.stopRemoteHostRequests = r.run("remoteHost");
  s.unbindPreviews = r.run("previews");
  s.resetWake = r.run("wake");
  s.stopInboxAutoShare = r.run("inbox");
  s.stopRemoteFiles = r.await("remoteFiles");
  s.resetPeripheralInput = r.await("peripheral");
  s.resetRemoteDesktop = r.await("desktop");
  s.resetRemoteHostSession = r.await("hostSession");
  s.stopRemoteRequests = r.run("remoteRequests");
  s.stopP2PTransfers = r.run("p2p");
  s.stopCatalog = r.await("catalog", [] { throw std::runtime_error("catalogue stuck"); });
  s.clearTransferObserver = r.run("observer");
  s.disconnectRealtime = r.await("realtime");
  SharingServices services([] { return AssistantScope{"prod", "", ""}; }, {}, s);
  EXPECT_THROW(awaitTask(services.stop()), std::runtime_error);
  EXPECT_EQ(r.steps, (std::vector<std::string>{"remoteHost", "previews", "wake", "inbox", "remoteFiles",
                                               "peripheral", "desktop", "hostSession", "remoteRequests", "p2p",
                                               "catalog", "observer", "realtime"}));
}

}  // namespace
}  // namespace velmora
