#include "remote_service/client_check.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/path_security.h"
#include "remote_service/pipe_protocol.h"
#include "service_common/peer_process.h"

namespace orvane::remote {

std::optional<std::string> startingEnvironmentValue(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The fields after the program's name, which may hold blanks and parentheses itself; the
  // environment's bounds are fields 50 and 51.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  unsigned long long start = 0, end = 0;
  for (int number = 3; fields >> field && number <= 51; ++number) {
    if (number == 50) start = std::strtoull(field.c_str(), nullptr, 10);
    if (number == 51) end = std::strtoull(field.c_str(), nullptr, 10);
  }
  if (start == 0 || end <= start || end - start > (1u << 20)) return std::nullopt;
  std::string environment(end - start, '\0');
  iovec local{environment.data(), environment.size()};
  iovec remote{reinterpret_cast<void*>(start), environment.size()};
  ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
  if (n <= 0) return std::nullopt;
  environment.resize(static_cast<std::size_t>(n));
  auto value = environmentValue(environment, name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

std::optional<ConsoleSession> decimalConsoleSession(SessionDirectory& directory) {
  auto session = directory.consoleSession();
  if (!session) return std::nullopt;
  auto id = decimalSessionId(session->id);
  if (!id) return std::nullopt;
  return ConsoleSession{*id, *session};
}

ClientCheck verifyPipeClient(const velmora::platform::SeqpacketSocket& client, const ServiceConfig& config,
                             SessionDirectory& directory) {
  ClientCheck check;
  auto refuse = [&](const char* event, uint32_t code) {
    check.events.emplace_back(event, code);
    check.code = code;
    return std::move(check);
  };
  if (auto credentials = client.peer()) check.uid = credentials->uid;
  // The connecting process is pinned at once: by SO_PEERPIDFD, or where the kernel has none by
  // a pidfd opened now (a pid already passed on shows later as not holding the connection).
  auto peer = service::PeerProcess::of(client.fd(), client.peerPidfd());
  if (!peer) return refuse("verify_client_pid_failed", errno ? static_cast<uint32_t>(errno) : ESRCH);

  int sessionError = 0;
  auto own = directory.sessionOfProcess(peer->pid, &sessionError);
  std::optional<uint32_t> ownId = own ? decimalSessionId(own->id) : std::nullopt;
  if (!ownId) return refuse("verify_client_session_failed", sessionError ? sessionError : ESRCH);
  auto console = decimalConsoleSession(directory);
  if (!console) return refuse("verify_client_no_console", ENXIO);
  // Another user's active session (a second seat, ssh) may not start a host in the console
  // user's session: the peer must be the console user, in that user's own session.
  if (peer->uid != console->session.user || own->user != peer->uid) return refuse("verify_client_wrong_user", EPERM);
  if (*ownId != console->id && own->state != "active")
    return refuse("verify_client_wrong_session", *ownId * 65536u + (console->id % 65536u));

  const std::string& image = peer->image;
  std::size_t slash = image.rfind('/');
  if (slash == std::string::npos) return refuse("verify_client_no_filename", EINVAL);
  std::string folder = slash == 0 ? "/" : image.substr(0, slash);
  if (config.programFolder.empty() || folder != config.programFolder.string()) {
    check.events.emplace_back("verify_client_wrong_directory", 0);
    return refuse("verify_client_wrong_directory_error", EACCES);
  }
  if (image.substr(slash + 1) != config.acceptedClient) return refuse("verify_client_wrong_name", ENOEXEC);
  // The accepted file must be one nobody but root could have changed, and the running program
  // that very file: a replaced one shows as "<name> (deleted)", a rename over it by its inode.
  int accepted = velmora::platform::openProtectedFile(config.programFolder / config.acceptedClient);
  if (accepted < 0) return refuse("verify_client_untrusted_file", errno);
  struct stat expected {};
  const bool same =
      ::fstat(accepted, &expected) == 0 && peer->imageDevice == expected.st_dev && peer->imageInode == expected.st_ino;
  ::close(accepted);
  if (!same) return refuse("verify_client_wrong_name", ENOEXEC);
  if (auto xauthority = startingEnvironmentValue(peer->pid, "XAUTHORITY");
      xauthority && isPlainAbsolutePath(*xauthority))
    check.xauthority = *xauthority;
  // The pid was not passed on while it was being looked at, and it still runs that file.
  if (!peer->unchanged()) return refuse("verify_client_pid_failed", ESRCH);
  check.accepted = true;
  check.console = console;
  check.peer = std::move(peer);
  return check;
}

}  // namespace orvane::remote
