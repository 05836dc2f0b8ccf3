// The remote-session request intake against the service stand-in over loopback: requests a
// phone opens reach the host controller (on a test gateway) through the real account socket
// and the 3-s pass (on a manual clock), and the service's view of ended and stale sessions is
// followed. Status posts go to the stand-in through the real REST calls.
#include "application/remote_desktop/remote_host_request_coordinator.h"

#include <gtest/gtest.h>

#include "application/remote_desktop/remote_host_gateway.h"
#include "application/remote_desktop/remote_host_session_controller.h"
#include "application/session/assistant_realtime_gateway.h"
#include "core/async.h"
#include "data/transfers/assistant_api_transfers.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

using nlohmann::ordered_json;
using Status = RemoteHostSessionStatus;
using stand_in::StandInRemoteSession;
using testing_support::awaitTask;
using testing_support::spinUntil;
using namespace std::chrono_literals;

constexpr const char* kHost = "dev-host";
constexpr const char* kPendingPath = "/warehouse/computers/remote-sessions/pending";

class InstantGateway final : public RemoteHostGateway {
 public:
  int stops = 0;
  QCoro::Task<void> start(RemoteHostSession) override { co_return; }
  QCoro::Task<void> stop() override {
    ++stops;
    co_return;
  }
  QCoro::Task<RemoteHostCapabilities> capabilities() override { co_return RemoteHostCapabilities{}; }
};

class RequestIntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    transfers = std::make_unique<TransferApi>(api->httpClientProvider(), &clock);
    TransferApi* rest = transfers.get();
    controller = std::make_unique<RemoteHostSessionController>(
        gateway, [](RemoteHostSession) -> QCoro::Task<void> { co_return; },
        remoteHostStatusPublisher(
            [rest](RemoteHostSession session, QString status, QString code) {
              return rest->updateRemoteSessionStatus(std::move(session), std::move(status), std::move(code));
            },
            nullptr),
        clock);
    socket =
        std::make_unique<AssistantRealtimeGateway>([] { return QString::fromUtf8(test_api::kToken); },
                                                   ServiceConfig(standIn.apiBase(), standIn.caCertificates()), clock);
    states = socket->connectionStates().listen([this](const RealtimeConnectionState& s) {
      if (s == RealtimeConnectionState::connected) connected = true;
    });
    socket->connect();
    ASSERT_TRUE(spinUntil([&] { return connected; }));
    coordinator = makeCoordinator();
  }
  void TearDown() override {
    coordinator.reset();
    if (heldList) heldList->complete();
    // A list on its way still needs the REST client it was asked through.
    spinUntil([&] { return loadsEnded == loads; });
    socket->dispose();
  }

  std::unique_ptr<RemoteHostRequestCoordinator> makeCoordinator() {
    RemoteHostRequestCoordinator::Collaborators c;
    c.events = socket.get();
    c.controller = controller.get();
    c.deviceId = [this] { return deviceId; };
    c.pendingSessions = [this](QString device) { return load(this, std::move(device)); };
    c.sessionStatus = [this](std::int64_t id) { return transfers->remoteHostSessionStatus(id); };
    c.closeStale = [this](RemoteHostSession session) {
      return transfers->updateRemoteSessionStatus(std::move(session), QStringLiteral("closed"));
    };
    c.clock = &clock;
    return std::make_unique<RemoteHostRequestCoordinator>(std::move(c));
  }

  // The real list, or held by the test until it lets it go.
  static QCoro::Task<std::vector<RemoteHostSession>> load(RequestIntakeTest* self, QString device) {
    ++self->loads;
    if (self->holdList) {
      Completer<> gate;
      self->heldList = gate;
      co_await gate;
    }
    QCoro::Task<std::vector<RemoteHostSession>> reading = self->transfers->pendingRemoteSessions(device);
    std::vector<RemoteHostSession> sessions;
    try {
      sessions = co_await reading;
    } catch (...) {
      ++self->loadsEnded;
      throw;
    }
    ++self->loadsEnded;
    co_return sessions;
  }

  StandInRemoteSession phone(const char* controller = "phone-1", const char* status = "pending") {
    StandInRemoteSession s;
    s.controllerDeviceId = QString::fromUtf8(controller);
    s.controllerDeviceName = "Pixel";
    s.controllerNickname = "Ann";
    s.status = QString::fromUtf8(status);
    return s;
  }
  int pendingReads() const { return static_cast<int>(standIn.requestsTo(kPendingPath).size()); }
  // Runs the pass of the next tick to its end.
  void nextPass() {
    const int before = pendingReads();
    clock.advance(RemoteHostRequestCoordinator::kPassInterval);
    ASSERT_TRUE(spinUntil([&] { return pendingReads() > before && !coordinator->busy(); }));
  }
  std::optional<Status> status() const {
    return controller->session() ? std::optional(controller->session()->status) : std::nullopt;
  }

  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  ManualClock clock;
  std::unique_ptr<TransferApi> transfers;
  InstantGateway gateway;
  std::unique_ptr<RemoteHostSessionController> controller;
  std::unique_ptr<AssistantRealtimeGateway> socket;
  Broadcast<RealtimeConnectionState>::Subscription states;
  bool connected = false;
  QString deviceId = QString::fromUtf8(kHost);
  bool holdList = false;
  std::optional<Completer<>> heldList;
  int loads = 0;
  int loadsEnded = 0;
  std::unique_ptr<RemoteHostRequestCoordinator> coordinator;
};

