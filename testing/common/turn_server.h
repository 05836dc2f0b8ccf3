#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/temp_dir.h"

namespace testing_support {

// Debian's coturn on 127.0.0.1 (UDP only unless asked for TCP, no TLS) with long-term credentials
// for the given users ("name:password"), relaying only between loopback addresses; ended when
// destroyed.
class TurnServer {
 public:
  struct Options {
    bool tcp = false;  // clients may also reach it over TCP on the same port
  };
  explicit TurnServer(const std::vector<std::string>& users) : TurnServer(users, Options{}) {}
  TurnServer(const std::vector<std::string>& users, const Options& options);
  // Whether the server answered a STUN binding request before the start-up bound.
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  // Whether its log names `needle` (sessions are logged only verbosely, and only to the file).
  bool logged(const std::string& needle) const;
  // How many lines of its log name `needle`.
  int count(const std::string& needle) const;

 private:
  void start(const std::vector<std::string>& users, const Options& options);

  TempDir dir_{"velmora-turn"};
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> child_;
  bool ready_ = false;
};

}  // namespace testing_support
