#include "remote_service/service_program.h"

#include <csignal>
#include <sys/eventfd.h>
#include <unistd.h>

#include "remote_service/remote_service_server.h"
#include "service_common/service_program.h"

namespace orvane::remote {
namespace {

int g_stopFd = -1;

void onStopSignal(int) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(g_stopFd, &one, sizeof one);
}

constexpr service::ServiceProgram kProgram{.serviceName = kServiceName,
                                           .programName = kServiceProgramName,
                                           .notAServiceExit = kExitNotUnderServiceManager,
                                           .startOnInstall = false};

int runServer(const ServiceConfig& config, bool notify) {
  g_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_stopFd < 0) return 1;
  struct sigaction stop {};
  stop.sa_handler = onStopSignal;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
  service::ignoreBrokenPipes();
  {
    RemoteServiceServer server(config, std::make_unique<LogindDirectory>(), g_stopFd);
    server.run([notify] { service::notifyServiceManager(notify, "READY=1"); });
    service::notifyServiceManager(notify, "STOPPING=1");
  }
  return 0;
}

}  // namespace

std::string serviceUnitText(const ServiceConfig& config) {
  // Root, but only what starting and ending the console user's host needs: its identity, a
  // signal to its process group, and another user's /proc/<pid>/exe for the client check. The
  // host inherits the rest, so it keeps /tmp (the X11 sockets), the homes, devices, real-time
  // audio threads and the address families WebRTC needs. A stop may wait for the host (3 s) and its client (3 s).
  return "[Unit]\n"
         "Description=Orvane Remote Service\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=\"" +
         (config.programFolder / kServiceProgramName).string() +
         "\"\n"
         "RuntimeDirectory=OrvaneRemoteService\n"
         "RuntimeDirectoryMode=0755\n"
         "StateDirectory=OrvaneRemoteService\n"
         "StateDirectoryMode=0700\n"
         "KillMode=control-group\n"
         "CapabilityBoundingSet=CAP_SETUID CAP_SETGID CAP_KILL CAP_SYS_PTRACE\n"
         "NoNewPrivileges=yes\n"
         "ProtectSystem=full\n"
         "ProtectHostname=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
         "RestrictNamespaces=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "SystemCallArchitectures=native\n"
         "UMask=0077\n"
         "TimeoutStopSec=15\n"
         "Restart=on-failure\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

int installRemoteService(const ServiceConfig& config) {
  return service::installService(kProgram, config, serviceUnitText(config));
}

int uninstallRemoteService(const ServiceConfig& config) { return service::uninstallService(kProgram, config); }

int runServiceProgram(int argc, char** argv, bool testBuild) {
  return service::runServiceProgram(
      argc, argv, kProgram, [testBuild](std::string* error) { return loadServiceConfig(testBuild, error); },
      installRemoteService, runServer);
}

}  // namespace orvane::remote
