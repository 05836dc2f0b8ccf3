#include "remote_service/service_log.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::remote {
namespace {

// A folder opened without following a link; created root-only when missing.
int openFolder(int at, const char* path) {
  int fd = ::openat(at, path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) return fd;
  if (::mkdirat(at, path, 0700) != 0 && errno != EEXIST) return -1;
  return ::openat(at, path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

std::string ServiceLog::formatLine(const std::tm& utc, std::string_view event, uint32_t error) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02dZ ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string tail = error != 0 ? " error=" + std::to_string(error) : std::string();
  std::string line = std::string(stamp) + std::string(event) + tail;
  // Cut long text but keep the line feed, so the next line starts on its own.
  if (line.size() > kMaxLogLineBytes - 1) line.resize(kMaxLogLineBytes - 1);
  line.push_back('\n');
  return line;
}

int ServiceLog::open(const char* name) const {
  int state = openFolder(AT_FDCWD, stateFolder_.c_str());
  if (state < 0) return -1;
  int logs = openFolder(state, "logs");
  ::close(state);
  if (logs < 0) return -1;
  int fd = ::openat(logs, name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  ::close(logs);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  if (st.st_size >= kLogCapBytes && ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void ServiceLog::write(std::string_view event, uint32_t error) const {
  int fd = open("service.log");
  if (fd < 0) return;
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::string line = formatLine(utc, event, error);
  [[maybe_unused]] ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace orvane::remote
