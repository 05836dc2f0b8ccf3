// A remote media playback's bytes: the loopback stream proxy over RemoteMediaSources (their LAN
// road) against the other computer's `/files` ticket URL directly, in the same run. The other
// computer, B, is this program again in a process of its own, serving a tmpfs folder with its
// LAN file server on 127.0.0.1; this process, A, runs only the proxy and the sources on its
// event loop, as the app does. Two measures, each taken both ways in turn:
//   - the whole file read by `curl -o /dev/null` (Debian curl), its throughput; each proxied
//     read is a playback of its own;
//   - the first body byte of random `Range: bytes=N-` requests (seeks of one playback), timed
//     from connect by a plain socket client on a thread of its own, which hangs up once the byte
//     is in.
// Prints each figure, the proxy-to-direct ratios and their goals (throughput at least 0.7 of the
// direct one, median first byte at most 2 times the direct one).
//   REMOTE_MEDIA_BENCH_MIB     file size in MiB (default 1024)
//   REMOTE_MEDIA_BENCH_DIR     a tmpfs folder to use (default: a tmpfs of the benchmark's own, mounted
//                              in a private mount namespace that B shares; the LAN file server
//                              serves no share under /dev, so /dev/shm itself cannot hold it)
//   REMOTE_MEDIA_BENCH_ROUNDS  whole-file reads each way (default 3)
//   REMOTE_MEDIA_BENCH_SEEKS   first-byte requests each way (default 50)
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <QCoreApplication>
#include <QProcess>

#include "application/remote_files/remote_media_stream_proxy.h"
#include "process_memory.h"
#include "remote_media_playback.h"
#include "transfer_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using Steady = std::chrono::steady_clock;

std::int64_t envNumber(const char* name, std::int64_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoll(value) : fallback;
}

// `curl -o /dev/null` of the URL while this event loop runs; bytes per second by curl's own
// clock, or nothing when it failed or fell short.
std::optional<double> curlThroughput(const QString& url, std::int64_t size) {
  QProcess curl;
  curl.start(QStringLiteral("curl"),
             {"-s", "-f", "--noproxy", "*", "-o", "/dev/null", "-w", "%{size_download} %{time_total}", url});
  // Waited for on the event loop itself: a blocking wait would hold up the proxy and the sources.
  QEventLoop running;
  QObject::connect(&curl, &QProcess::finished, &running, &QEventLoop::quit);
  QObject::connect(&curl, &QProcess::errorOccurred, &running, &QEventLoop::quit);
  if (!curl.waitForStarted(10000)) return std::nullopt;
  if (curl.state() != QProcess::NotRunning) running.exec();
  const QStringList out = QString::fromUtf8(curl.readAllStandardOutput()).split(' ');
  if (curl.exitCode() != 0 || out.size() != 2 || out[0].toLongLong() != size) return std::nullopt;
  return static_cast<double>(size) / out[1].toDouble();
}

