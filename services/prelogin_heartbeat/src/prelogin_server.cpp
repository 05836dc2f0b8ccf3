#include "prelogin_heartbeat/prelogin_server.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/path_security.h"

namespace orvane::prelogin {

using velmora::platform::SeqpacketClock;
using velmora::platform::SeqpacketListener;
using velmora::platform::SeqpacketOutcome;
using velmora::platform::SeqpacketSocket;
using velmora::platform::SeqpacketWait;
using namespace std::chrono_literals;

namespace {

// The kernel's overflow uid: what an id that does not map shows as.
constexpr uid_t kOverflowUid = 65534;
// Connections served side by side; more wait in the backlog.
constexpr std::size_t kMaxInFlight = 16;
// Refused connections kept open until their command has come, so the client reads "denied"
// rather than a failed send; beyond this many they are closed at once.
constexpr std::size_t kMaxRefusedHeld = 64;
// Connections taken from the backlog in one turn of the loop: a queue that never empties (a
// connect loop of anybody's) must not keep the turn from ending, as the admitted connections
// are served only at the start of the next.
constexpr std::size_t kAcceptsPerTurn = 4;
constexpr auto kCommandWait = 2000ms;
constexpr auto kCloseWait = 2000ms;

// Real, effective, saved and file-system uid of the process all equal to `uid`.
bool uidsAre(pid_t pid, uid_t uid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    int count = 0;
    long long value = 0;
    while (fields >> value) {
      if (value != static_cast<long long>(uid)) return false;
      ++count;
    }
    return count == 4;
  }
  return false;
}

}  // namespace

std::string verifyPreloginClient(const service::PeerProcess& peer, const PreloginConfig& config,
                                 velmora::platform::SessionDirectory& directory) {
  if (peer.uid == 0 || peer.uid == kOverflowUid) return {};
  if (!uidsAre(peer.pid, peer.uid)) return {};
  int error = 0;
  auto own = directory.sessionOfProcess(peer.pid, &error);
  auto console = directory.consoleSession();
  if (!own || !console || own->id != console->id || own->user != peer.uid || console->user != peer.uid) return {};

  if (config.programFolder.empty()) return {};
  const fs::path accepted = config.programFolder / config.acceptedClient;
  if (peer.image != accepted.string()) return {};
  // The same file, not one put in its place since the program started, and nobody but root
  // may swap it or any folder above it.
  int file = velmora::platform::openProtectedFile(accepted);
  if (file < 0) return {};
  struct stat expected {};
  const bool same =
      ::fstat(file, &expected) == 0 && expected.st_dev == peer.imageDevice && expected.st_ino == peer.imageInode;
  ::close(file);
  if (!same || !peer.unchanged()) return {};
  return std::to_string(peer.uid);
}

struct PreloginServer::Connection {
  enum class Phase { command, closing, refused };
  SeqpacketSocket socket;
  service::PeerProcess peer;
  std::string caller;
  Phase phase = Phase::command;
  SeqpacketClock::time_point deadline;
};

PreloginServer::PreloginServer(PreloginConfig config, PreloginState& state,
                               std::unique_ptr<velmora::platform::SessionDirectory> directory, int stopFd,
                               std::function<void()> onActivated)
    : config_(std::move(config)),
      state_(state),
      directory_(std::move(directory)),
      stopFd_(stopFd),
      onActivated_(std::move(onActivated)) {}

PreloginServer::~PreloginServer() = default;

