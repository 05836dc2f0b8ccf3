// The sharing run of a signed-in session against the local service stand-in: the LAN key, the
// computer heartbeat every 30 s on a hand-moved clock, the start-services sequence, and
// interrupt, suspend, resume and sign-out with their generation rules.
#include <filesystem>
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>

#include "application/lan/lan_file_server.h"
#include "application/remote_desktop/remote_host_facts.h"
#include "application/session/assistant_session_controller.h"
#include "application/session/session_services.h"
#include "channels/binary_messenger.h"
#include "channels/method_channel.h"
#include "common/temp_dir.h"
#include "core/clock.h"
#include "data/remote_desktop/platform_remote_host_adapter.h"
#include "data/remote_desktop/remote_host_identity.h"
#include "data/service/assistant_api.h"
#include "data/session/local_session_store.h"
#include "data/storage/preferences_store.h"
#include "data/storage/secure_assistant_store.h"
#include "memory_credentials.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/lan_ticket_minter.h"

namespace velmora {
namespace {

using nlohmann::ordered_json;
using stand_in::ScriptedReply;
using stand_in::ServiceStandIn;
using testing_support::awaitTask;
using testing_support::spinUntil;
using testing_support::TempDir;
using testing_support::writeFile;

class MemorySessionStore : public SessionStore {
 public:
  std::optional<std::string> token;
  QCoro::Task<std::string> deviceId() override { co_return "device-1"; }
  QCoro::Task<std::optional<std::string>> readToken() override { co_return token; }
  QCoro::Task<void> writeToken(std::string t) override {
    token = t;
    co_return;
  }
  QCoro::Task<void> deleteToken() override {
    token.reset();
    co_return;
  }
  QCoro::Task<std::string> lastPhone() override { co_return ""; }
  QCoro::Task<void> rememberPhone(std::string) override { co_return; }
  QCoro::Task<bool> cloudRelay(AssistantScope) override { co_return true; }
  QCoro::Task<void> setCloudRelay(AssistantScope, bool) override { co_return; }
  QCoro::Task<std::string> deviceName() override { co_return "Desk"; }
};

// The LAN server as the sharing run sees it; a start can be held open by the test.
struct FakeLanServer : SharingLanServer {
  bool running = false;
  int starts = 0;
  int disposals = 0;
  QString key;
  std::optional<Completer<>> gate;
  QCoro::Task<QString> start() override {
    ++starts;
    if (gate) {
      Completer<> g = *gate;
      co_await g;
    }
    running = true;
    co_return QStringLiteral("http://192.168.1.20:48200");
  }
  // The address does not move here.
  QCoro::Task<QString> refreshAddress() override { co_return QStringLiteral("http://192.168.1.20:48200"); }
  QCoro::Task<void> dispose() override {
    ++disposals;
    running = false;
    co_return;
  }
  void setAccessKey(const QString& k) override { key = k; }
};

// The sharing services as the session sees them, each side as the test has it.
struct ScriptedServices : SessionServices {
  std::function<QCoro::Task<void>(std::function<bool()> isCurrent)> onStart;
  std::function<QCoro::Task<void>()> onStop;
  QCoro::Task<void> start(AssistantScope, std::function<bool()> isCurrent) override {
    return onStart(std::move(isCurrent));
  }
  QCoro::Task<void> stop() override { return onStop(); }
};

// What the heartbeat reports beyond the session: the key and capabilities the test sets.
struct ReportedFacts : ComputerHeartbeat::Sources {
  ReportedFacts(QString& key, std::optional<RemoteHostCapabilities>& caps) : publicKey(key), capabilities(caps) {}
  QCoro::Task<QString> remoteHostPublicKey() override {
    QString key = publicKey;  // g++ 12 moves from a member named in co_return
    co_return key;
  }
  QCoro::Task<std::optional<RemoteHostCapabilities>> remoteCapabilities() override {
    std::optional<RemoteHostCapabilities> copy = capabilities;
    co_return copy;
  }
  QCoro::Task<QString> wakeAddress(QString) override { co_return QStringLiteral("aa:bb:cc:dd:ee:ff"); }
  bool peripheralAvailable() override { return true; }
  std::optional<QString> inboxCapability() override {
    return std::optional<QString>(QStringLiteral("device_inbox_v1"));
  }
  QString& publicKey;
  std::optional<RemoteHostCapabilities>& capabilities;
};

class SharingRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(standIn.start(0, &error)) << error.toStdString();
    standIn.addAccount({"13800000000", "pw", "token-a", ordered_json{{"id", 7}, {"nickname", "A"}}});
    ServiceConfig config(standIn.apiBase(), standIn.caCertificates());
    api =
        std::make_unique<AssistantApi>([] {}, [this] { return session ? session->state().token : QString(); }, config);
    AssistantSessionController::Collaborators c;
    c.clock = &clock;
    services.onStart = [this](std::function<bool()> isCurrent) -> QCoro::Task<void> {
      trace.push_back("start:" + std::to_string(heartbeats().size()));
      if (servicesGate) {
        Completer<> g = *servicesGate;
        co_await g;
      }
      trace.push_back(isCurrent() ? "current" : "superseded");
    };
    services.onStop = [this]() -> QCoro::Task<void> {
      trace.push_back("stop");
      co_return;
    };
    c.services = &services;
    c.lanServer = &lan;
    c.heartbeatSources = heartbeatSources();
    c.servedRoads = &roads;
    session = std::make_unique<AssistantSessionController>(*api, store, std::move(c));
    awaitTask(session->initialize());
  }
  void TearDown() override { session->dispose(); }
  virtual ComputerHeartbeat::Sources* heartbeatSources() { return &facts; }

