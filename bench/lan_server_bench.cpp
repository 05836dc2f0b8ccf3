// The LAN file server against nginx (sendfile) on one file on tmpfs over 127.0.0.1, in the
// same run: one GET of the whole file and four parallel quarter ranges of one download
// session, each read by POSIX socket clients on their own threads. Meanwhile a 1 ms timer on
// the main thread, where our server runs, records how late it fires.
//   LAN_BENCH_MIB         file size in MiB (default 2048)
//   LAN_BENCH_ITERATIONS  downloads per case and round (default 3)
//   LAN_BENCH_ROUNDS      rounds (default 1); each runs every server once in turn, so that a
//                         load that comes and goes falls on all of them alike. The ratios are
//                         given per round and as their median.
//   LAN_BENCH_NGINX       the nginx program (default: nginx on PATH, then /usr/sbin/nginx)
//   LAN_BENCH_TURN_ON_LOOP  when above 0, a second server of ours runs in every round, its
//                         file sends' turn on the main thread this many bytes (LanServerOnLoop);
//                         LanServer keeps the server's own setting, every turn on the pool
// The benchmark does not pin itself: run it as `taskset -c 12-15 lan_server_bench`, and nginx,
// its child, runs on the same CPUs.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include "application/lan/lan_file_server.h"
#include "application/transfers/transfer_observer.h"
#include "domain/sharing/shared_folder.h"
#include "tests/support/lan_ticket_minter.h"
#include "transfer_bench.h"
#include "transport/lan/lan_interface_selection.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReceiveBuffer = 1 << 20;
const char* const kFileName = "big.bin";

std::int64_t envNumber(const char* name, std::int64_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  return end && *end == '\0' && value > 0 ? value : fallback;
}

// Each 8-byte word of the file holds its own offset, so a client can check any received word.
std::uint64_t wordAt(std::uint64_t offset) { return offset; }

struct DataFile {
  fs::path dir;
  fs::path file;
  std::int64_t size = 0;
};

DataFile makeDataFile(const std::string& tmpfs, std::int64_t size) {
  std::string pattern = tmpfs;
  if (pattern.empty()) {
    pattern = fs::temp_directory_path().string() + "/velmora-lan-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  }
  DataFile data{pattern, fs::path(pattern) / kFileName, size};
  ::chmod(pattern.c_str(), 0755);  // nginx reads it as another user
  std::ofstream out(data.file, std::ios::binary);
  std::vector<std::uint64_t> block(kReceiveBuffer / 8);
  for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(kReceiveBuffer)) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = wordAt(static_cast<std::uint64_t>(at) + i * 8);
    const std::int64_t n = std::min<std::int64_t>(size - at, static_cast<std::int64_t>(kReceiveBuffer));
    out.write(reinterpret_cast<const char*>(block.data()), n);
  }
  out.close();
  if (!out) throw std::runtime_error("cannot write " + data.file.string());
  ::chmod(data.file.c_str(), 0644);
  return data;
}

// ---- client -------------------------------------------------------------------------------

struct Download {
  std::string target;        // request target
  std::string extraHeaders;  // each ending in \r\n
  std::int64_t start = 0;    // first file offset expected
  std::int64_t length = 0;   // body bytes expected
  int expectedStatus = 200;
};

struct Fetched {
  std::int64_t bodyBytes = 0;
  Clock::time_point ended;
  std::string error;  // empty when the body was complete and right
};

