// The service program against real clients: copies of the console client run as other uids by
// setpriv, logind faked on a private bus standing in for the system bus, the fake host.
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <poll.h>
#include <sstream>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "remote_service/pipe_protocol.h"
#include "remote_service/service_fixture.h"

namespace orvane::remote::testing {
namespace {

using namespace std::chrono_literals;

const std::string kConsole = "1," + std::to_string(kConsoleUid) + ",active,:7";
const std::string kToken = "tok-3f9a";

std::string startRequest(uint32_t session = 1, const std::string& url = "wss://signal.velmora.com/rtc",
                         const std::string& token = kToken) {
  return R"({"op":"start_host","session_id":)" + std::to_string(session) + R"(,"signal_url":")" + url +
         R"(","auth_token":")" + token + "\"}";
}

std::string exitNotice(uint32_t code) { return hostExitMessage(code); }

class RemoteProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = rootSkipReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    bus_ = std::make_unique<SystemBus>();
  }
  std::unique_ptr<SystemBus> bus_;
};

// Each service test runs as plain root and again with the rights of the service's own unit.
enum class Rights { root, unit };

class RemoteService : public RemoteProgram, public ::testing::WithParamInterface<Rights> {
 protected:
  std::unique_ptr<ChildProcess> start(ServiceInstall& install, std::map<std::string, std::string> env = {}) {
    if (GetParam() == Rights::unit) install.takeUnitRights();
    return install.startService(*bus_, std::move(env));
  }
};

TEST_P(RemoteService, AnswersOnlyTheConsoleUsersOwnClient) {
  ServiceInstall install;
  auto service = start(install);
  const std::string console = std::to_string(kConsoleUid), other = std::to_string(kOtherUid);
  // The same program under its own name, and a copy outside the service's folder.
  ServiceInstall::copyProgram(ORVANE_CLIENT_PROGRAM, install.folder() / "orvane_service_client");
  testing_support::TempDir elsewhere("orvane-elsewhere");
  ::chmod(elsewhere.path().c_str(), 0755);
  ServiceInstall::copyProgram(ORVANE_CLIENT_PROGRAM, elsewhere / "velmora_desktop_assistant");
  struct Case {
    const char* what;
    std::vector<std::string> sessions;
    std::string seat0;
    uid_t uid;
    fs::path program;
    bool answered;
    const char* event;
  };
  const std::vector<Case> cases = {
      {"console user in the console session", {kConsole}, "1", kConsoleUid, install.client(), true, nullptr},
      {"console user in another active session of theirs",
       {"3," + console + ",active,:8", kConsole},
       "1",
       kConsoleUid,
       install.client(),
       true,
       nullptr},
      {"own session only online",
       {"2," + console + ",online,:7", kConsole},
       "1",
       kConsoleUid,
       install.client(),
       false,
       "verify_client_wrong_session error=131073"},
      {"no session",
       {"1," + other + ",active,:7"},
       "1",
       kConsoleUid,
       install.client(),
       false,
       "verify_client_session_failed"},
      {"no console session", {kConsole}, "", kConsoleUid, install.client(), false, "verify_client_no_console"},
      {"a non-decimal session id",
       {"c1," + console + ",active,:7"},
       "c1",
       kConsoleUid,
       install.client(),
       false,
       "verify_client_session_failed"},
      {"another uid in its own active session",
       {kConsole, "2," + other + ",active,:9"},
       "1",
       kOtherUid,
       install.client(),
       false,
       "verify_client_wrong_user error=1"},
      {"the client under its own name",
       {kConsole},
       "1",
       kConsoleUid,
       install.folder() / "orvane_service_client",
       false,
       "verify_client_wrong_name"},
      {"a copy elsewhere",
       {kConsole},
       "1",
       kConsoleUid,
       elsewhere / "velmora_desktop_assistant",
       false,
       "verify_client_wrong_directory_error"},
  };
  for (const auto& c : cases) {
    FakeLogind logind(*bus_, c.sessions, c.seat0);
    RunResult run = install.runClient(c.program, c.uid, std::string(kStatusRequest) + "\n");
    EXPECT_EQ(run.code, 0) << c.what << ": " << run.err;
    if (c.answered) {
      EXPECT_EQ(run.out, statusReply(false, 1) + "\n") << c.what;
    } else {
      EXPECT_EQ(run.out, errorReply("unauthorized_client") + "\n") << c.what;
      EXPECT_NE(install.log().find(c.event), std::string::npos) << c.what << "\n" << install.log();
    }
  }
  // A client file others could change is not the accepted program, whoever runs it.
  FakeLogind logind(*bus_, {kConsole}, "1");
  struct FileCase {
    const char* what;
    std::function<void()> change;
    std::function<void()> undo;
  };
  const fs::path client = install.client();
  const std::vector<FileCase> fileCases = {
      {"a client file anyone may write", [&] { ::chmod(client.c_str(), 0777); },
       [&] { ::chmod(client.c_str(), 0755); }},
      {"a client file of another user", [&] { ASSERT_EQ(::chown(client.c_str(), kOtherUid, 0), 0); },
       [&] { ASSERT_EQ(::chown(client.c_str(), 0, 0), 0); }},
  };
  for (const auto& c : fileCases) {
    c.change();
    RunResult run = install.runClient(client, kConsoleUid, std::string(kStatusRequest) + "\n");
    EXPECT_EQ(run.out, errorReply("unauthorized_client") + "\n") << c.what;
    c.undo();
  }
  // A client whose file is replaced while it runs is no longer the accepted program.
  // Replaced once it has been executed: exec opens the file, which inotify reports.
  int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(::inotify_add_watch(watch, install.client().c_str(), IN_OPEN), 0);
  auto running = install.startClient(install.client(), kConsoleUid);
  pollfd opened{watch, POLLIN, 0};
  ASSERT_EQ(::poll(&opened, 1, 15000), 1);
  ::close(watch);
  ServiceInstall::copyProgram(ORVANE_CLIENT_PROGRAM, install.client());
  running->write(std::string(kStatusRequest) + "\n");
  running->closeStdin();
  RunResult replaced = finish(*running);
  EXPECT_EQ(replaced.out, errorReply("unauthorized_client") + "\n");
}