  std::vector<stand_in::RecordedRequest> heartbeats() const {
    std::vector<stand_in::RecordedRequest> out;
    for (auto& r : standIn.requestsTo("/warehouse/computers/heartbeat")) {
      if (!r.json().contains("online")) out.push_back(r);
    }
    return out;
  }
  std::vector<stand_in::RecordedRequest> offlineReports() const {
    std::vector<stand_in::RecordedRequest> out;
    for (auto& r : standIn.requestsTo("/warehouse/computers/heartbeat")) {
      if (r.json().contains("online")) out.push_back(r);
    }
    return out;
  }
  static std::vector<std::string> words(const ordered_json& body) {
    return body["remote_capabilities"].get<std::vector<std::string>>();
  }

  ServiceStandIn standIn;
  ManualClock clock;
  MemorySessionStore store;
  FakeLanServer lan;
  QString publicKey;
  std::optional<RemoteHostCapabilities> capabilities;
  ReportedFacts facts{publicKey, capabilities};
  // A computer on which every road is wired, unless a test says otherwise.
  ServedRoads roads = ServedRoads::all();
  ScriptedServices services;
  std::optional<Completer<>> servicesGate;
  std::vector<std::string> trace;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<AssistantSessionController> session;
};

TEST_F(SharingRunTest, SignInPublishesTheComputerThenStartsServicesAndBeatsEvery30Seconds) {
  awaitTask(session->login("pw", "13800000000"));
  ASSERT_TRUE(session->loggedIn());
  auto sent = heartbeats();
  ASSERT_EQ(sent.size(), 1u);
  ordered_json body = sent[0].json();
  const QString key = session->state().lanAccessToken;
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(key).hasMatch()) << key.toStdString();
  EXPECT_EQ(key[12], '4');  // a UUID v4 without its hyphens
  EXPECT_EQ(lan.key, key);
  EXPECT_EQ(body["lan_access_token"], key.toStdString());
  EXPECT_EQ(body["lan_base_url"], "http://192.168.1.20:48200");
  EXPECT_EQ(body["device_id"], "device-1");
  EXPECT_EQ(body["name"], "Desk");
  EXPECT_EQ(body["remote_status"], "unavailable");
  EXPECT_EQ(body["remote_public_key"], "");
  EXPECT_EQ(body["wake_on_lan_mac"], "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(words(body),
            (std::vector<std::string>{"shared_file_pull_v1", "p2p_archive_v1", "device_inbox_v1", "file_thumbnail_v1",
                                      "remote_delete_entry_v1", "p2p_range_v1", "lan_archive_v1"}));
  // The services start after the first heartbeat; then the timer runs.
  EXPECT_EQ(trace, (std::vector<std::string>{"start:1", "current"}));
  EXPECT_TRUE(session->heartbeat().online());
  EXPECT_TRUE(session->heartbeat().scheduled());

  clock.advance(std::chrono::seconds(29));
  EXPECT_EQ(heartbeats().size(), 1u);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(spinUntil([&] { return heartbeats().size() == 2 && !session->heartbeat().inFlight(); }));
  clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(spinUntil([&] { return heartbeats().size() == 3 && !session->heartbeat().inFlight(); }));
  EXPECT_EQ(heartbeats()[2].json()["lan_access_token"], key.toStdString());

  // Sign-out stops the timer and the key; the next sign-in brings a new key.
  awaitTask(session->logout());
  EXPECT_FALSE(session->heartbeat().scheduled());
  EXPECT_TRUE(session->state().lanAccessToken.isEmpty());
  EXPECT_FALSE(lan.running);
  clock.advance(std::chrono::seconds(60));
  QCoreApplication::processEvents();
  EXPECT_EQ(heartbeats().size(), 3u);
  standIn.addAccount({"13800000001", "pw", "token-b", ordered_json{{"id", 8}}});
  awaitTask(session->login("pw", "13800000001"));
  ASSERT_EQ(heartbeats().size(), 4u);
  EXPECT_NE(heartbeats()[3].json()["lan_access_token"], key.toStdString());
}

