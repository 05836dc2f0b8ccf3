#include "updater_log.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "updater_error.h"

namespace orvane {

namespace {

std::string lineOf(std::string_view text) {
  std::string out(text);
  out += '\n';
  return out;
}

}  // namespace

void UpdaterLog::openRecord(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600));
  if (fd.get() < 0) throw lastOsError();
  record_ = std::move(fd);
}

void UpdaterLog::record(LogLevel, std::string_view text) {
  if (record_.get() < 0) return;
  const std::string out = lineOf(text);
  try {
    writeAll(record_.get(), out.data(), out.size());
  } catch (const UpdateError&) {
  }
}

void UpdaterLog::console(LogLevel, std::string_view text) {
  const std::string out = lineOf(text);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace orvane
