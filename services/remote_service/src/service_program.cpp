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

namespace orvane::remote {
namespace {

int g_stopFd = -1;

void onStopSignal(int) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(g_stopFd, &one, sizeof one);
}

bool underSystemd(const ServiceConfig& config) { return config.underSystemd ? *config.underSystemd : sd_booted() > 0; }

// Runs systemctl with arguments (no shell); its exit code, or -1.
int systemctl(const ServiceConfig& config, std::initializer_list<const char*> arguments) {
  std::vector<char*> argv;
  std::string program = config.systemctl.string();
  argv.push_back(program.data());
  std::vector<std::string> copies(arguments.begin(), arguments.end());
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(program.c_str(), argv.data());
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
  if (config.programFolder.empty() || !quotablePath(program)) return EINVAL;
  const std::string unit = config.unitPath().string();
  int fd = ::open(unit.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const std::string text = serviceUnitText(config);
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  int error = errno;
  ::close(fd);
  if (!written) {
    ::unlink(unit.c_str());
    return error ? error : EIO;
  }
  if (underSystemd(config)) {
    if (systemctl(config, {"daemon-reload"}) != 0 ||
        systemctl(config, {"enable", "OrvaneRemoteService.service"}) != 0) {
      ::unlink(unit.c_str());
      systemctl(config, {"daemon-reload"});
      return EIO;
    }
  }
  return 0;
}

int uninstallRemoteService(const ServiceConfig& config) {
  const std::string unit = config.unitPath().string();
  struct stat st {};
  if (::lstat(unit.c_str(), &st) != 0) return errno;
  const bool systemd = underSystemd(config);
  if (systemd) {
    // Stop without waiting for it, as the removal does not wait either.
    systemctl(config, {"stop", "--no-block", "OrvaneRemoteService.service"});
    systemctl(config, {"disable", "OrvaneRemoteService.service"});
  }
  if (::unlink(unit.c_str()) != 0) return errno;
  if (systemd) systemctl(config, {"daemon-reload"});
  return 0;
}

int runServiceProgram(int argc, char** argv, bool testBuild) {
  std::string error;
  auto config = loadServiceConfig(testBuild, &error);
  if (!config) {
    std::fprintf(stderr, "orvane_remote_service: %s\n", error.c_str());
    return EINVAL;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--install") return installRemoteService(*config);
  if (mode == "--uninstall") return uninstallRemoteService(*config);
  if (mode == "--console") return runServer(*config, false);
  const char* notifySocket = std::getenv("NOTIFY_SOCKET");
  if (!notifySocket || !*notifySocket) {
    std::fprintf(stderr,
                 "orvane_remote_service: not started by systemd (no NOTIFY_SOCKET); "
                 "use --install, --uninstall or --console\n");
    return kExitNotUnderServiceManager;
  }
  return runServer(*config, true);
}

}  // namespace orvane::remote