std::optional<std::int64_t> headerNumber(const std::string& head, const std::string& lowerName) {
  std::string lower(head.size(), '\0');
  std::transform(head.begin(), head.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t at = lower.find("\r\n" + lowerName + ":");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoll(head.c_str() + at + lowerName.size() + 3, nullptr, 10);
}

// One GET as fast as the client can read: recv into 1 MiB and discard, checking the first
// whole word of each read against the file's offsets.
Fetched fetch(std::uint16_t port, const Download& download) {
  Fetched out;
  const auto fail = [&](std::string why) {
    out.error = std::move(why);
    out.ended = Clock::now();
    return out;
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + std::string(std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  timeval timeout{30, 0};  // a stalled server ends the case instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return fail("connect: " + std::string(std::strerror(errno)));
  const std::string request = "GET " + download.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              download.extraHeaders + "\r\n";
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return fail("send: " + std::string(std::strerror(errno)));
    sent += static_cast<std::size_t>(n);
  }

  std::unique_ptr<char[]> buffer(new char[kReceiveBuffer]);
  std::string head;
  std::optional<std::int64_t> contentLength;
  bool inBody = false;
  const auto checkWords = [&](const char* data, std::size_t n) {
    const std::uint64_t first = static_cast<std::uint64_t>(download.start + out.bodyBytes);
    const std::uint64_t aligned = (first + 7) / 8 * 8;
    const std::uint64_t skip = aligned - first;
    if (skip + 8 > n) return true;
    std::uint64_t word;
    std::memcpy(&word, data + skip, 8);
    return word == wordAt(aligned);
  };
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.get(), kReceiveBuffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("recv: " + std::string(std::strerror(errno)));
    if (n == 0) break;
    const char* data = buffer.get();
    std::size_t size = static_cast<std::size_t>(n);
    if (!inBody) {
      head.append(data, size);
      const std::size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (head.size() > 65536) return fail("response head too long");
        continue;
      }
      const std::string rest = head.substr(end + 4);
      head.resize(end + 2);
      const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
      if (status != download.expectedStatus)
        return fail("status " + std::to_string(status) + ", wanted " + std::to_string(download.expectedStatus) + ": " +
                    head.substr(0, head.find("\r\n")));
      contentLength = headerNumber(head, "content-length");
      inBody = true;
      if (rest.empty()) continue;
      std::memcpy(buffer.get(), rest.data(), rest.size());
      size = rest.size();
    }
    if (!checkWords(data, size)) return fail("wrong bytes near body offset " + std::to_string(out.bodyBytes));
    out.bodyBytes += static_cast<std::int64_t>(size);
    if (contentLength && out.bodyBytes >= *contentLength) break;
  }
  out.ended = Clock::now();
  if (!inBody) return fail("no response head");
  if (contentLength && *contentLength != download.length)
    return fail("content-length " + std::to_string(*contentLength) + ", wanted " + std::to_string(download.length));
  if (out.bodyBytes != download.length)
    return fail("got " + std::to_string(out.bodyBytes) + " body bytes, wanted " + std::to_string(download.length));
  return out;
}

// ---- UI thread lag probe ------------------------------------------------------------------

class LagProbe {
 public:
  void start() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const Clock::time_point now = Clock::now();
      if (last_) {
        const double late = std::chrono::duration<double, std::milli>(now - *last_).count() - 1.0;
        lagsMs_.push_back(std::max(0.0, late));
      }
      last_ = now;
    });
    last_.reset();
    timer_.start();
  }
  void stop() {
    timer_.stop();
    QObject::disconnect(&timer_, nullptr, nullptr, nullptr);
  }
  const std::vector<double>& lags() const { return lagsMs_; }

 private:
  QTimer timer_;
  std::optional<Clock::time_point> last_;
  std::vector<double> lagsMs_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t at =
      std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
  return values[at];
}

double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Round {
  double seconds = 0;
  double uiCpuSeconds = 0;  // spent by the main thread, where our server runs
  std::int64_t bytes = 0;
  std::string error;
};

