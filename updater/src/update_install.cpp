#include "update_install.h"

#include <chrono>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "archive_rules.h"
#include "binary_patch.h"
#include "file_checks.h"
#include "platform/text.h"
#include "updater_error.h"
#include "updater_log.h"

extern char** environ;

namespace orvane {

namespace {

// Waits for the assistant's process to end. Returns the failure text, if any.
std::optional<std::string> waitForParent(std::uint32_t pid) {
  int limit = parentWaitOverrideMs() > 0 ? parentWaitOverrideMs() : kParentWaitMs;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0) {
    if (errno == ESRCH) return std::nullopt;  // already gone
    if (errno != ENOSYS) return std::string(std::strerror(errno));
    // Older kernels: poll for the id to disappear.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    while (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
      if (std::chrono::steady_clock::now() >= deadline) return std::string("parent did not exit");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  UniqueFd guard(pidfd);
  pollfd p{pidfd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, limit);
  while (r < 0 && errno == EINTR);
  if (r <= 0) return std::string("parent did not exit");
  return std::nullopt;
}

std::string readSidecar(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throw lastOsError();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw lastOsError();
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSidecarBytes) throw UpdateError("invalid SHA-256 sidecar");
  char buffer[kMaxSidecarBytes + 1];
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer + total, sizeof buffer - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw lastOsError();
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > kMaxSidecarBytes) throw UpdateError("invalid SHA-256 sidecar");
  }
  std::string text(buffer, total);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && space(text[start])) ++start;
  text = text.substr(start);
  if (text.size() != 64) throw UpdateError("invalid SHA-256 sidecar");
  for (char c : text)
    if (::text::hexDigitValue(c) < 0) throw UpdateError("invalid SHA-256 sidecar");
  return text;
}

// Swaps two entries atomically: a crash at any moment leaves a complete installation in place.
void exchange(const fs::path& a, const fs::path& b) {
  if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 2 /* RENAME_EXCHANGE */) != 0)
    throw lastOsError();
}

void renameNew(const fs::path& from, const fs::path& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1 /* RENAME_NOREPLACE */) != 0)
    throw lastOsError();
}

void removeScratch(UpdaterLog& log, const fs::path& scratch) {
  try {
    faultPoint("cleanup");
    std::error_code ec;
    fs::remove_all(scratch, ec);
    if (ec) throw UpdateError(ec.message());
  } catch (const UpdateError& e) {
    log.record(LogLevel::Warning, std::string("Could not remove scratch directory: ") + e.what());
  }
}

// Scratch folders are ".orvane-update-" and a process id. The run that made one holds an
// exclusive lock on it until it ends (the kernel drops it when the run dies), so an unlocked
// one is what a crashed or interrupted run left behind: a whole copy of an installation, often.
constexpr std::string_view kScratchPrefix = ".orvane-update-";

bool isScratchName(const std::string& name) {
  if (name.size() <= kScratchPrefix.size() || name.compare(0, kScratchPrefix.size(), kScratchPrefix) != 0) return false;
  return name.find_first_not_of("0123456789", kScratchPrefix.size()) == std::string::npos;
}

