#include "common/tcp_forwarder.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/loopback_address.h"

namespace testing_support {

namespace {

// One joined pair; `pending[i]` holds bytes read from side i not yet written to the other.
struct Pair {
  int fd[2] = {-1, -1};
  std::string pending[2];
  bool done = false;
};
}  // namespace

TcpForwarder::TcpForwarder(uint16_t target_port) : target_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("tcp forwarder: no socket");
  sockaddr_in own = loopback(0);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("tcp forwarder: bind");
  socklen_t size = sizeof own;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&own), &size);
  port_ = ntohs(own.sin_port);
  thread_ = std::thread([this] { loop(); });
}

TcpForwarder::~TcpForwarder() {
  frozen_ = true;
  const char byte = 1;
  if (::write(wake_[1], &byte, 1) < 0) {
  }
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TcpForwarder::freeze() {
  frozen_ = true;
  // Wakes the loop so that it stops watching the joined connections at once.
  const char byte = 0;
  if (::write(wake_[1], &byte, 1) < 0) {
  }
}

void TcpForwarder::loop() {
  std::vector<Pair> pairs;
  std::vector<int> held;  // accepted while frozen: kept open, never joined
  char buffer[65536];
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    const bool frozen = frozen_;
    if (!frozen) {
      for (const Pair& p : pairs) {
        for (int side = 0; side < 2; ++side) {
          short events = p.pending[side].empty() ? POLLIN : 0;
          if (!p.pending[1 - side].empty()) events |= POLLOUT;
          fds.push_back({p.fd[side], events, 0});
        }
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      char byte = 0;
      if (::read(wake_[0], &byte, 1) == 1 && byte == 1) break;
    }
    if (fds[1].revents & POLLIN) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client >= 0) {
        ++accepted_;
        if (frozen_) {
          held.push_back(client);
        } else {
          const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          const sockaddr_in target = loopback(target_);
          if (upstream < 0 || ::connect(upstream, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            if (upstream >= 0) ::close(upstream);
            ::close(client);
          } else {
            ::fcntl(upstream, F_SETFL, ::fcntl(upstream, F_GETFL) | O_NONBLOCK);
            Pair p;
            p.fd[0] = client;
            p.fd[1] = upstream;
            pairs.push_back(std::move(p));
          }
        }
      }
    }
    if (frozen) continue;
    for (size_t i = 0; i < pairs.size() && 2 + 2 * i < fds.size(); ++i) {
      Pair& p = pairs[i];
      for (int side = 0; side < 2 && !p.done; ++side) {
        const short revents = fds[2 + 2 * i + side].revents;
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = ::read(p.fd[side], buffer, sizeof buffer);
          if (n > 0) {
            p.pending[side].append(buffer, static_cast<size_t>(n));
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            p.done = true;
          }
        }
        if ((revents & POLLOUT) && !p.pending[1 - side].empty()) {
          std::string& out = p.pending[1 - side];
          size_t size = out.size();
          if (side == 0) {
            const uint64_t sent = to_clients_;
            const uint64_t limit = std::min(cut_.load(), freeze_at_.load());
            size = static_cast<size_t>(std::min<uint64_t>(size, limit - std::min(limit, sent)));
          }
          const ssize_t n = size == 0 ? 0 : ::send(p.fd[side], out.data(), size, MSG_NOSIGNAL);
          if (n > 0) {
            out.erase(0, static_cast<size_t>(n));
            if (side == 0) to_clients_ += static_cast<uint64_t>(n);
          } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            p.done = true;
          }
          if (side == 0 && to_clients_ >= cut_) {
            for (Pair& other : pairs) other.done = true;
          }
          if (side == 0 && to_clients_ >= freeze_at_) frozen_ = true;
        }
      }
    }
    // A side that ended closes the pair as a whole: both peers see the connection end.
    for (auto it = pairs.begin(); it != pairs.end();) {
      if (it->done) {
        ::close(it->fd[0]);
        ::close(it->fd[1]);
        it = pairs.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Pair& p : pairs) {
    ::close(p.fd[0]);
    ::close(p.fd[1]);
  }
  for (int fd : held) ::close(fd);
}

}  // namespace testing_support
