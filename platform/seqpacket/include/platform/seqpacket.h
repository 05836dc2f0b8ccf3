#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace velmora::platform {

using SeqpacketClock = std::chrono::steady_clock;

// How long one send, receive or accept may wait, and what else ends the wait early: any of
// `wakeFds` becoming readable (a stop eventfd, a pidfd, a listening socket) ends it as `woken`.
struct SeqpacketWait {
  std::optional<SeqpacketClock::time_point> deadline;  // none: no limit
  std::vector<int> wakeFds;

  static SeqpacketWait unlimited() { return {}; }
  static SeqpacketWait within(std::chrono::milliseconds limit) { return {SeqpacketClock::now() + limit, {}}; }
  SeqpacketWait& orWake(int fd) {
    if (fd >= 0) wakeFds.push_back(fd);
    return *this;
  }
};

struct SeqpacketOutcome {
  enum class Status {
    ok,
    timeout,
    woken,    // one of the wake descriptors fired first; `wokenFd` names it
    closed,   // the other side is gone (a receive of nothing, EPIPE, ECONNRESET)
    tooLong,  // a received message did not fit the limit; it is consumed
    failed,   // any other error; `error` holds errno
  };
  Status status = Status::failed;
  int error = 0;
  int wokenFd = -1;
  bool ok() const { return status == Status::ok; }
};

struct SeqpacketPeer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// One end of an AF_UNIX SOCK_SEQPACKET connection: every send and receive is a whole message.
// The descriptor is non-blocking and close-on-exec; waits are polls with the given limits.
class SeqpacketSocket {
 public:
  SeqpacketSocket() = default;
  explicit SeqpacketSocket(int fd) : fd_(fd) {}
  ~SeqpacketSocket() { close(); }
  SeqpacketSocket(SeqpacketSocket&& other) noexcept : fd_(other.release()) {}
  SeqpacketSocket& operator=(SeqpacketSocket&& other) noexcept;
  SeqpacketSocket(const SeqpacketSocket&) = delete;
  SeqpacketSocket& operator=(const SeqpacketSocket&) = delete;

  // Connects without waiting; on failure the socket is invalid and `error` holds errno
  // (ENOENT/ECONNREFUSED: nobody serves, EAGAIN: backlog full, EPROTOTYPE: not seqpacket).
  static SeqpacketSocket connect(const std::string& path, int* error = nullptr);
  // Connects, waiting within `wait` while the listener's backlog is full (a busy server, or
  // another user's idle connections); `error` is EAGAIN when the wait ran out or was woken.
  static SeqpacketSocket connect(const std::string& path, int* error, const SeqpacketWait& wait);
  // A connected pair, for tests and in-process use.
  static std::pair<SeqpacketSocket, SeqpacketSocket> pair();

  // Sends one message whole or not at all.
  SeqpacketOutcome send(std::string_view message, const SeqpacketWait& wait) const;
  // Receives one message of at most `limit` bytes into `message`.
  SeqpacketOutcome receive(std::string& message, std::size_t limit, const SeqpacketWait& wait) const;

  std::optional<SeqpacketPeer> peer() const;
  // A pidfd of the connecting process taken at connect time (SO_PEERPIDFD), or -1 when the
  // kernel has none; the caller closes it.
  int peerPidfd() const;
  // Ends both directions; the descriptor stays open (so a reader polling it wakes).
  void shutdown() const;
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void close();

 private:
  int fd_ = -1;
};

// A listening seqpacket socket bound to a path.
class SeqpacketListener {
 public:
  SeqpacketListener() = default;
  ~SeqpacketListener() { close(); }
  SeqpacketListener(SeqpacketListener&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
  }
  SeqpacketListener& operator=(SeqpacketListener&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.fd_;
      path_ = std::move(other.path_);
      other.fd_ = -1;
    }
    return *this;
  }
  SeqpacketListener(const SeqpacketListener&) = delete;

  // Binds and listens; the socket file gets `mode` (chmod on the path: fchmod does not apply
  // to a socket's file). A path where another listener answers is refused with EADDRINUSE; a
  // stale socket file of an ended server is replaced.
  static std::optional<SeqpacketListener> listen(const std::string& path, mode_t mode, int* error = nullptr);

  SeqpacketOutcome accept(SeqpacketSocket& connection, const SeqpacketWait& wait) const;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes and removes the socket file.
  void close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Waits until `fd` is readable or the wait ends; the building block of the other waits.
SeqpacketOutcome waitReadable(int fd, const SeqpacketWait& wait);

}  // namespace velmora::platform
