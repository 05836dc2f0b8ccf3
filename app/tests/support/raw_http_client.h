#pragma once

// A raw HTTP/1.1 client for tests over 127.0.0.1: exact bytes out, reading only when asked (so a
// server writing to it meets back-pressure), and a strict reader of the replies that come back.
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "qt_test_support.h"

namespace raw_http {

using testing_support::spinUntil;

struct Reply {
  int status = 0;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  std::optional<std::string> header(std::string name) const {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [key, value] : headers) {
      std::string lower = key;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == name) return value;
    }
    return std::nullopt;
  }
};

// A strict reader of one response at the front of `buffer`; nothing while it is incomplete.
// `noBody` for replies to HEAD. A body without length or chunking runs to `eof`.
inline std::optional<Reply> takeReply(std::string& buffer, bool noBody, bool eof) {
  const std::size_t headEnd = buffer.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  Reply reply;
  std::size_t lineEnd = buffer.find("\r\n");
  const std::string statusLine = buffer.substr(0, lineEnd);
  reply.version = statusLine.substr(0, 8);
  reply.status = std::stoi(statusLine.substr(9, 3));
  std::size_t pos = lineEnd + 2;
  while (pos < headEnd) {
    lineEnd = buffer.find("\r\n", pos);
    const std::string line = buffer.substr(pos, lineEnd - pos);
    const std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace_back(line.substr(0, colon), value);
    pos = lineEnd + 2;
  }
  std::size_t bodyStart = headEnd + 4;
  const bool bodyless =
      noBody || reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200);
  if (bodyless) {
    buffer.erase(0, bodyStart);
    return reply;
  }
  if (auto te = reply.header("transfer-encoding")) {
    EXPECT_EQ(*te, "chunked");
    reply.chunked = true;
    std::size_t at = bodyStart;
    for (;;) {
      const std::size_t sizeEnd = buffer.find("\r\n", at);
      if (sizeEnd == std::string::npos) return std::nullopt;
      const std::size_t size = std::stoul(buffer.substr(at, sizeEnd - at), nullptr, 16);
      if (buffer.size() < sizeEnd + 2 + size + 2) return std::nullopt;
      EXPECT_EQ(buffer.substr(sizeEnd + 2 + size, 2), "\r\n");
      reply.body.append(buffer, sizeEnd + 2, size);
      at = sizeEnd + 2 + size + 2;
      if (size == 0) break;
    }
    buffer.erase(0, at);
    return reply;
  }
  if (auto length = reply.header("content-length")) {
    const std::size_t size = std::stoul(*length);
    if (buffer.size() < bodyStart + size) return std::nullopt;
    reply.body = buffer.substr(bodyStart, size);
    buffer.erase(0, bodyStart + size);
    return reply;
  }
  if (!eof) return std::nullopt;
  reply.body = buffer.substr(bodyStart);
  buffer.clear();
  return reply;
}

// A client on a plain non-blocking socket, for exact bytes and exact control over reading.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!connected_) connectError_ = errno;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~RawClient() { closeNow(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // The errno of a failed connect (ECONNREFUSED: nothing listens on the port), else 0.
  int connectError() const { return connectError_; }
  void closeNow() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sends as much as the socket takes now.
  std::size_t sendSome(std::string_view bytes) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return sent > 0 ? static_cast<std::size_t>(sent) : 0;
  }
  bool send(std::string_view bytes, int timeoutMs = 5000) {
    std::size_t done = 0;
    return spinUntil(
        [&] {
          done += sendSome(bytes.substr(done));
          return done == bytes.size();
        },
        timeoutMs);
  }

  // Pulls what has arrived; notes the end of the stream.
  void pull() {
    char chunk[256 * 1024];
    for (;;) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got > 0) {
        buffer.append(chunk, static_cast<std::size_t>(got));
        received += static_cast<std::size_t>(got);
        continue;
      }
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ended = true;
      return;
    }
  }
  std::optional<Reply> reply(bool noBody = false, int timeoutMs = 5000) {
    std::optional<Reply> out;
    spinUntil(
        [&] {
          if (out) return true;  // spinUntil asks once more at the end
          pull();
          out = takeReply(buffer, noBody, ended);
          return out.has_value() || (ended && buffer.empty());
        },
        timeoutMs);
    return out;
  }
  bool waitEnded(int timeoutMs = 5000) {
    return spinUntil(
        [&] {
          pull();
          return ended;
        },
        timeoutMs);
  }
  // True when the server has cut or closed the connection by now (no waiting).
  bool endedNow() {
    pull();
    return ended;
  }

  std::string buffer;
  std::size_t received = 0;
  bool ended = false;

 private:
  int fd_ = -1;
  bool connected_ = false;
  int connectError_ = 0;
};

}  // namespace raw_http
