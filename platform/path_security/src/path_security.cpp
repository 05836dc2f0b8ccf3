#include "platform/path_security.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace velmora::platform {
namespace {

// Only a clear "no ACL" counts; any other failure to read it is a refusal.
bool hasNoAccessAcl(const char* path, bool follow) {
  ssize_t n = follow ? ::getxattr(path, "system.posix_acl_access", nullptr, 0)
                     : ::lgetxattr(path, "system.posix_acl_access", nullptr, 0);
  if (n >= 0) return false;
  return errno == ENODATA || errno == ENOTSUP;
}

enum class Step { ownFolder, upperFolder, file };

bool protectedStep(int fd, Step step) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (st.st_uid != 0) return false;
  if (step == Step::file ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return false;
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (othersWrite && !(step == Step::upperFolder && (st.st_mode & S_ISVTX))) return false;
  // An O_PATH descriptor has no xattr calls of its own; its /proc link leads to the same inode.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return hasNoAccessAcl(self.c_str(), true);
}

}  // namespace

bool isProtectedPath(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return hasNoAccessAcl(path.c_str(), false);
}

int openProtectedFile(const std::filesystem::path& path) {
  const std::filesystem::path normal = path.lexically_normal();
  if (!normal.is_absolute() || !normal.has_filename()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<std::string> steps;
  for (const auto& part : normal.relative_path()) steps.push_back(part.string());
  auto refuse = [](int fd, int error) {
    if (fd >= 0) ::close(fd);
    errno = error;
    return -1;
  };
  // The folders are "/" and every step but the last; the last folder is the file's own.
  int at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return -1;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    if (k > 0) {
      int next = ::openat(at, steps[k - 1].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int error = errno;
      ::close(at);
      if (next < 0) return refuse(-1, error);
      at = next;
    }
    if (!protectedStep(at, k + 1 == steps.size() ? Step::ownFolder : Step::upperFolder)) return refuse(at, EACCES);
  }
  int file = ::openat(at, steps.back().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  int error = errno;
  ::close(at);
  if (file < 0) return refuse(-1, error);
  struct stat st {};
  if (::fstat(file, &st) != 0) return refuse(file, errno);
  if (S_ISLNK(st.st_mode)) return refuse(file, ELOOP);
  if (!protectedStep(file, Step::file)) return refuse(file, EACCES);
  return file;
}

}  // namespace velmora::platform
