// Two computers of one account on this machine, as the demo runs them: two whole runtimes
// against the service stand-in as `scripts/run --second` starts it (real LAN tickets, the device
// list from the heartbeats), each signed in by password with a token of its own. Each pool shows
// the other computer's thumbnails: by the LAN, and with the LAN road refused (and peer-to-peer
// too) by the service's relay, which must reach the owner's own sign-in. The lists give each
// computer the platform it reported, or the one the demo presents; a phone's request to control
// one reaches it, and a sleeping one is woken through the relay.
#include <filesystem>
#include <gtest/gtest.h>
#include <set>

#include <QImage>

#include "application/assistant_runtime.h"
#include "application/pool/shared_pool_controller.h"
#include "application/remote_desktop/desktop_remote_controller.h"
#include "application/remote_desktop/desktop_wake_controller.h"
#include "application/remote_desktop/remote_host_session_controller.h"
#include "application/session/assistant_session_controller.h"
#include "application/sharing/catalog_sync_coordinator.h"
#include "application/thumbnails/shared_thumbnail_controller.h"
#include "channels/method_channel.h"
#include "common/temp_dir.h"
#include "core/async.h"
#include "data/sharing/local_folder_catalog.h"
#include "data/storage/preferences_store.h"
#include "domain/thumbnails/shared_thumbnail.h"
#include "memory_credentials.h"
#include "presentation/pool/shared_pool_page_model.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/no_share_picker.h"
#include "tests/support/wake_relay.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using stand_in::ScriptedReply;
using stand_in::ServiceStandIn;
using testing_support::awaitTask;
using testing_support::spinUntil;
using testing_support::TempDir;

constexpr int kWait = 30000;

// One computer of the demo: its own preferences (and so its own device id) and keyring.
struct DemoComputer {
  DemoComputer(const fs::path& folder, const QString& name, ServiceConfig config) : home(folder), name(name) {
    fs::create_directories(home);
    prefs = PreferencesStore::open(QString::fromStdString((home / "prefs.json").string()));
    runtime = AssistantRuntime::create(*prefs, messenger.appSide(), std::move(config), picker);
    // The computer's name is read as the runtime starts.
    qputenv("COMPUTERNAME", name.toUtf8());
    awaitTask(runtime->initialize(), kWait);
    qunsetenv("COMPUTERNAME");
  }
  ~DemoComputer() {
    if (runtime) awaitTask(runtime->dispose(), kWait);
  }

  fs::path home;
  QString name;
  std::unique_ptr<PreferencesStore> prefs;
  channels::InProcessMessenger messenger;
  testing_support::MemoryCredentials credentials{messenger.hostSide()};
  test_support::NoSharePicker picker;
  std::unique_ptr<AssistantRuntime> runtime;
};

class DemoComputers : public ::testing::Test {
 protected:
  void SetUp() override {
    // No LAN here: both publish this address, and the stand-in reaches them on loopback.
    qputenv("VELMORA_LAN_ADDRESS", "10.0.2.15");
    QString error;
    ASSERT_TRUE(standIn.start(0, &error)) << error.toStdString();
    standIn.addAccount({"13800000000", "velmora-demo", "token-demo", ordered_json{{"id", 10001}}});
    standIn.setRealLanTickets(true);
    const ServiceConfig config(standIn.apiBase(), standIn.caCertificates());
    for (const char* name : {"study", "living"}) {
      computers.push_back(std::make_unique<DemoComputer>(dir.path() / name, QString::fromLatin1(name), config));
      AssistantRuntime& runtime = *computers.back()->runtime;
      awaitTask(runtime.session().login("velmora-demo", "13800000000"), kWait);
      ASSERT_TRUE(runtime.session().loggedIn()) << runtime.session().state().statusMessage.toStdString();
      tokens.insert(standIn.lastIssuedToken());
    }
    ASSERT_EQ(tokens.size(), 2u) << "each computer signs in with a token of its own";
  }
  void TearDown() override {
    computers.clear();
    qunsetenv("VELMORA_LAN_ADDRESS");
  }

  // Shares a folder "<name>-pictures" of the computer with one picture, and waits for its manifest.
  void sharePicture(DemoComputer& computer, const QString& name, Qt::GlobalColor colour) {
    const fs::path folder = computer.home / (name.toStdString() + "-pictures");
    fs::create_directories(folder);
    QImage picture(QSize(640, 400), QImage::Format_RGB32);
    picture.fill(colour);
    ASSERT_TRUE(picture.save(QString::fromStdString((folder / "photo.png").string()), "png"));
    CatalogSyncCoordinator& catalog = computer.runtime->catalog();
    ASSERT_TRUE(spinUntil([&] { return catalog.open() && !catalog.busy(); }, kWait));
    awaitTask(catalog.addPaths({QString::fromStdString(folder.string())}), kWait);
    QString localId;
    for (const auto& share : catalog.folders())
      if (share.name == name + QStringLiteral("-pictures")) localId = share.localId;
    ASSERT_FALSE(localId.isEmpty()) << catalog.statusMessage().toStdString();
    ASSERT_TRUE(spinUntil([&] { return standIn.committedManifest(localId) && !catalog.busy(); }, kWait));
  }

