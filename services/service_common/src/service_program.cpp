#include "service_common/service_program.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <systemd/sd-daemon.h>

namespace orvane::service {

ConfigValue takeFolderKey(const std::string& key, const std::string& value, ServiceFolders& folders) {
  auto verdict = [](bool ok) { return ok ? ConfigValue::accepted : ConfigValue::bad; };
  if (key == "socket_folder") return verdict(absolutePathValue(value, folders.socketFolder));
  if (key == "state_folder") return verdict(absolutePathValue(value, folders.stateFolder));
  if (key == "unit_folder") return verdict(absolutePathValue(value, folders.unitFolder));
  if (key == "systemctl") return verdict(absolutePathValue(value, folders.systemctl));
  if (key == "under_systemd") {
    folders.underSystemd = value == "1";
    return verdict(value == "0" || value == "1");
  }
  if (key == "accepted_client") {
    folders.acceptedClient = value;
    return verdict(plainNameValue(value));
  }
  return ConfigValue::unknownKey;
}

ServiceUnit serviceUnit(const ServiceProgram& program, const ServiceFolders& folders) {
  const std::string name = std::string(program.serviceName) + ".service";
  return {.name = name,
          .unitPath = folders.unitFolder / name,
          .systemctl = folders.systemctl,
          .underSystemd = folders.underSystemd,
          .startOnInstall = program.startOnInstall};
}

int installService(const ServiceProgram& program, const ServiceFolders& folders, const std::string& unitText,
                   const std::function<int()>& prepare) {
  const std::string path = (folders.programFolder / program.programName).string();
  if (folders.programFolder.empty() || !quotablePath(path)) return EINVAL;
  if (prepare)
    if (int failed = prepare(); failed != 0) return failed;
  return installServiceUnit(serviceUnit(program, folders), unitText);
}

int uninstallService(const ServiceProgram& program, const ServiceFolders& folders) {
  return uninstallServiceUnit(serviceUnit(program, folders));
}

void ignoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

void notifyServiceManager(bool notify, const char* state) {
  if (notify) sd_notify(0, state);
}

int refuseConfig(const ServiceProgram& program, const std::string& error) {
  std::fprintf(stderr, "%s: %s\n", program.programName, error.c_str());
  return EINVAL;
}

}  // namespace orvane::service
