#include "remote_service/host_session.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/path_security.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace orvane::remote {
namespace {

using velmora::platform::SeqpacketOutcome;
using velmora::platform::SeqpacketWait;
using namespace std::chrono_literals;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool waitForExit(int pidfd, std::chrono::milliseconds limit) {
  pollfd p{pidfd, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    int n = ::poll(&p, 1, left < 0 ? 0 : static_cast<int>(left));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Everything the child needs, made before fork: after it only async-signal-safe calls run.
struct ChildPlan {
  std::string path;
  std::string folder;
  std::vector<std::string> envText;
  std::vector<char*> argv;
  std::vector<char*> envp;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

[[noreturn]] void runChild(const ChildPlan& plan, int exe, int in, int out, int err, int report, pid_t parent) {
  ::setsid();
  // Copied above every target first, so no dup2 below overwrites a source it still needs:
  // standard input, output and error, the report pipe at 3 and the checked program at 4.
  int sources[] = {in, out, err, report, exe};
  for (int& fd : sources) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  for (int target = 0; target < 5; ++target) ::dup2(sources[target], target);
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  ::fcntl(4, F_SETFD, FD_CLOEXEC);
  ::close_range(5, ~0u, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &standard, nullptr);
  int error = 0;
  if (::setgroups(plan.groups.size(), plan.groups.data()) != 0 || ::setresgid(plan.gid, plan.gid, plan.gid) != 0 ||
      ::setresuid(plan.uid, plan.uid, plan.uid) != 0) {
    error = errno;
  } else if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {  // after the credential change, which clears it
    error = errno;
  } else if (::getppid() != parent) {  // the service died before the line above
    error = ESRCH;
  } else if (::chdir(plan.folder.c_str()) != 0) {
    error = errno;
  } else {
    ::fexecve(4, plan.argv.data(), plan.envp.data());
    // A script's interpreter reads it through /dev/fd/4, which must outlive the exec for that.
    if (errno == ENOENT && ::fcntl(4, F_SETFD, 0) == 0) ::fexecve(4, plan.argv.data(), plan.envp.data());
    error = errno;
  }
  [[maybe_unused]] ssize_t n = ::write(3, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

bool diagnosticsRequested(const char* value) {
  if (!value) return false;
  std::size_t length = std::char_traits<char>::length(value);
  return length >= 1 && length <= 7 && (value[0] == '1' || value[0] == 'Y' || value[0] == 'y');
}

HostSession::~HostSession() {
  stop();
  stop();
}

bool HostSession::fail(const char* event, int error) {
  lastError_ = error;
  log_.write(event, static_cast<uint32_t>(error));
  return false;
}

bool HostSession::start(const ConsoleSession& console, const StartRequest& request, const std::string& xauthority) {
  log_.write("host_start_requested");
  if (running()) stop();
  lastError_ = 0;
  if (!velmora::platform::isProtectedPath(config_.programFolder)) return fail("host_start_rejected_parameters", EACCES);
  if (!isAcceptedSignalUrl(request.url, config_.signallingHosts) || !isAcceptedToken(request.token))
    return fail("host_start_rejected_parameters", EINVAL);
  ChildPlan plan;
  plan.path = config_.hostPath().string();
  plan.folder = config_.programFolder.string();
  // What runs is the file checked here, by its descriptor: a link or file put in its place
  // afterwards changes nothing.
  int exe = velmora::platform::openProtectedFile(config_.hostPath());
  if (exe < 0) return fail(errno == ENOENT ? "host_missing" : "host_untrusted", errno);
  if (config_.stopAfterHostCheck) ::raise(SIGSTOP);

  // The console user's identity.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(console.session.user, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    ::close(exe);
    return fail("host_token_or_pipe_setup_failed", ENOENT);
  }
  plan.uid = entry.pw_uid;
  plan.gid = entry.pw_gid;
  int count = 64;
  plan.groups.resize(static_cast<std::size_t>(count));
  if (::getgrouplist(entry.pw_name, entry.pw_gid, plan.groups.data(), &count) < 0) {
    plan.groups.resize(static_cast<std::size_t>(count));
    ::getgrouplist(entry.pw_name, entry.pw_gid, plan.groups.data(), &count);
  }
  plan.groups.resize(static_cast<std::size_t>(count));
  // The console session's environment, made afresh: nothing of the service's own reaches it.
  plan.envText = {std::string("HOME=") + entry.pw_dir, std::string("USER=") + entry.pw_name,
                  std::string("LOGNAME=") + entry.pw_name, "PATH=/usr/local/bin:/usr/bin:/bin",
                  "XDG_RUNTIME_DIR=/run/user/" + std::to_string(entry.pw_uid)};
  if (!console.session.display.empty()) plan.envText.push_back("DISPLAY=" + console.session.display);
  if (!xauthority.empty()) plan.envText.push_back("XAUTHORITY=" + xauthority);
  plan.argv = {plan.path.data(), nullptr};
  for (auto& text : plan.envText) plan.envp.push_back(text.data());
  plan.envp.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, report[2] = {-1, -1};
  int err = diagnosticsRequested(std::getenv("ORVANE_SERVICE_DIAGNOSTICS")) ? log_.open("host.stderr.log")
                                                                            : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  outputFailedFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  outputFailed_ = false;
  auto closeAll = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &report[0], &report[1], &err, &exe}) closeFd(*fd);
    closeFd(wake_);
    closeFd(outputFailedFd_);
  };
  if (err < 0 || wake_ < 0 || outputFailedFd_ < 0 || ::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(report, O_CLOEXEC) != 0) {
    int error = errno ? errno : EIO;
    closeAll();
    return fail("host_token_or_pipe_setup_failed", error);
  }
  // The service's ends never block it: writes and reads wait in polls with their limits.
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);

  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) runChild(plan, exe, in[0], out[1], err, report[1], parent);
  if (pid < 0) {
    int error = errno;
    closeAll();
    return fail("host_create_process_failed", error);
  }
  closeFd(exe);
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err);
  closeFd(report[1]);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int childError = 0;
  ssize_t n;
  do n = ::read(report[0], &childError, sizeof childError);
  while (n < 0 && errno == EINTR);
  closeFd(report[0]);
  if (n > 0 || pidfd < 0) {
    int error = n > 0 ? childError : errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (pidfd >= 0) ::close(pidfd);
    closeAll();
    return fail("host_create_process_failed", error);
  }
  pid_ = pid;
  pidfd_ = pidfd;
  stdin_ = in[1];
  stdout_ = out[0];

  std::string first = "auth " + request.token + "\n";
  bool written = writeAll(first, SeqpacketWait::within(2000ms).orWake(pidfd_));
  std::fill(first.begin(), first.end(), '\0');
  if (!written) {
    int error = errno ? errno : EPIPE;
    stop();
    return fail("host_auth_pipe_write_failed", error);
  }
  return true;
}

