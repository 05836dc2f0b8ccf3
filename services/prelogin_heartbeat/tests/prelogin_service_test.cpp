// The pre-login service program against real clients: copies of a command client run as other
// uids by setpriv from a root-owned service folder, logind faked on a private bus standing in for
// the system bus, heartbeats over TLS to the service stand-in on loopback.
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/child_process.h"
#include "common/system_bus.h"
#include "common/temp_dir.h"
#include "common/unit_rights.h"
#include "prelogin_heartbeat/binding.h"
#include "prelogin_heartbeat/crypto.h"

namespace orvane::prelogin {
namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::SystemBus;
using namespace std::chrono_literals;

constexpr uid_t kUser = 1000;
constexpr uid_t kOtherUser = 1001;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

Outcome finish(ChildProcess& child, std::chrono::milliseconds limit = 30s) {
  Outcome run;
  run.out = child.readAll(limit);
  run.code = child.wait(limit).value_or(-1);
  run.err = child.stderrText();
  return run;
}

void copyProgram(const fs::path& from, const fs::path& to) {
  fs::remove(to);
  fs::copy_file(from, to);
  ::chmod(to.c_str(), 0755);
}

// logind with sessions "ID,UID,STATE,DISPLAY" and seat0's active one.
std::unique_ptr<testing_support::BusFake> fakeLogind(const SystemBus& bus, const std::vector<std::string>& sessions,
                                                     const std::string& seat0) {
  std::vector<std::string> arguments = {"logind", "--seat0=" + seat0};
  for (const auto& s : sessions) arguments.push_back("--session=" + s);
  return std::make_unique<testing_support::BusFake>(bus, VELMORA_DBUS_FAKES, arguments);
}

std::string session(const std::string& id, uid_t uid, const std::string& state) {
  return id + "," + std::to_string(uid) + "," + state + ",:" + id;
}

// The stand-in program: its port and CA, and the heartbeats it reports.
class StandIn {
 public:
  StandIn()
      : process_({SERVICE_STAND_IN_PROGRAM},
                 ChildProcess::Options{.env = {{"QT_QPA_PLATFORM", "offscreen"}, {"TSAN_OPTIONS", "report_bugs=0"}},
                                       .unsetEnv = {},
                                       .pipeStdin = true,
                                       .captureStderr = false}) {
    auto line = process_.waitForLine("url=", 20s);
    if (!line) throw std::runtime_error("the stand-in did not start");
    // url=https://127.0.0.1:<port>/api/v1 ca=<path>
    const std::size_t colon = line->find(':', line->find("127.0.0.1"));
    port_ = std::stoi(line->substr(colon + 1));
    ca_ = line->substr(line->find("ca=") + 3);
  }
  int port() const { return port_; }
  const std::string& ca() const { return ca_; }
  void command(const std::string& line) {
    process_.write(line + "\n");
    auto reply = process_.waitForLine(line.substr(0, line.find(' ')) + " ", 10s);
    ASSERT_TRUE(reply && reply->find("done") != std::string::npos) << line;
  }
  struct Heartbeat {
    long long atMs = 0;
    int status = 0;
  };
  std::optional<Heartbeat> nextHeartbeat(std::chrono::milliseconds limit) {
    auto line = process_.waitForLine("prelogin-heartbeat ", limit);
    if (!line) return std::nullopt;
    Heartbeat h;
    std::sscanf(line->c_str() + line->find("prelogin-heartbeat ") + 19, "%lld %d", &h.atMs, &h.status);
    return h;
  }