TEST_P(RemoteService, AnswersRequestsAndLogsThemSafely) {
  ServiceInstall install;
  FakeLogind logind(*bus_, {kConsole}, "1");
  auto service = start(install);
  const std::string request64 = "{\"op\":\"" + std::string(64 - 9, 'x') + "\"}";
  const std::string request65 = "{\"op\":\"" + std::string(65 - 9, 'x') + "\"}";
  struct Case {
    std::string request;
    std::string reply;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {std::string(kStatusRequest), statusReply(false, 1), "status_request"},
      {std::string(kStatusRequest) + "\r", errorReply("invalid_request"), "invalid_request"},
      {std::string(kStopRequest), std::string(kStopReply), "request={\"op\":\"stop_host\"}"},
      {startRequest(2), errorReply("invalid_session"), "regex_matched"},
      {startRequest(1, "wss://signal.velmora.com:443/rtc"), errorReply("host_start_rejected"),
       "host_start_rejected_parameters error=22"},
      {startRequest(1, "wss://signal.velmora.com/rtc", "a b"), errorReply("host_start_rejected"),
       "host_start_failed error=22"},
      {request64, errorReply("invalid_request"), "request=" + request64 + "\n"},
      {request65, errorReply("invalid_request"), "request_received"},
      {"{\"op\":\x01\x7f\"x\"}" + std::string("\x0b"), errorReply("invalid_request"),
       "request={\"op\":\\x01\\x7f\"x\"}\\x0b\n"},
  };
  for (const auto& c : cases) {
    RunResult run = install.runClient(install.client(), kConsoleUid, c.request + "\n");
    EXPECT_EQ(run.out, c.reply + "\n") << c.request;
    EXPECT_NE(install.log().find(c.logged), std::string::npos) << c.logged << "\n" << install.log();
  }
  // Every line has its time and event; " error=" only when there is an error.
  std::istringstream lines(install.log());
  for (std::string line; std::getline(lines, line);) {
    ASSERT_GE(line.size(), 21u);
    EXPECT_EQ(line[19], 'Z') << line;
    if (line.find("pipe_created") != std::string::npos) {
      EXPECT_EQ(line.find(" error="), std::string::npos);
    }
  }
}

// The host's side of a relay, read through a client copy that relays until it ends.
struct Relay {
  Relay(ServiceInstall& install, const std::string& request = startRequest())
      : client(install.startClient(install.client(), kConsoleUid)) {
    client->write(request + "\n");
  }
  std::optional<std::string> line() { return client->readLine(20s); }
  // The start reply, then the host's identity line: the host's pid, or -1 when either is missing.
  pid_t startedHost() {
    const auto reply = line();
    EXPECT_EQ(reply, std::string(kStartReply));
    const auto identity = line();
    if (reply != std::string(kStartReply) || !identity) return -1;
    return std::stoi(identity->substr(identity->find(" pid=") + 5));
  }
  // The started host, told to stall: it reads nothing more. Its pid, or -1.
  pid_t stalledHost() {
    const pid_t host = startedHost();
    for (int i = 0; i < 2; ++i) line();  // env, first
    client->write("ready stall\n");
    if (host < 0 || line() != "ready stall" || line() != "stalled") return -1;
    return host;
  }
  std::unique_ptr<ChildProcess> client;
};

