// The remote service as an install has it, for the service's own tests, the app's tests of its
// road through the service, and the benchmarks: a private system bus, the fake logind and the
// service folder with the programs in place.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/child_process.h"
#include "common/system_bus.h"
#include "common/temp_dir.h"
#include "common/unit_rights.h"

namespace orvane::remote::testing {

namespace fs = std::filesystem;
using testing_support::ChildProcess;

// The console user of the tests and another uid; both need no home of their own.
inline constexpr uid_t kConsoleUid = 65534;
inline constexpr uid_t kOtherUid = 65533;

// The XAUTHORITY every client program starts with.
inline constexpr const char* kClientXauthority = "/run/user/65534/gdm/Xauthority";

// Why a test that needs root and uid switches cannot run here, or empty.
std::string rootSkipReason();

using testing_support::SystemBus;

// velmora_dbus_fakes logind with the given sessions ("ID,UID,STATE,DISPLAY") and seat0.
class FakeLogind {
 public:
  FakeLogind(const SystemBus& bus, const std::vector<std::string>& sessions, const std::string& seat0);

 private:
  std::unique_ptr<testing_support::BusFake> fake_;
};

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// A service folder as an install has it: root-owned 0755, the service program, a copy of the
// console client as the accepted client, the fake host; run, state and unit folders beside it.
class ServiceInstall {
 public:
  explicit ServiceInstall(const std::string& hostProgram = FAKE_NATIVE_RTC_HOST);
  fs::path folder() const { return root_.path() / "opt"; }
  fs::path stateFolder() const { return root_.path() / "state"; }
  fs::path runFolder() const { return root_.path() / "run"; }
  fs::path unitFolder() const { return root_.path() / "units"; }
  fs::path configFile() const { return root_.path() / "service.conf"; }
  fs::path socketPath() const { return runFolder() / "OrvaneRemoteServiceV1"; }
  fs::path client() const { return folder() / "velmora_desktop_assistant"; }
  fs::path logFile() const { return stateFolder() / "logs" / "service.log"; }
  fs::path root() const { return root_.path(); }
  void writeConfig(const std::string& extra = {});
  std::string log() const;
  // Copies a program into place (the file gets a new inode).
  static void copyProgram(const fs::path& from, const fs::path& to);
  // A copy of a build's program in the install's folder of programs, for a launcher that the
  // service runs as the console user: the build may lie where only its owner enters (a 0700
  // home). Throws for a program that loads libraries through a RUNPATH.
  fs::path reachableProgram(const fs::path& program);
  fs::path programsFolder() const { return root_.path() / "programs"; }

  // From now on the service runs with the rights its own unit gives it.
  void takeUnitRights();
  // From now on the service is started through `launcher` (a program and its first arguments,
  // which runs the rest of its arguments), outside the unit's rights.
  void launchThrough(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
  // The service in service mode on a NOTIFY_SOCKET of the test: returns once it said READY=1.
  std::unique_ptr<ChildProcess> startService(const SystemBus& bus, std::map<std::string, std::string> env = {});
  // Runs the service program with arguments to its end.
  RunResult runProgram(const std::vector<std::string>& args, std::map<std::string, std::string> env = {});

  // A client program as `uid`, with the test config (a test build finds the socket by it).
  std::unique_ptr<ChildProcess> startClient(const fs::path& program, uid_t uid, const SystemBus* bus = nullptr);
  RunResult runClient(const fs::path& program, uid_t uid, const std::string& input);

 private:
  testing_support::TempDir root_{"orvane-service"};
  testing_support::UnitRights rights_;
  std::vector<std::string> launcher_;
};

// Waits until the process ended (pidfd), within `limit`.
bool waitForProcessEnd(pid_t pid, std::chrono::milliseconds limit);
// The bytes of a child's standard output until it ends.
RunResult finish(ChildProcess& child, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace orvane::remote::testing
