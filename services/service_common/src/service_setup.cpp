#include "service_common/service_setup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>
#include <vector>

namespace orvane::service {

fs::path runningProgramFolder() {
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<std::size_t>(n));
  std::size_t slash = buffer.rfind('/');
  if (slash == std::string::npos) return {};
  return fs::path(slash == 0 ? "/" : buffer.substr(0, slash));
}

bool readConfigLines(std::string_view text,
                     const std::function<ConfigValue(const std::string&, const std::string&)>& take,
                     std::string* error) {
  auto failWith = [error](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  if (text.size() > 65536) return failWith("configuration too large");
  int number = 0;
  while (!text.empty()) {
    ++number;
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line[0] == '#') continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return failWith(where + "no '='");
    std::string key(line.substr(0, equals));
    std::string value(line.substr(equals + 1));
    if (value.find('\0') != std::string::npos || value.find('\r') != std::string::npos)
      return failWith(where + "control byte in value");
    switch (take(key, value)) {
      case ConfigValue::accepted:
        break;
      case ConfigValue::bad:
        return failWith(where + "bad value for " + key);
      case ConfigValue::unknownKey:
        return failWith(where + "unknown key " + key);
    }
  }
  return true;
}

bool readConfigFile(const char* variable, std::optional<std::string>& text, std::string* error) {
  text.reset();
  const char* file = std::getenv(variable);
  if (!file || !*file) return true;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (error) *error = std::string("cannot read ") + file;
    return false;
  }
  std::ostringstream content;
  content << in.rdbuf();
  text = content.str();
  return true;
}

bool absolutePathValue(const std::string& value, fs::path& into) {
  if (value.empty() || value[0] != '/') return false;
  into = fs::path(value).lexically_normal();
  return true;
}

bool plainNameValue(const std::string& value) {
  return !value.empty() && value.find('/') == std::string::npos && value != "." && value != "..";
}

bool runsUnderSystemd(const ServiceUnit& unit) { return unit.underSystemd ? *unit.underSystemd : sd_booted() > 0; }

int runSystemctl(const ServiceUnit& unit, std::initializer_list<const char*> arguments) {
  std::vector<std::string> copies = {unit.systemctl.string()};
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

bool quotablePath(const std::string& path) {
  for (char c : path)
    if (c == '"' || c == '\\' || c == '%' || c == '$' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return false;
  return !path.empty() && path[0] == '/';
}

int installServiceUnit(const ServiceUnit& unit, const std::string& text) {
  const std::string path = unit.unitPath.string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  int error = errno;
  ::close(fd);
  if (!written) {
    ::unlink(path.c_str());
    return error ? error : EIO;
  }
  if (runsUnderSystemd(unit)) {
    const auto enable = [&] {
      return unit.startOnInstall ? runSystemctl(unit, {"enable", "--now", unit.name.c_str()})
                                 : runSystemctl(unit, {"enable", unit.name.c_str()});
    };
    if (runSystemctl(unit, {"daemon-reload"}) != 0 || enable() != 0) {
      ::unlink(path.c_str());
      runSystemctl(unit, {"daemon-reload"});
      return EIO;
    }
  }
  return 0;
}

int uninstallServiceUnit(const ServiceUnit& unit) {
  const std::string path = unit.unitPath.string();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  const bool systemd = runsUnderSystemd(unit);
  if (systemd) {
    // Stop without waiting for it, as the removal does not wait either.
    runSystemctl(unit, {"stop", "--no-block", unit.name.c_str()});
    runSystemctl(unit, {"disable", unit.name.c_str()});
  }
  if (::unlink(path.c_str()) != 0) return errno;
  if (systemd) runSystemctl(unit, {"daemon-reload"});
  return 0;
}

int runServiceModes(int argc, char** argv, const ServiceModes& modes) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--install") return modes.install();
  if (mode == "--uninstall") return modes.uninstall();
  if (mode == "--console") return modes.run(false);
  const char* notifySocket = std::getenv("NOTIFY_SOCKET");
  if (!notifySocket || !*notifySocket) {
    std::fprintf(stderr, "%s: not started by systemd (no NOTIFY_SOCKET); use --install, --uninstall or --console\n",
                 modes.programName);
    return modes.notAServiceExit;
  }
  return modes.run(true);
}

}  // namespace orvane::service
