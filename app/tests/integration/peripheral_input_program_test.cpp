// Keyboard and mouse sharing as the app drives it: the controller, the service calls over HTTPS
// against the stand-in and the peripheral viewer program on the borrowing display (B), started by
// the real launcher. The test plays the lending computer: it proves the lease's challenge and runs
// the source program on its own display (A) behind its own connection, with logind on a private
// system bus and a test master's XTEST pair as A's physical keyboard and mouse. Both programs are
// the builds that gather on loopback.
#include <gtest/gtest.h>

#include "application/remote_desktop/peripheral_input_controller.h"

#if defined(ORVANE_PERIPHERAL_SOURCE_TEST_BUILD) && defined(ORVANE_PERIPHERAL_SINK_TEST_BUILD) && \
    defined(VELMORA_DBUS_FAKES)

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "application/remote_desktop/native_rtc_desktop.h"
#include "common/child_process.h"
#include "common/system_bus.h"
#include "core/async.h"
#include "core/clock.h"
#include "data/remote_desktop/remote_host_identity.h"
#include "data/service/service_config.h"
#include "data/session/warehouse_desktop_remote_api.h"
#include "data/storage/secure_assistant_store.h"
#include "presentation/remote_desktop/peripheral_input_look.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/signed_in_api.h"
#include "transport/remote_desktop/native_rtc_adapter.h"
// Xlib's macros (None, Bool, KeyPress…) would break every header after them.
// clang-format off
#include "xi_client.h"
// clang-format on

namespace velmora {
namespace {

namespace fs = std::filesystem;
using m1::peripheral::testing::PhysicalDevices;
using m1::peripheral::testing::XiWindow;
using native_rtc::NativeRtcConnection;
using nlohmann::ordered_json;

// Keycodes of Xvfb's evdev keymap.
constexpr unsigned kKeyA = 38, kKeyC = 54, kShiftL = 50, kCtrlL = 37, kAltL = 64, kEscape = 9;
constexpr const char* kSessions = "/warehouse/computers/remote-sessions";

// Waits on the event loop instead of spinning it: the two programs' engines need the cores of a
// small machine. The short timer wakes it for what the loop does not watch (the X servers).
template <typename Pred>
bool waitFor(Pred done, int timeoutMs = 30000) {
  QElapsedTimer elapsed;
  elapsed.start();
  QTimer wake;
  wake.start(5);
  while (!done() && elapsed.elapsed() < timeoutMs) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return done();
}

// Runs a task on the loop; the flag turns true once it has ended.
std::shared_ptr<bool> running(QCoro::Task<void> task) {
  auto done = std::make_shared<bool>(false);
  detach([](QCoro::Task<void> t, std::shared_ptr<bool> d) -> QCoro::Task<void> {
    try {
      co_await t;
    } catch (...) {
    }
    *d = true;
  }(std::move(task), done));
  return done;
}

// Sets variables of this process, which the programs it starts inherit, for one test.
class InheritedEnvironment {
 public:
  ~InheritedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        qputenv(name.c_str(), *value);
      } else {
        qunsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    qputenv(name.c_str(), QByteArray::fromStdString(value));
  }
  void unset(const std::string& name) {
    remember(name);
    qunsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    saved_[name] =
        qEnvironmentVariableIsSet(name.c_str()) ? std::optional<QByteArray>(qgetenv(name.c_str())) : std::nullopt;
  }
  std::map<std::string, std::optional<QByteArray>> saved_;
};

class LendingSecrets : public AssistantSecretStore {
 public:
  QCoro::Task<void> writeSecret(std::string key, std::string value) override {
    secrets_[key] = value;
    co_return;
  }
  QCoro::Task<std::optional<std::string>> readSecret(std::string key) override {
    std::optional<std::string> value;
    if (secrets_.count(key)) value = secrets_[key];
    co_return value;
  }
  QCoro::Task<void> deleteSecret(std::string key) override {
    secrets_.erase(key);
    co_return;
  }