 private:
  ChildProcess process_;
  int port_ = 0;
  std::string ca_;
};

// A service folder as an install has it: root-owned 0755 with the service program and the
// client as velmora_desktop_assistant; state, run and unit folders beside it.
class Install {
 public:
  Install() {
    ::chmod(root_.path().c_str(), 0755);
    for (const auto& f : {folder(), runFolder(), unitFolder()}) {
      fs::create_directories(f);
      ::chmod(f.c_str(), 0755);
    }
    fs::create_directories(stateFolder());
    ::chmod(stateFolder().c_str(), 0700);
    copyProgram(ORVANE_PRELOGIN_PROGRAM, folder() / "orvane_prelogin_heartbeat");
    copyProgram(PRELOGIN_COMMAND_CLIENT, client());
    writeConfig();
  }
  fs::path root() const { return root_.path(); }
  fs::path folder() const { return root_.path() / "opt"; }
  fs::path stateFolder() const { return root_.path() / "state"; }
  fs::path runFolder() const { return root_.path() / "run"; }
  fs::path unitFolder() const { return root_.path() / "units"; }
  fs::path configFile() const { return root_.path() / "service.conf"; }
  fs::path socketPath() const { return runFolder() / "OrvanePreloginHeartbeat.v1"; }
  fs::path client() const { return folder() / "velmora_desktop_assistant"; }

  void writeConfig(const std::string& extra = {}) {
    testing_support::writeFile(configFile(),
                               "socket_folder=" + runFolder().string() + "\nstate_folder=" + stateFolder().string() +
                                   "\nunit_folder=" + unitFolder().string() + "\nunder_systemd=0\n" + extra);
    ::chmod(configFile().c_str(), 0644);
  }
  void pointAt(const StandIn& standIn, int timeUnitMs) {
    writeConfig("port=" + std::to_string(standIn.port()) + "\nca_file=" + standIn.ca() +
                "\ntime_unit_ms=" + std::to_string(timeUnitMs) + "\n");
  }
  std::map<std::string, std::string> env(const SystemBus* bus) const {
    std::map<std::string, std::string> e = {{"ORVANE_PRELOGIN_HEARTBEAT_TEST_CONFIG", configFile().string()}};
    if (bus) e["DBUS_SYSTEM_BUS_ADDRESS"] = bus->address();
    return e;
  }
  // From now on the service runs with the rights its own unit gives it.
  void takeUnitRights() {
    Outcome installed = program({"--install"});
    if (installed.code != 0) throw std::runtime_error("--install failed");
    const fs::path unit = unitFolder() / "OrvanePreloginHeartbeat.service";
    std::string error;
    auto rights = testing_support::unitRights(testing_support::readFile(unit), &error);
    if (!rights) throw std::runtime_error("unit rights: " + error);
    rights_ = *rights;
    program({"--uninstall"});
  }
  // --console, returned once its socket takes clients.
  std::unique_ptr<ChildProcess> start(const SystemBus& bus) {
    auto service = std::make_unique<ChildProcess>(
        rights_.command({(folder() / "orvane_prelogin_heartbeat").string(), "--console"}),
        ChildProcess::Options{
            .env = env(&bus), .unsetEnv = {"NOTIFY_SOCKET"}, .pipeStdin = false, .captureStderr = true});
    if (!service->waitForLine("ready", 15s)) throw std::runtime_error("the service did not start");
    return service;
  }
  Outcome program(const std::vector<std::string>& args, bool withNotify = false) {
    std::vector<std::string> argv = {(folder() / "orvane_prelogin_heartbeat").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto e = env(nullptr);
    if (withNotify) e["NOTIFY_SOCKET"] = (root() / "notify").string();
    ChildProcess child(argv, ChildProcess::Options{.env = e,
                                                   .unsetEnv = withNotify ? std::vector<std::string>{}
                                                                          : std::vector<std::string>{"NOTIFY_SOCKET"},
                                                   .pipeStdin = false,
                                                   .captureStderr = true});
    return finish(child);
  }
  // One command from `program` run as `uid`.
  Outcome send(const std::string& command, uid_t uid = kUser, fs::path program = {},
               const std::vector<std::string>& extra = {}) {
    if (program.empty()) program = client();
    const std::string id = std::to_string(uid);
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + id,       "--regid=" + id, "--clear-groups",
                                     program.string(),   socketPath().string(), command};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildProcess child(argv,
                       ChildProcess::Options{.env = {}, .unsetEnv = {}, .pipeStdin = false, .captureStderr = true});
    return finish(child);
  }
  // `program` (the client by default) as `uid` in one of its other modes; it stays until its
  // standard input is closed.
  std::unique_ptr<ChildProcess> spawn(uid_t uid, const std::vector<std::string>& args, fs::path program = {}) {
    if (program.empty()) program = client();
    const std::string id = std::to_string(uid);
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                     program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(
        argv, ChildProcess::Options{.env = {}, .unsetEnv = {}, .pipeStdin = true, .captureStderr = true});
  }
  std::vector<std::string> keyFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(stateFolder() / "keys")) names.push_back(e.path().filename());
    return names;
  }

 private:
  testing_support::TempDir root_{"orvane-prelogin"};
  testing_support::UnitRights rights_;
};

