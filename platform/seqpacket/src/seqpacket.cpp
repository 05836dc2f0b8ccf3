#include "platform/seqpacket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace velmora::platform {
namespace {

using Status = SeqpacketOutcome::Status;

SeqpacketOutcome fail(int error) {
  if (error == EPIPE || error == ECONNRESET || error == ENOTCONN) return {Status::closed, error, -1};
  return {Status::failed, error, -1};
}

// Polls `fd` for `events` plus the wake descriptors, within the deadline.
SeqpacketOutcome pollFor(int fd, short events, const SeqpacketWait& wait) {
  std::vector<pollfd> fds;
  fds.push_back({fd, events, 0});
  for (int wake : wait.wakeFds) fds.push_back({wake, POLLIN, 0});
  for (;;) {
    int timeout = -1;
    if (wait.deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*wait.deadline - SeqpacketClock::now()).count();
      timeout = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {Status::failed, errno, -1};
    }
    // A wake descriptor wins over a ready socket: stopping must not wait behind traffic.
    for (std::size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents) return {Status::woken, 0, fds[i].fd};
    if (fds[0].revents & POLLNVAL) return {Status::failed, EBADF, -1};
    if (fds[0].revents) return {Status::ok, 0, -1};
    if (n == 0 && wait.deadline && SeqpacketClock::now() >= *wait.deadline) return {Status::timeout, ETIMEDOUT, -1};
  }
}

bool fillAddress(const std::string& path, sockaddr_un& address, int* error) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos) {
    if (error) *error = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

SeqpacketOutcome waitReadable(int fd, const SeqpacketWait& wait) { return pollFor(fd, POLLIN, wait); }

SeqpacketSocket& SeqpacketSocket::operator=(SeqpacketSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

void SeqpacketSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

SeqpacketSocket SeqpacketSocket::connect(const std::string& path, int* error) {
  sockaddr_un address;
  if (!fillAddress(path, address, error)) return {};
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = errno;
    return {};
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (error) *error = errno;
    ::close(fd);
    return {};
  }
  if (error) *error = 0;
  return SeqpacketSocket(fd);
}

SeqpacketSocket SeqpacketSocket::connect(const std::string& path, int* error, const SeqpacketWait& wait) {
  sockaddr_un address;
  if (!fillAddress(path, address, error)) return {};
  // A full backlog is waited out inside the kernel, which lets waiting connects in as the
  // listener accepts. Trying again after a pause would leave every connect of a flood ahead of
  // this one. With wake descriptors the wait goes in slices, and they are looked at in between.
  constexpr std::chrono::milliseconds kSlice{50};
  std::vector<pollfd> wakes;
  for (int wake : wait.wakeFds) wakes.push_back({wake, POLLIN, 0});
  for (;;) {
    std::chrono::milliseconds step{0};  // no limit
    if (wait.deadline) {
      step = std::chrono::ceil<std::chrono::milliseconds>(*wait.deadline - SeqpacketClock::now());
      if (step.count() <= 0) {
        if (error) *error = EAGAIN;
        return {};
      }
    }
    if (!wakes.empty()) step = step.count() > 0 ? std::min(step, kSlice) : kSlice;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (error) *error = errno;
      return {};
    }
    const timeval limit{static_cast<time_t>(step.count() / 1000), static_cast<suseconds_t>(step.count() % 1000 * 1000)};
    const timeval none{0, 0};
    int failure = 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      failure = errno;
    } else if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0 ||
               ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      failure = errno;
    } else {
      if (error) *error = 0;
      return SeqpacketSocket(fd);
    }
    ::close(fd);
    // EAGAIN: the slice ran out with the backlog still full.
    if (failure != EAGAIN && failure != EINTR) {
      if (error) *error = failure;
      return {};
    }
    if (error) *error = EAGAIN;
    if (!wakes.empty() && ::poll(wakes.data(), wakes.size(), 0) > 0) return {};
  }
}

