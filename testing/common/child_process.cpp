#include "common/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testing_support {
namespace {

int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

void makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
  // Writing to a child that has ended must fail the write, not end the test program.
  static const bool ignoring = (std::signal(SIGPIPE, SIG_IGN), true);
  (void)ignoring;
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : options.unsetEnv) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int in[2] = {-1, -1}, out[2], err[2] = {-1, -1};
  if (options.pipeStdin) makePipe(in);
  makePipe(out);
  if (options.captureStderr) makePipe(err);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipeStdin) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (options.captureStderr) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.ownProcessGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  int rc = ::posix_spawn(&pid_, argp[0], &actions, &attributes, argp.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (options.pipeStdin) ::close(in[0]);
  ::close(out[1]);
  if (options.captureStderr) ::close(err[1]);
  if (rc != 0) {
    if (options.pipeStdin) ::close(in[1]);
    ::close(out[0]);
    if (options.captureStderr) ::close(err[0]);
    throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(rc));
  }
  stdin_ = options.pipeStdin ? in[1] : -1;
  stdout_ = out[0];
  stderr_ = options.captureStderr ? err[0] : -1;
}

ChildProcess::~ChildProcess() {
  closeStdin();
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (stdout_ >= 0) ::close(stdout_);
  if (stderr_ >= 0) ::close(stderr_);
}

void ChildProcess::write(const std::string& bytes) {
  if (!tryWrite(bytes)) throw std::runtime_error("write to child failed");
}

bool ChildProcess::tryWrite(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void ChildProcess::closeStdin() {
  if (stdin_ >= 0) {
    ::close(stdin_);
    stdin_ = -1;
  }
}

bool ChildProcess::fill(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, remainingMs(deadline));
  if (r <= 0) return false;
  char chunk[65536];
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = outBuffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outBuffer_.substr(0, nl);
      outBuffer_.erase(0, nl + 1);
      return line;
    }
    if (outEnded_) return std::nullopt;
    if (!fill(stdout_, outBuffer_, deadline)) {
      if (remainingMs(deadline) == 0) return std::nullopt;
      outEnded_ = true;
    }
  }
}

std::optional<std::string> ChildProcess::waitForLine(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto line = readLine(std::chrono::milliseconds(remainingMs(deadline)));
    if (!line) return std::nullopt;
    if (line->find(needle) != std::string::npos) return line;
  }
}

std::string ChildProcess::readAll(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!outEnded_ && remainingMs(deadline) > 0) {
    if (!fill(stdout_, outBuffer_, deadline) && remainingMs(deadline) > 0) outEnded_ = true;
  }
  std::string all;
  all.swap(outBuffer_);
  return all;
}

std::string ChildProcess::stderrText() {
  if (stderr_ < 0) return {};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (fill(stderr_, errBuffer_, deadline)) {
  }
  return errBuffer_;
}

std::string ChildProcess::stderrNow() {
  if (stderr_ < 0) return {};
  const auto now = std::chrono::steady_clock::now();
  while (fill(stderr_, errBuffer_, now)) {
  }
  return errBuffer_;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = decodeStatus(status);
      return status_;
    }
    if (remainingMs(deadline) == 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::kill(int signal) {
  if (!status_) ::kill(pid_, signal);
}

XvfbServer::XvfbServer(const std::string& screen) {
  int fds[2];
  makePipe(fds);
  std::string fd = std::to_string(fds[1]);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The server must not outlive a test that crashes, nor hold the test's output open: a
    // runner waits for that output to end and would report the crash as a time-out.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      for (int target : {0, 1, 2}) ::dup2(null, target);
      if (null > 2) ::close(null);
    }
    ::fcntl(fds[1], F_SETFD, 0);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (number.find('\n') == std::string::npos && remainingMs(deadline) > 0) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) break;
    char c[16];
    ssize_t n = ::read(fds[0], c, sizeof c);
    if (n <= 0) break;
    number.append(c, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
  }
  display_ = ":" + number;
}

XvfbServer::~XvfbServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

void XvfbServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

DeadDisplay::DeadDisplay(const std::string& display)
    : number_(display.substr(1)), lock_path_("/tmp/.X" + number_ + "-lock") {}

void DeadDisplay::take_socket() {
  socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "/tmp/.X11-unix/X" + number_;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // abstract: a leading NUL
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (socket_ >= 0 && ::bind(socket_, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    ::close(socket_);
    socket_ = -1;
  }
}

void DeadDisplay::hold() {
  // The X lock format: the owner's pid in ten characters and a line feed; replaced atomically.
  const std::string temp = lock_path_ + ".hold" + std::to_string(::getpid());
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
  std::ofstream(temp) << text;
  std::rename(temp.c_str(), lock_path_.c_str());
}

DeadDisplay::~DeadDisplay() {
  if (socket_ >= 0) ::close(socket_);
  std::remove(lock_path_.c_str());
}

PrivateBus::PrivateBus()
    : daemon_({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
              ChildProcess::Options{.env = {}, .unsetEnv = {}, .pipeStdin = false, .captureStderr = false}) {
  std::optional<std::string> address = daemon_.readLine(std::chrono::seconds(5));
  if (!address) throw std::runtime_error("dbus-daemon did not start");
  address_ = *address;
}

}  // namespace testing_support
