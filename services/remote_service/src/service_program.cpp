#include "remote_service/service_program.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "remote_service/remote_service_server.h"
#include "service_common/service_setup.h"

namespace orvane::remote {
namespace {

int g_stopFd = -1;

void onStopSignal(int) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(g_stopFd, &one, sizeof one);
}

service::ServiceUnit unitOf(const ServiceConfig& config) {
  return {.name = std::string(kServiceName) + ".service",
          .unitPath = config.unitPath(),
          .systemctl = config.systemctl,
          .underSystemd = config.underSystemd,
          .startOnInstall = false};
}

int runServer(const ServiceConfig& config, bool notify) {
  g_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_stopFd < 0) return 1;
  struct sigaction stop {};
  stop.sa_handler = onStopSignal;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  {
    RemoteServiceServer server(config, std::make_unique<LogindDirectory>(), g_stopFd);
    server.run([notify] {
      if (notify) sd_notify(0, "READY=1");
    });
    if (notify) sd_notify(0, "STOPPING=1");
  }
  return 0;
}

}  // namespace

std::string serviceUnitText(const ServiceConfig& config) {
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
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

int installRemoteService(const ServiceConfig& config) {
  const std::string program = (config.programFolder / kServiceProgramName).string();
  if (config.programFolder.empty() || !service::quotablePath(program)) return EINVAL;
  return service::installServiceUnit(unitOf(config), serviceUnitText(config));
}

int uninstallRemoteService(const ServiceConfig& config) { return service::uninstallServiceUnit(unitOf(config)); }

int runServiceProgram(int argc, char** argv, bool testBuild) {
  std::string error;
  auto config = loadServiceConfig(testBuild, &error);
  if (!config) {
    std::fprintf(stderr, "%s: %s\n", kServiceProgramName, error.c_str());
    return EINVAL;
  }
  return service::runServiceModes(argc, argv,
                                  {.programName = kServiceProgramName,
                                   .notAServiceExit = kExitNotUnderServiceManager,
                                   .install = [&] { return installRemoteService(*config); },
                                   .uninstall = [&] { return uninstallRemoteService(*config); },
                                   .run = [&](bool notify) { return runServer(*config, notify); }});
}

}  // namespace orvane::remote