 private:
  std::map<std::string, std::string> secrets_;
};

// The real launcher, with the modes the controller sends noted on their way to the program as
// "keyboard mouse mapping".
class ModesNoted : public PeripheralRemoteWindowLauncher {
 public:
  explicit ModesNoted(PeripheralRemoteWindowLauncher& real) : real_(real) {}
  bool available() const override { return real_.available(); }
  QCoro::Task<std::unique_ptr<PeripheralRemoteWindow>> open(DesktopRemoteCredential credential) override {
    std::shared_ptr<std::vector<std::string>> modes = modes_;
    std::unique_ptr<PeripheralRemoteWindow> program = co_await real_.open(credential);
    std::unique_ptr<PeripheralRemoteWindow> noted = std::make_unique<Window>(std::move(program), modes);
    co_return noted;
  }
  const std::vector<std::string>& modes() const { return *modes_; }

 private:
  struct Window : PeripheralRemoteWindow {
    Window(std::unique_ptr<PeripheralRemoteWindow> program, std::shared_ptr<std::vector<std::string>> modes)
        : program(std::move(program)), modes(std::move(modes)) {}
    Broadcast<std::string>& events() override { return program->events(); }
    QCoro::Task<int> exited() override { return program->exited(); }
    QCoro::Task<void> sendModes(bool keyboard, bool mapping, bool mouse) override {
      modes->push_back(std::string(keyboard ? "1" : "0") + " " + (mouse ? "1" : "0") + " " + (mapping ? "1" : "0"));
      return program->sendModes(keyboard, mapping, mouse);
    }
    QCoro::Task<void> close() override { return program->close(); }
    std::unique_ptr<PeripheralRemoteWindow> program;
    std::shared_ptr<std::vector<std::string>> modes;
  };
  PeripheralRemoteWindowLauncher& real_;
  std::shared_ptr<std::vector<std::string>> modes_ = std::make_shared<std::vector<std::string>>();
};

// The source program behind its connection, as the lending app runs it: its peripheral lines,
// everything it logged (its standard error among them) and its exit code. Shared with the tasks
// that fill it, which may outlive the test.
struct LendingProgram {
  std::unique_ptr<NativeRtcConnection> connection;
  bool settled = false;
  std::vector<std::string> lines;
  std::vector<std::string> log;
  std::optional<int> exitCode;

  bool said(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
};

// The children of this process running `program`.
std::vector<pid_t> childrenRunning(const std::string& program) {
  const fs::path wanted = fs::canonical(program);
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The parent is the second field after the command name, which ends with the last ')'.
    const size_t end = line.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream rest(line.substr(end + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != ::getpid() || state == "Z") continue;
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error) == wanted) found.push_back(std::stoi(name));
  }
  return found;
}

// Whether the process still runs (a zombie has ended).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t end = line.rfind(')');
  return end != std::string::npos && line.compare(end + 1, 3, " Z ") != 0;
}

class PeripheralInputProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    assistant = test_api::signedInApi(standIn);
    ASSERT_TRUE(assistant);
    standIn.setComputers(test_api::kToken,
                         ordered_json::array({{{"id", 3}, {"device_id", "pc-3"}, {"status", "online"}}}));
    config = ServiceConfig(standIn.apiBase(), standIn.caCertificates());
    awaitIdentity();
    target.id = 3;
    target.name = "Studio";
    target.platform = "windows";
    target.deviceId = "pc-3";
    target.remotePublicKey = identity.publicKey();
    target.peripheralKeyboard = target.peripheralMouse = true;

    // The programs this process starts inherit the borrowing computer's display and bus.
    environment.set("DISPLAY", borrowingX.display());
    environment.set("DBUS_SYSTEM_BUS_ADDRESS", borrowingBus.address());
    environment.unset("M1_PERIPHERAL_DIAGNOSTICS");
    atLending.focus(physical.keyboard);
    atLending.focus(3);
    atBorrowing.focus(3);

    NativeRtcLauncherOptions options;
    options.program = QStringLiteral(ORVANE_PERIPHERAL_SINK_TEST_BUILD);
    options.connection = linkOptions();
    options.clock = &linkClock;
    launcher = std::make_unique<NativeRtcPeripheralViewerLauncher>(
        standIn.apiBase(), [] { return QString::fromUtf8(test_api::kToken); }, options);
    noted = std::make_unique<ModesNoted>(*launcher);
    controller = std::make_unique<PeripheralInputController>(
        [this] {
          auto api = std::make_shared<WarehouseDesktopRemoteApi>(assistant->httpClient(), true, launcher->available());
          return PeripheralInputController::RemoteApi{api, api};
        },
        [this] { return viewing; }, [] { return std::string("pc-desk"); }, *noted,
        [] { return std::string("windows"); }, nullptr, nullptr, nullptr, controllerClock);
  }

  void TearDown() override {
    // A session may still run: dropping the controller ends the viewer program, whose bye ends
    // the source; whatever lingers goes with its connection.
    controller.reset();
    waitFor([&] { return viewerEnded(); });
    if (lending) waitFor([&] { return lending->settled; });
    if (lending && lending->connection && !lending->exitCode) {
      auto closed = running(lending->connection->close());
      // A program deaf to its bye is ended after the closing step's limit.
      if (!waitFor([&] { return *closed; })) {
        linkClock.advance(NativeRtcConnection::kStepLimit);
        waitFor([&] { return *closed; });
      }
    }
  }

  NativeRtcConnection::Options linkOptions() {
    NativeRtcConnection::Options o;
    o.tls = config.sslConfiguration();
    o.clock = &linkClock;
    return o;
  }

  void awaitIdentity() {
    auto done = running(identity.ensureLoaded());
    ASSERT_TRUE(waitFor([&] { return *done; }));
    ASSERT_FALSE(identity.publicKey().empty());
  }

  // The lending computer's part once the lease exists: it proves the challenge and starts the
  // source program with the variables the app gives it, on its own display and bus.
  void lend(std::int64_t session) {
    const auto lease = standIn.remoteSession(session);
    ASSERT_TRUE(lease);
    std::optional<RemoteHostChallengeProof> proof;
    auto sign = [](RemoteHostIdentityStore* by, QString challenge,
                   std::optional<RemoteHostChallengeProof>* out) -> QCoro::Task<void> {
      *out = co_await by->signChallenge(std::move(challenge));
    };
    auto signing = running(sign(&identity, lease->challenge, &proof));
    ASSERT_TRUE(waitFor([&] { return *signing; }));
    ASSERT_TRUE(proof);
    standIn.proveRemoteHost(session, proof->publicKey, proof->signature);

    const std::map<QString, QString> variables{
        {QStringLiteral("M1_DATA_ONLY"), QStringLiteral("1")},
        {QStringLiteral("M1_PERIPHERAL_PEER_NAME"), viewerDisplayName(QStringLiteral("Desk"))},
        {QStringLiteral("DISPLAY"), QString::fromStdString(lendingX.display())},
        {QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QString::fromStdString(lendingBus.address())},
        {QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen")},
    };
    source = std::make_unique<native_rtc::NativeRtcRemoteTransportAdapter>(
        QStringLiteral(ORVANE_PERIPHERAL_SOURCE_TEST_BUILD), variables, linkOptions());
    lending = std::make_shared<LendingProgram>();
    auto start = [](std::shared_ptr<LendingProgram> side,
                    QCoro::Task<std::unique_ptr<NativeRtcConnection>> opening) -> QCoro::Task<void> {
      try {
        side->connection = co_await opening;
      } catch (...) {
      }
      side->settled = true;
      if (!side->connection) co_return;
      NativeRtcConnection* connection = side->connection.get();
      QObject::connect(connection, &NativeRtcConnection::peripheralEvent, connection,
                       [weak = std::weak_ptr<LendingProgram>(side)](const std::string& line) {
                         if (auto s = weak.lock()) s->lines.push_back(line);
                       });
      const int code = co_await connection->exited();
      side->exitCode = code;
    };
    std::weak_ptr<LendingProgram> weak = lending;
    detach(start(lending, source->open(native_rtc::nativeRtcLease(standIn.apiBase(), session,
                                                                  [] { return QString::fromUtf8(test_api::kToken); }),
                                       [weak](const std::string& line) {
                                         if (auto s = weak.lock()) s->log.push_back(line);
                                       })));
  }

  // Asks for the keyboard and plays the lending computer and the service until the target has
  // confirmed it; `session` is the lease's id.
  void connectKeyboard(std::int64_t* session, bool byPad = false) {
    std::shared_ptr<bool> done;
    if (byPad) {
      // The "键盘" pad's press: it runs on its own, the session says when it is up.
      controller->pressKeyboard(target, true);
      done = std::make_shared<bool>(false);
      auto up = [this, done] { *done = !controller->connecting() && controller->keyboardActive(); };
      QObject::connect(controller.get(), &PeripheralInputController::changed, controller.get(), up);
    } else {
      done = running(controller->setKeyboard(target, true));
    }
    ASSERT_TRUE(waitFor([&] { return controller->sessionId() != 0; }));
    *session = controller->sessionId();
    const std::int64_t id = *session;
    ASSERT_NO_FATAL_FAILURE(lend(id));
    // The controller reads the lease again every 200 ms of its clock until the credential is
    // ready: the clock moves only for that.
    ASSERT_TRUE(waitFor([&] {
      if (standIn.remoteSession(id)->claims > 0) return true;
      if (!controllerClock.pendingDelays().empty())
        controllerClock.advance(PeripheralInputController::kCredentialPause);
      return false;
    }));
    // Both programs are behind their connections: the service's ready starts the viewer's offer.
    ASSERT_TRUE(waitFor([&] { return lending->settled && controller->hasWindow(); }));
    ASSERT_TRUE(lending->connection) << ::testing::PrintToString(lending->log);
    ASSERT_EQ(standIn.signalSocketCount(id), 2);
    const std::vector<pid_t> viewers = childrenRunning(ORVANE_PERIPHERAL_SINK_TEST_BUILD);
    ASSERT_EQ(viewers.size(), 1u);
    viewerPid = viewers.front();
    standIn.pushSignal(id,
                       QStringLiteral(R"({"type":"remote_signal.ready","session_id":"%1","generation":0})").arg(id));
    ASSERT_TRUE(waitFor([&] { return *done; }, 60000)) << ::testing::PrintToString(lending->log);
  }
  bool viewerEnded() const { return viewerPid == 0 || !alive(viewerPid); }

  // A key tapped on A's physical keyboard reached the focused client of `at`.
  bool tapArrives(unsigned keycode, XiWindow& at) {
    const size_t from = at.events.size();
    physical.tap(keycode);
    physical.sync();
    return waitFor([&] {
      const int press = at.find(XI_KeyPress, static_cast<int>(keycode), from);
      return press >= 0 && at.find(XI_KeyRelease, static_cast<int>(keycode), static_cast<size_t>(press)) >= 0;
    });
  }

  std::optional<std::string> message() const {
    const auto m = controller->messageFor(target);
    return m ? std::optional<std::string>(m->toStdString()) : std::nullopt;
  }
  QStringList statusPosts(std::int64_t session) const { return standIn.remoteSession(session)->statusPosts; }

  testing_support::XvfbServer lendingX{"640x480x24"};
  testing_support::XvfbServer borrowingX{"640x480x24"};
  testing_support::SystemBus lendingBus;
  testing_support::SystemBus borrowingBus;
  testing_support::BusFake logind{lendingBus, VELMORA_DBUS_FAKES, {"logind"}};
  PhysicalDevices physical{lendingX.display()};
  XiWindow atLending{lendingX.display()};
  XiWindow atBorrowing{borrowingX.display()};
  InheritedEnvironment environment;

  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> assistant;
  ServiceConfig config;
  LendingSecrets secrets;
  RemoteHostIdentityStore identity{secrets, "prod"};
  DesktopRemoteComputer target;
  // The controller's waits and the connections' timers move only by hand: nothing times out
  // while two engines negotiate on a loaded machine.
  ManualClock controllerClock;
  ManualClock linkClock;
  bool viewing = false;

  std::unique_ptr<native_rtc::NativeRtcRemoteTransportAdapter> source;
  std::shared_ptr<LendingProgram> lending;
  pid_t viewerPid = 0;
  std::unique_ptr<NativeRtcPeripheralViewerLauncher> launcher;
  std::unique_ptr<ModesNoted> noted;
  std::unique_ptr<PeripheralInputController> controller;
};