TEST_F(SharingRunTest, TwoHeartbeatsAtOnceSendOne) {
  awaitTask(session->login("pw", "13800000000"));
  standIn.clearRequests();
  auto first = session->heartbeat().beat();
  auto second = session->heartbeat().beat();
  awaitTask(std::move(second));
  awaitTask(std::move(first));
  EXPECT_EQ(heartbeats().size(), 1u);
}

TEST_F(SharingRunTest, RemoteFieldsAndTheRetryAfterAConflict) {
  publicKey = "PUBKEY";
  capabilities = RemoteHostCapabilities{true, true, true, true, true, false, std::nullopt};
  awaitTask(session->login("pw", "13800000000"));
  ordered_json body = heartbeats().at(0).json();
  EXPECT_EQ(body["remote_status"], "ready");
  EXPECT_EQ(body["remote_public_key"], "PUBKEY");
  EXPECT_EQ(words(body), (std::vector<std::string>{"shared_file_pull_v1", "p2p_archive_v1", "device_inbox_v1",
                                                   "file_thumbnail_v1", "remote_delete_entry_v1", "p2p_range_v1",
                                                   "lan_archive_v1", "host_helper", "screen_capture", "input_injection",
                                                   "input_monitoring", "native_rtc_host", "peripheral_keyboard"}));
  EXPECT_TRUE(session->heartbeat().remoteRegistered());

  standIn.clearRequests();
  ScriptedReply conflict = ScriptedReply::json(409, {{"message", "key conflict"}});
  conflict.times = 1;
  standIn.script("POST", "/warehouse/computers/heartbeat", conflict);
  awaitTask(session->heartbeat().beat());
  auto sent = heartbeats();
  ASSERT_EQ(sent.size(), 2u);
  ordered_json retry = sent[1].json();
  EXPECT_EQ(retry["remote_status"], "unavailable");
  EXPECT_EQ(retry["remote_public_key"], "");
  EXPECT_EQ(retry["wake_on_lan_mac"], "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(words(retry),
            (std::vector<std::string>{"shared_file_pull_v1", "p2p_archive_v1", "device_inbox_v1", "file_thumbnail_v1",
                                      "remote_delete_entry_v1", "p2p_range_v1", "lan_archive_v1"}));
  EXPECT_FALSE(session->heartbeat().remoteRegistered());
  EXPECT_TRUE(session->heartbeat().online());

  // Without a key a conflict is not retried and the heartbeat fails.
  publicKey.clear();
  capabilities = RemoteHostCapabilities{true, false, false, false, false, false, std::nullopt};
  standIn.clearRequests();
  standIn.script("POST", "/warehouse/computers/heartbeat", conflict);
  EXPECT_THROW(awaitTask(session->heartbeat().beat()), AssistantHttpFailure);
  ASSERT_EQ(heartbeats().size(), 1u);
  EXPECT_EQ(heartbeats()[0].json()["remote_status"], "permission_required");
  EXPECT_FALSE(session->heartbeat().online());
}

