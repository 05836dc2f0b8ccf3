#include "remote_service/remote_service_server.h"

#include <cerrno>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/path_security.h"
#include "remote_service/pipe_protocol.h"

namespace orvane::remote {

using velmora::platform::SeqpacketListener;
using velmora::platform::SeqpacketOutcome;
using velmora::platform::SeqpacketSocket;
using velmora::platform::SeqpacketWait;
using Status = SeqpacketOutcome::Status;
using namespace std::chrono_literals;

RemoteServiceServer::RemoteServiceServer(ServiceConfig config, std::unique_ptr<SessionDirectory> directory, int stopFd)
    : config_(std::move(config)),
      log_(config_.stateFolder),
      refusals_(config_.refusalLogInterval),
      directory_(std::move(directory)),
      stopFd_(stopFd),
      host_(config_, log_) {}

RemoteServiceServer::~RemoteServiceServer() {
  host_.stop();
  host_.stop();
}

bool RemoteServiceServer::stopRequested() const {
  pollfd p{stopFd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool RemoteServiceServer::run(const std::function<void()>& ready) {
  auto announce = [&] {
    if (ready) ready();
  };
  log_.write("service_server_started");
  // The socket's folder is root's alone (systemd's RuntimeDirectory makes it so; a foreground
  // run makes it here), so nobody can put another socket in its place.
  const fs::path folder = config_.socketFolder;
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    log_.write("pipe_create_failed", static_cast<uint32_t>(errno));
    announce();
    return false;
  }
  if (!velmora::platform::isProtectedPath(folder)) {
    log_.write("pipe_create_failed", EACCES);
    announce();
    return false;
  }
  int error = 0;
  auto listener = SeqpacketListener::listen(config_.socketPath().string(), 0666, &error);
  if (!listener) {
    log_.write("pipe_create_failed", static_cast<uint32_t>(error));
    announce();
    return false;
  }
  listener_ = std::move(*listener);
  log_.write("pipe_created");
  announce();
  while (!stopRequested()) {
    SeqpacketSocket client;
    SeqpacketWait wait = SeqpacketWait::unlimited().orWake(stopFd_);
    wait.deadline = refusals_.nextSummary();
    SeqpacketOutcome accepted = listener_.accept(client, wait);
    if (accepted.status == Status::woken) break;
    if (accepted.status == Status::timeout) {
      writeRefusalSummaries(false);
      continue;
    }
    if (!accepted.ok()) {
      // Out of descriptors and the like: try again shortly rather than spin.
      velmora::platform::waitReadable(stopFd_, SeqpacketWait::within(100ms));
      continue;
    }
    serveClient(client);
  }
  writeRefusalSummaries(true);
  listener_.close();
  return true;
}

void RemoteServiceServer::refuseBusy() {
  SeqpacketSocket other;
  while (listener_.accept(other, SeqpacketWait::within(0ms)).ok()) {
    other.send(errorReply("service_busy"), SeqpacketWait::within(0ms));
    other.close();
  }
}

SeqpacketOutcome RemoteServiceServer::receive(const SeqpacketSocket& client, std::string& message, std::size_t limit,
                                              SeqpacketWait wait, bool withHost) {
  wait.orWake(stopFd_).orWake(listener_.fd());
  if (withHost) wait.orWake(host_.pidfd()).orWake(host_.outputFailedFd());
  for (;;) {
    SeqpacketOutcome outcome = client.receive(message, limit, wait);
    if (outcome.status == Status::woken && outcome.wokenFd == listener_.fd()) {
      refuseBusy();
      continue;
    }
    return outcome;
  }
}

void RemoteServiceServer::writeRefusalSummaries(bool all) {
  for (const auto& line : refusals_.summaries(RefusalLog::Clock::now(), all)) log_.write(line);
}

void RemoteServiceServer::serveClient(SeqpacketSocket& client) {
  ClientCheck check = verifyPipeClient(client, config_, *directory_);
  if (!check.accepted) {
    // A uid's first refusal of an interval (for each reason) is logged in full, the rest summed
    // up later.
    writeRefusalSummaries(false);
    const std::string reason = check.events.empty() ? std::string("unknown") : check.events.back().first;
    if (refusals_.take(check.uid.value_or(static_cast<uid_t>(-1)), reason, RefusalLog::Clock::now())) {
      log_.write("client_connected");
      for (const auto& [event, code] : check.events) log_.write(event, code);
      log_.write("unauthorized_client", check.code);
    }
    client.send(errorReply("unauthorized_client"), SeqpacketWait::within(2000ms));
    return;
  }
  log_.write("client_connected");
  std::string request;
  SeqpacketOutcome read = receive(client, request, kMaxRequestBytes, SeqpacketWait::unlimited(), false);
  if (!read.ok() || request.empty()) {
    log_.write("request_read_failed", static_cast<uint32_t>(read.ok() ? EMSGSIZE : read.error ? read.error : EIO));
    client.send(errorReply("invalid_request"), SeqpacketWait::within(2000ms));
    return;
  }
  if (mayLogRequestText(request))
    log_.write("request=" + escapeForLog(request));
  else
    log_.write("request_received");
  Request parsed = parseRequest(request);
  if (parsed.kind == Request::Kind::status) {
    log_.write("status_request");
    auto console = decimalConsoleSession(*directory_);
    client.send(statusReply(host_.running(), console ? console->id : kNoConsoleSession), SeqpacketWait::within(2000ms));
    return;
  }
  if (parsed.kind == Request::Kind::stopHost) {
    host_.stop();
    client.send(kStopReply, SeqpacketWait::within(2000ms));
    return;
  }
  if (parsed.kind != Request::Kind::startHost) {
    log_.write("invalid_request");
    client.send(errorReply("invalid_request"), SeqpacketWait::within(2000ms));
    return;
  }
  log_.write("regex_matched");
  if (!check.console || parsed.start.sessionId != check.console->id) {
    client.send(errorReply("invalid_session"), SeqpacketWait::within(2000ms));
    return;
  }
  // The request is the accepted program's own: still the process that connected, running the
  // checked file, and holding its end only as a close-on-exec descriptor (one inherited across
  // an exec, or none at all where a pid passed to it, means another program sent it).
  if (!check.peer || !check.peer->unchanged() || !service::holdsOwnEnd(check.peer->pid, client.fd())) {
    log_.write("verify_client_pid_failed", ESRCH);
    log_.write("unauthorized_client", ESRCH);
    client.send(errorReply("unauthorized_client"), SeqpacketWait::within(2000ms));
    return;
  }
  if (!host_.start(*check.console, parsed.start, check.xauthority)) {
    log_.write("host_start_failed", static_cast<uint32_t>(host_.lastError()));
    client.send(errorReply("host_start_rejected"), SeqpacketWait::within(2000ms));
    return;
  }
  log_.write("host_started");
  if (!client.send(kStartReply, SeqpacketWait::within(2000ms)).ok()) {
    host_.stop();
    return;
  }
  host_.attach(&client);
  relay(client);
  host_.detach();
}

void RemoteServiceServer::relay(SeqpacketSocket& client) {
  RelayLineBuffer lines;
  bool ended = false;
  while (!ended && host_.running()) {
    std::string message;
    SeqpacketOutcome read = receive(client, message, kMaxRelayMessageBytes, SeqpacketWait::unlimited(), true);
    if (!read.ok()) break;  // client gone, message too long, stop, or the host ended
    for (const auto& action : lines.take(message)) {
      if (action.kind == RelayLineBuffer::Action::Kind::end) {
        ended = true;
        break;
      }
      // A host that does not read keeps this write waiting; new clients are told busy meanwhile,
      // and the client's hang-up ends it.
      const int listener = listener_.fd();
      const SeqpacketWait wait = SeqpacketWait::unlimited()
                                     .orWake(stopFd_)
                                     .orWake(host_.pidfd())
                                     .orWake(host_.outputFailedFd())
                                     .orWake(listener);
      auto woken = [this, listener](int fd) {
        if (fd != listener) return false;
        refuseBusy();
        return true;
      };
      const bool forwarded =
          action.kind == RelayLineBuffer::Action::Kind::forward && host_.forward(action.line, wait, woken, client.fd());
      if (!forwarded) {
        host_.sendToClient(errorReply("invalid_host_command"));
        ended = true;
        break;
      }
    }
  }
  if (host_.outputFailed()) log_.write("relay_client_too_slow");
  uint32_t code = host_.stop();
  if (!host_.sendToClient(hostExitMessage(code))) return;
  auto deadline = velmora::platform::SeqpacketClock::now() + 1000ms;
  for (;;) {
    std::string message;
    SeqpacketOutcome read = receive(client, message, kMaxRelayMessageBytes, SeqpacketWait{deadline, {}}, false);
    if (!read.ok() || message == kHostExitAck) break;
  }
}

}  // namespace orvane::remote
