#include "prelogin_heartbeat/prelogin_server.h"

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/path_security.h"
#include "service_common/peer_process.h"

namespace orvane::prelogin {

using velmora::platform::SeqpacketListener;
using velmora::platform::SeqpacketOutcome;
using velmora::platform::SeqpacketSocket;
using velmora::platform::SeqpacketWait;
using namespace std::chrono_literals;

namespace {

// The kernel's overflow uid: what an id that does not map shows as.
constexpr uid_t kOverflowUid = 65534;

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

// Still the process that connected (a kernel without SO_PEERPIDFD gives no pidfd to ask).
bool stillAlive(int pidfd) { return pidfd < 0 || service::pidfdAlive(pidfd); }

}  // namespace

std::string verifyPreloginClient(const SeqpacketSocket& client, const PreloginConfig& config,
                                 velmora::platform::SessionDirectory& directory) {
  auto peer = client.peer();
  if (!peer || peer->pid <= 0 || peer->uid == 0 || peer->uid == kOverflowUid) return {};
  int pidfd = client.peerPidfd();
  struct PidfdCloser {
    int fd;
    ~PidfdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closer{pidfd};
  if (!uidsAre(peer->pid, peer->uid)) return {};

  int error = 0;
  auto own = directory.sessionOfProcess(peer->pid, &error);
  auto console = directory.consoleSession();
  if (!own || !console || own->id != console->id || own->user != peer->uid || console->user != peer->uid) return {};

  const fs::path accepted = config.programFolder / config.acceptedClient;
  const std::string exeLink = "/proc/" + std::to_string(peer->pid) + "/exe";
  std::string image(4096, '\0');
  ssize_t n = ::readlink(exeLink.c_str(), image.data(), image.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= image.size()) return {};
  image.resize(static_cast<std::size_t>(n));
  if (config.programFolder.empty() || image != accepted.string()) return {};
  // The same file, not one put in its place since the program started.
  struct stat running {
  }, expected{};
  if (::stat(exeLink.c_str(), &running) != 0 || ::lstat(accepted.c_str(), &expected) != 0 ||
      !S_ISREG(expected.st_mode) || running.st_dev != expected.st_dev || running.st_ino != expected.st_ino)
    return {};
  // Nobody but root may swap the program or its folder.
  if (!velmora::platform::isProtectedPath(config.programFolder) ||
      !velmora::platform::isProtectedPath(config.programFolder.parent_path()) ||
      !velmora::platform::isProtectedPath(accepted))
    return {};
  if (!stillAlive(pidfd)) return {};
  return std::to_string(peer->uid);
}

PreloginServer::PreloginServer(PreloginConfig config, PreloginState& state,
                               std::unique_ptr<velmora::platform::SessionDirectory> directory, int stopFd,
                               std::function<void()> onActivated)
    : config_(std::move(config)),
      state_(state),
      directory_(std::move(directory)),
      stopFd_(stopFd),
      onActivated_(std::move(onActivated)) {}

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
  for (;;) {
    SeqpacketSocket client;
    SeqpacketOutcome accepted = listener->accept(client, SeqpacketWait::unlimited().orWake(stopFd_));
    if (accepted.status == SeqpacketOutcome::Status::woken) break;
    if (!accepted.ok()) {
      // Out of descriptors and the like: try again shortly rather than spin.
      if (velmora::platform::waitReadable(stopFd_, SeqpacketWait::within(100ms)).status == SeqpacketOutcome::Status::ok)
        break;
      continue;
    }
    serve(client);
  }
  listener->close();
  return true;
}

void PreloginServer::serve(SeqpacketSocket& client) {
  std::string command;
  SeqpacketOutcome read = client.receive(command, kMaxCommandBytes, SeqpacketWait::within(2000ms).orWake(stopFd_));
  // Too long, empty, late or cut off: closed without a reply.
  if (!read.ok() || command.empty()) return;
  const std::string caller = verifyPreloginClient(client, config_, *directory_);
  const std::string reply = caller.empty() ? std::string("denied") : state_.handleCommand(caller, command);
  // The new binding is in place whether or not the client takes the reply.
  if (reply == "activated" && onActivated_) onActivated_();
  if (!client.send(reply, SeqpacketWait::within(2000ms).orWake(stopFd_)).ok()) return;
  // The client reads its reply and closes; its end is awaited so the next one is not cut short.
  std::string rest;
  client.receive(rest, kMaxCommandBytes, SeqpacketWait::within(2000ms).orWake(stopFd_));
}

}  // namespace orvane::prelogin