struct Enrolment {
  std::string installationId;
  std::string publicKey;
};

// prepare and prove; the stand-in learns the key; activate.
Enrolment enrol(Install& install, StandIn* standIn, const std::string& device, uint64_t version) {
  Outcome prepared = install.send("enroll\tprepare\t" + device);
  auto fields = splitTabs(prepared.out);
  EXPECT_EQ(fields.size(), 3u) << prepared.out;
  if (fields.size() != 3) return {};
  Enrolment e{std::string(fields[1]), std::string(fields[2])};
  const std::string challenge = base64url(*randomBytes(32));
  Outcome proof = install.send("enroll\tprove\t" + device + "\t" + challenge + "\t" + std::to_string(version));
  EXPECT_TRUE(proof.out.starts_with("proof\t")) << proof.out;
  if (standIn)
    standIn->command("prelogin-bind " + e.installationId + " " + device + " " + std::to_string(version) + " " +
                     e.publicKey);
  EXPECT_EQ(install.send("enroll\tactivate\t" + device + "\t" + e.installationId + "\t" + std::to_string(version)).out,
            "activated");
  return e;
}

// Each service test runs as plain root and again with the rights of the service's own unit.
enum class Rights { root, unit };

class PreloginProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (uid switches, a root-owned service folder)";
    bus_ = std::make_unique<SystemBus>();
  }
  std::unique_ptr<SystemBus> bus_;
};

class PreloginService : public PreloginProgram, public ::testing::WithParamInterface<Rights> {
 protected:
  std::unique_ptr<ChildProcess> start(Install& install) {
    if (GetParam() == Rights::unit) install.takeUnitRights();
    return install.start(*bus_);
  }
};

TEST_P(PreloginService, AnswersOnlyTheAcceptedProgramOfTheConsoleUser) {
  Install install;
  auto service = start(install);
  testing_support::TempDir elsewhere("orvane-elsewhere");
  ::chmod(elsewhere.path().c_str(), 0755);
  copyProgram(PRELOGIN_COMMAND_CLIENT, elsewhere / "velmora_desktop_assistant");
  const std::string active = session("1", kUser, "active");
  struct Case {
    const char* what;
    std::vector<std::string> sessions;
    std::string seat0;
    uid_t uid;
    fs::path program;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"the console user", {active}, "1", kUser, install.client(), true},
      {"a copy elsewhere", {active}, "1", kUser, elsewhere / "velmora_desktop_assistant", false},
      {"the overflow uid", {session("1", 65534, "active")}, "1", 65534, install.client(), false},
      {"an inactive session",
       {session("1", kUser, "online"), session("2", kOtherUser, "active")},
       "2",
       kUser,
       install.client(),
       false},
      {"root", {session("1", 0, "active")}, "1", 0, install.client(), false},
  };
  for (const auto& c : cases) {
    auto logind = fakeLogind(*bus_, c.sessions, c.seat0);
    Outcome run = install.send("status", c.uid, c.program);
    EXPECT_EQ(run.code, 0) << c.what;
    EXPECT_EQ(run.out, c.answered ? "disabled" : "denied") << c.what;
  }
  {
    auto logind = fakeLogind(*bus_, {active}, "1");
    ::chmod(install.folder().c_str(), 0775);
    EXPECT_EQ(install.send("status").out, "denied") << "a folder others may write";
    ::chmod(install.folder().c_str(), 0755);
    EXPECT_TRUE(install.send("enroll\tprepare\tdev").out.starts_with("prepared\t"));
  }
  auto logind = fakeLogind(*bus_, {session("3", kOtherUser, "active")}, "3");
  EXPECT_EQ(install.send("status", kOtherUser).out, "denied") << "another user after the first enrolled";
}

