// The viewer and peripheral viewer launchers against the stand-in over HTTPS and WSS on
// 127.0.0.1, with the line program standing for the native programs: the variables a program
// starts with, the codec start-up's failures through a real program's lines (the first-frame
// limit on a hand-moved clock), the ends of a session, and teardown with a program running.
// Last, the real viewer program under Xvfb against the engine's test host on loopback.
#include "application/remote_desktop/native_rtc_desktop.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>

#include <QByteArray>

#include "application/remote_desktop/desktop_codec_startup.h"
#include "common/child_process.h"
#include "common/temp_dir.h"
#include "core/clock.h"
#include "data/service/service_config.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using native_rtc::NativeRtcConnection;
using nlohmann::ordered_json;
using stand_in::ServiceStandIn;
using testing_support::awaitTask;
using testing_support::spinUntil;
using testing_support::TempDir;
using namespace std::chrono_literals;

constexpr const char* kSignal = "/warehouse/computers/remote-sessions/7/native-rtc/signal";
const QString kReady = QStringLiteral(R"({"type":"remote_signal.ready","session_id":"7","generation":0})");
const QString kBye = QStringLiteral(R"({"type":"remote_signal.bye","session_id":"7","generation":0})");

// Sets variables of this process, which every program started from it inherits, for one test.
class ScopedEnvironment {
 public:
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        qputenv(name.c_str(), *value);
      } else {
        qunsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const QString& value) {
    remember(name);
    qputenv(name.c_str(), value.toUtf8());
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

// A failure a task ended with, or none.
template <typename T>
std::optional<DesktopRemoteFailure> failureOf(QCoro::Task<T> task) {
  try {
    awaitTask(std::move(task));
  } catch (const DesktopRemoteFailure& failure) {
    return failure;
  }
  return std::nullopt;
}

std::string fallbackText(const std::optional<DesktopCodecFallback>& fallback) {
  return fallback ? desktopCodecFallbackName(*fallback) : "none";
}

class NativeRtcDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(standIn.start(0, &error)) << error.toStdString();
    standIn.addAccount({"13800000000", "pw", "tok-7", ordered_json{{"id", 1}}});
    stand_in::StandInRemoteSession session;
    session.id = 7;
    standIn.addRemoteSession(session);
    config = ServiceConfig(standIn.apiBase(), standIn.caCertificates());
    environment.set("NATIVE_RTC_LINE_ENV_FILE", QString::fromStdString(envFile.string()));
    environment.set("NATIVE_RTC_LINE_INPUT_FILE", QString::fromStdString(inputFile.string()));
    environment.set("NATIVE_RTC_LINE_SCRIPT", QString());
    for (const char* name :
         {"M1_VIDEO_CODEC", "M1_COLOR_DEPTH", "M1_DEV_MATRIX_DRIVER", "M1_VIEWER_INITIAL_QUALITY",
          "M1_VIEWER_AUDIO_ENABLED", "M1_VIEWER_SHOW_STATS", "M1_VIEWER_CAS", "M1_PERIPHERAL_DIAGNOSTICS"}) {
      environment.unset(name);
    }
  }
  NativeRtcLauncherOptions options(QString program = QStringLiteral(NATIVE_RTC_LINE_PROGRAM)) {
    NativeRtcLauncherOptions o;
    o.program = std::move(program);
    o.connection.tls = config.sslConfiguration();
    o.clock = &clock;
    return o;
  }
  std::unique_ptr<DesktopRemoteEngineLauncher> launcher(QUrl apiBase = {}) {
    return std::make_unique<DesktopRemoteEngineLauncher>(
        apiBase.isEmpty() ? standIn.apiBase() : apiBase, [] { return QStringLiteral("tok-7"); }, options());
  }
  static DesktopRemoteComputer computer(std::string platform = "macos", std::string name = "Studio") {
    DesktopRemoteComputer c;
    c.id = 3;
    c.name = std::move(name);
    c.platform = std::move(platform);
    return c;
  }
  QCoro::Task<std::unique_ptr<DesktopRemoteWindow>> open(DesktopRemoteEngineLauncher& l,
                                                         std::optional<DesktopCodecFallback> fallback = {},
                                                         DesktopRemotePreferences preferences = {},
                                                         DesktopRemoteComputer target = computer(),
                                                         int64_t session = 7) {
    return l.open(std::move(target), DesktopRemoteCredential{session}, fallback, preferences);
  }
  void script(const char* lines) { environment.set("NATIVE_RTC_LINE_SCRIPT", QString::fromUtf8(lines)); }
  // The M1_ variables the program started with.
  std::map<std::string, std::string> programVariables() {
    EXPECT_TRUE(spinUntil([&] { return fs::exists(envFile); }));
    std::map<std::string, std::string> variables;
    std::ifstream in(envFile);
    for (std::string line; std::getline(in, line) && line != "end";) {
      const size_t eq = line.find('=');
      variables[line.substr(0, eq)] = line.substr(eq + 1);
    }
    fs::remove(envFile);
    return variables;
  }
  bool programGot(const std::string& line) {
    std::ifstream in(inputFile);
    for (std::string l; std::getline(in, l);) {
      if (l == line) return true;
    }
    return false;
  }
  static void closeWindow(DesktopRemoteWindow& window) { awaitTask(window.close()); }

  TempDir dir;
  fs::path envFile = dir / "env.txt";
  fs::path inputFile = dir / "input.txt";
  ScopedEnvironment environment;
  ServiceStandIn standIn;
  ServiceConfig config;
  ManualClock clock;
};