// Opens and locks a scratch folder; fails with the system's text when another run holds it.
UniqueFd lockScratch(const fs::path& scratch) {
  UniqueFd fd(::open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throw lastOsError();
  int r;
  do r = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  if (r != 0) throw lastOsError();
  return fd;
}

// Removes the scratch folders of earlier runs beside the installation; those of runs still
// going are locked and stay. Never fails the update.
void removeLeftovers(UpdaterLog& log, const fs::path& parent) {
  std::error_code ec;
  fs::directory_iterator it(parent, ec), end;
  std::vector<fs::path> found;
  for (; !ec && it != end; it.increment(ec))
    if (isScratchName(it->path().filename().string())) found.push_back(it->path());
  for (const auto& scratch : found) {
    struct stat st {};
    if (::lstat(scratch.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    UniqueFd lock;
    try {
      lock = lockScratch(scratch);
    } catch (const UpdateError&) {
      continue;  // in use by a run that is still going, or gone already
    }
    std::error_code removal;
    fs::remove_all(scratch, removal);
    if (removal)
      log.record(LogLevel::Warning, "Could not remove scratch directory: " + removal.message());
    else
      log.record(LogLevel::Info, "Removed scratch directory of an earlier update: " + scratch.string());
  }
}

bool isFile(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void buildPatched(int packageFd, const fs::path& assistant, const fs::path& fresh) {
  CheckFileType(assistant, false);
  UniqueFd old(::open(assistant.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (old.get() < 0) throw lastOsError();
  struct stat st {};
  if (::fstat(old.get(), &st) != 0) throw lastOsError();
  UniqueFd out(::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (out.get() < 0) throw lastOsError();
  unsigned char head[64];
  std::size_t headSize = 0;
  std::uint64_t size = ApplyBinaryPatch(packageFd, old.get(), kOneGiB + 1, [&](const unsigned char* d, std::size_t n) {
    for (std::size_t i = 0; i < n && headSize < sizeof head; ++i) head[headSize++] = d[i];
    faultPoint("write");
    writeAll(out.get(), d, n);
  });
  if (size < 2 || size > kOneGiB) throw UpdateError("invalid patched size");
  if (!isNativeElfHeader(head, headSize)) throw UpdateError("patch did not produce an executable");
  // The program keeps the old one's permissions, executable bit included.
  if (::fchmod(out.get(), (st.st_mode & 0777) | 0100) != 0 || ::fsync(out.get()) != 0) throw lastOsError();
}

}  // namespace

std::vector<fs::path> defaultProtectedRoots() {
  return {"/usr", "/opt", "/etc", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/boot"};
}

void startDetached(const fs::path& program) {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addchdir_np(&actions, program.parent_path().c_str());
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw osError(rc);
}

void RunUpdate(const UpdateOptions& options, const std::vector<fs::path>& protectedRoots, std::uint32_t ownPid,
               UpdaterLog& log) {
  const bool full = options.mode == "full";
  // 1-5: nothing is written or changed before the log exists.
  CheckFileType(options.targetDir, true);
  CheckFileType(options.staging, true);
  CheckFileType(options.relaunch, false);
  CheckFileType(fs::path(options.targetDir) / kUpdaterName, false);
  const fs::path target = canonicalPath(options.targetDir);
  const fs::path staging = canonicalPath(options.staging);
  const fs::path assistant = target / kAssistantName;
  if (pathWithin(target, staging) || pathWithin(staging, target))
    throw UpdateError("overlapping staging and install directories");
  for (const auto& root : protectedRoots) {
    std::error_code ec;
    fs::path canonicalRoot = fs::canonical(root, ec);
    if (ec) continue;
    if (pathWithin(target, canonicalRoot)) throw UpdateError("protected system directory");
  }
  log.openRecord(staging / "updater.log");

  if (auto failure = waitForParent(options.waitForPid)) {
    log.record(LogLevel::Error, "Parent wait failed: " + *failure);
    throw UpdateError(*failure);
  }
  if (target.parent_path() != target) removeLeftovers(log, target.parent_path());

  const fs::path package = staging / (full ? "update.zip" : "patch.bin");
  const fs::path sidecar = staging / (full ? "update.sha256" : "patch.sha256");
  const fs::path installed = full ? target : assistant;
  fs::path scratch, fresh, previous;
  fs::path oldAt = installed;  // where the previous installation is right now
  bool scratchCreated = false;
  UniqueFd scratchLock;  // held for the rest of the run, past the scratch folder's removal
  try {
    CheckFileType(package, false);
    CheckFileType(sidecar, false);
    std::string expected = readSidecar(sidecar);
    UniqueFd packageFd(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (packageFd.get() < 0) throw lastOsError();
    struct stat st {};
    if (::fstat(packageFd.get(), &st) != 0) throw lastOsError();
    if (static_cast<std::uint64_t>(st.st_size) > kOneGiB) throw UpdateError("update exceeds size limit");
    if (sha256Hex(packageFd.get()) != expected) throw UpdateError("SHA-256 mismatch");
    if (::lseek(packageFd.get(), 0, SEEK_SET) != 0) throw lastOsError();
    log.record(LogLevel::Info, "SHA-256 verified");

    if (target.parent_path() == target) throw UpdateError("target has no parent");
    scratch = target.parent_path() / (std::string(kScratchPrefix) + std::to_string(ownPid));
    if (::mkdir(scratch.c_str(), 0700) != 0) throw lastOsError();
    scratchCreated = true;
    scratchLock = lockScratch(scratch);
    faultPoint("scratch");
    fresh = scratch / "new";
    previous = scratch / "previous";

    if (full)
      ExtractFullPackage(packageFd.get(), fresh, target);
    else
      buildPatched(packageFd.get(), assistant, fresh);
    faultPoint("built");

    // Swap: the new item takes the installed one's place in one step, so a crash at any moment
    // leaves a complete installation there; the old one then moves to previous.
    faultPoint("swap");
    exchange(installed, fresh);
    oldAt = fresh;
    faultPoint("swapped");
    std::optional<UpdateError> kept;
    try {
      faultPoint("keep-previous");
      renameNew(fresh, previous);
      oldAt = previous;
      faultPoint("relaunch");
      startDetached(assistant);
    } catch (const UpdateError& e) {
      kept = e;
    }
    if (!kept) {
      log.record(LogLevel::Info, "Update installed and assistant relaunched");
      removeScratch(log, scratch);
      return;
    }
    // Roll back: the previous installation returns; the new one takes its place in scratch.
    faultPoint("rollback");
    exchange(installed, oldAt);
    oldAt = installed;
    log.record(LogLevel::Error, std::string("Rollback restored the previous installation: ") + kept->what());
    throw *kept;
  } catch (const UpdateError& error) {
    if (scratchCreated) {
      if (oldAt != installed)
        log.record(LogLevel::Error, "Rollback data retained at " + oldAt.string());
      else
        removeScratch(log, scratch);
    }
    log.record(LogLevel::Error, std::string("Update failed: ") + error.what());
    if (isFile(assistant)) {
      try {
        startDetached(assistant);
      } catch (const UpdateError&) {
      }
    }
    throw;
  }
}

}  // namespace orvane