bool PreloginServer::run(const std::function<void()>& ready) {
  auto announce = [&] {
    if (ready) ready();
  };
  // The socket's folder is root's alone, so nobody can put another socket in its place.
  std::optional<SeqpacketListener> listener;
  if ((::mkdir(config_.socketFolder.c_str(), 0755) == 0 || errno == EEXIST) &&
      velmora::platform::isProtectedPath(config_.socketFolder))
    listener = SeqpacketListener::listen(config_.socketPath().string(), 0666);
  announce();
  if (!listener) return false;
  // Out of descriptors and the like: accepting rests a moment rather than spin.
  std::optional<SeqpacketClock::time_point> acceptRest;
  for (;;) {
    auto now = SeqpacketClock::now();
    if (acceptRest && now >= *acceptRest) acceptRest.reset();
    const bool accepting = !acceptRest && served() < kMaxInFlight;
    std::vector<pollfd> fds = {{stopFd_, POLLIN, 0}, {accepting ? listener->fd() : -1, POLLIN, 0}};
    std::optional<SeqpacketClock::time_point> next = acceptRest;
    for (const auto& c : connections_) {
      fds.push_back({c->socket.fd(), POLLIN, 0});
      if (!next || c->deadline < *next) next = c->deadline;
    }
    int timeout = -1;
    if (next)
      timeout =
          static_cast<int>(std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(*next - now).count()));
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    now = SeqpacketClock::now();
    // Connections first, in the order they came, then the ones now waiting to be accepted.
    std::vector<std::unique_ptr<Connection>> kept;
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      Connection& c = *connections_[i];
      bool keep = fds[i + 2].revents ? serve(c) : now < c.deadline;
      if (keep) kept.push_back(std::move(connections_[i]));
    }
    connections_ = std::move(kept);
    if (!fds[1].revents) continue;
    for (std::size_t taken = 0; taken < kAcceptsPerTurn && served() < kMaxInFlight; ++taken) {
      SeqpacketSocket client;
      SeqpacketOutcome accepted = listener->accept(client, SeqpacketWait::within(0ms));
      if (accepted.status == SeqpacketOutcome::Status::timeout) break;
      if (!accepted.ok()) {
        acceptRest = SeqpacketClock::now() + 100ms;
        break;
      }
      admit(std::move(client));
    }
  }
  connections_.clear();
  listener->close();
  return true;
}

std::size_t PreloginServer::served() const {
  return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                [](const auto& c) { return c->phase != Connection::Phase::refused; }));
}

void PreloginServer::admit(SeqpacketSocket client) {
  auto connection = std::make_unique<Connection>();
  auto peer = service::PeerProcess::of(client.fd(), client.peerPidfd());
  if (peer) connection->caller = verifyPreloginClient(*peer, config_, *directory_);
  connection->socket = std::move(client);
  connection->deadline = SeqpacketClock::now() + kCommandWait;
  if (connection->caller.empty()) {
    // Refused before it says anything, so it holds nobody up.
    connection->socket.send("denied", SeqpacketWait::within(0ms));
    connection->phase = Connection::Phase::refused;
    if (connections_.size() - served() < kMaxRefusedHeld) connections_.push_back(std::move(connection));
    return;
  }
  connection->peer = std::move(*peer);
  connections_.push_back(std::move(connection));
}

bool PreloginServer::serve(Connection& c) {
  std::string message;
  SeqpacketOutcome read = c.socket.receive(message, kMaxCommandBytes, SeqpacketWait::within(0ms));
  if (read.status == SeqpacketOutcome::Status::timeout) return SeqpacketClock::now() < c.deadline;
  // The client read its reply and closed (or said more, or a refused one sent its command): done.
  if (c.phase != Connection::Phase::command) return false;
  // Too long, empty or cut off: closed without a reply.
  if (!read.ok() || message.empty()) return false;
  // Still the checked program in the process that connected, which sent this itself.
  const bool same = c.peer.unchanged() && service::holdsOwnEnd(c.peer.pid, c.socket.fd());
  const std::string reply = same ? state_.handleCommand(c.caller, message) : std::string("denied");
  // The new binding is in place whether or not the client takes the reply.
  if (reply == "activated" && onActivated_) onActivated_();
  // The reply is the first message towards the client, so there is room for it at once.
  if (!c.socket.send(reply, SeqpacketWait::within(0ms)).ok()) return false;
  // The client reads its reply and closes; its end is awaited so the next one is not cut short.
  c.phase = Connection::Phase::closing;
  c.deadline = SeqpacketClock::now() + kCloseWait;
  return true;
}

}  // namespace orvane::prelogin