TEST_F(NativeRtcDesktopTest, TheViewerStartsWithItsVariablesOverTheInheritedOnes) {
  auto viewer = launcher();
  EXPECT_TRUE(viewer->available());
  DesktopRemotePreferences preferences;
  preferences.quality = RemoteQuality::balanced;
  preferences.audio = false;
  preferences.hud = true;
  preferences.eightBitOnly = true;
  environment.set("M1_VIEWER_AUDIO_ENABLED", QStringLiteral("1"));
  const QString emoji = QString::fromUcs4(U"\U0001F600", 1);
  const std::string name = (QStringLiteral("\u202E ") + emoji.repeated(70)).toStdString();
  auto window = awaitTask(open(*viewer, std::nullopt, preferences, computer("macos", name)));
  const auto variables = programVariables();
  EXPECT_EQ(variables, (std::map<std::string, std::string>{
                           {"M1_COLOR_DEPTH", "8"},
                           {"M1_REMOTE_PEER_NAME", emoji.repeated(64).toStdString()},
                           {"M1_REMOTE_PLATFORM", "macos"},
                           {"M1_VIDEO_CODEC", "auto"},
                           {"M1_VIEWER_AUDIO_ENABLED", "1"},
                           {"M1_VIEWER_CAS", "0"},
                           {"M1_VIEWER_INITIAL_QUALITY", "balanced"},
                           {"M1_VIEWER_SHOW_STATS", "1"},
                           {"M1_WINDOWS_APP_USER_MODEL_ID", "Orvane.DesktopAssistant.Prod"},
                       }));
  closeWindow(*window);
  EXPECT_EQ(awaitTask(window->exited()), std::nullopt);

  // Under the matrix driver only codec and depth are set, and 8-bit only does not count; a
  // restart with H.264 forces both, and a peer name of control characters is empty.
  environment.set("M1_DEV_MATRIX_DRIVER", QStringLiteral("1"));
  environment.unset("M1_VIEWER_AUDIO_ENABLED");
  for (const auto& [fallback, codec, depth] :
       {std::tuple{std::optional<DesktopCodecFallback>(), "auto", "auto"},
        std::tuple{std::optional<DesktopCodecFallback>(DesktopCodecFallback::h264), "h264", "8"}}) {
    window = awaitTask(open(*viewer, fallback, preferences, computer("macos", "\x01\x1f")));
    EXPECT_EQ(programVariables(), (std::map<std::string, std::string>{
                                      {"M1_COLOR_DEPTH", depth},
                                      {"M1_DEV_MATRIX_DRIVER", "1"},
                                      {"M1_REMOTE_PEER_NAME", ""},
                                      {"M1_REMOTE_PLATFORM", "macos"},
                                      {"M1_VIDEO_CODEC", codec},
                                      {"M1_WINDOWS_APP_USER_MODEL_ID", "Orvane.DesktopAssistant.Prod"},
                                  }));
    closeWindow(*window);
  }
}