std::pair<SeqpacketSocket, SeqpacketSocket> SeqpacketSocket::pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {SeqpacketSocket(fds[0]), SeqpacketSocket(fds[1])};
}

SeqpacketOutcome SeqpacketSocket::send(std::string_view message, const SeqpacketWait& wait) const {
  if (fd_ < 0) return {Status::failed, EBADF, -1};
  for (;;) {
    ssize_t n = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      // A seqpacket send is all or nothing; a short count would be a kernel surprise.
      if (static_cast<std::size_t>(n) != message.size()) return {Status::failed, EMSGSIZE, -1};
      return {Status::ok, 0, -1};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(errno);
    SeqpacketOutcome ready = pollFor(fd_, POLLOUT, wait);
    if (!ready.ok()) return ready;
  }
}

SeqpacketOutcome SeqpacketSocket::receive(std::string& message, std::size_t limit, const SeqpacketWait& wait) const {
  message.clear();
  if (fd_ < 0) return {Status::failed, EBADF, -1};
  std::string buffer(limit + 1, '\0');
  bool resetSeen = false;
  for (;;) {
    // MSG_TRUNC makes recv return the message's real length, so a cut is seen.
    ssize_t n = ::recv(fd_, buffer.data(), limit, MSG_TRUNC | MSG_DONTWAIT);
    if (n > 0) {
      if (static_cast<std::size_t>(n) > limit) return {Status::tooLong, EMSGSIZE, -1};
      buffer.resize(static_cast<std::size_t>(n));
      message = std::move(buffer);
      return {Status::ok, 0, -1};
    }
    if (n == 0) return {Status::closed, 0, -1};
    if (errno == EINTR) continue;
    // A peer that closed with our message unread reports ECONNRESET once, ahead of what it
    // had sent: the next receive still gets that (a refusal sent before closing).
    if (errno == ECONNRESET && !resetSeen) {
      resetSeen = true;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(errno);
    SeqpacketOutcome ready = pollFor(fd_, POLLIN, wait);
    if (!ready.ok()) return ready;
  }
}

std::optional<SeqpacketPeer> SeqpacketSocket::peer() const {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return SeqpacketPeer{credentials.pid, credentials.uid, credentials.gid};
}

int SeqpacketSocket::peerPidfd() const {
  int pidfd = -1;
  socklen_t size = sizeof pidfd;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) != 0) return -1;
  return pidfd;
}

void SeqpacketSocket::shutdown() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::optional<SeqpacketListener> SeqpacketListener::listen(const std::string& path, mode_t mode, int* error) {
  sockaddr_un address;
  if (!fillAddress(path, address, error)) return std::nullopt;
  // A live listener keeps its name; only a file nobody answers on is stale.
  int probeError = 0;
  if (SeqpacketSocket::connect(path, &probeError).valid() || probeError == EAGAIN) {
    if (error) *error = EADDRINUSE;
    return std::nullopt;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Only our own stale socket goes: another user's file there is not ours to remove.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
      if (error) *error = EEXIST;
      return std::nullopt;
    }
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = errno;
    return std::nullopt;
  }
  // The mode comes last: a client that can open the file finds a listener behind it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0 ||
      ::chmod(path.c_str(), mode) != 0) {
    if (error) *error = errno;
    ::close(fd);
    return std::nullopt;
  }
  SeqpacketListener listener;
  listener.fd_ = fd;
  listener.path_ = path;
  if (error) *error = 0;
  return listener;
}

SeqpacketOutcome SeqpacketListener::accept(SeqpacketSocket& connection, const SeqpacketWait& wait) const {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      connection = SeqpacketSocket(fd);
      return {Status::ok, 0, -1};
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {Status::failed, errno, -1};
    SeqpacketOutcome ready = pollFor(fd_, POLLIN, wait);
    if (!ready.ok()) return ready;
  }
}

void SeqpacketListener::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace velmora::platform
