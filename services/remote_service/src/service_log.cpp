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
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd >= 0 && st.st_size >= kLogCapBytes) {
    // A full log moves aside as "<name>.1" (replacing the one before) and a new one begins,
    // so the lines just before the cap stay readable.
    ::close(fd);
    const std::string previous = std::string(name) + ".1";
    fd = -1;
    if (::renameat(logs, name, logs, previous.c_str()) == 0)
      fd = ::openat(logs, name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  }
  ::close(logs);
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

namespace orvane::remote {

bool RefusalLog::take(uid_t uid, const std::string& reason, Clock::time_point now) {
  auto [it, fresh] = intervals_.try_emplace({uid, reason}, Interval{now, 0});
  if (fresh) return true;
  if (now - it->second.start >= interval_ && it->second.counted == 0) {
    it->second.start = now;
    return true;
  }
  // Also one that came after its interval passed but before the summary was written.
  ++it->second.counted;
  return false;
}

std::vector<std::string> RefusalLog::summaries(Clock::time_point now, bool all) {
  std::vector<std::string> lines;
  for (auto it = intervals_.begin(); it != intervals_.end();) {
    if (!all && now - it->second.start < interval_) {
      ++it;
      continue;
    }
    if (it->second.counted > 0)
      lines.push_back("refused_clients uid=" + std::to_string(it->first.first) + " reason=" + it->first.second +
                      " count=" + std::to_string(it->second.counted));
    it = intervals_.erase(it);
  }
  return lines;
}

std::optional<RefusalLog::Clock::time_point> RefusalLog::nextSummary() const {
  std::optional<Clock::time_point> next;
  for (const auto& [key, interval] : intervals_)
    if (interval.counted > 0 && (!next || interval.start + interval_ < *next)) next = interval.start + interval_;
  return next;
}

}  // namespace orvane::remote