TEST_F(NativeRtcDesktopTest, AComputerTheViewerCannotShowOrAMissingViewerStartsNoProgram) {
  auto viewer = launcher();
  EXPECT_FALSE(viewer->supports(computer("windows")));
  EXPECT_TRUE(viewer->supports(computer("macos")));
  const auto refused = failureOf(open(*viewer, std::nullopt, {}, computer("windows")));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message(), "远控组件与当前设备不兼容");
  EXPECT_FALSE(refused->reconnectable());

  DesktopRemoteEngineLauncher missing(standIn.apiBase(), nullptr,
                                      options(QString::fromStdString((dir / "absent").string())));
  EXPECT_FALSE(missing.available());
  const auto absent = failureOf(open(missing));
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->message(), "远控组件与当前设备不兼容");

  EXPECT_FALSE(fs::exists(envFile));
  EXPECT_TRUE(standIn.requestsTo(kSignal).empty());
}

TEST_F(NativeRtcDesktopTest, AStartThatFailsGivesTheStartUpsFailureFirstThenTheStartFailure) {
  // Present but not a program.
  const fs::path notProgram = dir / "not_a_program";
  std::ofstream(notProgram) << "text\n";
  const struct {
    const char* name;
    const char* script;
    int refuse;
    bool badLease;
    bool notProgram;
    const char* message;
    bool reconnectable;
  } cases[] = {
      {"a codec error before the end", "say viewer_codec_error hevc_unavailable\nexit 0", 0, false, false,
       "HEVC 无法连接，请检查两端硬件支持", false},
      {"the program ends at once", "exit 0", 0, false, false, "远程信令连接超时，请检查网络后重试", true},
      {"the signalling is refused", "", 403, false, false, "远程会话授权已失效", false},
      {"a lease the service cannot have given", "", 0, true, false, "远控组件启动失败，请重新连接", false},
      {"not a program", "", 0, false, true, "远控组件启动失败，请重新连接", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.script);
    standIn.refuseSignal(7, c.refuse);
    DesktopRemoteEngineLauncher viewer(
        standIn.apiBase(), [] { return QStringLiteral("tok-7"); },
        options(c.notProgram ? QString::fromStdString(notProgram.string()) : QStringLiteral(NATIVE_RTC_LINE_PROGRAM)));
    const auto failure = failureOf(open(viewer, std::nullopt, {}, computer(), c.badLease ? 0 : 7));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), c.message);
    EXPECT_EQ(failure->reconnectable(), c.reconnectable);
    EXPECT_FALSE(failure->fallback());
  }
}

TEST_F(NativeRtcDesktopTest, HevcWithoutAFirstFrameFailsAfterEightSecondsWithTheFallbackItAllows) {
  const struct {
    const char* depth;  // the app's own M1_COLOR_DEPTH
    const char* message;
    const char* fallback;
  } cases[] = {
      {nullptr, "HEVC Main 10 画面未能打开，正在尝试 8 位视频", "main8"},
      {"10", "HEVC Main 10 无法连接，请检查两端硬件支持", "none"},
  };
  script("say viewer_codec h265_main10");
  auto viewer = launcher();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fallback);
    if (c.depth) environment.set("M1_COLOR_DEPTH", QString::fromLatin1(c.depth));
    auto window = awaitTask(open(*viewer));
    auto* native = static_cast<NativeRtcDesktopWindow*>(window.get());
    // The codec line arrives while the start-up watches; the clock has not moved.
    ASSERT_TRUE(spinUntil([&] { return !clock.pendingDelays().empty(); }));
    std::optional<DesktopRemoteFailure> failure;
    bool settled = false;
    auto wait = [](DesktopRemoteWindow* w, std::optional<DesktopRemoteFailure>* out, bool* done) -> QCoro::Task<void> {
      try {
        co_await w->firstFrame();
      } catch (const DesktopRemoteFailure& f) {
        *out = f;
      }
      *done = true;
    };
    auto running = wait(window.get(), &failure, &settled);
    clock.advance(7999ms);
    QCoreApplication::processEvents();
    EXPECT_FALSE(settled);
    clock.advance(1ms);
    ASSERT_TRUE(spinUntil([&] { return settled; }));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), c.message);
    EXPECT_EQ(fallbackText(failure->fallback()), c.fallback);
    EXPECT_FALSE(failure->reconnectable());
    closeWindow(*window);
    // Closed by the app with 0: no failure to report beyond the start-up's own decision.
    EXPECT_EQ(awaitTask(window->exited()), std::nullopt);
    EXPECT_TRUE(native->startup().finished());
  }
}

