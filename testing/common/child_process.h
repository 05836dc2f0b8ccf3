#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

// A child program with pipes on its standard input, output and error, ended when destroyed.
class ChildProcess {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // added to (or replacing in) this process's environment
    std::vector<std::string> unsetEnv;
    bool pipeStdin = true;
    bool captureStderr = false;    // otherwise the child's stderr goes to ours
    bool ownProcessGroup = false;  // leads a process group of its own
  };

  ChildProcess(const std::vector<std::string>& argv, const Options& options);
  explicit ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options{}) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void write(const std::string& bytes);
  // As write, but false instead of an exception when the child no longer reads (it ended).
  bool tryWrite(const std::string& bytes);
  void closeStdin();
  // The next line of standard output without its line feed, or nothing on time-out or end.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Reads lines until one contains `needle`; returns it, or nothing on time-out or end.
  std::optional<std::string> waitForLine(const std::string& needle, std::chrono::milliseconds timeout);
  // Everything the child wrote to stdout until it ended (or the time-out passed).
  std::string readAll(std::chrono::milliseconds timeout);
  std::string stderrText();
  // What the child wrote to stderr so far, without waiting for more.
  std::string stderrNow();
  // Exit code (or 128 + signal), or nothing if it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill(int signal);

 private:
  bool fill(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string outBuffer_;
  std::string errBuffer_;
  bool outEnded_ = false;
  std::optional<int> status_;
};

// An Xvfb server on a free display number, for tests that need a real X11 display.
class XvfbServer {
 public:
  explicit XvfbServer(const std::string& screen = "1280x800x24");
  ~XvfbServer();
  const std::string& display() const { return display_; }
  // Ends the server at once (tests of clients that lose their display).
  void kill();

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Kills a test X server and keeps its display number taken (its lock file names this live
// process) until destroyed, so no other server started meanwhile answers under that name.
class DeadDisplay {
 public:
  template <typename Server>
  explicit DeadDisplay(Server& server) : DeadDisplay(server.display()) {
    // The lock names this process before the server goes: no moment where it names a dead one.
    hold();
    server.kill();
    take_socket();
  }
  ~DeadDisplay();

 private:
  explicit DeadDisplay(const std::string& display);
  void hold();
  // Binds the display's abstract socket name (where clients look first) without listening, so a
  // server started meanwhile on that number gives up on it and clients are refused.
  void take_socket();
  std::string number_;
  std::string lock_path_;
  int socket_ = -1;
};

// A private D-Bus daemon ("dbus-daemon --session"), ended when destroyed; tests point their
// session bus at it so that nothing reaches the user's.
class PrivateBus {
 public:
  // Throws std::runtime_error when the daemon does not start.
  PrivateBus();
  const std::string& address() const { return address_; }

 private:
  ChildProcess daemon_;
  std::string address_;
};

}  // namespace testing_support
