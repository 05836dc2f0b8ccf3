#pragma once
// The process's threads before a player starts, for the "every thread ended" checks.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "player_host.h"

namespace player_host {

// A thread started and joined first makes a sanitizer's helper thread, which it starts with the
// first thread of the process, part of the baseline. The kernel drops a joined thread's entry a
// moment later and tells nobody, so this one wait looks again at short intervals.
inline std::vector<std::string> baseline_threads() {
  api();
  std::atomic<pid_t> tid{0};
  std::thread([&] { tid = gettid(); }).join();
  const std::filesystem::path entry = "/proc/self/task/" + std::to_string(tid.load());
  std::mutex m;
  std::condition_variable cv;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::filesystem::exists(entry) && std::chrono::steady_clock::now() < deadline) {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::milliseconds(2));
  }
  return process_threads();
}

}  // namespace player_host
