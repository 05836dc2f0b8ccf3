// The running program's version and build, as the window host reports them from the build,
// checked by the app's update bridge against releases on the local release host.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>

#include "channels/binary_messenger.h"
#include "common/temp_dir.h"
#include "data/updates/windows_update_bridge.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "win_updates.h"

namespace velmora::host {
namespace {

using nlohmann::ordered_json;
using stand_in::ServiceStandIn;
using testing_support::awaitTask;
using T = DesktopUpdateEventType;

// The real host but for its install mode: a test program has no updater beside it.
class StandardInstallHost : public UpdateBridgeHost {
 public:
  InstallMode installMode(const fs::path&) const override { return InstallMode::standard; }
};

class ReleaseCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(standIn.start(0, &error)) << error.toStdString();
    standIn.setReleaseFile("/releases/full.zip", full);
    RegisterWindowsUpdateBridge(
        messenger.hostSide(), [] {}, std::make_shared<StandardInstallHost>());
    WindowsUpdateBridge::Settings settings;
    settings.manifestUrl = standIn.releaseUrl(ServiceStandIn::kReleaseManifestPath).toString();
    settings.stagingRoot = QString::fromStdString((dir / "OrvaneAssistant/updates/prod").string());
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificates(standIn.caCertificates());
    settings.sslConfiguration = ssl;
    bridge = std::make_unique<WindowsUpdateBridge>(
        settings, []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; },
        []() -> QCoro::Task<void> { co_return; }, messenger.appSide());
    subscription = bridge->events().listen([this](const DesktopUpdateEvent& e) { events.push_back(e.type); });
  }
  void TearDown() override { bridge->dispose(); }

  void publish(int latestBuild) {
    ordered_json manifest = {
        {"channel", "prod"},
        {"latestBuild", latestBuild},
        {"latestVersion", std::string(VELMORA_EXPECTED_VERSION)},
        {"full",
         {{"url", standIn.releaseUrl("/releases/full.zip").toString().toStdString()},
          {"sha256", QCryptographicHash::hash(full, QCryptographicHash::Sha256).toHex().toStdString()},
          {"sizeBytes", full.size()}}}};
    standIn.setReleaseFile(ServiceStandIn::kReleaseManifestPath, QByteArray::fromStdString(manifest.dump()));
  }
  void check() {
    events.clear();
    awaitTask(bridge->checkForUpdates(), 20000);
  }

  ServiceStandIn standIn;
  testing_support::TempDir dir{"release-check"};
  channels::InProcessMessenger messenger;
  QByteArray full = QByteArray(2000, 'F');
  std::unique_ptr<WindowsUpdateBridge> bridge;
  Broadcast<DesktopUpdateEvent>::Subscription subscription;
  std::vector<T> events;
};

TEST_F(ReleaseCheck, TheHostReportsTheVersionAndBuildTheBuildWasConfiguredWith) {
  DesktopUpdateSnapshot state = awaitTask(bridge->state());
  EXPECT_TRUE(state.configured);
  EXPECT_EQ(state.version, VELMORA_EXPECTED_VERSION);
  EXPECT_EQ(state.build, VELMORA_EXPECTED_BUILD);
}

TEST_F(ReleaseCheck, TheRunningBuildIsNoUpdateAndANewerBuildIs) {
  const QString build = QStringLiteral(VELMORA_EXPECTED_BUILD);
  if (build.isEmpty()) {
    // A build without a number cannot tell: every check fails and nothing is downloaded.
    publish(1);
    check();
    EXPECT_EQ(events, std::vector<T>{T::failed});
    EXPECT_EQ(standIn.releaseRequests("/releases/full.zip"), 0);
    return;
  }
  publish(build.toInt());
  check();
  EXPECT_EQ(events, std::vector<T>{T::notAvailable});
  EXPECT_EQ(standIn.releaseRequests(ServiceStandIn::kReleaseManifestPath), 1);
  EXPECT_EQ(standIn.releaseRequests("/releases/full.zip"), 0);
  EXPECT_FALSE(bridge->hasStagedUpdate());
  // Checked again (as every six hours), the same release is still no update.
  check();
  EXPECT_EQ(events, std::vector<T>{T::notAvailable});
  EXPECT_EQ(standIn.releaseRequests("/releases/full.zip"), 0);

  if (build.toInt() == 65535) return;  // no newer build can exist
  publish(build.toInt() + 1);
  check();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), T::available);
  EXPECT_EQ(events.back(), T::downloaded);
  EXPECT_TRUE(bridge->hasStagedUpdate());
}

}  // namespace
}  // namespace velmora::host
