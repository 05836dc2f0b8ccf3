// The upload-task receiver against the service stand-in over loopback: pull tasks found by its
// 7-s poll (on a manual clock), by the socket's events and its coming back, handed to the real
// incoming uploads, which claim, fetch (a download the test holds), commit and report them.
#include "application/remote_files/shared_upload_receiver.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "application/remote_files/incoming_upload_coordinator.h"
#include "common/temp_dir.h"
#include "core/async.h"
#include "data/storage/preferences_store.h"
#include "data/transfers/assistant_api_transfers.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/fake_realtime_socket.h"
#include "tests/support/receiving_computer.h"
#include "tests/support/signed_in_api.h"
#include "tests/support/unscripted_gateway.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::readFile;
using testing_support::spinUntil;
using testing_support::TempDir;
using testing_support::writeFile;
using namespace std::chrono_literals;

// The real remote-files calls, with the pending list held by the test when it asks for that:
// its answer then arrives whatever happened to the poll meanwhile.
class HeldListing final : public test_support::UnscriptedGateway {
 public:
  explicit HeldListing(std::shared_ptr<RemoteFilesApi> real) : real_(std::move(real)) {}
  bool hold = false;
  int listings = 0;
  std::optional<Completer<void>> held;
  std::vector<ShareUploadIntent> answer;

  QCoro::Task<std::vector<ShareUploadIntent>> pendingShareUploads(QString deviceId, RemoteFileToken token) override {
    ++listings;
    if (!hold) {
      QCoro::Task<std::vector<ShareUploadIntent>> reading = real_->pendingShareUploads(deviceId, token);
      std::vector<ShareUploadIntent> tasks = co_await reading;
      co_return tasks;
    }
    Completer<void> gate;
    held = gate;
    co_await gate;
    std::vector<ShareUploadIntent> late = answer;
    co_return late;
  }
  QCoro::Task<ShareUploadIntent> uploadStatus(std::int64_t id, RemoteFileToken token) override {
    return real_->uploadStatus(id, std::move(token));
  }

 private:
  std::shared_ptr<RemoteFilesApi> real_;
};

class SharedUploadReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    transfers = std::make_unique<TransferApi>(api->httpClientProvider());
    tasks = std::make_unique<TransferApiUploadTasks>(*transfers);
    gateway = std::make_shared<HeldListing>(std::make_shared<RemoteFilesApi>(api->httpClient()));
    fs::create_directories(share / "docs");
    store = PreferencesStore::open(QString::fromStdString((dir / "prefs.json").string()));
    receipts = std::make_unique<SharedPreferencesIncomingUploadReceiptStore>(*store);
    SharedFolder f;
    f.localId = "f1";
    f.name = "f1";
    f.path = QString::fromStdString(share.string());
    folders = {f};
    inbox = test_receiving::inbox(*store, dir / "inbox", [this] { return folders; });
    uploads = std::make_unique<IncomingUploadCoordinator>(test_receiving::uploads(
        tasks.get(), [this] { return folders; }, inbox.get(), &observer, receipts.get(),
        [] { return QStringLiteral("prod:7:dev-a"); }, &clock));

    SharedUploadReceiver::Collaborators c;
    c.gateway = &socket;
    c.api = [this]() -> std::shared_ptr<RemoteFilesGateway> { return gateway; };
    c.deviceId = [this] { return deviceId; };
    c.uploads = uploads.get();
    c.download = [this](RemoteComputerFileEntry source, fs::path target, QString,
                        std::shared_ptr<RemoteFileCancellation> token) -> QCoro::Task<void> {
      return fetch(this, std::move(source), std::move(target), std::move(token));
    };
    c.clock = &clock;
    receiver = std::make_unique<SharedUploadReceiver>(std::move(c));
  }
  void TearDown() override {
    receiver.reset();
    for (auto& gate : gates) gate.complete();
    spinUntil([&] { return uploads->runningPulls() == 0; });
  }

  // A fetch held until the test opens its gate; a cancelled pull ends it.
  static QCoro::Task<void> fetch(SharedUploadReceiverTest* self, RemoteComputerFileEntry source, fs::path target,
                                 std::shared_ptr<RemoteFileCancellation> token) {
    self->fetched.push_back(source.relativePath);
    Completer<void> gate;
    self->gates.push_back(gate);
    CancellationListenerScope ending(*token, [gate]() mutable { gate.complete(); });
    co_await gate;
    token->check();
    writeFile(target, source.relativePath.toStdString().substr(0, 5));
  }

  std::int64_t pullTask(const char* name) {
    ordered_json task = {
        {"transport", "pull"},
        {"folder_local_id", "f1"},
        {"destination_path", "docs"},
        {"file_name", name},
        {"file_size", 5},
        {"conflict_policy", "rename"},
        {"source", {{"computer_id", 2}, {"folder_id", 11}, {"relative_path", name}, {"name", name}, {"file_size", 5}}}};
    return standIn.addPullTask("dev-a", task);
  }
  int listings() const { return static_cast<int>(standIn.requestsTo("/warehouse/computers/uploads/pending").size()); }
  std::string statusOf(std::int64_t id) const { return standIn.shareUpload(id)->value("status", ""); }

  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<TransferApi> transfers;
  std::unique_ptr<TransferApiUploadTasks> tasks;
  std::shared_ptr<HeldListing> gateway;
  TempDir dir;
  fs::path share = dir / "share";
  std::unique_ptr<PreferencesStore> store;
  std::unique_ptr<SharedPreferencesIncomingUploadReceiptStore> receipts;
  std::vector<SharedFolder> folders;
  std::unique_ptr<DeviceInbox> inbox;
  ManualClock clock;
  TransferObserver observer{&clock};
  std::unique_ptr<IncomingUploadCoordinator> uploads;
  test_support::FakeRealtimeSocket socket;
  QString deviceId = QStringLiteral("dev-a");
  std::vector<QString> fetched;
  std::vector<Completer<void>> gates;
  std::unique_ptr<SharedUploadReceiver> receiver;
};

TEST_F(SharedUploadReceiverTest, WhileSignedOutNeitherTimerNorSocketAsksTheService) {
  deviceId.clear();
  pullTask("a.txt");
  receiver->start();
  clock.advance(21s);
  socket.states_.add(RealtimeConnectionState::connected);
  socket.push("warehouse_computer_upload.created", {{"id", 1}, {"transport", "pull"}}, "");
  QCoreApplication::processEvents();
  EXPECT_EQ(gateway->listings, 0);
  EXPECT_EQ(listings(), 0);
}

TEST_F(SharedUploadReceiverTest, TwoPullsRunAtOnceAndTheThirdStartsOnALaterPoll) {
  const std::int64_t first = pullTask("a.txt");
  const std::int64_t second = pullTask("b.txt");
  const std::int64_t third = pullTask("c.txt");
  receiver->start();
  ASSERT_TRUE(spinUntil([&] { return fetched.size() == 2; }));
  EXPECT_EQ(statusOf(third), "pending");
  EXPECT_EQ(uploads->runningPulls(), 2u);

  gates[0].complete();
  ASSERT_TRUE(spinUntil([&] { return statusOf(first) == "completed"; }));
  EXPECT_EQ(readFile(share / "docs" / "a.txt"), "a.txt");
  clock.advance(7s);
  ASSERT_TRUE(spinUntil([&] { return fetched.size() == 3; }));
  EXPECT_EQ(fetched[2], QStringLiteral("c.txt"));
  EXPECT_EQ(uploads->runningPulls(), 2u);  // the second still runs beside it
  EXPECT_NE(statusOf(second), "completed");
}