bool HostSession::writeAll(std::string_view bytes, const SeqpacketWait& wait, const std::function<bool(int)>& woken,
                           int hangUpFd) {
  if (stdin_ < 0) return false;
  while (!bytes.empty()) {
    ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    // No events asked of the hang-up descriptor: poll reports its hang-up and errors alone.
    std::vector<pollfd> fds{{stdin_, POLLOUT, 0}, {hangUpFd, 0, 0}};
    for (int fd : wait.wakeFds) fds.push_back({fd, POLLIN, 0});
    int timeout = -1;
    if (wait.deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*wait.deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(left.count());
    }
    int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[1].revents) return false;
    for (std::size_t i = 2; i < fds.size(); ++i)
      if (fds[i].revents && !(woken && woken(fds[i].fd))) return false;
  }
  return true;
}

bool HostSession::forward(std::string_view line, const SeqpacketWait& wait, const std::function<bool(int)>& woken,
                          int hangUpFd) {
  if (!isForwardableLine(line) || stdin_ < 0) return false;
  std::string bytes(line);
  bytes.push_back('\n');
  return writeAll(bytes, wait, woken, hangUpFd);
}

bool HostSession::sendToClient(std::string_view bytes) { return sendChunk(bytes).ok(); }

SeqpacketOutcome HostSession::sendChunk(std::string_view bytes) {
  std::lock_guard lock(clientLock_);
  if (!client_ || bytes.empty()) return {};
  return client_->send(bytes, SeqpacketWait::within(2000ms));
}

