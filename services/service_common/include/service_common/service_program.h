#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "service_common/service_setup.h"

// One system service program: its configuration, its unit and its start-up, the same for every
// service but for what `ServiceProgram` and each service's own callbacks say.
namespace orvane::service {

namespace fs = std::filesystem;

// What every service's configuration holds: where it runs from, its folders, how its unit is
// managed and whom it answers. Each service names its own socket and state folders.
struct ServiceFolders {
  ServiceFolders(fs::path socket, fs::path state) : socketFolder(std::move(socket)), stateFolder(std::move(state)) {}

  fs::path programFolder;  // the folder of the running program (empty when unreadable)
  fs::path socketFolder;
  fs::path stateFolder;
  fs::path unitFolder = "/etc/systemd/system";
  fs::path systemctl = "/bin/systemctl";
  // systemctl is only run on a system booted with systemd; nullopt: ask sd_booted().
  std::optional<bool> underSystemd;
  std::string acceptedClient = "velmora_desktop_assistant";
};

// The test configuration's keys every service reads: socket_folder, state_folder, unit_folder,
// systemctl (absolute paths), under_systemd (0 or 1) and accepted_client (a plain name);
// unknownKey for any other, left to the service.
ConfigValue takeFolderKey(const std::string& key, const std::string& value, ServiceFolders& folders);

// The configuration of this process: `config` with the running program's folder, and in a test
// build what `parse(text, config, error)` makes of the file the environment variable names.
template <class Config, class Parse>
std::optional<Config> loadServiceConfig(Config config, bool testBuild, const char* variable, Parse parse,
                                        std::string* error) {
  config.programFolder = runningProgramFolder();
  if (!testBuild) return config;
  std::optional<std::string> text;
  if (!readConfigFile(variable, text, error)) return std::nullopt;
  if (!text) return config;
  return parse(*text, config, error);
}

// What one service program is known by.
struct ServiceProgram {
  const char* serviceName;  // the unit is "<serviceName>.service"
  const char* programName;  // the file in the program folder the unit starts; also on stderr
  int notAServiceExit;      // service mode without NOTIFY_SOCKET
  bool startOnInstall;      // enable --now rather than enable
};

ServiceUnit serviceUnit(const ServiceProgram& program, const ServiceFolders& folders);
// Writes and enables the unit; EINVAL when the program's path cannot stand in it. `prepare` runs
// once the path is known good and before the unit is written: a non-zero result is returned.
int installService(const ServiceProgram& program, const ServiceFolders& folders, const std::string& unitText,
                   const std::function<int()>& prepare = {});
int uninstallService(const ServiceProgram& program, const ServiceFolders& folders);

// A client gone mid-write must be an error return, not the end of the service.
void ignoreBrokenPipes();
// Tells systemd the service's state ("READY=1", "STOPPING=1", …) when it started the service.
void notifyServiceManager(bool notify, const char* state);

// The reason a configuration was refused, on stderr; EINVAL.
int refuseConfig(const ServiceProgram& program, const std::string& error);

// The whole program: the configuration from `load(&error)`, then the modes; --install runs
// `install(config)`, service and console mode `run(config, notify)`.
template <class Load, class Install, class Run>
int runServiceProgram(int argc, char** argv, const ServiceProgram& program, Load load, Install install, Run run) {
  std::string error;
  auto config = load(&error);
  if (!config) return refuseConfig(program, error);
  return runServiceModes(argc, argv,
                         {.programName = program.programName,
                          .notAServiceExit = program.notAServiceExit,
                          .install = [&] { return install(*config); },
                          .uninstall = [&] { return uninstallService(program, *config); },
                          .run = [&](bool notify) { return run(*config, notify); }});
}

}  // namespace orvane::service