TEST_F(PeripheralInputProgramTest, TheLentKeyboardTypesOnTheBorrowingDisplayUntilSwitchedOff) {
  std::int64_t session = 0;
  ASSERT_NO_FATAL_FAILURE(connectKeyboard(&session, true));
  const auto status = [&] { return PeripheralInputLook::of(target, controller->snapshot(target), false).status; };
  EXPECT_TRUE(status().startsWith(QStringLiteral("调用中"))) << status().toStdString();
  const auto lease = standIn.remoteSession(session);
  EXPECT_EQ(lease->sessionKind, QStringLiteral("peripheral"));
  EXPECT_EQ(lease->computerId, 3);
  EXPECT_EQ(lease->claims, 1);
  EXPECT_EQ(noted->modes(), (std::vector<std::string>{"1 0 0"}));
  EXPECT_TRUE(lending->said("peripheral\tstate\t1\t0\t0")) << ::testing::PrintToString(lending->lines);
  EXPECT_TRUE(controller->keyboardActive());
  EXPECT_FALSE(controller->mouseActive());
  EXPECT_EQ(statusPosts(session), QStringList{QStringLiteral("connected")});

  // A's keyboard types at B, not at A.
  const size_t atA = atLending.events.size();
  EXPECT_TRUE(tapArrives(kKeyA, atBorrowing));
  EXPECT_EQ(atLending.find(XI_KeyPress, static_cast<int>(kKeyA), atA), -1);

  // Switched off: the change, then the stop, the lease closed, both programs ended.
  auto off = running(controller->setKeyboard(target, false));
  ASSERT_TRUE(waitFor([&] { return *off; }));
  EXPECT_EQ(noted->modes(), (std::vector<std::string>{"1 0 0", "0 0 0", "0 0 0"}));
  EXPECT_TRUE(lending->said("peripheral\tstate\t0\t0\t0")) << ::testing::PrintToString(lending->lines);
  EXPECT_FALSE(controller->engaged());
  EXPECT_FALSE(controller->keyboardActive());
  EXPECT_EQ(message(), std::nullopt);
  EXPECT_EQ(statusPosts(session), (QStringList{QStringLiteral("connected"), QStringLiteral("closed")}));
  EXPECT_TRUE(waitFor([&] { return viewerEnded(); }));
  EXPECT_TRUE(waitFor([&] { return lending->exitCode.has_value(); }));
  EXPECT_EQ(lending->exitCode, 0);
  EXPECT_TRUE(tapArrives(kKeyC, atLending)) << "A's keyboard is not back";
}

