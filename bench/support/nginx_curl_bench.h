#pragma once
// What the HTTP benchmarks against curl share: nginx on 127.0.0.1 serving a random file from a
// private folder on tmpfs, the curl program fetching it to /dev/null, and the paired runs.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "http_peer/http_peer.h"

namespace nginx_curl_bench {

using Clock = std::chrono::steady_clock;

// One file of `size` bytes from a mt19937_64 seeded with `seed`, in a new folder from the
// mkdtemp template `tmpl`, served by nginx; the folder goes with it.
class ServedFile {
 public:
  ServedFile(std::string tmpl, const std::string& name, uint64_t size, uint64_t seed) {
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    const std::filesystem::path file = dir_ / name;
    std::ofstream out(file, std::ios::binary);
    std::vector<uint64_t> chunk((8u << 20) / 8);
    std::mt19937_64 rng(seed);
    for (uint64_t at = 0; at < size; at += chunk.size() * 8) {
      for (auto& w : chunk) w = rng();
      out.write(reinterpret_cast<const char*>(chunk.data()),
                static_cast<std::streamsize>(std::min<uint64_t>(chunk.size() * 8, size - at)));
    }
    out.close();
    ::chmod(file.c_str(), 0644);
    // nginx's own folder beside this one on tmpfs: the file is linked into it, not copied.
    nginx_ = std::make_unique<testing_support::NginxPeer>(dir_, "", dir_.parent_path());
    if (!nginx_->error().empty()) {
      std::fprintf(stderr, "%s\n", nginx_->error().c_str());
      std::abort();
    }
    url_ = nginx_->url("/" + name);
  }
  ~ServedFile() {
    nginx_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ServedFile(const ServedFile&) = delete;
  ServedFile& operator=(const ServedFile&) = delete;

  const std::string& url() const { return url_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<testing_support::NginxPeer> nginx_;
  std::string url_;
};

// One curl process fetching `url` `times` times to /dev/null (its start counts once), with
// `options` before the URLs; its time in seconds, or -1 when it failed. `quiet` sends curl's
// standard error to /dev/null too (its parallel progress meter shows even under -s).
inline double curl_seconds(const std::string& url, int times = 1, const std::vector<std::string>& options = {},
                           bool quiet = false) {
  std::vector<std::string> args = {"curl", "-s"};
  args.insert(args.end(), options.begin(), options.end());
  for (int i = 0; i < times; ++i) {
    args.push_back("-o");
    args.push_back("/dev/null");
    args.push_back(url);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (quiet) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
    }
    ::execv("/usr/bin/curl", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (status != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Throughputs in MiB/s of each iteration's pair, and curl's time over ours.
struct AgainstCurl {
  std::vector<double> ours, curls, ratios;
};

// Each iteration runs curl and `ours` (seconds, <= 0 on failure) back to back, in turns of
// order, so that a change of the machine's load falls on both: the ratio is taken per pair.
// The iteration time is ours. False after a failure, which skips the benchmark with an error.
template <class Curl, class Ours>
bool run_against_curl(benchmark::State& state, double mib, Curl&& curl, Ours&& ours, const char* ours_failed,
                      AgainstCurl& out) {
  for (auto _ : state) {
    double a = 0, b = 0;
    if (out.ours.size() % 2 == 0) {
      a = curl();
      b = ours();
    } else {
      b = ours();
      a = curl();
    }
    if (a <= 0 || b <= 0) {
      state.SkipWithError(a <= 0 ? "curl failed" : ours_failed);
      return false;
    }
    out.curls.push_back(mib / a);
    out.ours.push_back(mib / b);
    out.ratios.push_back(a / b);
    state.SetIterationTime(b);
  }
  return true;
}

}  // namespace nginx_curl_bench