TEST_F(NativeRtcDesktopTest, AFirstFrameCompletesAndTheServicesByeEndsTheSessionAsEndedByThePeer) {
  script("say viewer_codec h265\nawait ready\nsay viewer_first_frame");
  auto viewer = launcher();
  auto window = awaitTask(open(*viewer));
  std::optional<std::optional<DesktopRemoteFailure>> ended;
  auto watch = [](DesktopRemoteWindow* w,
                  std::optional<std::optional<DesktopRemoteFailure>>* out) -> QCoro::Task<void> {
    *out = co_await w->exited();
  };
  auto watching = watch(window.get(), &ended);
  standIn.pushSignal(7, kReady);
  awaitTask(window->firstFrame());
  // The limit went with the first frame.
  clock.advance(60s);
  EXPECT_FALSE(static_cast<NativeRtcDesktopWindow*>(window.get())->startup().failure());
  EXPECT_FALSE(ended);

  standIn.pushSignal(7, kBye);
  ASSERT_TRUE(spinUntil([&] { return ended.has_value(); }));
  ASSERT_TRUE(*ended);
  EXPECT_EQ((*ended)->message(), "对端已结束会话");
  EXPECT_TRUE((*ended)->remoteEnded());
  EXPECT_FALSE((*ended)->reconnectable());
  EXPECT_TRUE(programGot("bye 0 0 - -"));
}

TEST_F(NativeRtcDesktopTest, AProgramThatEndsOrAHostEncoderThatFailsGivesTheFailureOfTheWindow) {
  const struct {
    const char* name;
    const char* script;
    const char* firstFrame;
    const char* exited;
    bool exitReconnectable;
    const char* fallback;
    bool hostEncoder = false;
  } cases[] = {
      {"ends after HEVC", "say viewer_codec h265\nawait ready\nexit 3", "HEVC 画面未能打开，正在尝试 H.264",
       "HEVC 画面未能打开，正在尝试 H.264", false, "h264"},
      {"ends after H.264", "say viewer_codec h264\nawait ready\nexit 3", "远程画面未能打开", "远程连接已断开", true,
       "none"},
      {"ends with 0", "await ready\nexit 0", "远程画面未能打开", nullptr, false, "none"},
      {"the host encoder fails",
       "say viewer_codec h265\nawait ready\nsay rtc_desktop_health_failed reason=host_encoder_failed",
       "对端画面编码失败，请检查被控端", "对端画面编码失败，请检查被控端", false, "h264", true},
      {"the host capture fails",
       "say viewer_codec h264\nawait ready\nsay rtc_desktop_health_failed reason=host_capture_failed\nexit 3",
       "远程画面未能打开", "对端屏幕采集未能恢复，正在重新连接", true, "none"},
  };
  auto viewer = launcher();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.script);
    auto window = awaitTask(open(*viewer));
    standIn.pushSignal(7, kReady);
    const auto frame = failureOf(window->firstFrame());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->message(), c.firstFrame);
    EXPECT_EQ(fallbackText(frame->fallback()), c.fallback);
    EXPECT_EQ(frame->hostEncoder(), c.hostEncoder);
    if (c.hostEncoder) {
      // The program keeps running after the report: the session closes it.
      EXPECT_EQ(window->onHostEncoderFailure().message(), "对端画面编码失败，请检查被控端");
      closeWindow(*window);
    }
    const auto exited = awaitTask(window->exited());
    if (!c.exited) {
      EXPECT_FALSE(exited);
      continue;
    }
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->message(), c.exited);
    EXPECT_EQ(exited->reconnectable(), c.exitReconnectable);
  }
}

