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
#include "service_common/service_setup.h"

namespace orvane::prelogin {
namespace {

service::ServiceUnit unitOf(const PreloginConfig& config) {
  return {.name = std::string(kServiceName) + ".service",
          .unitPath = config.unitPath(),
          .systemctl = config.systemctl,
          .underSystemd = config.underSystemd,
          .startOnInstall = true};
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
  if (config.programFolder.empty() || !service::quotablePath(program)) return EINVAL;
  if (::mkdir(config.stateFolder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  struct stat st {};
  if (::lstat(config.stateFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return EEXIST;
  if (::chmod(config.stateFolder.c_str(), 0700) != 0) return errno;
  return service::installServiceUnit(unitOf(config), preloginUnitText(config));
}

int uninstallPreloginService(const PreloginConfig& config) { return service::uninstallServiceUnit(unitOf(config)); }

int runPreloginProgram(int argc, char** argv, bool testBuild) {
  std::string error;
  auto config = loadPreloginConfig(testBuild, &error);
  if (!config) {
    std::fprintf(stderr, "%s: %s\n", kServiceProgramName, error.c_str());
    return EINVAL;
  }
  return service::runServiceModes(argc, argv,
                                  {.programName = kServiceProgramName,
                                   .notAServiceExit = kExitNotAService,
                                   .install = [&] { return installPreloginService(*config); },
                                   .uninstall = [&] { return uninstallPreloginService(*config); },
                                   .run = [&](bool notify) { return runService(*config, notify); }});
}

}  // namespace orvane::prelogin
