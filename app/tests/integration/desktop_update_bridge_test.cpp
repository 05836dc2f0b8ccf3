// The update bridge against the local release host over HTTPS and a window host stand-in on
// the update channel.
#include <gtest/gtest.h>
#include <sodium.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include "channels/method_channel.h"
#include "common/temp_dir.h"
#include "data/updates/windows_update_bridge.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"

namespace velmora {
namespace {

using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodCall;
using channels::MethodResult;
using nlohmann::ordered_json;
using stand_in::ScriptedReply;
using stand_in::ServiceStandIn;
using testing_support::awaitTask;
using T = DesktopUpdateEventType;

QString hexSha256(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

class UpdateBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    publicKey = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(pk), 32).toBase64());
    QString error;
    ASSERT_TRUE(standIn.start(0, &error)) << error.toStdString();
    full = QByteArray(3000, 'F');
    patch = QByteArray(500, 'P');
    standIn.setReleaseFile("/releases/full.zip", full);
    standIn.setReleaseFile("/releases/patch.bin", patch);
    host.setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
      if (call.method == "state") {
        result->success(EncodableValue(EncodableMap{{"configured", configured},
                                                    {"installMode", elevated ? "elevated_service" : "standard"},
                                                    {"unavailableReason", reason},
                                                    {"version", "1.2.3"},
                                                    {"build", build}}));
      } else if (call.method == "availableDiskBytes") {
        result->success(EncodableValue(std::int64_t{1} << 33));
      } else if (call.method == "launchUpdater") {
        launches.push_back(call.arguments);
        if (failLaunch)
          result->error("launch_failed", "Failed to start orvane_updater.exe");
        else
          result->success();
      } else {
        result->notImplemented();
      }
    });
    manifest = {{"channel", "prod"},
                {"latestBuild", 40},
                {"latestVersion", "1.3.0"},
                {"releaseNotes", "新版本"},
                {"full",
                 {{"url", url("/releases/full.zip")},
                  {"sha256", hexSha256(full).toUpper().toStdString()},
                  {"sizeBytes", full.size()}}},
                {"patches", ordered_json::array()}};
    makeBridge();
  }
  void makeBridge() {
    WindowsUpdateBridge::Settings settings;
    settings.manifestUrl = standIn.releaseUrl(ServiceStandIn::kReleaseManifestPath).toString();
    settings.stagingRoot = QString::fromStdString((dir / "OrvaneAssistant/updates/prod").string());
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificates(standIn.caCertificates());
    settings.sslConfiguration = ssl;
    settings.manufacturerPublicKey = publicKey;
    bridge = std::make_unique<WindowsUpdateBridge>(
        settings,
        [this]() -> QCoro::Task<std::optional<QString>> {
          ++prepares;
          co_return blockReason;
        },
        [this]() -> QCoro::Task<void> {
          ++resumes;
          co_return;
        },
        messenger.appSide());
    subscription = bridge->events().listen([this](const DesktopUpdateEvent& e) { events.push_back(e); });
  }
  std::string url(const QString& path) { return standIn.releaseUrl(path).toString().toStdString(); }
  void publish() {
    standIn.setReleaseFile(ServiceStandIn::kReleaseManifestPath, QByteArray::fromStdString(manifest.dump()));
  }
  void check() { awaitTask(bridge->checkForUpdates(), 20000); }
  std::vector<T> types() const {
    std::vector<T> out;
    for (const auto& e : events) out.push_back(e.type);
    return out;
  }
  const DesktopUpdateEvent& last() const { return events.back(); }
  QStringList incomingFolders() const {
    return QDir(QString::fromStdString((dir / "OrvaneAssistant/updates/prod").string()))
        .entryList({"incoming-*"}, QDir::Dirs);
  }

  ServiceStandIn standIn;
  testing_support::TempDir dir{"update-bridge"};
  channels::InProcessMessenger messenger;
  channels::MethodChannel host{messenger.hostSide(), WindowsUpdateBridge::kChannel};
  bool configured = true, elevated = false, failLaunch = false;
  std::string reason, build = "30";
  std::optional<QString> blockReason;
  int prepares = 0, resumes = 0;
  std::vector<EncodableValue> launches;
  QByteArray full, patch;
  ordered_json manifest;
  unsigned char pk[32], sk[64];
  QString publicKey;
  // The manufacturer's signature of the current manifest's release.
  std::string sign(const ordered_json& m) {
    std::string version = m["latestVersion"].get<std::string>();
    version = version.substr(0, version.find('+')) + "+" + std::to_string(m["latestBuild"].get<int>());
    QString sha = QString::fromStdString(m["full"]["sha256"].get<std::string>()).toLower();
    std::string message = "OrvaneAssistant windows-service-v1\nprod\n" + version + "\n" + sha.toStdString() + "\n";
    unsigned char signature[64];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk);
    return QByteArray(reinterpret_cast<const char*>(signature), 64).toBase64().toStdString();
  }
  std::unique_ptr<WindowsUpdateBridge> bridge;
  Broadcast<DesktopUpdateEvent>::Subscription subscription;
  std::vector<DesktopUpdateEvent> events;
};