TEST_P(PreloginService, OversizedCommandsGetNoReplyAndAMuteClientOnlyDelaysTheNext) {
  Install install;
  auto service = start(install);
  auto logind = fakeLogind(*bus_, {session("1", kUser, "active")}, "1");
  EXPECT_EQ(install.send("x", kUser, {}, {"--repeat-byte", "1025"}).code, 3);
  EXPECT_EQ(install.send("x", kUser, {}, {"--repeat-byte", "1024"}).out, "invalid");
  const std::string id = std::to_string(kUser);
  ChildProcess mute({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", install.client().string(),
                     install.socketPath().string(), "status", "--mute"},
                    ChildProcess::Options{.env = {}, .unsetEnv = {}, .pipeStdin = false, .captureStderr = true});
  EXPECT_EQ(install.send("status").out, "disabled");
  mute.kill(SIGKILL);
}

TEST_P(PreloginService, IdleConnectionsOfAnotherUserDoNotHoldTheConsoleUserUp) {
  Install install;
  auto service = start(install);
  auto logind = fakeLogind(*bus_, {session("1", kUser, "active"), session("2", kOtherUser, "online")}, "1");
  auto idle = install.spawn(kOtherUser, {"--idle", install.socketPath().string(), "12"});
  auto held = idle->readLine(10s);
  ASSERT_TRUE(held && held->starts_with("held ")) << (held ? *held : "nothing");
  Outcome answered = install.send("status", kUser, {}, {"--elapsed"});
  EXPECT_EQ(answered.out, "disabled");
  const std::size_t at = answered.err.find("elapsed_us=");
  ASSERT_NE(at, std::string::npos) << answered.err;
  // Served before a single idle connection's 2 s deadline runs out: none of the twelve held the
  // console user up (one at a time they held it for 24 s). A wall-time bound tighter than that
  // would only measure the machine.
  EXPECT_LT(std::stoll(answered.err.substr(at + 11)), 1500000) << "microseconds from connect to reply";
  idle->closeStdin();
  finish(*idle);
}

TEST_P(PreloginService, AConnectFloodOfAnotherUserDoesNotHoldTheConsoleUserBack) {
  // The flood held every command until it ended; a few seconds show it, and the answers are
  // watched one by one for the whole time. The flood connects as a plain blocking program does,
  // the console user as the window host's bridge does.
  constexpr auto kFloodTime = 6s;
  constexpr long long kAnswerWithinUs = 500000;  // the window host's bridge gives up at 2 s
  Install install;
  auto service = start(install);
  auto logind = fakeLogind(*bus_, {session("1", kUser, "active"), session("2", kOtherUser, "online")}, "1");
  auto flood = install.spawn(kOtherUser, {"--flood", install.socketPath().string()});
  ASSERT_EQ(flood->readLine(10s), "flooding");
  auto steady = install.spawn(kUser, {"--steady", install.socketPath().string(), "status"});
  const auto end = std::chrono::steady_clock::now() + kFloodTime;
  int answered = 0;
  long long slowest = 0;
  while (std::chrono::steady_clock::now() < end) {
    auto line = steady->readLine(2s);
    ASSERT_TRUE(line) << "no answer within 2 s after " << answered << " answers";
    const std::size_t at = line->find(" elapsed_us=");
    ASSERT_NE(at, std::string::npos) << *line;
    EXPECT_EQ(line->substr(0, at), "reply disabled");
    const long long elapsed = std::stoll(line->substr(at + 12));
    EXPECT_LT(elapsed, kAnswerWithinUs) << "microseconds from connect to reply";
    slowest = std::max(slowest, elapsed);
    ++answered;
  }
  EXPECT_GE(answered, 10);
  std::printf("%d answers during the flood, the slowest in %lld us\n", answered, slowest);
  // The flood kept connecting all along: its count grew in every second of it.
  flood->closeStdin();
  long long last = 0;
  int reports = 0;
  while (auto line = flood->readLine(10s)) {
    if (!line->starts_with("connections ")) continue;
    const long long count = std::stoll(line->substr(12));
    EXPECT_GT(count, last) << *line;
    last = count;
    ++reports;
  }
  EXPECT_GE(reports, static_cast<int>(kFloodTime / 1s));
  steady->closeStdin();
  finish(*steady);
  finish(*flood);
}

