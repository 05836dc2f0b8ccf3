#include "platform/trash.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

#include "platform/text.h"

namespace platform {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kSecondsFrom1601 = 11'644'473'600;
constexpr int kMaxCandidates = 1000;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

Fd openat2Retry(int dirFd, const char* path, std::uint64_t flags, std::uint64_t resolve) {
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.resolve = resolve;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirFd, path, &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    if (errno != EINTR && errno != EAGAIN) return Fd();
  }
}

// One component below `dirFd`, never through a link.
Fd openDirIn(int dirFd, const char* name) {
  return openat2Retry(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW,
                      RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH);
}

bool statxOf(int fd, struct statx& info) {
  return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_MNT_ID, &info) == 0;
}

bool statxIn(int dirFd, const std::string& name, struct statx& info) {
  return ::statx(dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &info) == 0;
}

dev_t deviceOf(const struct statx& info) { return makedev(info.stx_dev_major, info.stx_dev_minor); }

// The same checks, in the same numbers, as the files layer's stamp.
bool matches(const struct statx& info, const RecycleIdentity& expected) {
  const bool kindOk = expected.directory ? S_ISDIR(info.stx_mode) : (S_ISREG(info.stx_mode) && info.stx_nlink == 1);
  const std::int64_t step = expected.modifiedResolution > 0 ? expected.modifiedResolution : 1;
  return kindOk && static_cast<std::int64_t>(deviceOf(info)) == expected.volume &&
         static_cast<std::int64_t>(info.stx_ino) == expected.inode &&
         static_cast<std::int64_t>(info.stx_size) == expected.size && info.stx_mtime.tv_sec == expected.modified &&
         info.stx_mtime.tv_nsec / step == expected.modifiedFraction / step;
}

bool sameEntry(const struct statx& a, const struct statx& b) {
  return a.stx_ino == b.stx_ino && deviceOf(a) == deviceOf(b) && a.stx_mode == b.stx_mode;
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The kernel's own name of what `fd` refers to.
std::optional<std::string> finalPath(int fd) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  char buffer[PATH_MAX + 1];
  const ssize_t n = ::readlink(proc.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

bool makeDir(int dirFd, const char* name) { return ::mkdirat(dirFd, name, 0700) == 0 || errno == EEXIST; }

// A folder of the user's own: not a link, owned by this user, on `device`.
bool ownFolder(int fd, dev_t device) {
  struct statx info {};
  return statxOf(fd, info) && S_ISDIR(info.stx_mode) && info.stx_uid == ::getuid() && deviceOf(info) == device;
}

struct OpenTrash {
  TrashLocation where;
  Fd files;
  Fd info;
  std::string topdir;  // empty for the home trash, whose Path= is absolute
};

// files/ and info/ inside a trash folder, created when missing.
bool openParts(OpenTrash& trash, int trashFd, dev_t device) {
  if (!makeDir(trashFd, "files") || !makeDir(trashFd, "info")) return false;
  trash.files = openDirIn(trashFd, "files");
  trash.info = openDirIn(trashFd, "info");
  return trash.files.ok() && trash.info.ok() && ownFolder(trash.files.get(), device) &&
         ownFolder(trash.info.get(), device);
}

std::optional<std::string> dataHome() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/share";
  return std::nullopt;
}

// The device a folder at `path` has or would have once made: that of its nearest existing
// ancestor.
std::optional<dev_t> deviceToBe(std::string path) {
  for (;;) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return info.st_dev;
    if (errno != ENOENT || path == "/") return std::nullopt;
    path = parentOf(path);
  }
}