TEST_F(RequestIntakeTest, APhoneRequestArrivesByTheSocketAndIsStartedByApproval) {
  coordinator->start();
  ASSERT_TRUE(spinUntil([&] { return !coordinator->busy(); }));
  const std::int64_t id = standIn.requestRemoteSession(test_api::kToken, kHost, phone());
  ASSERT_TRUE(spinUntil([&] { return controller->session().has_value(); }));
  const RemoteHostSession& admitted = *controller->session();
  EXPECT_EQ(admitted.requestId, QString::number(id));
  EXPECT_EQ(admitted.id, id);
  EXPECT_EQ(admitted.controllerLabel, QStringLiteral("Ann的 Pixel"));
  EXPECT_EQ(admitted.challenge, standIn.remoteSession(id)->challenge);
  EXPECT_EQ(admitted.status, Status::awaitingApproval);
  // The pass that lists it again changes nothing.
  nextPass();
  EXPECT_EQ(controller->session()->sequence, admitted.sequence);
  awaitTask(controller->approve());
  EXPECT_EQ(status(), Status::active);
  ASSERT_TRUE(spinUntil([&] { return standIn.remoteSession(id)->statusPosts.size() == 2; }));
  EXPECT_EQ(standIn.remoteSession(id)->statusPosts, (QStringList{"approved", "starting"}));

  // The service ends it ("expired"): an event for another id does nothing, its own stops it.
  const std::int64_t other = standIn.requestRemoteSession(test_api::kToken, kHost, phone("phone-2"));
  standIn.setRemoteSessionStatus(other, "expired");
  standIn.announceRemoteSession(other);
  standIn.setRemoteSessionStatus(id, "expired");
  standIn.announceRemoteSession(id);
  ASSERT_TRUE(spinUntil([&] { return status() == Status::stopped; }));
  EXPECT_EQ(controller->session()->requestId, QString::number(id));
  EXPECT_EQ(gateway.stops, 1);
}

TEST_F(RequestIntakeTest, RequestsOfThisComputersOwnDeviceAreNeverServed) {
  coordinator->start();
  standIn.requestRemoteSession(test_api::kToken, kHost, phone(kHost));
  standIn.requestRemoteSession(test_api::kToken, "another-computer", phone());
  nextPass();
  nextPass();
  EXPECT_FALSE(controller->session());
  // The events did arrive: a later request is admitted at once.
  standIn.requestRemoteSession(test_api::kToken, kHost, phone());
  ASSERT_TRUE(spinUntil([&] { return controller->session().has_value(); }));
}

TEST_F(RequestIntakeTest, AnApprovedListEntryStartsWithoutThePanel) {
  const std::int64_t id = standIn.requestRemoteSession(test_api::kToken, kHost, phone("phone-1", "approved"));
  coordinator->start();
  ASSERT_TRUE(spinUntil([&] { return status() == Status::active; }));
  EXPECT_EQ(controller->session()->id, id);
  ASSERT_TRUE(spinUntil([&] { return standIn.remoteSession(id)->statusPosts.size() == 2; }));
}

