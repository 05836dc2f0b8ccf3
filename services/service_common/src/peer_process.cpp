#include "service_common/peer_process.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvane::service {
namespace {

// The inode of the socket at the other end of a connected AF_UNIX socket, by sock_diag.
std::optional<ino_t> peerSocketInode(int connectionFd) {
  struct stat own {};
  if (::fstat(connectionFd, &own) != 0) return std::nullopt;
  int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_UNIX;
  query.request.udiag_states = ~0u;
  query.request.udiag_ino = static_cast<__u32>(own.st_ino);
  query.request.udiag_show = UDIAG_SHOW_PEER;
  query.request.udiag_cookie[0] = query.request.udiag_cookie[1] = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<ino_t> peer;
  if (::sendto(diag, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof query)) {
    alignas(nlmsghdr) char buffer[8192];
    ssize_t n;
    do n = ::recv(diag, buffer, sizeof buffer, 0);
    while (n < 0 && errno == EINTR);
    auto* header = reinterpret_cast<nlmsghdr*>(buffer);
    if (n > 0 && NLMSG_OK(header, static_cast<unsigned>(n)) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      auto* message = static_cast<unix_diag_msg*>(NLMSG_DATA(header));
      int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
      for (auto* attribute = reinterpret_cast<rtattr*>(message + 1); RTA_OK(attribute, left);
           attribute = RTA_NEXT(attribute, left)) {
        if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(__u32)) {
          __u32 inode = 0;
          std::memcpy(&inode, RTA_DATA(attribute), sizeof inode);
          peer = inode;
        }
      }
    }
  }
  ::close(diag);
  return peer;
}

// What /proc/<pid>/fdinfo/<fd> tells of a descriptor: its open flags and the mount and inode
// of its file (the inode line since Linux 5.14).
struct OpenFile {
  unsigned long flags = 0;
  long mount = -1;
  unsigned long long inode = 0;
};
std::optional<OpenFile> openFile(const std::string& fdinfo) {
  std::ifstream in(fdinfo);
  std::string line;
  OpenFile file;
  bool flags = false, mount = false, inode = false;
  while (std::getline(in, line)) {
    if (line.starts_with("flags:")) {
      file.flags = std::strtoul(line.c_str() + 6, nullptr, 8);
      flags = true;
    } else if (line.starts_with("mnt_id:")) {
      file.mount = std::strtol(line.c_str() + 7, nullptr, 10);
      mount = true;
    } else if (line.starts_with("ino:")) {
      file.inode = std::strtoull(line.c_str() + 4, nullptr, 10);
      inode = true;
    }
  }
  if (!flags || !mount || !inode) return std::nullopt;
  return file;
}

}  // namespace

bool pidfdAlive(int pidfd) {
  if (pidfd < 0) return false;
  pollfd p{pidfd, POLLIN, 0};
  int ready;
  do ready = ::poll(&p, 1, 0);
  while (ready < 0 && errno == EINTR);
  // A pidfd turns readable when its process ends.
  return ready == 0;
}

PeerProcess::~PeerProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

PeerProcess::PeerProcess(PeerProcess&& other) noexcept
    : pid(other.pid),
      uid(other.uid),
      gid(other.gid),
      image(std::move(other.image)),
      imageDevice(other.imageDevice),
      imageInode(other.imageInode),
      pidfd_(other.pidfd_) {
  other.pidfd_ = -1;
}

PeerProcess& PeerProcess::operator=(PeerProcess&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid = other.pid;
    uid = other.uid;
    gid = other.gid;
    image = std::move(other.image);
    imageDevice = other.imageDevice;
    imageInode = other.imageInode;
    pidfd_ = other.pidfd_;
    other.pidfd_ = -1;
  }
  return *this;
}

std::optional<PeerProcess> PeerProcess::of(int connectionFd, int peerPidfd) {
  PeerProcess peer;
  peer.pidfd_ = peerPidfd;
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(connectionFd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  if (credentials.pid <= 0) {
    errno = ESRCH;
    return std::nullopt;
  }
  peer.pid = credentials.pid;
  peer.uid = credentials.uid;
  peer.gid = credentials.gid;
  // Without SO_PEERPIDFD the pid is pinned now; should it have passed to another process
  // already, that one does not hold this connection's end (holdsOwnEnd).
  if (peer.pidfd_ < 0) peer.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, peer.pid, 0));
  if (peer.pidfd_ < 0) return std::nullopt;
  const std::string exeLink = "/proc/" + std::to_string(peer.pid) + "/exe";
  std::string image(4096, '\0');
  ssize_t n = ::readlink(exeLink.c_str(), image.data(), image.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= image.size()) return std::nullopt;
  image.resize(static_cast<std::size_t>(n));
  struct stat running {};
  if (::stat(exeLink.c_str(), &running) != 0) return std::nullopt;
  peer.image = std::move(image);
  peer.imageDevice = running.st_dev;
  peer.imageInode = running.st_ino;
  if (!pidfdAlive(peer.pidfd_)) {
    errno = ESRCH;
    return std::nullopt;
  }
  return peer;
}

bool PeerProcess::unchanged() const {
  struct stat running {};
  const std::string exeLink = "/proc/" + std::to_string(pid) + "/exe";
  if (::stat(exeLink.c_str(), &running) != 0) return false;
  // Alive after the look, so the look was at this process and not a later one of its pid.
  return running.st_dev == imageDevice && running.st_ino == imageInode && pidfdAlive(pidfd_);
}

bool holdsOwnEnd(pid_t pid, int connectionFd) {
  auto peer = peerSocketInode(connectionFd);
  // Every socket lives on the one socket file system: the own end's mount is the peer's.
  auto own = openFile("/proc/self/fdinfo/" + std::to_string(connectionFd));
  if (!peer || *peer == 0 || !own) return false;
  // fdinfo rather than fd: it asks no more than ptrace's read access of the peer, where listing
  // /proc/<pid>/fd of another user's process takes CAP_DAC_READ_SEARCH as well.
  const std::string folder = "/proc/" + std::to_string(pid) + "/fdinfo";
  DIR* fds = ::opendir(folder.c_str());
  if (!fds) return false;
  int found = 0;
  bool allCloseOnExec = true;
  while (dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    auto file = openFile(folder + "/" + entry->d_name);
    if (!file || file->mount != own->mount || file->inode != *peer) continue;
    ++found;
    if (!(file->flags & O_CLOEXEC)) allCloseOnExec = false;
  }
  ::closedir(fds);
  return found > 0 && allCloseOnExec;
}

}  // namespace orvane::service