TEST_F(SharedUploadReceiverTest, EventsOfThisDeviceTriggerAReadOrEndARunningPull) {
  receiver->start();
  ASSERT_TRUE(spinUntil([&] { return !receiver->polling(); }));
  EXPECT_EQ(listings(), 1);

  // Another device's event, and one whose payload is no object, are ignored.
  const std::int64_t id = pullTask("a.txt");
  socket.push("warehouse_computer_upload.created", {{"id", id}, {"transport", "pull"}}, "dev-other");
  RealtimeEvent bare;
  bare.type = QStringLiteral("warehouse_computer_upload.created");
  bare.payload = "dev-a";
  socket.events_.add(bare);
  QCoreApplication::processEvents();
  EXPECT_EQ(gateway->listings, 1);

  // A created pull reads the pending list: the event's own record is not pulled.
  socket.push("warehouse_computer_upload.created", {{"id", 999}, {"transport", "pull"}, {"file_name", "x"}});
  ASSERT_TRUE(spinUntil([&] { return fetched.size() == 1; }));
  EXPECT_EQ(gateway->listings, 2);
  EXPECT_EQ(fetched[0], QStringLiteral("a.txt"));

  // "completed" ends nothing; "cancelled" ends the pull of that task.
  socket.push("warehouse_computer_upload.updated", {{"id", id}, {"status", "completed"}});
  QCoreApplication::processEvents();
  EXPECT_EQ(uploads->runningPulls(), 1u);
  socket.push("warehouse_computer_upload.updated", {{"id", std::to_string(id)}, {"status", "cancelled"}});
  ASSERT_TRUE(spinUntil([&] { return uploads->runningPulls() == 0; }));
  EXPECT_FALSE(fs::exists(share / "docs" / "a.txt"));
}

// A task created while a listing is on its way may be missing from it: the news is not lost,
// another listing follows at once (the clock stands still, so no tick would bring it).
TEST_F(SharedUploadReceiverTest, ACreatedPullWhileAListingIsOnItsWayIsReadRightAfterIt) {
  gateway->hold = true;  // answers the first listing as it was before the task
  receiver->start();
  ASSERT_TRUE(gateway->held.has_value());
  pullTask("a.txt");
  socket.push("warehouse_computer_upload.created", {{"id", 1}, {"transport", "pull"}});
  QCoreApplication::processEvents();
  EXPECT_EQ(gateway->listings, 1);
  gateway->hold = false;
  gateway->held->complete();
  ASSERT_TRUE(spinUntil([&] { return fetched.size() == 1; }));
  EXPECT_EQ(gateway->listings, 2);
  EXPECT_EQ(fetched[0], QStringLiteral("a.txt"));
}

TEST_F(SharedUploadReceiverTest, TheSocketComingBackPollsAtOnce) {
  receiver->start();
  ASSERT_TRUE(spinUntil([&] { return !receiver->polling(); }));
  pullTask("a.txt");
  socket.states_.add(RealtimeConnectionState::connected);
  ASSERT_TRUE(spinUntil([&] { return fetched.size() == 1; }));
  EXPECT_EQ(gateway->listings, 2);
}

TEST_F(SharedUploadReceiverTest, StoppingDuringAPollDispatchesNothingFromItAndEndsEveryPull) {
  pullTask("a.txt");
  receiver->start();
  ASSERT_TRUE(spinUntil([&] { return fetched.size() == 1; }));

  // The next poll's answer arrives only after the stop.
  gateway->hold = true;
  gateway->answer = {readShareUploadIntent(*standIn.shareUpload(pullTask("b.txt")))};
  clock.advance(7s);
  ASSERT_TRUE(gateway->held.has_value());
  receiver->stop();
  ASSERT_TRUE(spinUntil([&] { return uploads->runningPulls() == 0; }));
  gateway->held->complete();
  QCoreApplication::processEvents();
  EXPECT_EQ(fetched.size(), 1u);
  EXPECT_EQ(uploads->runningPulls(), 0u);
  // Stopped: neither the timer nor the socket polls again.
  clock.advance(14s);
  socket.states_.add(RealtimeConnectionState::connected);
  EXPECT_EQ(gateway->listings, 2);
}

}  // namespace
}  // namespace velmora
