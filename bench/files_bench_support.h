#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <unistd.h>

extern char** environ;

namespace files_bench {

// Ends the run before anything is made, with the reason on stderr.
[[noreturn]] inline void refuse(const std::string& reason) {
  std::fprintf(stderr, "files_bench: %s\n", reason.c_str());
  std::exit(2);
}

// An integer from the environment, or fallback when unset; anything but digits is refused.
inline long envOr(const char* name, long fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  char* end = nullptr;
  const long parsed = std::strtol(value, &end, 10);
  if (*value == '\0' || *end != '\0') refuse(std::string(name) + " is not a number: " + value);
  return parsed;
}

// Removes `path` once this process is gone, however it ended (a crash, a signal, an uncaught
// exception): a small shell in its own process group, deaf to the terminal's signals, waits for
// the end of a pipe whose other end only this process holds.
inline void removeWhenGone(const std::string& path) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  char shell[] = "/bin/sh";
  char option[] = "-c";
  char script[] = "trap '' INT TERM HUP; while read -r _; do :; done; rm -rf -- \"$0\"";
  std::string argument = path;
  char* argv[] = {shell, option, script, argument.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, shell, &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(ends[0]);
  if (spawned != 0) {
    ::close(ends[1]);
    throw std::runtime_error("cannot start the scratch folder's remover");
  }
  // ends[1] stays open, unwritten, for the life of the process.
}

// A scratch folder on tmpfs (/dev/shm when present), removed at exit, and by removeWhenGone
// when the process ends any other way. FILES_BENCH_DIR overrides.
inline std::filesystem::path scratch() {
  // Never destroyed: the removal at exit runs after static destructors.
  static const std::filesystem::path& path = *new std::filesystem::path([] {
    std::string base = std::getenv("FILES_BENCH_DIR")              ? std::getenv("FILES_BENCH_DIR")
                       : std::filesystem::is_directory("/dev/shm") ? "/dev/shm"
                                                                   : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/velmora-files-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    removeWhenGone(pattern);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch(), ignored);
    });
    return std::filesystem::path(pattern);
  }());
  return path;
}

inline void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace files_bench