// Every way the target takes its devices back while the keyboard is lent: the reason it gives
// reaches the user, the session ends and the lease closes, and A's keyboard acts at A again.
class PeripheralReclaimTest;
struct Reclaim {
  const char* name;
  std::function<void(PeripheralReclaimTest&)> trigger;
  const char* message;
  const char* lendingReason;  // the source's own line, when it ends the lending itself
};
void PrintTo(const Reclaim& road, std::ostream* out) { *out << road.name; }

class PeripheralReclaimTest : public PeripheralInputProgramTest, public ::testing::WithParamInterface<Reclaim> {
 public:
  void pressHotkey() {
    physical.key(kCtrlL, true);
    physical.key(kAltL, true);
    physical.tap(kEscape);
    physical.key(kAltL, false);
    physical.key(kCtrlL, false);
    physical.sync();
  }
  void lockLendingSession() { logind.process().write("lock\n"); }
  void killViewer() { ASSERT_EQ(::kill(viewerPid, SIGKILL), 0); }
};

TEST_P(PeripheralReclaimTest, EndsTheSessionWithTheTargetsReason) {
  const Reclaim& c = GetParam();
  std::int64_t session = 0;
  ASSERT_NO_FATAL_FAILURE(connectKeyboard(&session));
  ASSERT_TRUE(controller->keyboardActive())
      << ::testing::PrintToString(message()) << " " << ::testing::PrintToString(lending->log) << " "
      << ::testing::PrintToString(lending->lines) << " " << ::testing::PrintToString(noted->modes());
  ASSERT_NO_FATAL_FAILURE(c.trigger(*this));
  ASSERT_TRUE(waitFor([&] { return !controller->engaged(); }));
  EXPECT_EQ(message(), c.message);
  EXPECT_FALSE(controller->keyboardActive());
  EXPECT_EQ(statusPosts(session), (QStringList{QStringLiteral("connected"), QStringLiteral("closed")}));
  EXPECT_TRUE(waitFor([&] { return viewerEnded(); }));
  EXPECT_TRUE(waitFor([&] { return lending->exitCode.has_value(); }));
  if (c.lendingReason) {
    EXPECT_TRUE(lending->logged(std::string("peripheral_reclaimed reason=") + c.lendingReason))
        << ::testing::PrintToString(lending->log);
  }
  EXPECT_TRUE(tapArrives(kKeyC, atLending)) << "A's keyboard is not back";
}

