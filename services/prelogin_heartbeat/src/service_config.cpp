#include "prelogin_heartbeat/service_config.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace orvane::prelogin {
namespace {

fs::path runningProgramFolder() {
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<std::size_t>(n));
  std::size_t slash = buffer.rfind('/');
  if (slash == std::string::npos) return {};
  return fs::path(slash == 0 ? "/" : buffer.substr(0, slash));
}

}  // namespace

std::optional<PreloginConfig> parsePreloginTestConfig(std::string_view text, PreloginConfig config,
                                                      std::string* error) {
  auto failWith = [error](std::string why) -> std::optional<PreloginConfig> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (text.size() > 65536) return failWith("configuration too large");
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
    auto absolute = [&](fs::path& into) {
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
    } else if (key == "ca_file") {
      ok = absolute(config.caFile);
    } else if (key == "under_systemd") {
      ok = value == "0" || value == "1";
      config.underSystemd = value == "1";
    } else if (key == "accepted_client") {
      ok = !value.empty() && value.find('/') == std::string::npos && value != "." && value != "..";
      config.acceptedClient = value;
    } else if (key == "port") {
      // Heartbeats go to the stand-in on loopback.
      unsigned port = 0;
      auto [p, e] = std::from_chars(value.data(), value.data() + value.size(), port);
      ok = e == std::errc() && p == value.data() + value.size() && port > 0 && port < 65536;
      config.heartbeatUrl = "https://127.0.0.1:" + value + kHeartbeatPath;
    } else if (key == "time_unit_ms") {
      unsigned ms = 0;
      auto [p, e] = std::from_chars(value.data(), value.data() + value.size(), ms);
      ok = e == std::errc() && p == value.data() + value.size() && ms > 0 && ms <= 1000;
      config.second = std::chrono::milliseconds(ms);
    } else {
      return failWith("line " + std::to_string(number) + ": unknown key " + key);
    }
    if (!ok) return failWith("line " + std::to_string(number) + ": bad value for " + key);
  }
  return config;
}

std::optional<PreloginConfig> loadPreloginConfig(bool testBuild, std::string* error) {
  PreloginConfig config;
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
  return parsePreloginTestConfig(text.str(), config, error);
}

}  // namespace orvane::prelogin
