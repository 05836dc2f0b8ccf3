#pragma once
// A private PulseAudio server for tests: no modules but a native socket in its own folder and
// the null sinks asked for; the first sink is the default. Recording from "<sink>.monitor"
// gives what was played. Ended when destroyed.

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "common/child_process.h"
#include "common/temp_dir.h"

namespace testing_support {

class PulseServer {
 public:
  struct Sink {
    std::string name;
    unsigned rate;
    unsigned channels;
  };
  explicit PulseServer(const std::vector<Sink>& sinks) : dir_("velmora-pulse") {
    std::string config = "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket() + "\n";
    for (const auto& s : sinks)
      config += "load-module module-null-sink sink_name=" + s.name + " rate=" + std::to_string(s.rate) +
                " channels=" + std::to_string(s.channels) + "\n";
    if (!sinks.empty()) config += "set-default-sink " + sinks[0].name + "\n";
    writeFile(dir_ / "server.pa", config);
    ChildProcess::Options o;
    o.pipeStdin = false;
    o.captureStderr = true;
    o.env = environment();
    // Off the session bus: two servers of parallel tests would otherwise claim the same bus name,
    // and the loser ends its clients' connections.
    o.unsetEnv = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"};
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "-F", (dir_ / "server.pa").string(), "--disallow-exit",
                                 "--exit-idle-time=-1", "--daemonize=no", "--use-pid-file=no",
                                 "--log-target=file:" + (dir_ / "server.log").string()},
        o);
  }
  ~PulseServer() { kill(); }

  std::string socket() const { return (dir_ / "pulse.sock").string(); }
  std::string server() const { return "unix:" + socket(); }
  std::map<std::string, std::string> environment() const {
    const std::string d = dir_.path().string();
    return {{"HOME", d}, {"XDG_RUNTIME_DIR", d}, {"PULSE_RUNTIME_PATH", d}, {"PULSE_SERVER", server()}};
  }
  // Waits until the socket accepts connections; false when the server ended or 10 s passed.
  bool waitReady() {
    for (int i = 0; i < 1000; ++i) {
      if (server_->wait(std::chrono::milliseconds(10))) return false;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket().c_str());
      const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (ok) return true;
    }
    return false;
  }
  // Runs pactl against this server; its exit code.
  int pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess::Options o;
    o.pipeStdin = false;
    o.env = environment();
    ChildProcess p(argv, o);
    return p.wait(std::chrono::seconds(30)).value_or(-1);
  }
  void kill() {
    if (!server_) return;
    server_->kill(SIGKILL);
    server_->wait(std::chrono::seconds(10));
    server_.reset();
  }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace testing_support