// Like `mkdir -p` with 0700 for what it makes; the user's own home, so links are followed.
Fd makeFolders(const std::string& path) {
  std::size_t at = 1;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return Fd();
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::optional<OpenTrash> openHomeTrash(dev_t device) {
  const std::optional<std::string> data = dataHome();
  if (!data) return std::nullopt;
  const std::string directory = *data + "/Trash";
  const std::optional<dev_t> home = deviceToBe(directory);
  if (!home || *home != device) return std::nullopt;
  const Fd trashFd = makeFolders(directory);
  OpenTrash trash;
  trash.where = {TrashKind::home, directory};
  if (!trashFd.ok() || !ownFolder(trashFd.get(), device) || !openParts(trash, trashFd.get(), device)) {
    return std::nullopt;
  }
  return trash;
}

std::optional<OpenTrash> openTopdirTrash(dev_t device, const std::string& topdir) {
  const Fd top = openat2Retry(AT_FDCWD, topdir.c_str(), O_RDONLY | O_DIRECTORY, RESOLVE_NO_SYMLINKS);
  if (!top.ok()) return std::nullopt;
  const std::string uid = std::to_string(::getuid());
  const std::string base = topdir == "/" ? "" : topdir;
  OpenTrash trash;
  trash.topdir = topdir;

  // An administrator's .Trash counts only when it is a sticky folder and not a link.
  struct statx shared {};
  if (statxIn(top.get(), ".Trash", shared) && S_ISDIR(shared.stx_mode) && (shared.stx_mode & S_ISVTX) != 0) {
    const Fd sharedFd = openDirIn(top.get(), ".Trash");
    struct statx opened {};
    if (sharedFd.ok() && statxOf(sharedFd.get(), opened) && sameEntry(opened, shared) && deviceOf(opened) == device &&
        makeDir(sharedFd.get(), uid.c_str())) {
      const Fd userFd = openDirIn(sharedFd.get(), uid.c_str());
      trash.where = {TrashKind::shared, base + "/.Trash/" + uid};
      if (userFd.ok() && ownFolder(userFd.get(), device) && openParts(trash, userFd.get(), device)) return trash;
    }
  }
  const std::string own = ".Trash-" + uid;
  const Fd ownFd = openDirIn(top.get(), own.c_str());
  trash.where = {TrashKind::ownTopdir, base + "/" + own};
  if (ownFd.ok() && ownFolder(ownFd.get(), device) && openParts(trash, ownFd.get(), device)) return trash;
  return std::nullopt;
}

std::optional<OpenTrash> openTrash(dev_t device, const std::string& topdir) {
  if (auto home = openHomeTrash(device)) return home;
  return openTopdirTrash(device, topdir);
}

// The highest folder above `folder` still on the same mount.
std::string topdirOf(const std::string& folder, const struct statx& item) {
  std::string top = folder;
  while (top != "/") {
    const std::string up = parentOf(top);
    struct statx info {};
    if (::statx(AT_FDCWD, up.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_MNT_ID,
                &info) != 0 ||
        deviceOf(info) != deviceOf(item)) {
      break;
    }
    if ((info.stx_mask & STATX_MNT_ID) != 0 && (item.stx_mask & STATX_MNT_ID) != 0 &&
        info.stx_mnt_id != item.stx_mnt_id) {
      break;
    }
    top = up;
  }
  return top;
}

// "name", "name.2", ... with the number before an extension ("photo.2.jpg"), short enough that
// the .trashinfo name still fits.
std::string candidate(const std::string& name, int n) {
  constexpr std::size_t kRoom = NAME_MAX - sizeof(".trashinfo") + 1 - 8;
  std::string base = name;
  if (base.size() > kRoom) {
    std::size_t cut = kRoom;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 sequences
    base.resize(cut);
  }
  if (n == 1) return base;
  const std::size_t dot = base.rfind('.');
  const std::string number = "." + std::to_string(n);
  if (dot == std::string::npos || dot == 0) return base + number;
  return base.substr(0, dot) + number + base.substr(dot);
}

std::string trashInfo(const std::string& path, const std::string& topdir) {
  std::string original = path;
  if (!topdir.empty()) original = path.substr(topdir == "/" ? 1 : topdir.size() + 1);
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  char date[32] = "";
  if (::localtime_r(&now, &local) != nullptr) std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  return "[Trash Info]\nPath=" + text::percentEncode(original, "-._~/") + "\nDeletionDate=" + date + "\n";
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return ::fsync(fd) == 0;
}

enum class Placed { moved, nameTaken, failed };

// Writes the .trashinfo first (it claims the name), then moves the item under the same name.
Placed place(const OpenTrash& trash, int parentFd, const std::string& name, const std::string& path,
             const std::string& entry) {
  const std::string infoName = entry + ".trashinfo";
  Fd info(::openat(trash.info.get(), infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!info.ok()) return errno == EEXIST ? Placed::nameTaken : Placed::failed;
  if (!writeAll(info.get(), trashInfo(path, trash.topdir))) {
    ::unlinkat(trash.info.get(), infoName.c_str(), 0);
    return Placed::failed;
  }
  if (::renameat2(parentFd, name.c_str(), trash.files.get(), entry.c_str(), RENAME_NOREPLACE) == 0) {
    return Placed::moved;
  }
  const int error = errno;
  ::unlinkat(trash.info.get(), infoName.c_str(), 0);
  return error == EEXIST ? Placed::nameTaken : Placed::failed;
}

}  // namespace

RecycleIdentity RecycleIdentity::fromFileTime(std::int64_t volume, std::int64_t inode, std::int64_t size,
                                              std::int64_t ticks, bool directory) {
  std::int64_t seconds = ticks / kTicksPerSecond;
  std::int64_t rest = ticks % kTicksPerSecond;
  if (rest < 0) {
    rest += kTicksPerSecond;
    --seconds;
  }
  RecycleIdentity identity;
  identity.volume = volume;
  identity.inode = inode;
  identity.size = size;
  identity.modified = seconds - kSecondsFrom1601;
  identity.modifiedFraction = rest * 100;
  identity.modifiedResolution = 100;
  identity.directory = directory;
  return identity;
}

std::optional<TrashLocation> findTrash(dev_t device, const std::string& topdir) {
  std::optional<OpenTrash> trash = openTrash(device, topdir);
  if (!trash) return std::nullopt;
  return trash->where;
}

bool recycleIfUnchanged(const std::string& path, const RecycleIdentity& expected) {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/' || path.find('\0') != std::string::npos) return false;
  const std::string folder = parentOf(path);
  const std::string name = path.substr(path.rfind('/') + 1);
  if (name == "." || name == "..") return false;

  const Fd parent = openat2Retry(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY, RESOLVE_NO_SYMLINKS);
  if (!parent.ok()) return false;
  // O_PATH opens a link, a FIFO or a device itself, without following or opening it.
  const Fd item(::openat(parent.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct statx seen {};
  if (!item.ok() || !statxOf(item.get(), seen) || !matches(seen, expected)) return false;
  // Exactly the path asked for: no "." or ".." steps, doubled slashes or links on the way.
  if (finalPath(item.get()) != path) return false;

  const std::optional<OpenTrash> trash = openTrash(deviceOf(seen), topdirOf(folder, seen));
  if (!trash) return false;
  for (int n = 1; n <= kMaxCandidates; ++n) {
    const std::string entry = candidate(name, n);
    const Placed placed = place(*trash, parent.get(), name, path, entry);
    if (placed == Placed::nameTaken) continue;
    if (placed == Placed::failed) return false;
    // Swapped in after the check: put back whatever was moved.
    struct statx moved {};
    if (statxIn(trash->files.get(), entry, moved) && sameEntry(moved, seen) && matches(moved, expected)) return true;
    if (::renameat2(trash->files.get(), entry.c_str(), parent.get(), name.c_str(), RENAME_NOREPLACE) == 0) {
      ::unlinkat(trash->info.get(), (entry + ".trashinfo").c_str(), 0);
    }
    return false;
  }
  return false;
}

}  // namespace platform