// Seconds from the connect to the first body byte of a `bytes=<offset>-` GET; nothing when no
// byte came. On a thread of its own while this event loop runs.
std::optional<double> firstByte(std::uint16_t port, const std::string& target, std::int64_t offset) {
  QEventLoop waiting;
  std::optional<double> seconds;
  std::thread client([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto started = Steady::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nRange: bytes=" + std::to_string(offset) + "-\r\n\r\n";
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      std::string head;
      char buffer[65536];
      for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
        const std::size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos && head.size() > end + 4) {
          if (head.rfind("HTTP/1.1 206", 0) == 0) {
            seconds = std::chrono::duration<double>(Steady::now() - started).count();
          }
          break;
        }
      }
    }
    ::close(fd);
    QMetaObject::invokeMethod(&waiting, &QEventLoop::quit, Qt::QueuedConnection);
  });
  waiting.exec();
  client.join();
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  // As the app's own start sets it, on both computers.
  velmora::host::limitRetainedMemory();
  const bool serve = std::getenv(remote_media_playback::kServeVariable) != nullptr;
  const std::int64_t size = envNumber("REMOTE_MEDIA_BENCH_MIB", 1024) * 1024 * 1024;
  remote_media_playback::RunTmpfs tmpfs;
  if (!serve && !std::getenv("REMOTE_MEDIA_BENCH_DIR")) {
    tmpfs = remote_media_playback::RunTmpfs(transfer_bench::privateTmpfs(size, "velmora-media-bench-"));
    if (tmpfs.dir().empty()) {
      std::fprintf(stderr, "remote_media_bench: no tmpfs of its own here; set REMOTE_MEDIA_BENCH_DIR to one\n");
      return 1;
    }
  }
  QCoreApplication app(argc, argv);
  if (serve) return remote_media_playback::serveIfAskedTo();

  const int rounds = std::max(1, static_cast<int>(envNumber("REMOTE_MEDIA_BENCH_ROUNDS", 3)));
  const int seeks = std::max(1, static_cast<int>(envNumber("REMOTE_MEDIA_BENCH_SEEKS", 50)));
  const fs::path dir = tmpfs.dir().empty()
                           ? transfer_bench::runFolder("REMOTE_MEDIA_BENCH_DIR", "", "remote-media-bench")
                           : fs::path(tmpfs.dir()) / "run";
  fs::create_directories(dir / "share");
  transfer_bench::writeCountingFile(dir / "share" / "movie.mkv", size);
  struct Folder {
    fs::path dir;
    ~Folder() { fs::remove_all(dir); }
  } folder{dir};

  remote_media_playback::OtherComputer b(dir / "share");
  if (b.port() == 0) {
    std::fprintf(stderr, "remote_media_bench: the other computer did not start\n");
    return 1;
  }
  remote_media_playback::Playbacks playbacks(b, dir / "share" / "movie.mkv", QStringLiteral("video/x-matroska"));
  const QString direct = playbacks.directUrl();
  const std::uint16_t port = b.port();
  auto playback = [&] { return playbacks.open(); };
  auto end = [](std::unique_ptr<RemoteMediaStreamProxy> proxy) {
    remote_media_playback::Playbacks::close(std::move(proxy));
  };

  int status = 0;
  std::printf("remote_media_bench: %lld MiB in %s, B in process %lld\n", static_cast<long long>(size >> 20),
              dir.c_str(), static_cast<long long>(b.processId()));
  std::vector<double> viaProxy, viaDirect;
  for (int round = 0; round < rounds && status == 0; ++round) {
    // Either way first in turn, so that a load that comes and goes falls on both alike.
    for (const bool proxied : {round % 2 == 0, round % 2 != 0}) {
      std::unique_ptr<RemoteMediaStreamProxy> proxy = proxied ? playback() : nullptr;  // a playback per read
      const std::optional<double> rate = curlThroughput(proxied ? proxy->url().toString() : direct, size);
      if (proxy) end(std::move(proxy));
      if (!rate) {
        std::fprintf(stderr, "remote_media_bench: the %s read failed\n", proxied ? "proxy" : "direct");
        status = 1;
        break;
      }
      (proxied ? viaProxy : viaDirect).push_back(*rate);
      std::printf("  whole file, %-6s round %d: %8.1f MB/s\n", proxied ? "proxy" : "direct", round + 1, *rate / 1e6);
    }
  }

  // The seeks of one playback.
  std::unique_ptr<RemoteMediaStreamProxy> proxy = playback();
  std::vector<double> firstProxy, firstDirect;
  std::mt19937_64 random(20261219);
  const std::string proxyTarget = proxy->url().path(QUrl::FullyEncoded).toStdString();
  const QUrl directUrl(direct);
  const std::string directTarget = (directUrl.path() + "?" + directUrl.query(QUrl::FullyEncoded)).toStdString();
  for (int i = 0; i < seeks && status == 0; ++i) {
    const auto offset = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(size));
    for (const bool proxied : {i % 2 == 0, i % 2 != 0}) {
      const std::optional<double> seconds =
          proxied ? firstByte(proxy->url().port(), proxyTarget, offset) : firstByte(port, directTarget, offset);
      if (!seconds) {
        std::fprintf(stderr, "remote_media_bench: a %s seek failed\n", proxied ? "proxy" : "direct");
        status = 1;
        break;
      }
      (proxied ? firstProxy : firstDirect).push_back(*seconds);
    }
  }

  if (status == 0) {
    const double rateRatio = median(viaProxy) / median(viaDirect);
    const double firstRatio = median(firstProxy) / median(firstDirect);
    std::printf("whole file (median of %d): proxy %.1f MB/s, direct %.1f MB/s, ratio %.2f (goal >= 0.70)\n", rounds,
                median(viaProxy) / 1e6, median(viaDirect) / 1e6, rateRatio);
    std::printf(
        "first byte of %d seeks: proxy p50 %.2f ms p90 %.2f ms, direct p50 %.2f ms p90 %.2f ms, p50 ratio %.2f "
        "(goal <= 2.00)\n",
        seeks, median(firstProxy) * 1e3, percentile(firstProxy, 0.9) * 1e3, median(firstDirect) * 1e3,
        percentile(firstDirect, 0.9) * 1e3, firstRatio);
  }

  end(std::move(proxy));
  return status;
}
