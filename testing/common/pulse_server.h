#pragma once
// A private PulseAudio server for tests: no modules but a native socket in its own folder and
// the null sinks asked for; the first sink is the default. Recording from "<sink>.monitor"
// gives what was played. Ended when destroyed. A server made with `start` false only knows its
// socket's place until start() (for clients that are there before the server).

#include <csignal>
#include <cstring>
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
    std::string format = "";  // a sample format such as "float32le"; empty: the server's default
  };
  explicit PulseServer(const std::vector<Sink>& sinks, bool start = true) : dir_("velmora-pulse") {
    std::string config = "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket() + "\n";
    for (const auto& s : sinks)
      config += "load-module module-null-sink sink_name=" + s.name + " rate=" + std::to_string(s.rate) +
                " channels=" + std::to_string(s.channels) + (s.format.empty() ? "" : " format=" + s.format) + "\n";
    if (!sinks.empty()) config += "set-default-sink " + sinks[0].name + "\n";
    writeFile(dir_ / "server.pa", config);
    if (start) this->start();
  }
  void start() {
    if (server_) return;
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
    if (!server_) return false;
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
  // Records from `source` with parec: skips `skip` frames, then returns `frames` frames of
  // interleaved float samples (fewer when parec ended early, within 60 s). Blocks until they
  // came: a monitor gives samples only while something plays.
  std::vector<float> record(const std::string& source, unsigned rate, unsigned channels, size_t frames,
                            size_t skip = 0) {
    const size_t frame_bytes = sizeof(float) * channels;
    const std::string command =
        "/usr/bin/parec --raw --latency-msec=20 --format=float32le --rate=" + std::to_string(rate) +
        " --channels=" + std::to_string(channels) + " -d " + source + " | head -c " +
        std::to_string((frames + skip) * frame_bytes);
    ChildProcess::Options o;
    o.pipeStdin = false;
    o.env = environment();
    ChildProcess parec({"/bin/sh", "-c", command}, o);
    const std::string bytes = parec.readAll(std::chrono::seconds(60));
    parec.wait(std::chrono::seconds(10));
    if (bytes.size() <= skip * frame_bytes) return {};
    std::vector<float> out((bytes.size() - skip * frame_bytes) / sizeof(float));
    std::memcpy(out.data(), bytes.data() + skip * frame_bytes, out.size() * sizeof(float));
    return out;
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