INSTANTIATE_TEST_SUITE_P(
    Roads, PeripheralReclaimTest,
    ::testing::Values(Reclaim{"HotkeyOnTheLendingKeyboard", [](PeripheralReclaimTest& t) { t.pressHotkey(); },
                              PeripheralInputController::kReclaimed, "local"},
                      Reclaim{"LendingSessionLocked", [](PeripheralReclaimTest& t) { t.lockLendingSession(); },
                              "对端电脑已锁屏，已收回外设", "session_locked"},
                      Reclaim{"ViewerProgramKilled", [](PeripheralReclaimTest& t) { t.killViewer(); },
                              PeripheralInputController::kDisconnected, nullptr}),
    [](const ::testing::TestParamInfo<Reclaim>& info) { return std::string(info.param.name); });

TEST_F(PeripheralInputProgramTest, AViewingSessionKeepsTheDevicesAndAsksTheServiceNothing) {
  viewing = true;
  auto asked = running(controller->setKeyboard(target, true));
  ASSERT_TRUE(waitFor([&] { return *asked; }));
  EXPECT_EQ(message(), PeripheralInputController::kViewing);
  EXPECT_FALSE(controller->engaged());
  EXPECT_TRUE(standIn.requestsTo(kSessions).empty());
  EXPECT_TRUE(childrenRunning(ORVANE_PERIPHERAL_SINK_TEST_BUILD).empty());
  EXPECT_TRUE(noted->modes().empty());
}

// The app going with a session up: the viewer program ends with what it pressed at B let go,
// its bye ends the source, and A's keyboard is A's again.
TEST_F(PeripheralInputProgramTest, DroppingTheControllerMidSessionEndsBothProgramsWithNothingHeld) {
  std::int64_t session = 0;
  ASSERT_NO_FATAL_FAILURE(connectKeyboard(&session));
  const size_t from = atBorrowing.events.size();
  physical.key(kShiftL, true);
  physical.sync();
  ASSERT_TRUE(waitFor([&] { return atBorrowing.find(XI_KeyPress, static_cast<int>(kShiftL), from) >= 0; }));
  controller.reset();
  EXPECT_TRUE(waitFor([&] { return viewerEnded(); }));
  EXPECT_TRUE(atBorrowing.nothing_held());
  EXPECT_TRUE(waitFor([&] { return lending->exitCode.has_value(); }));
  EXPECT_EQ(lending->exitCode, 0);
  physical.key(kShiftL, false);
  EXPECT_TRUE(tapArrives(kKeyC, atLending)) << "A's keyboard is not back";
}

}  // namespace
}  // namespace velmora

#else

TEST(PeripheralInputProgramTest, NeedsBothSharingProgramsAndTheBusFakes) {
  GTEST_SKIP() << "the sharing programs or the D-Bus fakes are not part of this build";
}

#endif