// The bytes waiting in the host's input pipe, or -1.
int queuedForHost(pid_t host) {
  int input = ::open(("/proc/" + std::to_string(host) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int queued = -1;
  if (input >= 0 && ::ioctl(input, FIONREAD, &queued) != 0) queued = -1;
  if (input >= 0) ::close(input);
  return queued;
}

TEST_P(RemoteService, StartsTheHostAsTheConsoleUserAndRelaysUntilItEnds) {
  ServiceInstall install;
  FakeLogind logind(*bus_, {kConsole}, "1");
  auto service = start(install, {{"ORVANE_SERVICE_DIAGNOSTICS", "yes"}});
  Relay relay(install);
  EXPECT_EQ(relay.line(), std::string(kStartReply));
  auto identity = relay.line();
  ASSERT_TRUE(identity);
  const std::string id = std::to_string(kConsoleUid);
  EXPECT_NE(identity->find("uid=" + id + " gid=" + id + " "), std::string::npos) << *identity;
  const std::string pid = identity->substr(
      identity->find(" pid=") + 5, identity->find(' ', identity->find(" pid=") + 1) - identity->find(" pid=") - 5);
  // Its own process group and session, and killed when the service dies.
  EXPECT_NE(identity->find("pgid=" + pid + " sid=" + pid + " pdeathsig=9"), std::string::npos) << *identity;
  EXPECT_EQ(relay.line(), "env HOME=/nonexistent USER=nobody XDG_RUNTIME_DIR=/run/user/" + id +
                              " DISPLAY=:7 NOTIFY_SOCKET=- XAUTHORITY=" + kClientXauthority +
                              " PATH=/usr/local/bin:/usr/bin:/bin count=7")
      << "the console session's environment and nothing of the service's";
  EXPECT_EQ(relay.line(), "first auth " + kToken);
  relay.client->write("ready 0 0 - -\n");
  EXPECT_EQ(relay.line(), "ready 0 0 - -");
  relay.client->write("ready spawn\n");
  EXPECT_EQ(relay.line(), "ready spawn");
  auto spawned = relay.line();
  ASSERT_TRUE(spawned && spawned->rfind("spawned ", 0) == 0);
  // The token is in no log and on no command line.
  std::ifstream cmdline("/proc/" + pid + "/cmdline");
  std::string args(std::istreambuf_iterator<char>(cmdline), {});
  EXPECT_EQ(args, (install.folder() / "orvane_native_rtc_host").string() + std::string(1, '\0'));
  EXPECT_EQ(install.log().find(kToken), std::string::npos);
  // A second client meanwhile finds the service busy.
  RunResult second = install.runClient(install.client(), kConsoleUid, std::string(kStatusRequest) + "\n");
  EXPECT_EQ(second.code, 2);
  EXPECT_EQ(second.err, "service_unavailable\n");
  relay.client->write("bye 0 0 - -\n");
  RunResult end = finish(*relay.client);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.out, "bye 0 0 - -\n" + exitNotice(0));
  // What the host started ended with it.
  EXPECT_TRUE(waitForProcessEnd(std::stoi(spawned->substr(8)), 10s));
  std::ifstream stderrLog(install.stateFolder() / "logs" / "host.stderr.log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stderrLog), {}), "fake host stderr\n");
}

TEST_P(RemoteService, EndsTheRelayOnRefusedLinesHostExitAndStuckHosts) {
  ServiceInstall install;
  FakeLogind logind(*bus_, {kConsole}, "1");
  auto service = start(install, {{"ORVANE_SERVICE_DIAGNOSTICS", "true"}});
  struct Case {
    std::vector<std::string> lines;
    std::string tail;  // what the client prints after its input was relayed
  };
  const std::vector<Case> cases = {
      // The host gets its end line from the service, never the client's.
      {{"ready"}, errorReply("invalid_host_command") + "bye 0 0 - -\n" + exitNotice(0)},
      {{"ready 0 0 - -\r"}, errorReply("invalid_host_command") + "bye 0 0 - -\n" + exitNotice(0)},
      {{"ready exit 7"}, "ready exit 7\n" + exitNotice(7)},
      // One message over 16,384 bytes cannot be read whole: the session ends.
      {{"candidate " + std::string(16374, 'c')}, "bye 0 0 - -\n" + exitNotice(0)},
      // Ignores the end line: killed after 2 s and reported as 1.
      {{"ready ignore-bye", "bye 0 0 - -"}, "ready ignore-bye\nbye 0 0 - -\n" + exitNotice(1)},
      // A child that escaped the process group keeps the output open; nothing waits for it.
      {{"ready escape", "bye 0 0 - -"}, ""},
  };
  for (const auto& c : cases) {
    Relay relay(install);
    ASSERT_EQ(relay.line(), std::string(kStartReply));
    for (int i = 0; i < 3; ++i) relay.line();  // identity, env, first
    for (const auto& l : c.lines) relay.client->write(l + "\n");
    if (c.lines.front() == "ready escape") {
      EXPECT_EQ(relay.line(), "ready escape");
      auto escaped = relay.line();
      ASSERT_TRUE(escaped && escaped->rfind("escaped ", 0) == 0);
      RunResult end = finish(*relay.client);
      EXPECT_EQ(end.out, "bye 0 0 - -\n" + exitNotice(0));
      ::kill(std::stoi(escaped->substr(8)), SIGKILL);
      continue;
    }
    RunResult end = finish(*relay.client);
    EXPECT_EQ(end.out, c.tail) << c.lines.front();
  }
  EXPECT_FALSE(fs::exists(install.stateFolder() / "logs" / "host.stderr.log"));
}

// Whether `line` is one the flooding host wrote, whole: "flood I L", L times "x", ".".
bool wholeFloodLine(const std::string& line) {
  std::istringstream fields(line);
  std::string word;
  int index = -1, length = -1;
  if (!(fields >> word >> index >> length) || word != "flood" || length != (index * 7919) % 4000) return false;
  const std::string expected = "flood " + std::to_string(index) + " " + std::to_string(length) + " " +
                               std::string(static_cast<std::size_t>(length), 'x') + ".";
  return line == expected;
}

TEST_P(RemoteService, ASlowClientReceivesOnlyWholeLines) {
  ServiceInstall install;
  FakeLogind logind(*bus_, {kConsole}, "1");
  auto service = start(install);
  Relay relay(install);
  const pid_t host = relay.startedHost();
  ASSERT_GT(host, 0);
  for (int i = 0; i < 2; ++i) relay.line();  // env, first
  relay.client->write("ready flood 4000\n");
  ASSERT_EQ(relay.line(), "ready flood 4000");
  // The client stops reading while the host writes far more than the socket holds: the service
  // may end the relay, but whatever reaches the client is whole lines.
  relay.client->kill(SIGSTOP);
  EXPECT_TRUE(waitForProcessEnd(host, 30s)) << "the relay to a client that takes nothing ends";
  // Its input stays open: a client whose input ends stops printing, and it must first take
  // what reached it; the relay's end ends it.
  relay.client->kill(SIGCONT);
  RunResult end = finish(*relay.client);
  std::istringstream lines(end.out);
  int floods = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(std::string_view("\0host_exit ", 11))) continue;
    EXPECT_TRUE(wholeFloodLine(line)) << line.substr(0, 60) << "… (" << line.size() << " bytes)";
    ++floods;
  }
  EXPECT_GT(floods, 0);
  EXPECT_NE(install.log().find("relay_client_too_slow"), std::string::npos) << install.log();
}

