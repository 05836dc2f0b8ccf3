#include "remote_service/service_config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace orvane::remote {

std::optional<ServiceConfig> parseTestConfig(std::string_view text, ServiceConfig config, std::string* error) {
  auto failWith = [error](std::string why) -> std::optional<ServiceConfig> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (text.size() > 65536) return failWith("configuration too large");
  bool hostsGiven = false;
  int number = 0;
  while (!text.empty()) {
    ++number;
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line[0] == '#') continue;
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return failWith("line " + std::to_string(number) + ": no '='");
    std::string key(line.substr(0, equals));
    std::string value(line.substr(equals + 1));
    if (value.find('\0') != std::string::npos || value.find('\r') != std::string::npos)
      return failWith("line " + std::to_string(number) + ": control byte in value");
    auto absolute = [&](fs::path& into) -> bool {
      if (value.empty() || value[0] != '/') return false;
      into = fs::path(value).lexically_normal();
      return true;
    };
    bool ok = true;
    if (key == "socket_folder") {
      ok = absolute(config.socketFolder);
    } else if (key == "state_folder") {
      ok = absolute(config.stateFolder);
    } else if (key == "unit_folder") {
      ok = absolute(config.unitFolder);
    } else if (key == "systemctl") {
      ok = absolute(config.systemctl);
    } else if (key == "under_systemd") {
      ok = value == "0" || value == "1";
      config.underSystemd = value == "1";
    } else if (key == "signalling_host") {
      if (!hostsGiven) config.signallingHosts.clear();
      hostsGiven = true;
      ok = !value.empty() && config.signallingHosts.size() < 2 && value.find_first_of("/ \t\"\\?") == std::string::npos;
      config.signallingHosts.push_back(value);
    } else if (key == "host_program" || key == "accepted_client") {
      ok = !value.empty() && value.find('/') == std::string::npos && value != "." && value != "..";
      (key == "host_program" ? config.hostProgram : config.acceptedClient) = value;
    } else {
      return failWith("line " + std::to_string(number) + ": unknown key " + key);
    }
    if (!ok) return failWith("line " + std::to_string(number) + ": bad value for " + key);
  }
  return config;
}

fs::path runningProgramFolder() {
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<std::size_t>(n));
  std::size_t slash = buffer.rfind('/');
  if (slash == std::string::npos) return {};
  return fs::path(slash == 0 ? "/" : buffer.substr(0, slash));
}

std::optional<ServiceConfig> loadServiceConfig(bool testBuild, std::string* error) {
  ServiceConfig config;
  config.programFolder = runningProgramFolder();
  if (!testBuild) return config;
  const char* file = std::getenv(kTestConfigVariable);
  if (!file || !*file) return config;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (error) *error = std::string("cannot read ") + file;
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parseTestConfig(text.str(), config, error);
}

}  // namespace orvane::remote
