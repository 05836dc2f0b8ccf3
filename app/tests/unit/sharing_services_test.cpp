// The start-services and stop-services sequences: their order, the checks that end a superseded
// start, and the clean-up that still runs when stopping the catalogue fails.
#include "application/sharing/sharing_services.h"

#include <deque>
#include <gtest/gtest.h>

#include "qt_test_support.h"

namespace velmora {
namespace {

using testing_support::awaitTask;

// A member that notes each side it runs; a side without a note is not expected to run.
class NotedService : public SharingService {
 public:
  using Start = std::function<void(const AssistantScope&)>;
  using Stop = std::function<void()>;
  NotedService(Start start, Stop stop) : start_(std::move(start)), stop_(std::move(stop)) {}
  QCoro::Task<void> start(AssistantScope scope) override {
    if (start_) start_(scope);
    co_return;
  }
  QCoro::Task<void> stop() override {
    if (stop_) stop_();
    co_return;
  }

 private:
  Start start_;
  Stop stop_;
};

struct Recorder {
  std::vector<std::string> steps;
  std::deque<NotedService> services;
  // A member whose start notes `started` and whose stop notes `stopped` (then runs `then`).
  SharingService* service(std::string started, std::string stopped = {}, std::function<void()> then = {}) {
    NotedService::Start start;
    if (!started.empty()) start = [this, started](const AssistantScope&) { steps.push_back(started); };
    NotedService::Stop stop;
    if (!stopped.empty()) {
      stop = [this, stopped, then] {
        steps.push_back(stopped);
        if (then) then();
      };
    }
    return &services.emplace_back(std::move(start), std::move(stop));
  }
};

SharingServices::Members startMembers(Recorder& r) {
  SharingServices::Members m;
  m.previews = &r.services.emplace_back(
      [&r](const AssistantScope& scope) { r.steps.push_back("bind:" + scope.storageKey()); }, nullptr);
  m.catalog = r.service("catalog");
  m.inboxAutoShare = r.service("inbox");
  m.incomingUploads = &r.services.emplace_back(
      [&r](const AssistantScope&) {
        r.steps.push_back("uploads.init");
        r.steps.push_back("uploads.reconcile");
      },
      nullptr);
  m.realtime = r.service("realtime");
  m.remoteHostRequests = r.service("remoteHost");
  m.remoteRequests = r.service("remoteRequests");
  m.p2pTransfers = r.service("p2p");
  m.sharedUploadReceiver = r.service("uploadReceiver");
  m.sharedDeleteReceiver = r.service("deleteReceiver");
  m.thumbnailRelay = r.service("thumbnails");
  m.preloginPresence = r.service("prelogin");
  return m;
}

TEST(SharingServices, StartRunsInOrderAndEndsAtTheFirstFailedCheck) {
  const AssistantScope scope{"prod", "7", "d"};
  const std::vector<std::string> all = {
      "bind:prod:7:d",  "catalog", "inbox",          "uploads.init",   "uploads.reconcile", "realtime", "remoteHost",
      "remoteRequests", "p2p",     "uploadReceiver", "deleteReceiver", "thumbnails",        "prelogin"};
  // The check after step n of the sequence answers false: what ran before it.
  struct Case {
    int currentChecks;
    std::size_t ran;
  };
  for (Case c : {Case{99, all.size()}, Case{0, 2}, Case{1, 5}, Case{2, 6}}) {
    Recorder r;
    SharingServices services(startMembers(r));
    int checks = 0;
    std::function<bool()> isCurrent = [&] { return checks++ < c.currentChecks; };
    awaitTask(services.start(scope, isCurrent));
    EXPECT_EQ(r.steps, std::vector<std::string>(all.begin(), all.begin() + c.ran)) << c.currentChecks;
  }
}

TEST(SharingServices, StopRunsInOrderAndStillDisconnectsAfterACatalogueFailure) {
  Recorder r;
  SharingServices::Members m;
  m.remoteHostRequests = r.service({}, "remoteHost");
  m.previews = r.service({}, "previews");
  m.wake = r.service({}, "wake");
  m.inboxAutoShare = r.service({}, "inbox");
  m.remoteFiles = r.service({}, "remoteFiles");
  m.incomingUploads = r.service({}, "uploads");
  m.peripheralInput = r.service({}, "peripheral");
  m.remoteDesktop = r.service({}, "desktop");
  m.remoteHostSession = r.service({}, "hostSession");
  m.remoteRequests = r.service({}, "remoteRequests");
  m.p2pTransfers = r.service({}, "p2p");
  m.catalog = r.service({}, "catalog", [] { throw std::runtime_error("catalogue stuck"); });
  m.transferObserver = r.service({}, "observer");
  m.realtime = r.service({}, "realtime");
  SharingServices services(m);
  EXPECT_THROW(awaitTask(services.stop()), std::runtime_error);
  EXPECT_EQ(r.steps, (std::vector<std::string>{"remoteHost", "previews", "wake", "inbox", "remoteFiles", "uploads",
                                               "peripheral", "desktop", "hostSession", "remoteRequests", "p2p",
                                               "catalog", "observer", "realtime"}));
}

}  // namespace
}  // namespace velmora