TEST_P(RemoteService, AnswersANewClientBusyWhileAWriteToTheHostIsBlocked) {
  ServiceInstall install;
  FakeLogind logind(*bus_, {kConsole}, "1");
  auto service = start(install);
  Relay relay(install);
  const pid_t host = relay.stalledHost();
  ASSERT_GT(host, 0);
  // 40 lines of 2,001 bytes: 32 fill the host's input pipe, the service's write of the next
  // waits, and the rest stay in the socket.
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "candidate " + std::string(1990, 'c') + "\n";
  relay.client->write(lines);
  auto second = install.startClient(install.client(), kConsoleUid);
  second->write(std::string(kStatusRequest) + "\n");
  second->closeStdin();
  RunResult busy = finish(*second, 10s);
  EXPECT_EQ(busy.code, 2);
  EXPECT_EQ(busy.err, "service_unavailable\n");
  // The write was indeed waiting: the host's input pipe is full.
  EXPECT_GT(queuedForHost(host), 32 * 2001 - 1);
  // The host's end ends the waiting write and the relay.
  ::kill(host, SIGKILL);
  RunResult end = finish(*relay.client);
  EXPECT_NE(end.out.find(exitNotice(128 + SIGKILL)), std::string::npos);
}

TEST_P(RemoteService, AClientThatHangsUpDuringABlockedWriteEndsTheRelayAndTheHost) {
  ServiceInstall install;
  FakeLogind logind(*bus_, {kConsole}, "1");
  auto service = start(install);
  Relay relay(install);
  const pid_t host = relay.stalledHost();
  ASSERT_GT(host, 0);
  // 12 lines of 16 KB: more than the host's input pipe holds, less than the client's input and
  // the socket do, so the client takes them all and the service's write to the host waits.
  std::string lines;
  for (int i = 0; i < 12; ++i) lines += "candidate " + std::string(16000, 'c') + "\n";
  relay.client->write(lines);
  // No event tells of a pipe that filled up: its fill is looked at until it is full.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (queuedForHost(host) <= 65536 - 16011 && std::chrono::steady_clock::now() < limit) ::poll(nullptr, 0, 10);
  ASSERT_GT(queuedForHost(host), 65536 - 16011) << "the host's input pipe is full";
  relay.client->kill(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  RunResult next = install.runClient(install.client(), kConsoleUid, std::string(kStatusRequest) + "\n");
  const auto served = std::chrono::steady_clock::now() - killed;
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(next.out, statusReply(false, 1) + "\n");
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(served).count();
  EXPECT_LT(served, 1s) << ms << " ms";
  std::printf("the next client was served %lld ms after the kill\n", ms);
  EXPECT_TRUE(waitForProcessEnd(host, 0ms)) << "the host was stopped";
  finish(*relay.client);
}

// `count` connections from `uid`, one after another, each reading its reply.
void refusedConnections(const fs::path& socketPath, uid_t uid, int count) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls after fork.
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
      char reply[256];
      if (::recv(fd, reply, sizeof reply, 0) <= 0) ::_exit(4);
      ::close(fd);
    }
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Waits on changes to the log folder until `done` holds for the log (rotated part first).
bool waitForLog(const ServiceInstall& install, const std::function<bool(const std::string&)>& done,
                std::chrono::milliseconds limit) {
  const fs::path folder = install.stateFolder() / "logs";
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ::inotify_add_watch(watch, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
  auto text = [&] {
    std::string all;
    if (fs::exists(folder / "service.log.1")) all = testing_support::readFile(folder / "service.log.1");
    return all + install.log();
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ok = done(text());
  while (!ok) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{watch, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
    char events[4096];
    while (::read(watch, events, sizeof events) > 0) {
    }
    ok = done(text());
  }
  ::close(watch);
  return ok;
}

// What a new process does as `uid` before it runs `program` (with standard input from `input`
// and no standard error): nothing, or connect to `address` and send `request` first, on a
// descriptor it keeps across the exec.
struct Spawn {
  uid_t uid;
  fs::path program;
  int input;
  const sockaddr_un* address = nullptr;
  std::string request;
};

// Starts `spawn` under pid `pid` (free again: its process was reaped), or any pid when 0; -1
// (errno set) when the kernel gives no such pid.
pid_t spawnAs(const Spawn& spawn, pid_t pid = 0) {
  const std::string path = spawn.program.string();
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  char* envp[] = {nullptr};
  pid_t wanted = pid;
  clone_args args{};
  args.exit_signal = SIGCHLD;
  if (pid > 0) {
    args.set_tid = reinterpret_cast<std::uint64_t>(&wanted);
    args.set_tid_size = 1;
  }
  const long child = ::syscall(SYS_clone3, &args, sizeof args);
  if (child == 0) {
    // Only async-signal-safe calls in the new process.
    const uid_t uid = spawn.uid;
    if (::dup2(spawn.input, 0) < 0 || ::dup2(quiet, 2) < 0 || ::setgroups(0, nullptr) != 0 ||
        ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
      ::_exit(2);
    if (spawn.address) {
      int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(spawn.address), sizeof *spawn.address) != 0 ||
          ::send(fd, spawn.request.data(), spawn.request.size(), 0) <= 0)
        ::_exit(3);
    }
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  const int error = errno;
  ::close(quiet);
  errno = error;
  return static_cast<pid_t>(child);
}

// Where the kernel gives no pidfd of a connection's peer, the service pins the connecting
// process itself, and takes a request for the accepted program's own only while that process
// holds its end as a close-on-exec descriptor: a process that asked for a host and ended, whose
// pid the console user's accepted program then got, has not asked for anything, nor has a
// program that asked and then made itself the accepted program by an exec.
TEST_P(RemoteService, WithoutSoPeerpidfdOnlyTheAcceptedProgramsOwnRequestStartsAHost) {
  ChildProcess check({WITHOUT_PEER_PIDFD, "--check"},
                     ChildProcess::Options{.env = {}, .unsetEnv = {}, .pipeStdin = false, .captureStderr = true});
  if (check.wait(10s).value_or(-1) != 0) GTEST_SKIP() << "needs a seccomp rule on getsockopt: " << check.stderrText();
  ServiceInstall install;
  install.launchThrough({WITHOUT_PEER_PIDFD});
  FakeLogind logind(*bus_, {kConsole}, "1");
  auto service = start(install);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", install.socketPath().c_str());
  const std::string request = startRequest();
  struct Case {
    const char* what;
    bool pidPassedOn;  // else the asker execs the accepted program itself
  };
  const Case cases[] = {
      {"a process that asked and ended, its pid passed to the accepted program", true},
      {"a program that asked, then became the accepted program by an exec", false},
  };
  int refusals = 0;
  for (const auto& c : cases) {
    // The service looks at the connection only once the accepted program runs under its pid.
    service->kill(SIGSTOP);
    siginfo_t stopped{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(service->pid()), &stopped, WSTOPPED), 0) << c.what;
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    pid_t owner = -1;
    if (c.pidPassedOn) {
      // The asker ends at once: its program is one that is not there.
      const pid_t asker = spawnAs({kConsoleUid, "/nonexistent", input[0], &address, request});
      int status = -1;
      ASSERT_GT(asker, 0);
      ASSERT_EQ(::waitpid(asker, &status, 0), asker);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << c.what << ": " << status;
      owner = spawnAs({kConsoleUid, install.client(), input[0], nullptr, {}}, asker);
    } else {
      owner = spawnAs({kConsoleUid, install.client(), input[0], &address, request});
    }
    const int spawnError = errno;
    ::close(input[0]);
    if (owner < 0) {
      service->kill(SIGCONT);
      ::close(input[1]);
      GTEST_SKIP() << "needs clone3 with a chosen pid (CAP_SYS_ADMIN): " << std::strerror(spawnError);
    }
    // Nothing tells of an exec done but the link to the program.
    const std::string exe = "/proc/" + std::to_string(owner) + "/exe";
    const auto limit = std::chrono::steady_clock::now() + 10s;
    std::error_code error;
    while (fs::read_symlink(exe, error) != install.client() && std::chrono::steady_clock::now() < limit)
      ::poll(nullptr, 0, 5);
    ASSERT_EQ(fs::read_symlink(exe, error), install.client()) << c.what;
    service->kill(SIGCONT);
    ++refusals;
    auto count = [](const std::string& log, const std::string& what) {
      int n = 0;
      for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
      return n;
    };
    EXPECT_TRUE(waitForLog(
        install,
        [&](const std::string& log) {
          return count(log, "unauthorized_client") >= refusals || log.find("host_started") != std::string::npos;
        },
        15s))
        << c.what;
    const std::string log = install.log();
    EXPECT_EQ(log.find("host_start"), std::string::npos) << c.what << "\n" << log;
    EXPECT_EQ(count(log, "verify_client_pid_failed"), refusals) << c.what << "\n" << log;
    ::close(input[1]);
    int status = -1;
    ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  }
  // The service still serves the console user.
  EXPECT_EQ(install.runClient(install.client(), kConsoleUid, std::string(kStatusRequest) + "\n").out,
            statusReply(false, 1) + "\n");
}

TEST_P(RemoteService, SumsUpRefusalFloodsAndKeepsTheLastSessionsLines) {
  ServiceInstall install;
  install.writeConfig("refusal_log_interval_ms=200\n");
  const fs::path logs = install.stateFolder() / "logs";
  fs::create_directories(logs);
  ::chmod(install.stateFolder().c_str(), 0700);
  ::chmod(logs.c_str(), 0700);
  // Nearly full: the session's lines come just before the cap.
  std::string filler;
  while (filler.size() < 5242880 - 600) filler += "2026-12-16T08:05:09Z filler\n";
  testing_support::writeFile(install.logFile(), filler);
  const std::string other = std::to_string(kOtherUid);
  FakeLogind logind(*bus_, {kConsole, "2," + other + ",active,:9"}, "1");
  auto service = start(install);
  EXPECT_EQ(install.runClient(install.client(), kConsoleUid, std::string(kStatusRequest) + "\n").out,
            statusReply(false, 1) + "\n");
  constexpr int kRefused = 2000;
  const auto flood_start = std::chrono::steady_clock::now();
  refusedConnections(install.socketPath(), kOtherUid, kRefused);
  const auto flood = std::chrono::steady_clock::now() - flood_start;
  // Every refusal is in the log, in full or counted in a summary of its interval.
  auto accounted = [&](const std::string& text) {
    int total = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" unauthorized_client") != std::string::npos) ++total;
      const std::size_t at = line.find(" refused_clients uid=" + other + " reason=verify_client_wrong_user count=");
      if (at != std::string::npos) total += std::stoi(line.substr(line.rfind('=') + 1));
    }
    return total;
  };
  EXPECT_TRUE(waitForLog(
      install, [&](const std::string& text) { return accounted(text) >= kRefused; }, 30s));
  std::string text;
  waitForLog(
      install,
      [&](const std::string& all) {
        text = all;
        return true;
      },
      0s);
  EXPECT_EQ(accounted(text), kRefused);
  EXPECT_NE(text.find(" status_request\n"), std::string::npos) << "the session before the flood";
  EXPECT_LE(std::filesystem::file_size(install.logFile()), 5242880u);
  // A flood adds a refusal in full, its events and a summary per interval of 200 ms it lasted (a loaded
  // machine makes it last longer), and the session's few lines.
  const auto intervals = flood / std::chrono::milliseconds(200) + 2;
  const auto added = std::count(text.begin(), text.end(), '\n') - std::count(filler.begin(), filler.end(), '\n');
  EXPECT_LE(added, 5 * intervals + 20) << "a flood of " << std::chrono::duration<double>(flood).count() << " s";
}

