#include "prelogin_heartbeat/service_program.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "prelogin_heartbeat/heartbeat.h"
#include "prelogin_heartbeat/heartbeat_loop.h"
#include "prelogin_heartbeat/prelogin_server.h"
#include "service_common/service_program.h"

namespace orvane::prelogin {
namespace {

constexpr service::ServiceProgram kProgram{.serviceName = kServiceName,
                                           .programName = kServiceProgramName,
                                           .notAServiceExit = kExitNotAService,
                                           .startOnInstall = true};

// The state folder root's alone, made when missing; errno-style result.
int makeStateFolder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return EEXIST;
  if (::chmod(folder.c_str(), 0700) != 0) return errno;
  return 0;
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

int runService(const PreloginConfig& config, bool notify) {
  service::ignoreBrokenPipes();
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
    service::notifyServiceManager(notify, "ERRNO=1066");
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
  service::notifyServiceManager(notify, "READY=1");
  if (!notify) {
    std::printf("ready\n");
    std::fflush(stdout);
  }

  CurlHeartbeatPoster poster(HeartbeatTarget{config.heartbeatUrl, config.caFile});
  PollLoopWaiter waiter(signals.fd, wake.fd, config.second);
  runHeartbeatLoop([&] { return sendHeartbeat(state, poster); }, waiter);

  service::notifyServiceManager(notify, "STOPPING=1");
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stopServer.fd, &one, sizeof one);
  socketThread.join();
  return 0;
}

}  // namespace

std::string preloginUnitText(const PreloginConfig& config) {
  // Root, but only what the client check needs: another user's /proc/<pid>/exe takes
  // CAP_SYS_PTRACE, listing its /proc/<pid>/fd (is the connection its own?) CAP_DAC_READ_SEARCH,
  // which also asks sock_diag over netlink. Nothing is written outside the state and socket
  // folders. Not ProtectProc=: the check reads other users' /proc. A stop during a heartbeat
  // waits for its request, whose time-outs add up to 7.5 s.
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
         "StateDirectory=OrvanePreloginHeartbeat\n"
         "StateDirectoryMode=0700\n"
         "CapabilityBoundingSet=CAP_SYS_PTRACE CAP_DAC_READ_SEARCH\n"
         "NoNewPrivileges=yes\n"
         "ProtectSystem=strict\n"
         "ProtectHome=read-only\n"
         "PrivateTmp=yes\n"
         "PrivateDevices=yes\n"
         "ProtectHostname=yes\n"
         "ProtectClock=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "MemoryDenyWriteExecute=yes\n"
         "SystemCallFilter=@system-service\n"
         "SystemCallArchitectures=native\n"
         "UMask=0077\n"
         "TimeoutStopSec=15\n"
         "Restart=on-failure\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

int installPreloginService(const PreloginConfig& config) {
  return service::installService(kProgram, config, preloginUnitText(config),
                                 [&config] { return makeStateFolder(config.stateFolder); });
}

int uninstallPreloginService(const PreloginConfig& config) { return service::uninstallService(kProgram, config); }

int runPreloginProgram(int argc, char** argv, bool testBuild) {
  return service::runServiceProgram(
      argc, argv, kProgram, [testBuild](std::string* error) { return loadPreloginConfig(testBuild, error); },
      installPreloginService, runService);
}

}  // namespace orvane::prelogin