void HostSession::attach(const velmora::platform::SeqpacketSocket* client) {
  {
    std::lock_guard lock(clientLock_);
    client_ = client;
  }
  if (stdout_ >= 0 && !output_.joinable()) output_ = std::thread([this] { pumpOutput(); });
}

void HostSession::detach() {
  std::lock_guard lock(clientLock_);
  client_ = nullptr;
}

void HostSession::pumpOutput() {
  // Messages end at line feeds, so a client that cannot keep up loses whole lines at the end of
  // the relay and never a part of one: a line is cut only where it is longer than a message.
  std::string pending;
  std::string chunk(kMaxRelayMessageBytes, '\0');
  bool draining = false, ended = false;
  for (;;) {
    if (!draining && !ended) {
      pollfd fds[2] = {{stdout_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        ended = true;
      }
      // Told to stop: take what is already there, then end, whoever still holds the pipe.
      if (fds[1].revents) draining = true;
    }
    if (!ended) {
      ssize_t n = ::read(stdout_, chunk.data(), chunk.size());
      if (n > 0)
        pending.append(chunk.data(), static_cast<std::size_t>(n));
      else if (n < 0 && errno == EINTR)
        continue;
      else if (!(n < 0 && errno == EAGAIN && !draining))
        ended = true;  // end of output, an error, or nothing left to drain
    }
    while (!pending.empty()) {
      std::size_t length = pending.rfind('\n', kMaxRelayMessageBytes - 1);
      if (length != std::string::npos)
        ++length;
      else if (pending.size() >= kMaxRelayMessageBytes)
        length = kMaxRelayMessageBytes;
      else if (ended)
        length = pending.size();
      else
        break;  // the rest of an unfinished line waits for its end
      SeqpacketOutcome sent = sendChunk(std::string_view(pending).substr(0, length));
      if (!sent.ok()) {
        // A client that took nothing for the whole send limit ends the relay here; one that is
        // gone ends it by itself.
        if (sent.status == SeqpacketOutcome::Status::timeout) {
          outputFailed_ = true;
          uint64_t one = 1;
          [[maybe_unused]] ssize_t w = ::write(outputFailedFd_, &one, sizeof one);
        }
        return;
      }
      pending.erase(0, length);
    }
    if (ended) return;
  }
}

uint32_t HostSession::stop() {
  uint32_t code = kNoHostExitCode;
  // A host whose input is full while it still holds it open (poll shows neither room nor an
  // error) is not reading and will not see the end line: no use waiting for it to end. One whose
  // input has no reader any more is ending already, and its status is waited for.
  bool stalled = false;
  if (stdin_ >= 0) {
    pollfd room{stdin_, POLLOUT, 0};
    stalled = ::poll(&room, 1, 0) == 0;
    if (room.revents & POLLOUT) {
      [[maybe_unused]] ssize_t n = ::write(stdin_, kEndLine.data(), kEndLine.size());
    }
    closeFd(stdin_);
  }
  if (pid_ > 0) {
    bool forced = false;
    if (!waitForExit(pidfd_, stalled ? 0ms : 2000ms)) {
      forced = true;
      ::kill(-pid_, SIGKILL);
      waitForExit(pidfd_, 1000ms);
    }
    // The whole group goes while the ended leader still holds its id, so the id cannot have
    // passed to another process yet.
    ::kill(-pid_, SIGKILL);
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED) == 0) {
      if (info.si_code == CLD_EXITED)
        code = static_cast<uint32_t>(info.si_status);
      else
        code = 128u + static_cast<uint32_t>(info.si_status);
    } else {
      code = 1;
    }
    if (forced) code = 1;
  }
  if (output_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    output_.join();
  }
  release();
  return code;
}

void HostSession::release() {
  closeFd(stdin_);
  closeFd(stdout_);
  closeFd(pidfd_);
  closeFd(wake_);
  closeFd(outputFailedFd_);
  pid_ = -1;
}

}  // namespace orvane::remote
