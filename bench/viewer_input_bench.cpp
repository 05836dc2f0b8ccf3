// The viewer program's input road against the engine's own, same run, each to a host test program
// over a real engine on loopback. On one Xvfb:
//   viewer:   XTest -> X server -> orvane_native_rtc_viewer (focused, streaming) -> engine -> host
//   baseline: a line on a named pipe -> m1_engine_test_host --role=viewer (m1_send_input) -> host
// Both hosts run "m1_engine_test_host --role=host --loopback --log-stdout --input-detail" and
// stream their synthetic pictures; a thread per process reads its output, relays the signalling
// and stamps each other line as it arrives. Each injection is timed from the XTest call (or the
// pipe write) to the arrival of the matching "test_record" line of its host.
// The injections cycle key A down, key A up, left button down, left button up over the middle of
// the picture. Pacing: one at a time, the next 1 ms after the previous one's record arrived, the
// two roads taking turns, so that the figures are latency rather than queueing and a change in
// the machine's load falls on both.
//   bench_viewer_input [injections per road]   (default 1000)

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "viewer_bench_support.h"
#include "viewer_test_support.h"

namespace {

using namespace m1::viewer::testing;
using testing_support::XvfbServer;
using Clock = std::chrono::steady_clock;

constexpr unsigned kKeyA = 38;  // keycode of A on Xvfb's keymap: virtual key 0x41, scan 0x1E
constexpr int kVkA = 0x41, kScanA = 0x1E;

using viewer_bench::load_average;
using viewer_bench::now_us;

struct Record {
  int kind = -1, a = -1;
};

// "test_record side=host kind=7 flags=0 seq=3 a=65 b=30 tail=..." -> kind and a.
std::optional<Record> parse_record(const std::string& line) {
  static const std::string prefix = "test_record side=host ";
  if (line.rfind(prefix, 0) != 0) return std::nullopt;
  Record r;
  std::istringstream in(line.substr(prefix.size()));
  std::string field;
  while (in >> field) {
    const auto eq = field.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = field.substr(0, eq), v = field.substr(eq + 1);
    if ((k == "kind" || k == "a") && !v.empty() && v.size() < 8 && v.find_first_not_of("0123456789") == v.npos)
      (k == "kind" ? r.kind : r.a) = std::stoi(v);
  }
  return r;
}

// One process and the thread that reads its standard output: signalling lines go to the peer's
// input, every other line is kept with the time it arrived.
class Side {
 public:
  Side(const std::vector<std::string>& argv, const ChildProcess::Options& options) : child(argv, options) {}
  ~Side() { stop(); }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  void start(Side& peer) {
    thread_ = std::thread([this, &peer] { loop(peer); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // The first kept line at or after `from` that `want` accepts: its index and arrival time.
  std::optional<std::pair<size_t, int64_t>> wait_for(size_t from, const std::function<bool(const std::string&)>& want,
                                                     std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + limit;
    for (size_t i = from;; ++i) {
      if (!changed_.wait_until(lock, deadline, [&] { return i < lines_.size() || ended_; })) return std::nullopt;
      if (i >= lines_.size()) return std::nullopt;
      if (want(lines_[i].second)) return std::pair{i, lines_[i].first};
    }
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  // Whether the process ended within `limit`.
  bool ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
  }
  std::string stderr_text() {
    std::lock_guard lock(mutex_);
    return err_;
  }

  ChildProcess child;

 private:
  void loop(Side& peer) {
    while (!stop_) {
      const auto line = child.readLine(std::chrono::milliseconds(20));
      const int64_t t = now_us();
      {
        // Kept for a failure's report; read here so that a chatty child never blocks on it.
        const std::string err = child.stderrNow();
        std::lock_guard lock(mutex_);
        err_ = err.size() > 20000 ? err.substr(err.size() - 20000) : err;
      }
      if (!line) {
        if (child.wait(std::chrono::milliseconds(0))) {
          std::lock_guard lock(mutex_);
          ended_ = true;
          changed_.notify_all();
          return;
        }
        continue;
      }
      if (const auto cmd = to_command(*line)) {
        try {
          peer.child.write(*cmd);
        } catch (const std::runtime_error&) {
          // The peer has ended.
        }
        continue;
      }
      std::lock_guard lock(mutex_);
      lines_.emplace_back(t, *line);
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<int64_t, std::string>> lines_;
  std::string err_;
  bool ended_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<std::string> host_argv() {
  return {M1_ENGINE_TEST_HOST, "--role=host", "--loopback", "--log-stdout", "--input-detail"};
}

// A viewer side and its host, relayed; stopped together, so neither thread writes to a side that
// is gone.
struct Session {
  Session(std::vector<std::string> viewer_argv, ChildProcess::Options viewer_options)
      : viewer(viewer_argv, viewer_options), host(host_argv(), env({})) {
    viewer.child.write("ready 0 0 - -\n");
    viewer.start(host);
    host.start(viewer);
  }
  ~Session() {
    try {
      viewer.child.write("bye 0 0 - -\n");
    } catch (const std::runtime_error&) {
    }
    viewer.ended(std::chrono::seconds(5));
    viewer.stop();
    host.stop();
  }
  Side viewer, host;
};

bool said(Side& side, const std::string& prefix, std::chrono::milliseconds limit) {
  return side
      .wait_for(
          0, [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, limit)
      .has_value();
}

struct Injection {
  int kind;  // the record it makes: 7/8 key down/up, 2/3 left button down/up
  int a;     // the key's virtual key; for buttons not compared
};
constexpr Injection kCycle[] = {{7, kVkA}, {8, kVkA}, {2, -1}, {3, -1}};

// One road: makes injection `i`'s event; the matching record is waited for at its host.
struct Road {
  Road(const char* name, Side& host, std::function<void(const Injection&)> inject)
      : name(name), host(&host), inject(std::move(inject)) {}
  const char* name;
  Side* host;
  std::function<void(const Injection&)> inject;
  std::vector<double> all_ms, key_ms, button_ms;
  size_t lost = 0, others = 0;
  size_t mark = 0;  // host lines already looked at

  // Injects and waits for the record; its latency in ms, or nothing when it never came.
  std::optional<double> once(const Injection& in, std::chrono::milliseconds limit) {
    mark = host->count();
    size_t skipped = 0;
    const int64_t start = now_us();
    inject(in);
    const auto got = host->wait_for(
        mark,
        [&](const std::string& l) {
          const auto r = parse_record(l);
          if (!r) return false;
          if (r->kind == in.kind && (in.a < 0 || r->a == in.a)) return true;
          ++skipped;
          return false;
        },
        limit);
    others += skipped;
    if (!got) return std::nullopt;
    mark = got->first + 1;
    return static_cast<double>(got->second - start) / 1000.0;
  }
  void measure(const Injection& in) {
    const auto ms = once(in, std::chrono::seconds(2));
    if (!ms) {
      ++lost;
      return;
    }
    all_ms.push_back(*ms);
    (in.kind >= 7 ? key_ms : button_ms).push_back(*ms);
  }
};

double at(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void print(const Road& r) {
  std::printf("%-9s n=%zu lost=%zu other_records=%zu  p50=%.3f ms p95=%.3f ms p99=%.3f ms max=%.3f ms\n", r.name,
              r.all_ms.size(), r.lost, r.others, at(r.all_ms, 0.5), at(r.all_ms, 0.95), at(r.all_ms, 0.99),
              at(r.all_ms, 1.0));
  std::printf("%-9s   keys p50=%.3f ms p95=%.3f ms p99=%.3f ms; buttons p50=%.3f ms p95=%.3f ms p99=%.3f ms\n", "",
              at(r.key_ms, 0.5), at(r.key_ms, 0.95), at(r.key_ms, 0.99), at(r.button_ms, 0.5), at(r.button_ms, 0.95),
              at(r.button_ms, 0.99));
}

// Until `warm` press/release pairs in a row have arrived (the road's first records can fall
// before its input handshake); false after 30 s.
bool warm_up(Road& r, int warm) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (int in_row = 0; in_row < warm;) {
    if (Clock::now() > deadline) return false;
    const bool down = r.once(kCycle[0], std::chrono::milliseconds(500)).has_value();
    const bool up = r.once(kCycle[1], std::chrono::milliseconds(500)).has_value();
    in_row = down && up ? in_row + 1 : 0;
  }
  r.others = 0;
  return true;
}

int run(int count) {
  const std::string load_before = load_average();
  XvfbServer xvfb("1280x800x24");
  WindowProbe probe(xvfb.display());
  Display* d = probe.d;
  // A key held through a slow arrival must not repeat.
  XAutoRepeatOff(d);
  XSync(d, False);

  char dir_template[] = "/tmp/bench_viewer_input.XXXXXX";
  if (!mkdtemp(dir_template)) return 1;
  const std::string dir = dir_template, fifo = dir + "/input";
  if (mkfifo(fifo.c_str(), 0600) != 0) return 1;
  // Read-write: the open does not wait for the reader.
  const int fifo_fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  int code = 1;
  {
    Session ours({ORVANE_NATIVE_RTC_VIEWER}, env({{"DISPLAY", xvfb.display()}}));
    Session engine({M1_ENGINE_TEST_HOST, "--role=viewer", "--loopback", "--log-stdout", "--input-fifo=" + fifo},
                   env({}));
    const auto window = probe.wait_mapped(ours.viewer.child.pid(), std::chrono::seconds(30));
    if (!window || !said(ours.viewer, "viewer_first_frame", std::chrono::seconds(60)) ||
        !said(engine.host, "test_control_ready side=host", std::chrono::seconds(60)) ||
        !said(engine.viewer, "test_control_ready side=viewer", std::chrono::seconds(60))) {
      std::printf("the sessions did not start\n%s\n", ours.viewer.stderr_text().c_str());
    } else {
      XSetInputFocus(d, *window, RevertToParent, CurrentTime);
      const auto g = probe.geometry(*window);
      XSync(d, False);
      Road viewer{"viewer", ours.host, [&](const Injection& in) {
                    if (in.kind >= 7)
                      XTestFakeKeyEvent(d, kKeyA, in.kind == 7, 0);
                    else
                      XTestFakeButtonEvent(d, 1, in.kind == 2, 0);
                    XFlush(d);
                  }};
      Road baseline{"engine", engine.host, [&](const Injection& in) {
                      const std::string line = std::to_string(in.kind) + " " +
                                               (in.kind >= 7 ? std::to_string(kVkA) + " " + std::to_string(kScanA)
                                                             : std::string("32768 32768")) +
                                               "\n";
                      if (write(fifo_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                        std::printf("pipe write failed\n");
                    }};
      // The pointer rests over the middle of the picture: the clicks carry no move.
      XTestFakeMotionEvent(d, 0, g[0] + g[2] / 2, g[1] + g[3] / 2, 0);
      XSync(d, False);
      if (fifo_fd < 0 || !warm_up(viewer, 10) || !warm_up(baseline, 10)) {
        std::printf("a road carries no input\n%s\n", ours.viewer.stderr_text().c_str());
      } else {
        const auto started = Clock::now();
        for (int i = 0; i < count; ++i) {
          const Injection& in = kCycle[i % 4];
          for (Road* r : {&viewer, &baseline}) {
            r->measure(in);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::printf(
            "%d injections per road (key A down/up, left button down/up), one at a time, each 1 ms after "
            "the previous record arrived, roads alternating; %.1f s\n",
            count, seconds);
        std::printf("latency: injection (XTest call / pipe write) -> host's test_record line read\n");
        print(viewer);
        print(baseline);
        const double b95 = at(baseline.all_ms, 0.95);
        if (b95 > 0 && viewer.lost == 0 && baseline.lost == 0) {
          std::printf("viewer / engine: p95 %.2fx (goal <= 1.50), p50 %.2fx, p99 %.2fx\n",
                      at(viewer.all_ms, 0.95) / b95, at(viewer.all_ms, 0.5) / at(baseline.all_ms, 0.5),
                      at(viewer.all_ms, 0.99) / at(baseline.all_ms, 0.99));
          code = 0;
        }
        std::printf("load average: before %s, after %s; %u cores\n", load_before.c_str(), load_average().c_str(),
                    std::thread::hardware_concurrency());
      }
      // Nothing stays held on the server.
      XTestFakeKeyEvent(d, kKeyA, False, 0);
      XTestFakeButtonEvent(d, 1, False, 0);
      XSync(d, False);
    }
  }
  if (fifo_fd >= 0) close(fifo_fd);
  unlink(fifo.c_str());
  rmdir(dir.c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(4, std::atoi(argv[1])) : 1000;
  try {
    return run(count);
  } catch (const std::exception& e) {
    std::printf("bench_viewer_input: %s\n", e.what());
    return 1;
  }
}