TEST_F(SharingRunTest, OnlyWiredRoadsAreAdvertisedEachInItsPlace) {
  // The LAN server's archives alone, the inbox's answer notwithstanding.
  roads = ServedRoads{ServedRoad::lanArchive};
  awaitTask(session->login("pw", "13800000000"));
  EXPECT_EQ(words(heartbeats().at(0).json()), (std::vector<std::string>{"lan_archive_v1"}));
  // A road wired later joins at the next beat, in its place among the others.
  roads.add(ServedRoad::fileThumbnail);
  standIn.clearRequests();
  awaitTask(session->heartbeat().beat());
  EXPECT_EQ(words(heartbeats().at(0).json()), (std::vector<std::string>{"file_thumbnail_v1", "lan_archive_v1"}));
}

TEST_F(SharingRunTest, InterruptSuspendAndResume) {
  awaitTask(session->resumeSharing());  // nothing to resume while signed out
  EXPECT_TRUE(heartbeats().empty());
  awaitTask(session->login("pw", "13800000000"));
  const QString firstKey = session->state().lanAccessToken;
  trace.clear();

  session->interruptSharing();
  EXPECT_TRUE(session->state().sharingInterrupted);
  EXPECT_TRUE(session->state().lanAccessToken.isEmpty());
  EXPECT_FALSE(session->heartbeat().online());
  EXPECT_FALSE(session->heartbeat().scheduled());
  ASSERT_TRUE(spinUntil([&] { return !lan.running; }));
  EXPECT_EQ(trace, std::vector<std::string>{"stop"});
  awaitTask(session->heartbeat().beat());  // interrupted: nothing is sent
  clock.advance(std::chrono::seconds(90));
  EXPECT_EQ(heartbeats().size(), 1u);

  awaitTask(session->resumeSharing());
  ASSERT_EQ(heartbeats().size(), 2u);
  EXPECT_NE(session->state().lanAccessToken, firstKey);
  EXPECT_EQ(heartbeats()[1].json()["lan_access_token"], session->state().lanAccessToken.toStdString());
  EXPECT_EQ(session->state().statusMessage, QStringLiteral("已恢复共享"));
  EXPECT_TRUE(lan.running);
  EXPECT_TRUE(session->heartbeat().scheduled());

  awaitTask(session->suspendSharing());
  EXPECT_TRUE(session->state().sharingInterrupted);
  auto offline = offlineReports();
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(offline[0].json()["online"], false);
  EXPECT_EQ(offline[0].header("authorization"), "Bearer " + session->state().token.toUtf8());

  // A resume without a network: sharing still starts and says so; the timer retries.
  standIn.script("POST", "/warehouse/computers/heartbeat", ScriptedReply::json(503, {}));
  awaitTask(session->resumeSharing());
  EXPECT_EQ(session->state().statusMessage, QStringLiteral("网络暂不可用，正在重连"));
  EXPECT_FALSE(session->heartbeat().online());
  EXPECT_TRUE(session->heartbeat().scheduled());
}

TEST_F(SharingRunTest, LockAndUnlockWhileSignedOutLeaveTheNextSignInSharing) {
  awaitTask(session->suspendSharing());
  EXPECT_TRUE(offlineReports().empty());  // no token: no offline report
  EXPECT_TRUE(session->state().sharingInterrupted);
  // The unlock clears the interruption although nothing ran, so the next sign-in shares.
  awaitTask(session->resumeSharing());
  EXPECT_FALSE(session->state().sharingInterrupted);
  awaitTask(session->login("pw", "13800000000"));
  EXPECT_EQ(heartbeats().size(), 1u);
  EXPECT_TRUE(session->heartbeat().scheduled());
  awaitTask(session->logout());
  // A sign-in while locked signs in but shares only after the unlock.
  session->interruptSharing();
  standIn.addAccount({"13800000001", "pw", "token-b", ordered_json{{"id", 8}}});
  awaitTask(session->login("pw", "13800000001"));
  EXPECT_EQ(heartbeats().size(), 1u);
  EXPECT_TRUE(session->loggedIn());
  EXPECT_TRUE(session->state().sharingInterrupted);
  awaitTask(session->resumeSharing());
  EXPECT_EQ(heartbeats().size(), 2u) << session->state().statusMessage.toStdString();
}

TEST_F(SharingRunTest, SupersededHeartbeatNeverRestartsTheLanServerAfterSignOut) {
  awaitTask(session->login("pw", "13800000000"));
  standIn.clearRequests();
  Completer<> gate;
  lan.gate = gate;
  lan.running = false;  // as if the server had stopped on its own; this beat starts it again
  auto beat = session->heartbeat().beat();
  ASSERT_TRUE(spinUntil([&] { return lan.starts == 2; }));
  awaitTask(session->logout());
  EXPECT_FALSE(lan.running);
  gate.complete();
  awaitTask(std::move(beat));
  ASSERT_TRUE(spinUntil([&] { return !lan.running; }));
  EXPECT_TRUE(heartbeats().empty());
  EXPECT_FALSE(session->heartbeat().online());
}