TEST_P(RemoteService, RefusesHostsItCannotTrust) {
  ServiceInstall install;
  FakeLogind logind(*bus_, {kConsole}, "1");
  auto service = start(install);
  const fs::path host = install.folder() / "orvane_native_rtc_host";
  // A good host elsewhere, for the link case.
  testing_support::TempDir elsewhere("orvane-elsewhere");
  ::chmod(elsewhere.path().c_str(), 0755);
  ServiceInstall::copyProgram(FAKE_NATIVE_RTC_HOST, elsewhere / "host");
  const std::string other = std::to_string(kOtherUid);
  struct Case {
    const char* what;
    std::string change;  // a shell command run before the start
    std::string undo;
    const char* event;
  };
  const std::vector<Case> cases = {
      // The accepted client lives in the same folder: the client check already refuses.
      {"a folder others may write", "chmod 0775 " + install.folder().string(),
       "chmod 0755 " + install.folder().string(), "verify_client_untrusted_file error=13"},
      {"an ACL that lets another user write", "setfacl -m u:" + other + ":rwx " + install.folder().string(),
       "setfacl -b " + install.folder().string(), "verify_client_untrusted_file error=13"},
      {"a host anyone may write", "chmod 0777 " + host.string(), "chmod 0755 " + host.string(),
       "host_untrusted error=13"},
      {"a host of another user", "chown " + other + " " + host.string(), "chown 0 " + host.string(),
       "host_untrusted error=13"},
      {"a host that is a link to a good one",
       "mv " + host.string() + " " + host.string() + ".real && ln -s " + (elsewhere / "host").string() + " " +
           host.string(),
       "rm " + host.string() + " && mv " + host.string() + ".real " + host.string(), "host_untrusted error=40"},
      {"no host", "mv " + host.string() + " " + host.string() + ".real",
       "mv " + host.string() + ".real " + host.string(), "host_missing error=2"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(std::system(c.change.c_str()), 0) << c.what;
    RunResult run = install.runClient(install.client(), kConsoleUid, startRequest() + "\n");
    const char* reply =
        std::string_view(c.event).starts_with("verify_") ? "unauthorized_client" : "host_start_rejected";
    EXPECT_EQ(run.out, errorReply(reply) + "\n") << c.what;
    EXPECT_NE(install.log().find(c.event), std::string::npos) << c.what << "\n" << install.log();
    ASSERT_EQ(std::system(c.undo.c_str()), 0) << c.what;
  }
}

TEST_P(RemoteService, RunsTheHostItCheckedWhateverIsPutInItsPlaceAfterwards) {
  ServiceInstall install;
  install.writeConfig("stop_after_host_check=1\n");
  FakeLogind logind(*bus_, {kConsole}, "1");
  auto service = start(install);
  const fs::path host = install.folder() / "orvane_native_rtc_host";
  Relay relay(install);
  // The service has checked the host and stopped itself: a link to another program replaces it.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(service->pid()), &info, WSTOPPED), 0);
  fs::create_symlink("/usr/bin/env", install.folder() / "swap");
  fs::rename(install.folder() / "swap", host);
  ::kill(service->pid(), SIGCONT);
  EXPECT_EQ(relay.line(), std::string(kStartReply));
  auto first = relay.line();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("identity uid=")) << "ran " << *first;
  relay.client->write("bye 0 0 - -\n");
  finish(*relay.client);
}

