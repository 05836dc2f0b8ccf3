#include "misbehaving_server/misbehaving_http_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

RawResponse RawResponse::of(int status, const std::vector<std::string>& headers, const std::string& body, bool head) {
  RawResponse response;
  response.bytes = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  bool hasLength = false;
  for (const std::string& header : headers) {
    response.bytes += header + "\r\n";
    hasLength = hasLength || lower(header).rfind("content-length:", 0) == 0 ||
                lower(header).rfind("transfer-encoding:", 0) == 0;
  }
  if (!hasLength) response.bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  response.bytes += "\r\n";
  if (!head) response.bytes += body;
  return response;
}

RawResponse RawResponse::chunks(int status, const std::vector<std::string>& headers, const std::string& body,
                                std::size_t piece) {
  RawResponse response;
  response.bytes = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const std::string& header : headers) response.bytes += header + "\r\n";
  response.bytes += "Transfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (std::size_t offset = 0; offset < body.size(); offset += piece) {
    const std::size_t n = std::min(piece, body.size() - offset);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    response.bytes += size;
    response.bytes.append(body, offset, n);
    response.bytes += "\r\n";
  }
  response.bytes += "0\r\n\r\n";
  return response;
}

RawResponse RawResponse::archive(const std::string& stream, std::int64_t files, std::int64_t bytes,
                                 const std::vector<std::string>& moreHeaders) {
  std::vector<std::string> headers = {"Content-Type: application/vnd.velmora.vmar",
                                      "X-Archive-Bytes: " + std::to_string(bytes),
                                      "X-Archive-Files: " + std::to_string(files)};
  headers.insert(headers.end(), moreHeaders.begin(), moreHeaders.end());
  return chunks(200, headers, stream);
}

MisbehavingHttpServer::MisbehavingHttpServer(Script script, HeadScript beforeBody)
    : script_(std::move(script)), beforeBody_(std::move(beforeBody)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
    throw std::runtime_error("misbehaving server cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

MisbehavingHttpServer::~MisbehavingHttpServer() { stop(); }

void MisbehavingHttpServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
}

std::string MisbehavingHttpServer::url(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + target;
}

std::vector<RawRequest> MisbehavingHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int MisbehavingHttpServer::hangUps() const {
  std::lock_guard lock(mutex_);
  return hangUps_;
}

void MisbehavingHttpServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void MisbehavingHttpServer::serve(int fd) {
  std::string buffer;
  char chunk[65536];
  bool open = true;
  while (open) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) {
        open = false;
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    if (!open) break;
    RawRequest request;
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    std::size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const std::size_t space = first.find(' ');
    request.method = first.substr(0, space);
    request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
    while (lineEnd != std::string::npos) {
      const std::size_t next = head.find("\r\n", lineEnd + 2);
      const std::string line =
          head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
      lineEnd = next;
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers[lower(line.substr(0, colon))] = value;
    }
    if (beforeBody_) {
      if (std::optional<RawResponse> early = beforeBody_(request)) {
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
        }
        sendAll(fd, early->bytes.data(), early->bytes.size());
        // The body is read away unseen until the peer stops, so that the reply is never lost
        // to a reset.
        while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
        }
        break;
      }
    }
    if (lower(request.header("transfer-encoding")) == "chunked") {
      request.chunked = true;
      // Chunk sizes, data and trailers up to the empty last chunk.
      auto readLine = [&](std::string& line) {
        std::size_t at;
        while ((at = buffer.find("\r\n")) == std::string::npos) {
          const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
          if (got <= 0) return false;
          buffer.append(chunk, static_cast<std::size_t>(got));
        }
        line = buffer.substr(0, at);
        buffer.erase(0, at + 2);
        return true;
      };
      std::string line;
      bool complete = false;
      while (readLine(line)) {
        const std::size_t size = std::stoull(line, nullptr, 16);
        if (size == 0) {
          while (readLine(line) && !line.empty()) {
          }
          complete = true;
          break;
        }
        while (buffer.size() < size + 2) {
          const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
          if (got <= 0) break;
          buffer.append(chunk, static_cast<std::size_t>(got));
        }
        if (buffer.size() < size + 2) break;
        request.body.append(buffer, 0, size);
        buffer.erase(0, size + 2);
      }
      if (!complete) open = false;
    } else if (request.has("content-length")) {
      const std::size_t length = std::stoull(request.header("content-length"));
      while (buffer.size() < length) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(got));
      }
      request.body = buffer.substr(0, std::min(length, buffer.size()));
      buffer.erase(0, request.body.size());
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const RawResponse response = script_(request);
    const std::size_t size = std::min(response.bytes.size(), response.sendOnly.value_or(response.bytes.size()));
    if (!sendAll(fd, response.bytes.data(), size)) break;
    if (response.untilHangUp) {
      // Whatever the client still sends is read away; its end is the hang-up.
      for (;;) {
        {
          std::lock_guard lock(mutex_);
          if (stopping_) break;
        }
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0) continue;
        if (::recv(fd, chunk, sizeof chunk, 0) > 0) continue;
        std::lock_guard lock(mutex_);
        if (!stopping_) ++hangUps_;
        break;
      }
      break;
    }
    if (response.stall) {
      std::unique_lock lock(mutex_);
      stopped_.wait(lock, [this] { return stopping_; });
      break;
    }
    if (response.close || response.sendOnly) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  std::lock_guard lock(mutex_);
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  ::close(fd);
}

}  // namespace testing_support