TEST_F(UpdateBridgeTest, DownloadsVerifiesAndStagesTheFullPackage) {
  publish();
  auto state = awaitTask(bridge->state());
  EXPECT_TRUE(state.configured && state.canCheckForUpdates);
  check();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().type, T::available);
  EXPECT_EQ(events.front().version, "1.3.0");
  EXPECT_EQ(events.front().releaseNotes, QStringLiteral("新版本"));
  EXPECT_EQ(last().type, T::downloaded) << last().message.toStdString();
  EXPECT_EQ(events[1].type, T::progress);
  EXPECT_EQ(*events[1].received, 0);
  auto finalProgress = events[events.size() - 2];
  EXPECT_EQ(*finalProgress.received, full.size());
  ASSERT_TRUE(bridge->stagedFolder());
  QString folder = *bridge->stagedFolder();
  EXPECT_TRUE(QFileInfo(folder).fileName().startsWith("incoming-"));
  QFile zip(folder + "/update.zip"), sidecar(folder + "/update.sha256");
  ASSERT_TRUE(zip.open(QIODevice::ReadOnly) && sidecar.open(QIODevice::ReadOnly));
  EXPECT_EQ(zip.readAll(), full);
  EXPECT_EQ(QString::fromLatin1(sidecar.readAll()), hexSha256(full));
  EXPECT_FALSE(awaitTask(bridge->state()).canCheckForUpdates);
  // Nothing more while staged.
  events.clear();
  check();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(*awaitTask(bridge->availableDiskBytes()), std::int64_t{1} << 33);
}

TEST_F(UpdateBridgeTest, ChoosesAPatchForTheRunningBuild) {
  manifest["patches"] = ordered_json::array({{{"from_build", 30},
                                              {"to_build", 40},
                                              {"url", url("/releases/patch.bin")},
                                              {"sha256", hexSha256(patch).toStdString()},
                                              {"size_bytes", patch.size()}}});
  publish();
  check();
  ASSERT_EQ(last().type, T::downloaded);
  EXPECT_TRUE(QFile::exists(*bridge->stagedFolder() + "/patch.bin"));
  EXPECT_TRUE(QFile::exists(*bridge->stagedFolder() + "/patch.sha256"));
  EXPECT_EQ(standIn.releaseRequests("/releases/full.zip"), 0);
}

TEST_F(UpdateBridgeTest, FailuresEmitTheirTextsAndLeaveNoStagingFolder) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<T> expected;
    QString message;
  };
  const QString manifestInvalid = QStringLiteral("更新清单无效或通道不匹配");
  const QString downloadFailed = QStringLiteral("更新下载失败，请稍后重试");
  const QString verification = QStringLiteral("SHA-256 或更新文件大小校验失败");
  std::vector<Case> cases = {
      {"up to date", [&] { build = "40"; }, {T::notAvailable}, ""},
      {"channel mismatch", [&] { manifest["channel"] = "dev"; }, {T::failed}, manifestInvalid},
      {"http address",
       [&] { manifest["full"]["url"] = "http://127.0.0.1/releases/full.zip"; },
       {T::failed},
       manifestInvalid},
      {"running build not a number", [&] { build = ""; }, {T::failed}, manifestInvalid},
      {"wrong JSON type", [&] { manifest["latestBuild"] = "40"; }, {T::failed}, downloadFailed},
      {"one byte more than expected",
       [&] { manifest["full"]["sizeBytes"] = full.size() - 1; },
       {T::available, T::progress, T::failed},
       downloadFailed},
      // Progress is throttled to one per 100 ms plus the one when every expected byte is in.
      {"one byte less",
       [&] { manifest["full"]["sizeBytes"] = full.size() + 1; },
       {T::available, T::progress, T::failed},
       verification},
      {"wrong SHA-256",
       [&] { manifest["full"]["sha256"] = std::string(64, 'b'); },
       {T::available, T::progress, T::progress, T::failed},
       verification},
      {"payload missing",
       [&] { manifest["full"]["url"] = url("/releases/gone.zip"); },
       {T::available, T::progress, T::failed},
       downloadFailed},
      {"unsigned release for a protected install", [&] { elevated = true; }, {T::failed}, manifestInvalid},
      {"not configured",
       [&] {
         configured = false;
         reason = "当前安装缺少更新器，请下载新版安装包";
       },
       {T::failed},
       QStringLiteral("当前安装缺少更新器，请下载新版安装包")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    build = "30";
    configured = true;
    elevated = false;
    reason.clear();
    ordered_json saved = manifest;
    c.arrange();
    publish();
    check();
    manifest = saved;
    EXPECT_EQ(types(), c.expected);
    if (!events.empty()) {
      EXPECT_EQ(last().message, c.message);
    }
    EXPECT_FALSE(bridge->hasStagedUpdate());
    EXPECT_TRUE(incomingFolders().isEmpty());
  }
}

