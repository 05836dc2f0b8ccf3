#include "prelogin_heartbeat/service_program.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "prelogin_heartbeat/heartbeat.h"
#include "prelogin_heartbeat/heartbeat_loop.h"
#include "prelogin_heartbeat/prelogin_server.h"

namespace orvane::prelogin {
namespace {

bool underSystemd(const PreloginConfig& config) { return config.underSystemd ? *config.underSystemd : sd_booted() > 0; }

int systemctl(const PreloginConfig& config, std::initializer_list<const char*> arguments) {
  std::vector<std::string> copies = {config.systemctl.string()};
  copies.insert(copies.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A unit file names the program by a quoted path: refuse what systemd would read otherwise.
bool quotablePath(const std::string& path) {
  for (char c : path)
    if (c == '"' || c == '\\' || c == '%' || c == '$' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return false;
  return !path.empty() && path[0] == '/';
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

int runService(const PreloginConfig& config, bool notify) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  // SIGTERM (and SIGINT in the foreground) arrive on a descriptor the loop polls; blocked
  // before any thread starts, so every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  Descriptor signals{::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK)};
  Descriptor wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  Descriptor stopServer{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (signals.fd < 0 || wake.fd < 0 || stopServer.fd < 0) return kExitCannotWork;

  PreloginState state(config.stateFolder);
  if (!state.open()) {
    std::fprintf(stderr, "%s: the state folder %s cannot be used\n", kServiceProgramName, config.stateFolder.c_str());
    if (notify) sd_notify(0, "ERRNO=1066");
    return kExitCannotWork;
  }
  const int wakeFd = wake.fd;
  PreloginServer server(config, state, std::make_unique<velmora::platform::LogindDirectory>(), stopServer.fd, [wakeFd] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  });
  // Without the socket the heartbeats still go out; only commands are not served. Ready is
  // said once the socket takes clients (or could not be made).
  std::promise<void> listening;
  std::thread socketThread([&server, &listening] { server.run([&listening] { listening.set_value(); }); });
  listening.get_future().wait();
  if (notify) sd_notify(0, "READY=1");
  if (!notify) {
    std::printf("ready\n");
    std::fflush(stdout);
  }

  CurlHeartbeatPoster poster(HeartbeatTarget{config.heartbeatUrl, config.caFile});
  PollLoopWaiter waiter(signals.fd, wake.fd, config.second);
  runHeartbeatLoop([&] { return sendHeartbeat(state, poster); }, waiter);

  if (notify) sd_notify(0, "STOPPING=1");
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stopServer.fd, &one, sizeof one);
  socketThread.join();
  return 0;
}

}  // namespace

std::string preloginUnitText(const PreloginConfig& config) {
  // No StateDirectory=: systemd would make the folder afresh; --install makes it root's alone.
  // Reading another user's /proc/<pid>/exe needs CAP_SYS_PTRACE even as root.
  return "[Unit]\n"
         "Description=Orvane pre-login heartbeat\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=\"" +
         (config.programFolder / kServiceProgramName).string() +
         "\"\n"
         "RuntimeDirectory=OrvanePreloginHeartbeat\n"
         "RuntimeDirectoryMode=0755\n"
         "CapabilityBoundingSet=CAP_SYS_PTRACE\n"
         "NoNewPrivileges=yes\n"
         "TimeoutStopSec=5\n"
         "Restart=on-failure\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

int installPreloginService(const PreloginConfig& config) {
  const std::string program = (config.programFolder / kServiceProgramName).string();
  if (config.programFolder.empty() || !quotablePath(program)) return EINVAL;
  if (::mkdir(config.stateFolder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  struct stat st {};
  if (::lstat(config.stateFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return EEXIST;
  if (::chmod(config.stateFolder.c_str(), 0700) != 0) return errno;
  const std::string unit = config.unitPath().string();
  int fd = ::open(unit.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const std::string text = preloginUnitText(config);
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  int error = errno;
  ::close(fd);
  if (!written) {
    ::unlink(unit.c_str());
    return error ? error : EIO;
  }
  if (underSystemd(config)) {
    if (systemctl(config, {"daemon-reload"}) != 0 ||
        systemctl(config, {"enable", "--now", "OrvanePreloginHeartbeat.service"}) != 0) {
      ::unlink(unit.c_str());
      systemctl(config, {"daemon-reload"});
      return EIO;
    }
  }
  return 0;
}

int uninstallPreloginService(const PreloginConfig& config) {
  const std::string unit = config.unitPath().string();
  struct stat st {};
  if (::lstat(unit.c_str(), &st) != 0) return errno;
  const bool systemd = underSystemd(config);
  if (systemd) {
    systemctl(config, {"stop", "--no-block", "OrvanePreloginHeartbeat.service"});
    systemctl(config, {"disable", "OrvanePreloginHeartbeat.service"});
  }
  if (::unlink(unit.c_str()) != 0) return errno;
  if (systemd) systemctl(config, {"daemon-reload"});
  return 0;
}

int runPreloginProgram(int argc, char** argv, bool testBuild) {
  std::string error;
  auto config = loadPreloginConfig(testBuild, &error);
  if (!config) {
    std::fprintf(stderr, "%s: %s\n", kServiceProgramName, error.c_str());
    return EINVAL;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--install") return installPreloginService(*config);
  if (mode == "--uninstall") return uninstallPreloginService(*config);
  if (mode == "--console") return runService(*config, false);
  const char* notifySocket = std::getenv("NOTIFY_SOCKET");
  if (!notifySocket || !*notifySocket) {
    std::fprintf(stderr, "%s: not started by systemd (no NOTIFY_SOCKET); use --install, --uninstall or --console\n",
                 kServiceProgramName);
    return kExitNotAService;
  }
  return runService(*config, true);
}

}  // namespace orvane::prelogin
