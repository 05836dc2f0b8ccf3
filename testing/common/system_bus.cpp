#include "common/system_bus.h"

#include <stdexcept>
#include <sys/stat.h>

namespace testing_support {

using namespace std::chrono_literals;

SystemBus::SystemBus() {
  ::chmod(dir_.path().c_str(), 0755);
  const std::filesystem::path config = dir_ / "bus.conf";
  writeFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>system</type><listen>unix:path=" +
                (dir_ / "bus").string() +
                "</listen><auth>EXTERNAL</auth>"
                "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                               "--print-address=1"},
      ChildProcess::Options{.env = {}, .unsetEnv = {}, .pipeStdin = false, .captureStderr = false});
  auto address = daemon_->readLine(10s);
  if (!address) throw std::runtime_error("dbus-daemon did not start");
  address_ = *address;
}

BusFake::BusFake(const SystemBus& bus, const std::string& fakesProgram, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {fakesProgram};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  fake_ = std::make_unique<ChildProcess>(argv,
                                         // The fake is the tests' peer, not code under test: in a sanitizer build its
                                         // Qt and libdbus internals (locks the sanitizer cannot see) are not reported.
                                         ChildProcess::Options{.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                                                       {"QT_QPA_PLATFORM", "offscreen"},
                                                                       {"TSAN_OPTIONS", "report_bugs=0"}},
                                                               .unsetEnv = {},
                                                               .pipeStdin = true,
                                                               .captureStderr = false});
  if (!fake_->waitForLine("ready", 15s)) throw std::runtime_error("the bus fake did not start");
}

}  // namespace testing_support