// Runs the downloads in parallel, the main thread spinning its event loop (and the probe)
// until the last one ends.
Round downloadAll(std::uint16_t port, const std::vector<Download>& downloads, LagProbe& probe) {
  QEventLoop loop;
  std::atomic<int> remaining{static_cast<int>(downloads.size())};
  std::vector<Fetched> results(downloads.size());
  std::vector<std::thread> threads;
  probe.start();
  const double cpuBefore = threadCpuSeconds();
  const Clock::time_point began = Clock::now();
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    threads.emplace_back([&, i] {
      results[i] = fetch(port, downloads[i]);
      if (--remaining == 0)
        QMetaObject::invokeMethod(
            &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
  }
  loop.exec();
  const double cpuAfter = threadCpuSeconds();
  probe.stop();
  for (std::thread& t : threads) t.join();
  Round round;
  round.uiCpuSeconds = cpuAfter - cpuBefore;
  Clock::time_point ended = began;
  for (const Fetched& r : results) {
    ended = std::max(ended, r.ended);
    round.bytes += r.bodyBytes;
    if (!r.error.empty() && round.error.empty()) round.error = r.error;
  }
  round.seconds = std::chrono::duration<double>(ended - began).count();
  return round;
}

// ---- the two servers ----------------------------------------------------------------------

class OurServer {
 public:
  OurServer(const DataFile& data, std::int64_t turnOnLoop) {
    velmora::LanFileServer::Collaborators c = transfer_bench::loopbackServer(
        transfer_bench::servedFolder(QStringLiteral("bench"), QString::fromStdString(data.dir.filename().string()),
                                     data.dir),
        &observer_);
    c.selector = &selector_;
    if (turnOnLoop > 0) {
      c.limits = velmora::LanFileServer::serverLimits();
      c.limits->fileTurnOnLoop = turnOnLoop;
    }
    server_ = std::make_unique<velmora::LanFileServer>(std::move(c));
    QCoro::waitFor(server_->start());
    port_ = server_->port();
  }
  ~OurServer() { QCoro::waitFor(server_->dispose()); }

  std::uint16_t port() const { return port_; }
  std::string target() const {
    const std::int64_t nowMs = QDateTime::currentMSecsSinceEpoch();
    const std::string ticket = test_tickets::mint({{"folder", "bench"}, {"path", kFileName}, {"exp", nowMs + 600'000}},
                                                  transfer_bench::kLanKey);
    return "/files?ticket=" + QUrl::toPercentEncoding(QString::fromStdString(ticket)).toStdString();
  }

 private:
  velmora::TransferObserver observer_;
  velmora::LanInterfaceSelector selector_{
      [] {
        return std::vector<velmora::LanSystemInterface>{{QStringLiteral("eth0"), 2, {QStringLiteral("192.168.1.20")}}};
      },
      [] { return std::map<QString, velmora::LanAdapterFacts>{}; }};
  std::unique_ptr<velmora::LanFileServer> server_;
  std::uint16_t port_ = 0;
};

std::uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

std::string findNginx() {
  if (const char* given = std::getenv("LAN_BENCH_NGINX"); given && *given)
    return ::access(given, X_OK) == 0 ? std::string(given) : std::string();
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && ::access((dir + "/nginx").c_str(), X_OK) == 0) return dir + "/nginx";
  for (const char* candidate : {"/usr/sbin/nginx", "/sbin/nginx"})
    if (::access(candidate, X_OK) == 0) return candidate;
  return {};
}

// nginx as an unprivileged single process with a generated configuration; every file it
// writes lives in its own temporary folder.
class Nginx {
  inline static const std::string kPrefixFlag = "-p", kErrorFlag = "-e", kConfFlag = "-c";

 public:
  explicit Nginx(const DataFile& data) {
    const std::string program = findNginx();
    if (program.empty()) {
      error_ = "nginx not found: install the Debian package nginx-light (scripts/setup)";
      return;
    }
    std::string pattern = fs::temp_directory_path().string() + "/velmora-nginx-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    port_ = freeLoopbackPort();
    const std::string d = dir_.string();
    std::ofstream(dir_ / "nginx.conf") << "daemon off;\n"
                                          "master_process off;\n"
                                          "worker_processes 1;\n"
                                          "pid "
                                       << d
                                       << "/nginx.pid;\n"
                                          "error_log "
                                       << d
                                       << "/error.log warn;\n"
                                          "events { worker_connections 64; }\n"
                                          "http {\n"
                                          "  access_log off;\n"
                                          "  sendfile on;\n"
                                          "  client_body_temp_path "
                                       << d
                                       << "/client_body;\n"
                                          "  proxy_temp_path "
                                       << d
                                       << "/proxy;\n"
                                          "  fastcgi_temp_path "
                                       << d
                                       << "/fastcgi;\n"
                                          "  uwsgi_temp_path "
                                       << d
                                       << "/uwsgi;\n"
                                          "  scgi_temp_path "
                                       << d
                                       << "/scgi;\n"
                                          "  types { application/octet-stream bin; }\n"
                                          "  server {\n"
                                          "    listen 127.0.0.1:"
                                       << port_
                                       << ";\n"
                                          "    root "
                                       << data.dir.string()
                                       << ";\n"
                                          "  }\n"
                                          "}\n";
    const bool root = ::geteuid() == 0;
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kNogroup = 65534;
    if (root && ::chown(d.c_str(), kNobody, kNogroup) != 0) {
      error_ = "cannot hand " + d + " to nobody";
      return;
    }
    const std::string conf = d + "/nginx.conf";
    const std::string early = d + "/error.log";
    std::vector<char*> args;
    for (const std::string* a : {&program, &kPrefixFlag, &d, &kErrorFlag, &early, &kConfFlag, &conf})
      args.push_back(const_cast<char*>(a->c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
      // Only async-signal-safe calls until exec; nginx dies with the benchmark. A change of uid
      // clears the parent-death signal, so it is set after.
      if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0)) ::_exit(126);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(0);
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
      }
      ::execv(program.c_str(), args.data());
      ::_exit(127);
    }
    if (child < 0) {
      error_ = "fork failed";
      return;
    }
    pid_ = child;
    for (int attempt = 0; attempt < 500; ++attempt) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "nginx exited at start (status " + std::to_string(status) + "): " + errorLog();
        return;
      }
      if (reachable()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error_ = "nginx did not listen on 127.0.0.1:" + std::to_string(port_) + ": " + errorLog();
  }

  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }

 private:
  bool reachable() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }
  std::string errorLog() const {
    std::ifstream in(dir_ / "error.log");
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    return s.empty() ? std::string("(empty error log)") : s.substr(0, 500);
  }

  fs::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