  // The other computer's picture as this computer's pool lists it: the share's card entered.
  std::optional<SharedPoolItem> othersPicture(DemoComputer& computer, const QString& share) {
    SharedPoolController& pool = computer.runtime->sharedPool();
    pool.open();
    std::optional<SharedPoolItem> root;
    spinUntil(
        [&] {
          for (const auto& group : pool.groups())
            for (const auto& item : group.items)
              if (!group.local && item.name() == share) root = item;
          if (!root && !pool.refreshing()) detach(pool.refresh(true));
          return root.has_value();
        },
        kWait);
    if (!root) return std::nullopt;
    awaitTask(pool.enter(*root), kWait);
    for (const auto& child : pool.children())
      if (child.name() == QStringLiteral("photo.png")) return child;
    return std::nullopt;
  }

  // What the computer's pool page shows on the picture's card once it is on screen.
  std::optional<QByteArray> shownThumbnail(DemoComputer& computer, const SharedPoolItem& picture) {
    SharedThumbnailController& thumbnails = computer.runtime->poolThumbnails();
    auto item = std::make_shared<const ThumbnailPoolItem>(thumbnailPoolItem(picture));
    thumbnails.show({item});
    spinUntil([&] { return thumbnails.image(*item).has_value(); }, kWait);
    return thumbnails.image(*item);
  }

  std::size_t requests(const QString& suffix) const {
    std::size_t count = 0;
    for (const auto& request : standIn.requests()) count += request.path.endsWith(suffix) ? 1 : 0;
    return count;
  }

  // The other computer as this computer's device list gives it, once `holds` holds for it.
  std::optional<DesktopRemoteComputer> listed(DemoComputer& computer, const DemoComputer& other,
                                              const std::function<bool(const DesktopRemoteComputer&)>& holds) {
    DesktopRemoteController& remote = computer.runtime->desktopRemote();
    const std::string device = other.runtime->session().state().deviceId.toStdString();
    std::optional<DesktopRemoteComputer> found;
    spinUntil(
        [&] {
          awaitTask(remote.refresh(true), kWait);
          for (const auto& c : remote.computers())
            if (c.deviceId == device && holds(c)) found = c;
          return found.has_value();
        },
        kWait);
    return found;
  }
  // The other computer's platform as this computer's pool lists it, once it is `expected` (the
  // last one seen when it never is).
  std::string poolPlatform(DemoComputer& computer, const DemoComputer& other, const std::string& expected) {
    SharedPoolController& pool = computer.runtime->sharedPool();
    pool.open();
    std::string platform = "(not listed)";
    spinUntil(
        [&] {
          for (const auto& device : pool.devices())
            if (device.device.deviceId == other.runtime->session().state().deviceId)
              platform = device.device.platform.toStdString();
          if (platform != expected && !pool.refreshing()) detach(pool.refresh(true));
          return platform == expected;
        },
        kWait);
    return platform;
  }

  ServiceStandIn standIn;
  TempDir dir;
  std::set<QString> tokens;
  std::vector<std::unique_ptr<DemoComputer>> computers;
};

TEST_F(DemoComputers, TheListsGiveThePlatformAComputerReportedOrTheOneTheDemoPresents) {
  DemoComputer& study = *computers[0];
  DemoComputer& living = *computers[1];
  // The pool lists the computers that share.
  ASSERT_NO_FATAL_FAILURE(sharePicture(study, "study", Qt::darkGreen));
  ASSERT_NO_FATAL_FAILURE(sharePicture(living, "living", Qt::darkBlue));
  // The app reports "windows".
  ASSERT_TRUE(listed(study, living, [](const auto& c) { return c.platform == "windows"; }));
  EXPECT_EQ(poolPlatform(study, living, "windows"), "windows");
  // Presented as a Mac host: both lists, and only for that computer.
  standIn.presentPlatform(living.name, QStringLiteral("macos"));
  ASSERT_TRUE(listed(study, living, [](const auto& c) { return c.platform == "macos"; }));
  EXPECT_EQ(poolPlatform(study, living, "macos"), "macos");
  EXPECT_EQ(poolPlatform(living, study, "windows"), "windows");
}

