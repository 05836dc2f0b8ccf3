#include "prelogin_heartbeat/service_config.h"

#include <charconv>

#include "service_common/service_program.h"

namespace orvane::prelogin {

using service::ConfigValue;

std::optional<PreloginConfig> parsePreloginTestConfig(std::string_view text, PreloginConfig config,
                                                      std::string* error) {
  auto take = [&config](const std::string& key, const std::string& value) {
    auto verdict = [](bool ok) { return ok ? ConfigValue::accepted : ConfigValue::bad; };
    if (auto shared = service::takeFolderKey(key, value, config); shared != ConfigValue::unknownKey) return shared;
    if (key == "ca_file") return verdict(service::absolutePathValue(value, config.caFile));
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
  return service::loadServiceConfig(PreloginConfig{}, testBuild, kTestConfigVariable, parsePreloginTestConfig, error);
}

}  // namespace orvane::prelogin