TEST_F(UpdateBridgeTest, RedirectsAreNotFollowed) {
  ScriptedReply redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", QByteArray::fromStdString(url("/releases/elsewhere.json"))}};
  standIn.scriptRelease(ServiceStandIn::kReleaseManifestPath, redirect);
  check();
  EXPECT_EQ(types(), std::vector<T>{T::failed});
  EXPECT_EQ(last().message, QStringLiteral("更新下载失败，请稍后重试"));
  EXPECT_EQ(standIn.releaseRequests("/releases/elsewhere.json"), 0);
  // A redirected payload fails too.
  standIn.clearScripts();
  events.clear();
  publish();
  standIn.scriptRelease("/releases/full.zip", redirect);
  check();
  EXPECT_EQ(last().type, T::failed);
  EXPECT_EQ(standIn.releaseRequests("/releases/elsewhere.json"), 0);
  EXPECT_TRUE(incomingFolders().isEmpty());
}

TEST_F(UpdateBridgeTest, InstallHandsTheStagedFolderToTheHost) {
  publish();
  check();
  ASSERT_TRUE(bridge->hasStagedUpdate());
  QString folder = *bridge->stagedFolder();
  awaitTask(bridge->install());
  EXPECT_TRUE(launches.empty());  // installation not allowed yet
  awaitTask(bridge->setInstallationAllowed(true));
  blockReason = QStringLiteral("文件传输正在进行");
  awaitTask(bridge->install());
  EXPECT_EQ(last().type, T::blocked);
  EXPECT_EQ(last().message, QStringLiteral("文件传输正在进行"));
  EXPECT_EQ(resumes, 0);
  blockReason.reset();
  failLaunch = true;
  awaitTask(bridge->install());
  EXPECT_EQ(last().type, T::downloaded);
  EXPECT_EQ(last().message, QStringLiteral("安装未启动，可再次尝试"));
  EXPECT_EQ(resumes, 1);
  EXPECT_TRUE(bridge->hasStagedUpdate());
  failLaunch = false;
  awaitTask(bridge->install());
  EXPECT_EQ(last().type, T::relaunching);
  EXPECT_EQ(resumes, 1);  // sharing stays suspended while the host ends the app
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches.back(), EncodableValue(EncodableMap{{"staging", folder.toStdString()}, {"mode", "full"}}));
  EXPECT_FALSE(bridge->hasStagedUpdate());
  EXPECT_TRUE(QDir(folder).exists());  // the updater owns it now
}

TEST_F(UpdateBridgeTest, ReleaseSignatureIsCheckedInEveryInstallMode) {
  // A signature of another release refuses the update, also in the standard mode.
  ordered_json other = manifest;
  other["latestBuild"] = 41;
  manifest["full"]["serviceSignature"] = sign(other);
  publish();
  check();
  EXPECT_EQ(types(), std::vector<T>{T::failed});
  EXPECT_EQ(last().message, QStringLiteral("更新清单无效或通道不匹配"));
  // The manufacturer's signature: a protected install takes the full package, never a patch,
  // and hands the signed identity to the host.
  manifest["full"]["serviceSignature"] = sign(manifest);
  manifest["patches"] = ordered_json::array({{{"fromBuild", 30},
                                              {"toBuild", 40},
                                              {"url", url("/releases/patch.bin")},
                                              {"sha256", hexSha256(patch).toStdString()},
                                              {"sizeBytes", patch.size()}}});
  elevated = true;
  publish();
  events.clear();
  check();
  ASSERT_EQ(last().type, T::downloaded);
  EXPECT_TRUE(QFile::exists(*bridge->stagedFolder() + "/update.zip"));
  awaitTask(bridge->setInstallationAllowed(true));
  awaitTask(bridge->install());
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(*launches[0].find("version"), EncodableValue("1.3.0+40"));
  EXPECT_EQ(*launches[0].find("sha256"), EncodableValue(hexSha256(full).toStdString()));
  EXPECT_EQ(*launches[0].find("serviceSignature"),
            EncodableValue(manifest["full"]["serviceSignature"].get<std::string>()));
  EXPECT_EQ(*launches[0].find("mode"), EncodableValue("full"));
}

TEST_F(UpdateBridgeTest, DisposeDeletesTheStagedFolderAndSilencesEvents) {
  publish();
  check();
  QString folder = *bridge->stagedFolder();
  bridge->dispose();
  EXPECT_FALSE(QDir(folder).exists());
  EXPECT_EQ(awaitTask(bridge->state()), DesktopUpdateSnapshot{});
  events.clear();
  check();
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace velmora