TEST_F(NativeRtcDesktopTest, ClosingTheWindowBeforeTheFirstFrameEndsTheWaitWithoutACodecFailure) {
  script("say viewer_codec h265");
  auto viewer = launcher();
  auto window = awaitTask(open(*viewer));
  std::optional<DesktopRemoteFailure> failure;
  bool settled = false;
  auto wait = [](DesktopRemoteWindow* w, std::optional<DesktopRemoteFailure>* out, bool* done) -> QCoro::Task<void> {
    try {
      co_await w->firstFrame();
    } catch (const DesktopRemoteFailure& f) {
      *out = f;
    }
    *done = true;
  };
  auto running = wait(window.get(), &failure, &settled);
  closeWindow(*window);
  ASSERT_TRUE(spinUntil([&] { return settled; }));
  // The user's close is no codec failure: no fallback is offered, and the limit is gone.
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), "远程画面未能打开");
  EXPECT_FALSE(failure->fallback());
  EXPECT_TRUE(clock.pendingDelays().empty());
  EXPECT_EQ(awaitTask(window->exited()), std::nullopt);
}

TEST_F(NativeRtcDesktopTest, DroppingTheWindowOrTheLauncherWithAProgramRunningIsSafe) {
  script("say viewer_codec h265");
  auto viewer = launcher();
  auto window = awaitTask(open(*viewer));
  const auto pid = static_cast<NativeRtcDesktopWindow*>(window.get())->connection().processId();
  ASSERT_TRUE(pid);
  bool settled = false;
  auto wait = [](DesktopRemoteWindow* w, bool* done) -> QCoro::Task<void> {
    try {
      co_await w->firstFrame();
    } catch (...) {
    }
    *done = true;
  };
  auto running = wait(window.get(), &settled);
  QCoreApplication::processEvents();
  window.reset();
  EXPECT_NE(::kill(static_cast<pid_t>(*pid), 0), 0);
  clock.advance(10s);
  QCoreApplication::processEvents();
  EXPECT_FALSE(settled);

  // The launcher goes while its program starts: the start completes on its own.
  std::unique_ptr<DesktopRemoteWindow> opened;
  bool done = false;
  auto start = [](QCoro::Task<std::unique_ptr<DesktopRemoteWindow>> t, std::unique_ptr<DesktopRemoteWindow>* out,
                  bool* finished) -> QCoro::Task<void> {
    *out = co_await t;
    *finished = true;
  };
  auto starting = start(open(*viewer), &opened, &done);
  viewer.reset();
  ASSERT_TRUE(spinUntil([&] { return done; }));
  ASSERT_TRUE(opened);
  closeWindow(*opened);
}

// The real viewer presents through lavapipe: a suite of its own, whose entry takes the gpu lock.
class NativeRtcViewerProgramTest : public NativeRtcDesktopTest {};

TEST_F(NativeRtcViewerProgramTest, TheViewerProgramShowsTheHostsFirstFrameAndEndsAsEndedByThePeerWhenTheHostStops) {
#if !defined(ORVANE_NATIVE_RTC_VIEWER) || !defined(M1_ENGINE_TEST_HOST_WRAPPER)
  GTEST_SKIP() << "the viewer program or the engine test host is not part of this build";
#else
  testing_support::XvfbServer xvfb("1280x800x24");
  environment.set("DISPLAY", QString::fromStdString(xvfb.display()));
  environment.set("M1_TEST_LOOPBACK_ICE", QStringLiteral("1"));
  // The host: the engine's test host with a synthetic picture, behind its own connection. The
  // clock stands still: no keep-alive or deadline fires while the engines negotiate.
  NativeRtcConnection::Options hostOptions;
  hostOptions.tls = config.sslConfiguration();
  hostOptions.clock = &clock;
  auto hostTransport = native_rtc::ProcessNativeRtcTransport::start(
      QStringLiteral(M1_ENGINE_TEST_HOST_WRAPPER),
      {{QStringLiteral("M1_TEST_HOST_ARGS"), QStringLiteral("--role=host --loopback --report-stdout")}});
  auto host = awaitTask(NativeRtcConnection::start(
      std::move(hostTransport),
      native_rtc::nativeRtcLease(standIn.apiBase(), 7, [] { return QStringLiteral("tok-7"); }), hostOptions));

  NativeRtcLauncherOptions viewerOptions = options(QStringLiteral(ORVANE_NATIVE_RTC_VIEWER));
  viewerOptions.connection.clock = &clock;
  DesktopRemoteEngineLauncher viewer(
      standIn.apiBase(), [] { return QStringLiteral("tok-7"); }, viewerOptions);
  ASSERT_TRUE(viewer.available());
  auto window = awaitTask(open(viewer));
  ASSERT_EQ(standIn.signalSocketCount(7), 2);
  std::optional<std::optional<DesktopRemoteFailure>> ended;
  auto watch = [](DesktopRemoteWindow* w,
                  std::optional<std::optional<DesktopRemoteFailure>>* out) -> QCoro::Task<void> {
    *out = co_await w->exited();
  };
  auto watching = watch(window.get(), &ended);

  // The service's ready starts the viewer's offer.
  standIn.pushSignal(7, kReady);
  awaitTask(window->firstFrame(), 60000);
  EXPECT_FALSE(static_cast<NativeRtcDesktopWindow*>(window.get())->startup().failure());
  EXPECT_FALSE(ended);

  awaitTask(host->close());
  ASSERT_TRUE(spinUntil([&] { return ended.has_value(); }, 30000));
  ASSERT_TRUE(*ended);
  EXPECT_EQ((*ended)->message(), "对端已结束会话");
  EXPECT_TRUE((*ended)->remoteEnded());
#endif
}

