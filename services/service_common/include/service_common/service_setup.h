#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

// What the system services share: where the program runs from, the test builds' configuration
// file, and installing, removing and starting their systemd unit.
namespace orvane::service {

namespace fs = std::filesystem;

// The folder of the running program, from /proc/self/exe (empty when unreadable).
fs::path runningProgramFolder();

// What a configuration key's reader says of its value.
enum class ConfigValue { accepted, bad, unknownKey };

// Lines "key=value" ('#' comments and blank lines allowed), each handed to `take`; false with a
// reason ("line N: …") at the first line it refuses, a value with a NUL or CR, or more than 64 KiB.
bool readConfigLines(std::string_view text,
                     const std::function<ConfigValue(const std::string& key, const std::string& value)>& take,
                     std::string* error);

// The text of the file the environment variable names: nullopt with an empty `text` when the
// variable is unset or empty; false when the file cannot be read.
bool readConfigFile(const char* variable, std::optional<std::string>& text, std::string* error);

// An absolute path, normalised; false for anything else.
bool absolutePathValue(const std::string& value, fs::path& into);
// A plain file name: no '/', not "." or "..".
bool plainNameValue(const std::string& value);

// How one service's unit is installed: systemctl is only run on a system booted with systemd.
struct ServiceUnit {
  std::string name;                  // e.g. "OrvaneRemoteService.service"
  fs::path unitPath;                 // the unit file
  fs::path systemctl;                // the systemctl to run
  std::optional<bool> underSystemd;  // nullopt: ask sd_booted()
  bool startOnInstall = false;       // enable --now rather than enable
};

bool runsUnderSystemd(const ServiceUnit& unit);
// Runs systemctl with arguments (no shell); its exit code, or -1.
int runSystemctl(const ServiceUnit& unit, std::initializer_list<const char*> arguments);
// A unit file names the program by a quoted path: false for what systemd would read otherwise.
bool quotablePath(const std::string& path);

// Writes the unit (never over an existing one) and enables it; errno-style result, 0 on success.
// A failed enable removes the unit again.
int installServiceUnit(const ServiceUnit& unit, const std::string& text);
// Stops, disables and removes the unit; ENOENT when there is none.
int uninstallServiceUnit(const ServiceUnit& unit);

// The programs' modes: "--install", "--uninstall", "--console", else service mode, which needs
// NOTIFY_SOCKET (started by systemd) and otherwise exits with `notAServiceExit`.
struct ServiceModes {
  const char* programName;
  int notAServiceExit;
  std::function<int()> install;
  std::function<int()> uninstall;
  std::function<int(bool notify)> run;
};
int runServiceModes(int argc, char** argv, const ServiceModes& modes);

}  // namespace orvane::service
