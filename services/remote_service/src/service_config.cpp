#include "remote_service/service_config.h"

#include <charconv>

#include "service_common/service_program.h"

namespace orvane::remote {

using service::ConfigValue;

std::optional<ServiceConfig> parseTestConfig(std::string_view text, ServiceConfig config, std::string* error) {
  bool hostsGiven = false;
  auto take = [&](const std::string& key, const std::string& value) {
    auto verdict = [](bool ok) { return ok ? ConfigValue::accepted : ConfigValue::bad; };
    if (auto shared = service::takeFolderKey(key, value, config); shared != ConfigValue::unknownKey) return shared;
    if (key == "signalling_host") {
      if (!hostsGiven) config.signallingHosts.clear();
      hostsGiven = true;
      const bool ok =
          !value.empty() && config.signallingHosts.size() < 2 && value.find_first_of("/ \t\"\\?") == std::string::npos;
      config.signallingHosts.push_back(value);
      return verdict(ok);
    }
    if (key == "refusal_log_interval_ms") {
      unsigned ms = 0;
      auto [end, failed] = std::from_chars(value.data(), value.data() + value.size(), ms);
      config.refusalLogInterval = std::chrono::milliseconds(ms);
      return verdict(failed == std::errc() && end == value.data() + value.size() && ms > 0);
    }
    if (key == "stop_after_host_check") {
      config.stopAfterHostCheck = value == "1";
      return verdict(value == "0" || value == "1");
    }
    if (key == "host_program") {
      config.hostProgram = value;
      return verdict(service::plainNameValue(value));
    }
    return ConfigValue::unknownKey;
  };
  if (!service::readConfigLines(text, take, error)) return std::nullopt;
  return config;
}

std::optional<ServiceConfig> loadServiceConfig(bool testBuild, std::string* error) {
  return service::loadServiceConfig(ServiceConfig{}, testBuild, kTestConfigVariable, parseTestConfig, error);
}

}  // namespace orvane::remote
