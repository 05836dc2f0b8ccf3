// One connection over 127.0.0.1 that reads as fast as it can, against the server on this
// thread's event loop: a 1 GiB download written in 1 MiB blocks (with a length and chunked),
// a 1 GiB upload read through readBody, and plain socket writes of the same bytes as a ceiling.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstring>
#include <limits>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "transport/http/http_server.h"

namespace {

using velmora::HttpRequest;
using velmora::HttpResponse;
using velmora::HttpServer;

constexpr std::int64_t kBlock = 1 << 20;
constexpr std::int64_t kTotal = std::int64_t{1} << 30;

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Reads until the peer closes or `limit` bytes came; returns the count.
std::int64_t drain(int fd, std::int64_t limit) {
  std::vector<char> buffer(4 << 20);
  std::int64_t total = 0;
  while (total < limit) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    total += got;
  }
  return total;
}

// Runs `client` on its own thread while this thread's event loop serves.
template <typename Client>
void runClient(Client client) {
  std::atomic<bool> done{false};
  std::thread thread([&] {
    client();
    done = true;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  thread.join();
}

QCoro::Task<void> serve(HttpRequest& request, HttpResponse& response) {
  static const QByteArray block(kBlock, 'x');
  if (request.path() == QStringLiteral("/upload")) {
    std::int64_t total = 0;
    while (std::optional<QByteArray> chunk = co_await request.readBody()) total += chunk->size();
    const QByteArray text = QByteArray::number(static_cast<qlonglong>(total));
    response.setContentLength(text.size());
    co_await response.write(text);
    co_return;
  }
  if (request.path() == QStringLiteral("/length")) response.setContentLength(kTotal);
  for (std::int64_t sent = 0; sent < kTotal; sent += kBlock) co_await response.write(block);
}

HttpServer& server() {
  static HttpServer* instance = [] {
    auto* created = new HttpServer(&serve);
    created->listen(QHostAddress::LocalHost);
    return created;
  }();
  return *instance;
}

void Download(benchmark::State& state, const char* path) {
  const std::uint16_t port = server().port();
  const std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::int64_t bytes = 0;
  // The loop's lag meanwhile, from a 1 ms timer probe.
  std::vector<double> gaps;
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.nsecsElapsed();
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    gaps.push_back(static_cast<double>(now - last) / 1e6);
    last = now;
  });
  for (auto _ : state) {
    std::int64_t got = 0;
    last = clock.nsecsElapsed();
    probe.start(1);
    runClient([&] {
      const int fd = connectTo(port);
      if (fd < 0 || !sendAll(fd, request.data(), request.size())) return;
      got = drain(fd, std::numeric_limits<std::int64_t>::max());
      ::close(fd);
    });
    probe.stop();
    if (got < kTotal) state.SkipWithError("short download");
    bytes += got;
  }
  state.SetBytesProcessed(bytes);
  if (!gaps.empty()) {
    std::sort(gaps.begin(), gaps.end());
    state.counters["lag_p99_ms"] = gaps[gaps.size() * 99 / 100];
    state.counters["lag_max_ms"] = gaps.back();
  }
}

void DownloadWithLength(benchmark::State& state) { Download(state, "/length"); }
BENCHMARK(DownloadWithLength)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void DownloadChunked(benchmark::State& state) { Download(state, "/chunked"); }
BENCHMARK(DownloadChunked)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void Upload(benchmark::State& state) {
  const std::uint16_t port = server().port();
  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n";
  const std::vector<char> block(kBlock, 'y');
  std::int64_t bytes = 0;
  for (auto _ : state) {
    std::string answer;
    runClient([&] {
      const int fd = connectTo(port);
      if (fd < 0 || !sendAll(fd, head.data(), head.size())) return;
      for (std::int64_t sent = 0; sent < kTotal; sent += kBlock) {
        if (!sendAll(fd, block.data(), block.size())) break;
      }
      char reply[512];
      ssize_t got;
      while ((got = ::recv(fd, reply, sizeof reply, 0)) > 0) answer.append(reply, static_cast<std::size_t>(got));
      ::close(fd);
    });
    if (answer.find("\r\n\r\n" + std::to_string(kTotal)) == std::string::npos) {
      state.SkipWithError("upload not counted whole");
    }
    bytes += kTotal;
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(Upload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The ceiling: the same bytes with plain blocking send() between two threads.
void PlainSocketWrites(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin_port);
  const std::vector<char> block(kBlock, 'x');
  std::int64_t bytes = 0;
  for (auto _ : state) {
    std::int64_t got = 0;
    std::thread reader([&] {
      const int fd = connectTo(port);
      got = drain(fd, kTotal);
      ::close(fd);
    });
    const int peer = ::accept(listener, nullptr, nullptr);
    for (std::int64_t sent = 0; sent < kTotal; sent += kBlock) sendAll(peer, block.data(), block.size());
    reader.join();
    ::close(peer);
    bytes += got;
  }
  ::close(listener);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(PlainSocketWrites)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