TEST_P(RemoteService, StopsHostsWhenItStopsOrDies) {
  ServiceInstall install;
  FakeLogind logind(*bus_, {kConsole}, "1");
  {
    // SIGTERM during a relay: the client is told the host's exit, the service exits with 0.
    auto service = start(install);
    Relay relay(install);
    ASSERT_EQ(relay.line(), std::string(kStartReply));
    ASSERT_TRUE(relay.line());
    service->kill(SIGTERM);
    RunResult end = finish(*relay.client);
    EXPECT_NE(end.out.find(exitNotice(0)), std::string::npos);
    EXPECT_EQ(service->wait(20s), 0);
  }
  {
    // SIGKILL: the host goes with it.
    auto service = start(install);
    Relay relay(install);
    const pid_t host = relay.startedHost();
    ASSERT_GT(host, 0);
    service->kill(SIGKILL);
    EXPECT_TRUE(waitForProcessEnd(host, 10s));
  }
}

TEST_P(RemoteService, WorksOnWhenItsLogFolderIsALink) {
  ServiceInstall install;
  FakeLogind logind(*bus_, {kConsole}, "1");
  fs::create_directories(install.stateFolder());
  // A linked "logs" folder is not written through; the service works on.
  testing_support::TempDir target("orvane-target");
  fs::create_directory_symlink(target.path(), install.stateFolder() / "logs");
  auto service = start(install);
  RunResult run = install.runClient(install.client(), kConsoleUid, std::string(kStatusRequest) + "\n");
  EXPECT_EQ(run.out, statusReply(false, 1) + "\n");
  EXPECT_TRUE(fs::is_empty(target.path()));
}

