#include "service_client.h"

#include <cerrno>
#include <optional>
#include <poll.h>
#include <string_view>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "platform/seqpacket.h"
#include "remote_service/pipe_protocol.h"

namespace orvane::remote {
namespace {

using velmora::platform::SeqpacketSocket;
using velmora::platform::SeqpacketWait;
using Status = velmora::platform::SeqpacketOutcome::Status;
using namespace std::chrono_literals;

// Reads standard input a line at a time, keeping what follows the line feed.
class LineInput {
 public:
  // `wake` readable ends the wait for input as if it had ended.
  LineInput(int fd, int wake = -1) : fd_(fd), wake_(wake) {}
  void setWake(int wake) { wake_ = wake; }
  // The next line without its line feed; nothing at the end of input. A line longer than
  // `limit` is returned cut at limit + 1 bytes so the caller sees it is too long.
  std::optional<std::string> next(std::size_t limit) {
    for (;;) {
      std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      if (buffer_.size() > limit) {
        std::string line = buffer_.substr(0, limit + 1);
        return line;
      }
      if (ended_) {
        if (buffer_.empty()) return std::nullopt;
        std::string line;
        line.swap(buffer_);
        return line;
      }
      if (wake_ >= 0) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          ended_ = true;
          continue;
        }
        if (fds[1].revents) return std::nullopt;
      }
      char chunk[16384];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        ended_ = true;
      else
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  int wake_;
  std::string buffer_;
  bool ended_ = false;
};

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int failWith(int err, const char* word) {
  writeAll(err, std::string(word) + "\n");
  return 2;
}

bool isExitNotice(std::string_view message) {
  if (message.size() <= kHostExitPrefix.size() || message.substr(0, kHostExitPrefix.size()) != kHostExitPrefix)
    return false;
  for (char c : message.substr(kHostExitPrefix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

int runServiceClient(const std::string& socketPath, int in, int out, int err) {
  LineInput input(in);
  std::optional<std::string> request = input.next(kMaxRequestBytes);
  if (!request || request->empty() || request->size() > kMaxRequestBytes) return failWith(err, "invalid_request");
  int error = 0;
  // A backlog that others' connections fill for a moment is waited out, as a write would be.
  SeqpacketSocket socket = SeqpacketSocket::connect(socketPath, &error, SeqpacketWait::within(2000ms));
  if (!socket.valid()) return failWith(err, error == EPROTOTYPE ? "service_protocol_error" : "service_unavailable");
  // Only root's service is talked to, never a socket someone else put there.
  auto peer = socket.peer();
  if (!peer || peer->uid != 0) return failWith(err, "service_unavailable");
  auto sent = socket.send(*request, SeqpacketWait::within(2000ms));
  std::string reply;
  // A busy or refusing service may have answered and closed before the request arrived.
  auto read = socket.receive(reply, kMaxRequestBytes, SeqpacketWait::unlimited());
  if (!read.ok()) return failWith(err, sent.ok() ? "service_read_failed" : "service_write_failed");
  if (reply == errorReply("service_busy")) return failWith(err, "service_unavailable");
  if (!writeAll(out, reply + "\n")) return 2;
  const bool relay = request->size() > 16 && request->find(R"("op":"start_host")") != std::string::npos &&
                     reply.find(R"("host_running":true)") != std::string::npos;
  if (!relay) return 0;

  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int readerDone = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread reader([&socket, out, stop, readerDone] {
    std::string message;
    for (;;) {
      auto got = socket.receive(message, kMaxRelayMessageBytes, SeqpacketWait::unlimited().orWake(stop));
      if (!got.ok() || message.empty()) break;
      writeAll(out, message);
      if (isExitNotice(message)) break;
    }
    // The session is over: the input side stops waiting too.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(readerDone, &one, sizeof one);
  });
  input.setWake(readerDone);
  bool waitForExit = false;
  while (auto line = input.next(kMaxHostLineBytes + 1)) {
    std::string message = *line + "\n";
    if (!socket.send(message, SeqpacketWait::within(2000ms)).ok()) break;
    // After the end line the service sends the host's last output and its exit: print them.
    if (message == kEndLine) {
      waitForExit = true;
      break;
    }
  }
  if (!waitForExit) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop, &one, sizeof one);
  }
  reader.join();
  ::close(stop);
  ::close(readerDone);
  return 0;
}

}  // namespace orvane::remote