// ---- cases --------------------------------------------------------------------------------

struct World {
  DataFile data;
  std::int64_t turnOnLoop = 0;
  std::unique_ptr<OurServer> ours;
  std::unique_ptr<OurServer> oursOnLoop;
  std::unique_ptr<Nginx> nginx;
};
World* world = nullptr;
std::map<std::string, double> throughput;  // GB/s by case name

enum class Which { ours, oursOnLoop, nginx };

std::vector<Download> downloadsFor(Which which, int parts) {
  const std::int64_t size = world->data.size;
  std::vector<Download> downloads;
  const std::string session = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
  for (int i = 0; i < parts; ++i) {
    Download d;
    d.target = which == Which::nginx ? std::string("/") + kFileName : world->ours->target();
    if (parts == 1) {
      d.length = size;
    } else {
      d.start = i * size / parts;
      const std::int64_t end = (i + 1) * size / parts;
      d.length = end - d.start;
      d.expectedStatus = 206;
      d.extraHeaders = "range: bytes=" + std::to_string(d.start) + "-" + std::to_string(end - 1) + "\r\n";
      if (which != Which::nginx) d.extraHeaders += "X-Transfer-Session: " + session + "\r\nX-Transfer-Offset: 0\r\n";
    }
    downloads.push_back(std::move(d));
  }
  return downloads;
}

void Serve(benchmark::State& state, Which which, int parts, const std::string& name) {
  std::uint16_t port = 0;
  if (which != Which::nginx) {
    std::unique_ptr<OurServer>& server = which == Which::ours ? world->ours : world->oursOnLoop;
    if (!server) server = std::make_unique<OurServer>(world->data, which == Which::ours ? 0 : world->turnOnLoop);
    port = server->port();
    if (port == 0) {
      state.SkipWithError("our LAN file server did not start");
      return;
    }
  } else {
    if (!world->nginx) world->nginx = std::make_unique<Nginx>(world->data);
    if (!world->nginx->error().empty()) {
      state.SkipWithError(world->nginx->error().c_str());
      return;
    }
    port = world->nginx->port();
  }
  LagProbe probe;
  double seconds = 0;
  double uiCpu = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    const std::vector<Download> downloads = downloadsFor(which, parts);
    const Round round = downloadAll(port, downloads, probe);
    if (!round.error.empty()) {
      state.SkipWithError(round.error.c_str());
      break;
    }
    state.SetIterationTime(round.seconds);
    seconds += round.seconds;
    uiCpu += round.uiCpuSeconds;
    bytes += round.bytes;
  }
  if (seconds <= 0) return;
  const double gbps = static_cast<double>(bytes) / seconds / 1e9;
  throughput[name] = gbps;
  state.SetBytesProcessed(bytes);
  state.counters["GB/s"] = gbps;
  state.counters["lag_p50_ms"] = percentile(probe.lags(), 0.50);
  state.counters["lag_p99_ms"] = percentile(probe.lags(), 0.99);
  state.counters["lag_max_ms"] = probe.lags().empty() ? 0 : *std::max_element(probe.lags().begin(), probe.lags().end());
  state.counters["ui_cpu_share"] = uiCpu / seconds;
  state.counters["ticks"] = static_cast<double>(probe.lags().size());
}