TEST_F(DemoComputers, APhonesRequestToControlAComputerReachesItsOwnSignIn) {
  DemoComputer& living = *computers[1];
  stand_in::StandInRemoteSession asked;
  asked.computerId = standIn.computerIdOf(living.runtime->session().state().deviceId);
  asked.controllerDeviceId = QStringLiteral("demo-phone");
  asked.controllerDeviceName = QStringLiteral("演示手机");
  // Asked with the account's own token, as the demo's phone does: the computer signed in with another.
  standIn.requestRemoteSession(QStringLiteral("token-demo"), living.runtime->session().state().deviceId, asked);
  RemoteHostSessionController& host = living.runtime->remoteHostSession();
  ASSERT_TRUE(spinUntil(
      [&] { return host.session() && host.session()->status == RemoteHostSessionStatus::awaitingApproval; }, kWait));
  EXPECT_TRUE(host.session()->controllerLabel.contains(QStringLiteral("演示手机")))
      << host.session()->controllerLabel.toStdString();
}

TEST_F(DemoComputers, ASleepingComputerIsWokenThroughTheRelay) {
  DemoComputer& study = *computers[0];
  DemoComputer& living = *computers[1];
  test_api::WakeRelayReceiver relay;
  ASSERT_TRUE(relay.bound());
  ASSERT_TRUE(standIn.setWakeRelay(QStringLiteral("127.0.0.1"), relay.port()));
  standIn.putToSleep(living.name, QStringLiteral("02:00:5e:10:00:02"));
  const std::optional<DesktopRemoteComputer> asleep = listed(study, living, [](const auto& c) { return c.offline; });
  ASSERT_TRUE(asleep);
  EXPECT_TRUE(asleep->saved);
  ASSERT_TRUE(desktopWakeEligible(*asleep)) << "a sleeping computer with a wake address can be woken";
  DesktopWakeController& wake = study.runtime->desktopWake();
  detach(wake.wake(*asleep));
  EXPECT_EQ(relay.next(), test_api::WakeRelayReceiver::magicPacket("02005e100002"));
  ASSERT_TRUE(spinUntil([&] { return !wake.state(asleep->id).sending; }, kWait));
  EXPECT_EQ(wake.state(asleep->id).message, QStringLiteral("已发送唤醒请求"))
      << wake.state(asleep->id).message.toStdString();
}

enum class Road { lan, relay };

class DemoThumbnails : public DemoComputers, public ::testing::WithParamInterface<Road> {};

TEST_P(DemoThumbnails, EachComputerShowsTheOthersThumbnails) {
  if (GetParam() == Road::relay) {
    // No LAN ticket for anyone, and no peer-to-peer session: only the relay is left.
    standIn.setRealLanTickets(false);
    standIn.script("POST", "/warehouse/computers/p2p-sessions",
                   ScriptedReply::json(409, {{"message", "无法建立连接"}}));
  }
  DemoComputer& study = *computers[0];
  DemoComputer& living = *computers[1];
  ASSERT_NO_FATAL_FAILURE(sharePicture(study, "study", Qt::darkGreen));
  ASSERT_NO_FATAL_FAILURE(sharePicture(living, "living", Qt::darkBlue));

  const struct {
    DemoComputer* viewer;
    const char* share;
    QRgb colour;
  } cases[] = {{&study, "living-pictures", QColor(Qt::darkBlue).rgb()},
               {&living, "study-pictures", QColor(Qt::darkGreen).rgb()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.share);
    const std::optional<SharedPoolItem> picture = othersPicture(*c.viewer, QString::fromLatin1(c.share));
    ASSERT_TRUE(picture) << "the other computer's picture is not in the pool";
    const std::optional<QByteArray> jpeg = shownThumbnail(*c.viewer, *picture);
    ASSERT_TRUE(jpeg) << "no thumbnail: " << requests("/thumbnail-ticket") << " LAN tickets asked, "
                      << requests("/thumbnail-requests") << " relayed requests";
    ASSERT_TRUE(validFileThumbnail(*jpeg));
    // The owner's own picture, made small: its colour at the centre.
    const QImage image = QImage::fromData(*jpeg, "JPEG");
    ASSERT_FALSE(image.isNull());
    const QColor centre = image.pixelColor(image.width() / 2, image.height() / 2);
    EXPECT_LE(std::abs(centre.red() - qRed(c.colour)) + std::abs(centre.green() - qGreen(c.colour)) +
                  std::abs(centre.blue() - qBlue(c.colour)),
              24)
        << centre.name().toStdString();
  }
  if (GetParam() == Road::lan) {
    EXPECT_EQ(requests("/thumbnail-requests"), 0u) << "the LAN road answered";
  } else {
    EXPECT_EQ(standIn.thumbnailAnswers().size(), 2u) << "each owner answered the relay once";
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, DemoThumbnails, ::testing::Values(Road::lan, Road::relay),
                         [](const auto& info) { return info.param == Road::lan ? "Lan" : "Relay"; });

}  // namespace
}  // namespace velmora
