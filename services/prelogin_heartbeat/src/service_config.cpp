#include "prelogin_heartbeat/service_config.h"

#include <charconv>

#include "service_common/service_setup.h"

namespace orvane::prelogin {

using service::ConfigValue;

std::optional<PreloginConfig> parsePreloginTestConfig(std::string_view text, PreloginConfig config,
                                                      std::string* error) {
  auto take = [&config](const std::string& key, const std::string& value) {
    auto verdict = [](bool ok) { return ok ? ConfigValue::accepted : ConfigValue::bad; };
    if (key == "socket_folder") return verdict(service::absolutePathValue(value, config.socketFolder));
    if (key == "state_folder") return verdict(service::absolutePathValue(value, config.stateFolder));
    if (key == "unit_folder") return verdict(service::absolutePathValue(value, config.unitFolder));
    if (key == "systemctl") return verdict(service::absolutePathValue(value, config.systemctl));
    if (key == "ca_file") return verdict(service::absolutePathValue(value, config.caFile));
    if (key == "under_systemd") {
      config.underSystemd = value == "1";
      return verdict(value == "0" || value == "1");
    }
    if (key == "accepted_client") {
      config.acceptedClient = value;
      return verdict(service::plainNameValue(value));
    }
    if (key == "port") {
      // Heartbeats go to the stand-in on loopback.
      unsigned port = 0;
      auto [p, e] = std::from_chars(value.data(), value.data() + value.size(), port);
      config.heartbeatUrl = "https://127.0.0.1:" + value + kHeartbeatPath;
      return verdict(e == std::errc() && p == value.data() + value.size() && port > 0 && port < 65536);
    }
    if (key == "time_unit_ms") {
      unsigned ms = 0;
      auto [p, e] = std::from_chars(value.data(), value.data() + value.size(), ms);
      config.second = std::chrono::milliseconds(ms);
      return verdict(e == std::errc() && p == value.data() + value.size() && ms > 0 && ms <= 1000);
    }
    return ConfigValue::unknownKey;
  };
  if (!service::readConfigLines(text, take, error)) return std::nullopt;
  return config;
}

std::optional<PreloginConfig> loadPreloginConfig(bool testBuild, std::string* error) {
  PreloginConfig config;
  config.programFolder = service::runningProgramFolder();
  if (!testBuild) return config;
  std::optional<std::string> text;
  if (!service::readConfigFile(kTestConfigVariable, text, error)) return std::nullopt;
  if (!text) return config;
  return parsePreloginTestConfig(*text, config, error);
}

}  // namespace orvane::prelogin