TEST_P(PreloginService, ACommandSentBeforeTheAcceptedProgramTookTheProcessOverIsRefused) {
  Install install;
  copyProgram(PRELOGIN_COMMAND_CLIENT, install.folder() / "other_program");
  auto service = start(install);
  auto logind = fakeLogind(*bus_, {session("1", kUser, "active")}, "1");
  for (int round = 0; round < 20; ++round) {
    // Connects, sends, then execs the accepted program, all while the service is stopped: the
    // service first sees the connection when the accepted program runs in that process.
    const bool inherit = round % 2 == 0;
    service->kill(SIGSTOP);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(service->pid()), &info, WSTOPPED), 0);
    auto other = install.spawn(kUser,
                               {install.socketPath().string(), "enroll\tprepare\tdev", "--exec-after-send",
                                install.client().string(), inherit ? "inherit" : "cloexec"},
                               install.folder() / "other_program");
    auto started = other->readLine(10s);
    service->kill(SIGCONT);
    ASSERT_EQ(started, "started") << round;
    if (inherit) {
      EXPECT_EQ(other->readLine(15s), "reply denied") << round;
    }
    EXPECT_EQ(install.send("status").out, "disabled") << round;
    other->closeStdin();
    finish(*other);
  }
}

TEST_P(PreloginService, EnrolmentWakesTheHeartbeatAndStopEndsAPauseAtOnce) {
  StandIn standIn;
  Install install;
  install.pointAt(standIn, 1000);  // real seconds: the 27 s pause outlasts the test
  auto service = start(install);
  auto logind = fakeLogind(*bus_, {session("1", kUser, "active")}, "1");
  Enrolment e = enrol(install, &standIn, "dev-1", 1);
  auto heartbeat = standIn.nextHeartbeat(15s);
  ASSERT_TRUE(heartbeat) << "the activation wakes the loop";
  EXPECT_EQ(heartbeat->status, 204) << "signed by the enrolled key";
  EXPECT_EQ(install.send("status").out, "enabled\t" + e.installationId + "\tdev-1\t1");
  service->kill(SIGTERM);
  const auto asked = std::chrono::steady_clock::now();
  auto code = service->wait(10s);
  EXPECT_EQ(code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
}

TEST_P(PreloginService, PausesFollowTheAnswersAndARevocationDisables) {
  constexpr int kUnit = 40;
  StandIn standIn;
  Install install;
  install.pointAt(standIn, kUnit);
  auto service = start(install);
  auto logind = fakeLogind(*bus_, {session("1", kUser, "active")}, "1");
  Enrolment e = enrol(install, &standIn, "dev", 3);
  auto last = standIn.nextHeartbeat(15s);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->status, 204);
  // After each answer the next heartbeat waits its pause: 27 units after a success, then 5, 10
  // and 20 after failures (each plus 0 to 6); the slack is for a loaded machine.
  struct Step {
    const char* answer;  // what the stand-in answers the next heartbeat; then the pause it causes
    int status;
    int minUnits;
  };
  const Step steps[] = {
      {nullptr, 204, 27},
      {"prelogin-answer 200", 200, 27},
      {"prelogin-answer 301", 301, 5},
      {"prelogin-answer 403", 403, 10},
      {"prelogin-answer 403 Revoked", 403, 20},
  };
  for (const auto& step : steps) {
    if (step.answer) standIn.command(step.answer);
    auto next = standIn.nextHeartbeat(15s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, step.status) << (step.answer ? step.answer : "signed");
    const long long gap = next->atMs - last->atMs;
    EXPECT_GE(gap, step.minUnits * kUnit) << (step.answer ? step.answer : "signed");
    EXPECT_LE(gap, (step.minUnits + 6) * kUnit + 1500) << (step.answer ? step.answer : "signed");
    last = next;
  }
  EXPECT_EQ(install.send("status").out, "enabled\t" + e.installationId + "\tdev\t3") << "failures keep the binding";

  standIn.command("prelogin-answer clear");
  standIn.command("prelogin-revoke " + e.installationId);
  auto revoked = standIn.nextHeartbeat(15s);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->status, 403);
  // The service acts on the answer right after it; a status command is served under the same lock.
  std::string status;
  for (int i = 0; i < 200 && status != "disabled\t" + e.installationId + "\tdev\t3"; ++i) {
    status = install.send("status").out;
    if (status.starts_with("disabled")) break;
  }
  EXPECT_EQ(status, "disabled\t" + e.installationId + "\tdev\t3");
  EXPECT_TRUE(install.keyFiles().empty());
}