TEST_F(RemoteProgram, InstallsAndRemovesItsUnit) {
  ServiceInstall install;
  const fs::path calls = install.root() / "systemctl.calls";
  const fs::path systemctl = install.root() / "systemctl";
  testing_support::writeFile(systemctl, "#!/bin/sh\necho \"$*\" >> " + calls.string() + "\n");
  ::chmod(systemctl.c_str(), 0755);
  install.writeConfig("under_systemd=1\nsystemctl=" + systemctl.string() + "\n");
  RunResult first = install.runProgram({"--install"});
  EXPECT_EQ(first.code, 0) << first.err;
  const fs::path unit = install.unitFolder() / "OrvaneRemoteService.service";
  std::string text = testing_support::readFile(unit);
  EXPECT_NE(text.find("ExecStart=\"" + (install.folder() / "orvane_remote_service").string() + "\"\n"),
            std::string::npos);
  for (const char* line : {"Type=notify\n", "RuntimeDirectory=OrvaneRemoteService\n",
                           "StateDirectory=OrvaneRemoteService\n", "KillMode=control-group\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(testing_support::readFile(calls), "daemon-reload\nenable OrvaneRemoteService.service\n");
  // systemd reads it as it is written.
  ChildProcess verify({"/usr/bin/systemd-analyze", "verify", "--man=no", unit.string()},
                      ChildProcess::Options{.env = {}, .unsetEnv = {}, .pipeStdin = false, .captureStderr = true});
  RunResult verified = finish(verify);
  EXPECT_EQ(verified.code, 0) << verified.err;
  EXPECT_EQ(verified.out + verified.err, "");
  // Hardened as shipped, but the host keeps /tmp and the homes of its user.
  std::string why;
  auto exposure = testing_support::offlineSecurityExposure(unit.string(), &why);
  if (exposure) {
    EXPECT_LE(*exposure, 6.0);
  } else {
    std::printf("offline security analysis skipped: %s\n", why.c_str());
  }
  for (const char* line : {"CapabilityBoundingSet=CAP_SETUID CAP_SETGID CAP_KILL CAP_SYS_PTRACE\n",
                           "NoNewPrivileges=yes\n", "ProtectSystem=full\n", "Restart=on-failure\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  for (const char* key : {"PrivateTmp=", "ProtectHome="}) EXPECT_EQ(text.find(key), std::string::npos) << key;
  EXPECT_EQ(install.runProgram({"--install"}).code, 17);
  EXPECT_EQ(testing_support::readFile(unit), text);
  EXPECT_EQ(install.runProgram({"--uninstall"}).code, 0);
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_EQ(install.runProgram({"--uninstall"}).code, 2);
  // Anything else is service mode, which needs systemd's notify socket.
  EXPECT_EQ(install.runProgram({"--Install"}).code, 64);
  EXPECT_EQ(install.runProgram({}).code, 64);
  EXPECT_FALSE(fs::exists(unit));
}

TEST_F(RemoteProgram, ConsoleClientReportsFailuresWithOneWord) {
  ServiceInstall install;
  struct Case {
    std::string input;
    const char* word;
  };
  // No service runs yet.
  for (const Case& c : {Case{"", "invalid_request"}, Case{"\n", "invalid_request"},
                        Case{std::string(16385, 'x') + "\n", "invalid_request"},
                        Case{std::string(kStatusRequest) + "\n", "service_unavailable"}}) {
    RunResult run = install.runClient(install.client(), kConsoleUid, c.input);
    EXPECT_EQ(run.code, 2) << c.word;
    EXPECT_EQ(run.err, std::string(c.word) + "\n");
    EXPECT_EQ(run.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Rights, RemoteService, ::testing::Values(Rights::root, Rights::unit),
                         [](const ::testing::TestParamInfo<Rights>& info) {
                           return info.param == Rights::root ? "AsRoot" : "UnderItsUnit";
                         });

}  // namespace
}  // namespace orvane::remote::testing
