#include "remote_service/service_config.h"

#include "service_common/service_setup.h"

namespace orvane::remote {

using service::ConfigValue;

std::optional<ServiceConfig> parseTestConfig(std::string_view text, ServiceConfig config, std::string* error) {
  bool hostsGiven = false;
  auto take = [&](const std::string& key, const std::string& value) {
    auto verdict = [](bool ok) { return ok ? ConfigValue::accepted : ConfigValue::bad; };
    if (key == "socket_folder") return verdict(service::absolutePathValue(value, config.socketFolder));
    if (key == "state_folder") return verdict(service::absolutePathValue(value, config.stateFolder));
    if (key == "unit_folder") return verdict(service::absolutePathValue(value, config.unitFolder));
    if (key == "systemctl") return verdict(service::absolutePathValue(value, config.systemctl));
    if (key == "under_systemd") {
      config.underSystemd = value == "1";
      return verdict(value == "0" || value == "1");
    }
    if (key == "signalling_host") {
      if (!hostsGiven) config.signallingHosts.clear();
      hostsGiven = true;
      const bool ok =
          !value.empty() && config.signallingHosts.size() < 2 && value.find_first_of("/ \t\"\\?") == std::string::npos;
      config.signallingHosts.push_back(value);
      return verdict(ok);
    }
    if (key == "host_program" || key == "accepted_client") {
      (key == "host_program" ? config.hostProgram : config.acceptedClient) = value;
      return verdict(service::plainNameValue(value));
    }
    return ConfigValue::unknownKey;
  };
  if (!service::readConfigLines(text, take, error)) return std::nullopt;
  return config;
}

fs::path runningProgramFolder() { return service::runningProgramFolder(); }

std::optional<ServiceConfig> loadServiceConfig(bool testBuild, std::string* error) {
  ServiceConfig config;
  config.programFolder = runningProgramFolder();
  if (!testBuild) return config;
  std::optional<std::string> text;
  if (!service::readConfigFile(kTestConfigVariable, text, error)) return std::nullopt;
  if (!text) return config;
  return parseTestConfig(*text, config, error);
}

}  // namespace orvane::remote