TEST_F(SharingRunTest, SignOutDuringStartServicesStopsTheRun) {
  Completer<> gate;
  servicesGate = gate;
  auto login = session->login("pw", "13800000000");
  ASSERT_TRUE(spinUntil([&] { return !trace.empty(); }));
  auto logout = session->logout();
  gate.complete();
  awaitTask(std::move(logout));
  try {
    awaitTask(std::move(login));
  } catch (...) {
  }
  EXPECT_EQ(trace, (std::vector<std::string>{"start:1", "stop", "superseded"}));
  EXPECT_FALSE(session->heartbeat().scheduled());
  clock.advance(std::chrono::seconds(60));
  QCoreApplication::processEvents();
  EXPECT_EQ(heartbeats().size(), 1u);
}

// The real LAN file server in the sharing run: the heartbeat publishes its base URL with the
// LAN key, the published key opens shared files, and sign-out closes the server.
class LanSharingRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(standIn.start(0, &error)) << error.toStdString();
    standIn.addAccount({"13800000000", "pw", "token-a", ordered_json{{"id", 7}, {"nickname", "A"}}});
    std::filesystem::create_directories(share.path() / "docs");
    writeFile(share.path() / "docs/a.txt", "shared bytes");
    ServiceConfig config(standIn.apiBase(), standIn.caCertificates());
    api =
        std::make_unique<AssistantApi>([] {}, [this] { return session ? session->state().token : QString(); }, config);
    LanFileServer::Collaborators lanCalls;
    lanCalls.servedFolders = [this] {
      SharedFolder folder;
      folder.localId = "f1";
      folder.name = "share";
      folder.path = QString::fromStdString(share.path().string());
      return std::vector<SharedFolder>{folder};
    };
    lanCalls.observer = &observer;
    lanCalls.lanKey = [this] { return session ? session->state().lanAccessToken : QString(); };
    lanCalls.selector = &selector;
    lanCalls.clock = &clock;
    lanCalls.bindAddress = QHostAddress::LocalHost;
    lan = std::make_unique<LanFileServer>(std::move(lanCalls));
    AssistantSessionController::Collaborators c;
    c.clock = &clock;
    services.onStart = [](std::function<bool()>) -> QCoro::Task<void> { co_return; };
    services.onStop = []() -> QCoro::Task<void> { co_return; };
    c.services = &services;
    c.lanServer = lan.get();
    session = std::make_unique<AssistantSessionController>(*api, store, std::move(c));
    awaitTask(session->initialize());
  }
  void TearDown() override {
    session->dispose();
    awaitTask(lan->dispose());
  }

  int fetchStatus(const QString& url) {
    QNetworkRequest request{QUrl(url)};
    QNetworkReply* reply = nam.get(request);
    EXPECT_TRUE(spinUntil([&] { return reply->isFinished(); }));
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
  }

  ServiceStandIn standIn;
  ManualClock clock;
  MemorySessionStore store;
  TempDir share;
  TransferObserver observer{&clock};
  LanInterfaceSelector selector{[] {
                                  return std::vector<LanSystemInterface>{{"eth0", 2, {"192.168.1.20"}}};
                                },
                                [] { return std::map<QString, LanAdapterFacts>{}; }, &clock};
  QNetworkAccessManager nam;
  ScriptedServices services;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<LanFileServer> lan;
  std::unique_ptr<AssistantSessionController> session;
};