TEST_F(PreloginProgram, InstallWritesAUnitSystemdAccepts) {
  Install install;
  fs::remove_all(install.stateFolder());
  EXPECT_EQ(install.program({"--install"}).code, 0);
  struct stat st {};
  ASSERT_EQ(::stat(install.stateFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const fs::path unit = install.unitFolder() / "OrvanePreloginHeartbeat.service";
  ASSERT_TRUE(fs::exists(unit));
  ChildProcess verify({"/usr/bin/systemd-analyze", "verify", "--man=no", unit.string()},
                      ChildProcess::Options{.env = {}, .unsetEnv = {}, .pipeStdin = false, .captureStderr = true});
  Outcome verified = finish(verify);
  EXPECT_EQ(verified.code, 0);
  EXPECT_EQ(verified.out + verify.stderrText(), "");
  // Hardened as shipped: systemd's own reckoning of what the unit leaves open.
  std::string why;
  auto exposure = testing_support::offlineSecurityExposure(unit.string(), &why);
  if (exposure) {
    EXPECT_LE(*exposure, 3.0);
  } else {
    std::printf("offline security analysis skipped: %s\n", why.c_str());
  }
  const std::string text = testing_support::readFile(unit);
  for (const char* line : {"StateDirectory=OrvanePreloginHeartbeat\n", "StateDirectoryMode=0700\n",
                           "ProtectSystem=strict\n", "UMask=0077\n", "TimeoutStopSec=15\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(text.find("ProtectProc="), std::string::npos) << "the client check reads other users' /proc";
  EXPECT_EQ(install.program({"--install"}).code, EEXIST);
  EXPECT_EQ(install.program({"--uninstall"}).code, 0);
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_EQ(install.program({"--uninstall"}).code, ENOENT);

  EXPECT_EQ(install.program({}).code, 1) << "neither systemd nor --console";
  fs::remove_all(install.stateFolder());
  EXPECT_EQ(install.program({}, true).code, 66) << "no state folder";
}

INSTANTIATE_TEST_SUITE_P(Rights, PreloginService, ::testing::Values(Rights::root, Rights::unit),
                         [](const ::testing::TestParamInfo<Rights>& info) {
                           return info.param == Rights::root ? "AsRoot" : "UnderItsUnit";
                         });

}  // namespace
}  // namespace orvane::prelogin