std::string roundName(const char* server, const char* what, int round, int rounds) {
  std::string name = std::string(server) + "/" + what;
  return rounds > 1 ? name + "/round:" + std::to_string(round) : name;
}

// Each round's ratio comes from the same minutes of load on both sides.
void printRatio(const char* ours, const char* what, int rounds) {
  std::vector<double> ratios;
  for (int round = 1; round <= rounds; ++round) {
    const auto a = throughput.find(roundName(ours, what, round, rounds));
    const auto b = throughput.find(roundName("Nginx", what, round, rounds));
    if (a == throughput.end() || b == throughput.end() || b->second <= 0) continue;
    ratios.push_back(a->second / b->second);
    std::printf("%s/nginx, %s, round %d: %.2f (ours %.2f GB/s, nginx %.2f GB/s)\n", ours, what, round, ratios.back(),
                a->second, b->second);
  }
  if (ratios.empty()) {
    std::printf("%s/nginx, %s: not measured\n", ours, what);
    return;
  }
  std::printf("%s/nginx, %s: median %.2f, %.2f to %.2f over %zu rounds\n", ours, what, percentile(ratios, 0.5),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
              ratios.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t mib = envNumber("LAN_BENCH_MIB", 2048);
  const std::string tmpfs = transfer_bench::privateTmpfs(mib * 1024 * 1024, "velmora-lan-bench-");
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  const std::int64_t iterations = envNumber("LAN_BENCH_ITERATIONS", 3);
  const int rounds = static_cast<int>(envNumber("LAN_BENCH_ROUNDS", 1));

  World w;
  w.turnOnLoop = envNumber("LAN_BENCH_TURN_ON_LOOP", 0);
  try {
    w.data = makeDataFile(tmpfs, mib * 1024 * 1024);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lan_server_bench: %s\n", e.what());
    return 1;
  }
  world = &w;

  struct Server {
    const char* name;
    Which which;
  };
  std::vector<Server> servers{{"LanServer", Which::ours}, {"Nginx", Which::nginx}};
  if (w.turnOnLoop > 0) servers.push_back({"LanServerOnLoop", Which::oursOnLoop});
  for (const auto& [what, parts] : {std::pair{"one_get", 1}, std::pair{"four_ranges", 4}}) {
    for (int round = 1; round <= rounds; ++round) {
      for (const Server& server : servers) {
        const std::string name = roundName(server.name, what, round, rounds);
        benchmark::RegisterBenchmark(name.c_str(), [which = server.which, parts = parts, name](
                                                       benchmark::State& state) { Serve(state, which, parts, name); })
            ->UseManualTime()
            ->Iterations(iterations)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  std::printf("our file sends: LanServer's turns on the thread pool%s\n",
              w.turnOnLoop > 0 ? "; LanServerOnLoop's on the main thread while alone and in memory" : "");
  std::printf(
      "file: %s, %lld MiB, %s\n", w.data.file.c_str(), static_cast<long long>(mib),
      tmpfs.empty() ? "NOT on tmpfs (no private mount possible here): read from the page cache" : "on a private tmpfs");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (const Server& server : servers) {
    if (server.which == Which::nginx) continue;
    printRatio(server.name, "one_get", rounds);
    printRatio(server.name, "four_ranges", rounds);
  }
  w.ours.reset();
  w.oursOnLoop.reset();
  w.nginx.reset();
  world = nullptr;
  std::error_code ignored;
  fs::remove(w.data.file, ignored);
  if (!tmpfs.empty()) ::umount2(tmpfs.c_str(), MNT_DETACH);
  fs::remove_all(w.data.dir, ignored);
  return 0;
}