class NativeRtcPeripheralViewerTest : public NativeRtcDesktopTest {};

TEST_F(NativeRtcPeripheralViewerTest, ThePeripheralViewerRunsDataOnlyRelaysItsLinesAndSendsTheModes) {
  script("await ready\nsay peripheral\tstate\tkeyboard=1\nsay viewer_codec h265");
  NativeRtcPeripheralViewerLauncher peripheral(
      standIn.apiBase(), [] { return QStringLiteral("tok-7"); }, options());
  EXPECT_TRUE(peripheral.available());
  auto window = awaitTask(peripheral.open(DesktopRemoteCredential{7}));
  EXPECT_EQ(programVariables(), (std::map<std::string, std::string>{
                                    {"M1_DATA_ONLY", "1"},
                                    {"M1_WINDOWS_APP_USER_MODEL_ID", "Orvane.DesktopAssistant.Prod"},
                                }));
  std::vector<std::string> events;
  auto subscription = window->events().listen([&](const std::string& line) { events.push_back(line); });
  standIn.pushSignal(7, kReady);
  ASSERT_TRUE(spinUntil([&] { return !events.empty(); }));
  EXPECT_EQ(events, (std::vector<std::string>{"peripheral\tstate\tkeyboard=1"}));

  // Keyboard, mouse, then the key mapping, as the target reads them.
  struct Modes {
    bool keyboard, mapping, mouse;
    const char* text;
  };
  for (const Modes& m :
       {Modes{true, false, false, "peripheral\tset\t1\t0\t0"}, Modes{true, false, true, "peripheral\tset\t1\t1\t0"},
        Modes{false, true, true, "peripheral\tset\t0\t1\t1"}, Modes{false, false, false, "peripheral\tset\t0\t0\t0"}}) {
    SCOPED_TRACE(m.text);
    awaitTask(window->sendModes(m.keyboard, m.mapping, m.mouse));
    const QByteArray modes(m.text);
    EXPECT_TRUE(spinUntil([&] { return programGot("control 0 0 - " + modes.toHex().toStdString()); }));
  }
  awaitTask(window->close());
  EXPECT_EQ(awaitTask(window->exited()), 0);

  // Start failures reach the caller as they are.
  standIn.refuseSignal(7, 403);
  try {
    awaitTask(peripheral.open(DesktopRemoteCredential{7}));
    ADD_FAILURE() << "opened with its signalling refused";
  } catch (const native_rtc::NativeRtcStartError& e) {
    EXPECT_EQ(e.failure(), native_rtc::NativeRtcStartFailure::accessLost);
  }

  NativeRtcPeripheralViewerLauncher missing(standIn.apiBase(), nullptr,
                                            options(QString::fromStdString((dir / "absent").string())));
  EXPECT_FALSE(missing.available());
  try {
    awaitTask(missing.open(DesktopRemoteCredential{7}));
    ADD_FAILURE() << "opened without a program";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Peripheral viewer is unavailable");
  }
}

}  // namespace
}  // namespace velmora