TEST_F(RequestIntakeTest, ASessionConnectedElsewhereIsClosedOnTheService) {
  ASSERT_TRUE(controller->receiveRequest("ch", "phone-9", "", true, "local-1", std::nullopt, std::nullopt, "desktop"));
  awaitTask(controller->approve());
  const std::int64_t stale = standIn.requestRemoteSession(test_api::kToken, kHost, phone("phone-1", "connected"));
  const std::int64_t stopping = standIn.requestRemoteSession(test_api::kToken, kHost, phone("phone-1", "stopping"));
  coordinator->start();
  ASSERT_TRUE(spinUntil([&] { return standIn.remoteSession(stopping)->status == "closed"; }));
  EXPECT_EQ(standIn.remoteSession(stale)->statusPosts, QStringList{"closed"});
  // The local session is left alone.
  EXPECT_EQ(status(), Status::active);
  EXPECT_EQ(controller->session()->requestId, "local-1");
}

TEST_F(RequestIntakeTest, ARunningSessionTheServiceNoLongerKnowsIsStopped) {
  coordinator->start();
  ASSERT_TRUE(spinUntil([&] { return !coordinator->busy(); }));
  // Admitted under an id the stand-in never opened: its status read answers 404.
  ASSERT_TRUE(controller->receiveRequest("ch", "phone-1", "", true, "77", std::nullopt, 77, "desktop"));
  awaitTask(controller->approve());
  ASSERT_EQ(status(), Status::active);
  nextPass();
  ASSERT_TRUE(spinUntil([&] { return status() == Status::stopped; }));
  EXPECT_EQ(standIn.requestsTo("/warehouse/computers/remote-sessions/77").size(), 1u);
  EXPECT_EQ(controller->history("PC")[0].outcome, "closed");
}

TEST_F(RequestIntakeTest, ATextIdFailsTheWholeListAndTheNextPassRetries) {
  standIn.setTransferList(kPendingPath, ordered_json::array({
                                            {{"id", 3}, {"transport", "native_rtc"}, {"controller_device_id", "p"}},
                                            {{"id", "4"}, {"transport", "native_rtc"}, {"controller_device_id", "p"}},
                                        }));
  coordinator->start();
  ASSERT_TRUE(spinUntil([&] { return pendingReads() == 1 && !coordinator->busy(); }));
  EXPECT_FALSE(controller->session());
  standIn.setTransferList(kPendingPath, ordered_json::array({
                                            {{"id", 3}, {"transport", "native_rtc"}, {"controller_device_id", "p"}},
                                        }));
  nextPass();
  ASSERT_TRUE(controller->session());
  EXPECT_EQ(controller->session()->requestId, "3");
}

TEST_F(RequestIntakeTest, APassIsNeverOverlappedAndStopsWithTheCoordinator) {
  holdList = true;
  coordinator->start();
  ASSERT_TRUE(coordinator->busy());
  clock.advance(3s);
  clock.advance(3s);
  EXPECT_EQ(loads, 1);
  // A request listed meanwhile is not taken by a pass of a stopped run.
  standIn.setTransferList(
      kPendingPath, ordered_json::array({{{"id", 9}, {"transport", "native_rtc"}, {"controller_device_id", "p"}}}));
  coordinator->stop();
  heldList->complete();
  heldList.reset();
  ASSERT_TRUE(spinUntil([&] { return pendingReads() == 1 && !coordinator->busy(); }));
  EXPECT_FALSE(controller->session());
  clock.advance(3s);
  EXPECT_EQ(loads, 1);
  // Signed out (no device id): passes and events do nothing.
  holdList = false;
  deviceId.clear();
  coordinator->start();
  clock.advance(3s);
  standIn.requestRemoteSession(test_api::kToken, kHost, phone());
  QCoreApplication::processEvents();
  EXPECT_EQ(loads, 1);
  EXPECT_FALSE(controller->session());
}

TEST_F(RequestIntakeTest, DestroyedWithAPassUnderWay) {
  holdList = true;
  coordinator->start();
  ASSERT_TRUE(heldList);
  coordinator.reset();
  standIn.requestRemoteSession(test_api::kToken, kHost, phone());
  heldList->complete();
  heldList.reset();
  ASSERT_TRUE(spinUntil([&] { return loadsEnded == 1; }));
  EXPECT_FALSE(controller->session());
}

}  // namespace
}  // namespace velmora