TEST_F(LanSharingRunTest, HeartbeatPublishesTheServerAndSignOutClosesIt) {
  awaitTask(session->login("pw", "13800000000"));
  const auto beats = standIn.requestsTo("/warehouse/computers/heartbeat");
  ASSERT_FALSE(beats.empty());
  const ordered_json body = beats.front().json();
  const std::uint16_t port = lan->port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(body["lan_base_url"], QStringLiteral("http://192.168.1.20:%1").arg(port).toStdString());
  const std::string key = body["lan_access_token"].get<std::string>();
  EXPECT_EQ(key, session->state().lanAccessToken.toStdString());

  const auto target = [&](const std::string& signingKey) {
    const std::string ticket = test_tickets::mint(
        {{"folder", "f1"}, {"path", "docs/a.txt"}, {"exp", clock.now().toMSecsSinceEpoch() + 60'000}}, signingKey);
    return QStringLiteral("http://127.0.0.1:%1/files?ticket=%2")
        .arg(port)
        .arg(QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(ticket))));
  };
  EXPECT_EQ(fetchStatus(target(key)), 200);
  EXPECT_EQ(fetchStatus(target("fedcba9876543210fedcba9876543210")), 401);

  awaitTask(session->logout());
  EXPECT_EQ(lan->port(), 0);
  EXPECT_EQ(fetchStatus(target(key)), 0) << "nothing listens after sign-out";
}

// The heartbeat's remote fields as the composition root wires them: the host key from the
// identity store over the credential channel, the capabilities and wake address from the
// remote-permissions channel.
class RemoteHostFactsRunTest : public SharingRunTest {
 protected:
  ComputerHeartbeat::Sources* heartbeatSources() override {
    permissions.setMethodCallHandler(
        [this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> r) {
          if (call.method == "capabilities") {
            channels::EncodableMap map;
            for (const char* key : {"screenCapture", "accessibility", "inputMonitoring", "peripheralKeyboard"}) {
              map.emplace_back(channels::EncodableValue(key), channels::EncodableValue(granted));
            }
            r->success(channels::EncodableValue(std::move(map)));
          } else if (call.method == "wakeAddress") {
            wakeAsked = call.arguments.is<std::string>() ? call.arguments.as<std::string>() : "?";
            r->success(channels::EncodableValue("3c:a9:f4:1b:7e:d0"));
          } else {
            r->notImplemented();
          }
        });
    return &remoteFacts;
  }
  TempDir dir;
  std::unique_ptr<PreferencesStore> prefs =
      PreferencesStore::open(QString::fromStdString((dir.path() / "prefs.json").string()));
  channels::InProcessMessenger messenger;
  testing_support::MemoryCredentials credentials{messenger.hostSide()};
  SecureAssistantStore secure{*prefs, messenger.appSide()};
  RemoteHostIdentityStore identity{secure, "prod"};
  channels::MethodChannel permissions{messenger.hostSide(), PlatformRemoteHostAdapter::kChannel};
  bool granted = true;
  bool hostProgram = true;
  PlatformRemoteHostAdapter adapter{messenger.appSide(), [this] { return hostProgram; }};
  RemoteHostFacts remoteFacts{identity, adapter, [] { return true; }};
  std::string wakeAsked;
};

TEST_F(RemoteHostFactsRunTest, TheHeartbeatPublishesTheHostKeyWordsAndWakeAddressAsReady) {
  awaitTask(session->login("pw", "13800000000"));
  ordered_json body = heartbeats().at(0).json();
  ASSERT_EQ(credentials.secrets.count("remote_host_ed25519_seed_v1_prod"), 1u);
  EXPECT_EQ(body["remote_public_key"], identity.publicKey());
  EXPECT_EQ(identity.publicKey().size(), 44u);
  EXPECT_EQ(body["remote_status"], "ready");
  EXPECT_EQ(body["wake_on_lan_mac"], "3c:a9:f4:1b:7e:d0");
  EXPECT_EQ(wakeAsked, "192.168.1.20");
  const std::vector<std::string> sent = words(body);
  for (const char* word :
       {"screen_capture", "input_injection", "input_monitoring", "native_rtc_host", "peripheral_keyboard"}) {
    EXPECT_NE(std::find(sent.begin(), sent.end(), word), sent.end()) << word;
  }
  EXPECT_EQ(std::find(sent.begin(), sent.end(), "peripheral_mouse"), sent.end());
  EXPECT_TRUE(session->heartbeat().remoteRegistered());

  // Without the host program the computer is not offered for control.
  hostProgram = false;
  standIn.clearRequests();
  awaitTask(session->heartbeat().beat());
  EXPECT_EQ(heartbeats().at(0).json()["remote_status"], "unavailable");
  hostProgram = true;
  granted = false;
  standIn.clearRequests();
  awaitTask(session->heartbeat().beat());
  EXPECT_EQ(heartbeats().at(0).json()["remote_status"], "permission_required");
}

}  // namespace
}  // namespace velmora
