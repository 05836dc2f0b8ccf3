#pragma once

#include <benchmark/benchmark.h>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include "application/lan/lan_file_server.h"
#include "application/transfers/transfer_observer.h"
#include "domain/sharing/shared_folder.h"
#include "files/lan_sha256.h"

// What the transfer benchmarks share: a folder served by this system's LAN file server on
// 127.0.0.1, tickets for it, files to move, tasks run to their end on the event loop, and the
// timer lag of the thread the server runs on.
namespace transfer_bench {

namespace fs = std::filesystem;

// A tmpfs of `bytes` (plus slack) of the run's own, in a private mount namespace (inside a user
// namespace when not root) that ends with the process, in a new folder named `prefix` + a random
// tail under the temporary folder. The LAN file server shares nothing under /dev, so /dev/shm
// cannot hold a served file. Must run before any thread starts; empty when not possible here.
std::string privateTmpfs(std::int64_t bytes, const std::string& prefix);

// The LAN access key the benchmarks' servers check tickets with.
inline const std::string kLanKey = "0123456789abcdef0123456789abcdef";

// Runs `task` on this thread's event loop to its end; what it throws is thrown here.
template <class T>
T run(QCoro::Task<T> task) {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr failure;
  auto body = [&]() -> QCoro::Task<void> {
    try {
      value = co_await task;
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
  };
  auto running = body();
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}
void run(QCoro::Task<void> task);

// The whole MiB count the environment variable gives, else `defaultMib`, in bytes.
std::int64_t mibFromEnvironment(const char* variable, std::int64_t defaultMib);
// "<the folder the variable names, else `fallback`>/<prefix>-<pid>": this run's own folder.
fs::path runFolder(const char* variable, const char* fallback, const std::string& prefix);

// Writes `size` bytes in 1 MiB blocks, each 8-byte word holding its own offset, so that a
// misplaced range shows; adds them to `digest` when given.
void writeCountingFile(const fs::path& file, std::int64_t size, velmora::LanSha256* digest = nullptr);

// A folder share over `path`.
velmora::SharedFolder servedFolder(const QString& localId, const QString& name, const fs::path& path);
// A LAN file server's collaborators that serve `folder` alone on 127.0.0.1 with kLanKey.
velmora::LanFileServer::Collaborators loopbackServer(const velmora::SharedFolder& folder,
                                                     velmora::TransferObserver* observer);

// A ticket's expiry ten hours from now, longer than any run.
std::int64_t ticketExpiry();
// "http://127.0.0.1:<port>", the server's base URL.
QString loopbackBase(quint16 port);
// "<base>/<route>?ticket=<the ticket of the claims, percent-encoded>".
QString ticketUrl(const QString& base, const char* route, const nlohmann::json& claims);

// A 1 ms timer on this thread recording how late each tick fires while it runs; the lags of
// all runs together make the report.
class TimerLag {
 public:
  TimerLag();
  void start();
  void stop() { tick_.stop(); }
  // lag_p99_ms and lag_max_ms, once the timer has ticked twice.
  void report(benchmark::State& state);

 private:
  QTimer tick_;
  QElapsedTimer since_;
  qint64 last_ = 0;
  std::vector<double> lags_;
};

}  // namespace transfer_bench
