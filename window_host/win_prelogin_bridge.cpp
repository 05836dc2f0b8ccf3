#include "win_prelogin_bridge.h"

#include <cerrno>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/seqpacket.h"
#include "platform/systemd_units.h"

namespace velmora::host {

using platform::SeqpacketSocket;
using platform::SeqpacketWait;

namespace {

constexpr std::size_t kMaxMessageBytes = 1024;

}  // namespace

std::string sendPreloginCommand(const std::string& command, const WinPreloginOptions& options) {
  if (command.empty() || command.size() > kMaxMessageBytes) return "invalid";
  int error = 0;
  // A backlog that others' connections fill for a moment is waited out, as a write would be.
  SeqpacketSocket socket =
      SeqpacketSocket::connect(options.socketPath, &error, SeqpacketWait::within(options.writeLimit));
  if (!socket.valid()) {
    if (error == EACCES || error == EPERM) return "pipe_access_denied";
    // Something at that path that is not a message socket.
    if (error == EPROTOTYPE) return "pipe_mode_failed";
    return "pipe_unavailable";
  }
  // Whoever listens there must be the service systemd runs, not a program that took the name.
  auto peer = socket.peer();
  auto servicePid = options.servicePid ? options.servicePid() : platform::runningServiceMainPid(kPreloginUnit);
  if (!peer || !servicePid || peer->pid != *servicePid) return "pipe_server_unverified";
  if (!socket.send(command, SeqpacketWait::within(options.writeLimit)).ok()) return "pipe_write_failed";
  std::string reply;
  if (!socket.receive(reply, kMaxMessageBytes, SeqpacketWait::within(options.replyLimit)).ok() || reply.empty())
    return "pipe_reply_unavailable";
  return reply;
}

WinPreloginBridge::WinPreloginBridge(channels::BinaryMessenger& messenger, WinPreloginOptions options)
    : options_(std::move(options)), channel_(messenger, kPreloginHeartbeatChannel) {
  done_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  doneNotifier_ = std::make_unique<QSocketNotifier>(done_, QSocketNotifier::Read);
  connect(doneNotifier_.get(), &QSocketNotifier::activated, this, [this] {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(done_, &count, sizeof count);
    complete();
  });
  channel_.setMethodCallHandler(
      [this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
        handle(call, std::move(result));
      });
}

WinPreloginBridge::~WinPreloginBridge() {
  channel_.setMethodCallHandler(nullptr);
  if (worker_.joinable()) worker_.join();
  pending_.reset();
  doneNotifier_.reset();
  ::close(done_);
}

void WinPreloginBridge::handle(const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
  if (call.method != "command" || !call.arguments.is<std::string>()) {
    result->notImplemented();
    return;
  }
  if (pending_) {
    result->error("busy", "");
    return;
  }
  pending_ = std::move(result);
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([this, text = call.arguments.as<std::string>()] {
    reply_ = sendPreloginCommand(text, options_);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(done_, &one, sizeof one);
  });
}

void WinPreloginBridge::complete() {
  if (!pending_) return;
  if (worker_.joinable()) worker_.join();
  auto result = std::move(pending_);
  result->success(channels::EncodableValue(std::string(reply_)));
}

}  // namespace velmora::host
