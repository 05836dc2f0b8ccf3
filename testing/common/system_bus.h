#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/temp_dir.h"

namespace testing_support {

// A private dbus-daemon that any uid may use, standing in for the system bus of the services.
class SystemBus {
 public:
  SystemBus();
  const std::string& address() const { return address_; }

 private:
  TempDir dir_{"orvane-bus"};
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
};

// velmora_dbus_fakes (at `fakesProgram`) on that bus in one of its modes, e.g. logind with
// sessions ("--session=ID,UID,STATE,DISPLAY", "--seat0=ID"); returns once it said "ready".
class BusFake {
 public:
  BusFake(const SystemBus& bus, const std::string& fakesProgram, const std::vector<std::string>& arguments);
  ChildProcess& process() { return *fake_; }

 private:
  std::unique_ptr<ChildProcess> fake_;
};

}  // namespace testing_support
