#include "platform/path_security.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace velmora::platform {

bool isProtectedPath(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  // Only a clear "no ACL" counts; any other failure to read it is a refusal.
  if (::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0) return false;
  return errno == ENODATA || errno == ENOTSUP;
}

}  // namespace velmora::platform
