// The LAN download client (one range, and four) against `curl -o` of the same ticket URL, on
// this system's LAN file server over 127.0.0.1, one file on tmpfs, in the same run. The server
// runs on the main thread; a 1 ms timer there records how late it fires while ours downloads.
// Uploads: the upload client against `curl -T` of the same file to the same ticket URL of this
// system's receiver. The server refuses shares under /dev and /run, so that file lives on the
// tmpfs named by LAN_CLIENT_BENCH_UPLOAD_DIR.
//   LAN_CLIENT_BENCH_MIB          file size in MiB (default 2048)
//   LAN_CLIENT_BENCH_DIR          the tmpfs folder (default /dev/shm)
//   LAN_CLIENT_BENCH_UPLOAD_DIR   a tmpfs folder outside /dev and /run (default /tmp/lan-bench-tmpfs)
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <QUrl>

#include "application/lan/lan_file_download.h"
#include "application/lan/lan_file_server.h"
#include "application/lan/lan_file_upload.h"
#include "application/remote_files/incoming_upload_coordinator.h"
#include "application/transfers/transfer_observer.h"
#include "files/lan_sha256.h"
#include "files/linux_archive_file.h"
#include "tests/support/lan_ticket_minter.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
const std::string kKey = "0123456789abcdef0123456789abcdef";

struct Fixture {
  fs::path dir;
  std::int64_t size = 0;
  std::unique_ptr<TransferObserver> observer;
  std::unique_ptr<LanFileServer> server;
  QString url;

  Fixture() {
    const char* base = std::getenv("LAN_CLIENT_BENCH_DIR");
    const char* mib = std::getenv("LAN_CLIENT_BENCH_MIB");
    size = (mib ? std::atoll(mib) : 2048) * 1024 * 1024;
    dir = fs::path(base ? base : "/dev/shm") / ("lan-client-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "share");
    std::ofstream out(dir / "share/big.bin", std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(block.size())) {
      for (std::size_t i = 0; i < block.size(); i += 8) *reinterpret_cast<std::int64_t*>(&block[i]) = at + i;
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    out.close();
    observer = std::make_unique<TransferObserver>();
    SharedFolder folder;
    folder.localId = "f1";
    folder.name = "share";
    folder.path = QString::fromStdString((dir / "share").string());
    folder.entryKind = SharedEntryKind::folder;
    LanFileServer::Collaborators calls;
    calls.servedFolders = [folder] { return std::vector<SharedFolder>{folder}; };
    calls.observer = observer.get();
    calls.lanKey = [] { return QString::fromStdString(kKey); };
    calls.bindAddress = QHostAddress::LocalHost;
    server = std::make_unique<LanFileServer>(std::move(calls));
    run(server->start());
    const std::string ticket = test_tickets::mint(
        {{"folder", "f1"}, {"path", "big.bin"}, {"exp", QDateTime::currentMSecsSinceEpoch() + 36'000'000}}, kKey);
    url = QStringLiteral("http://127.0.0.1:%1/files?ticket=%2")
              .arg(server->port())
              .arg(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(ticket))));
  }
  ~Fixture() {
    run(server->dispose());
    fs::remove_all(dir);
  }
  template <class T>
  static T run(QCoro::Task<T> task) {
    bool done = false;
    std::optional<T> value;
    auto body = [&]() -> QCoro::Task<void> {
      value = co_await task;
      done = true;
    };
    auto running = body();
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return std::move(*value);
  }
  static void run(QCoro::Task<void> task) {
    bool done = false;
    auto body = [&]() -> QCoro::Task<void> {
      co_await task;
      done = true;
    };
    auto running = body();
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void reportLag(benchmark::State& state, std::vector<double>& lags) {
  if (lags.empty()) return;
  std::sort(lags.begin(), lags.end());
  state.counters["lag_p99_ms"] = lags[static_cast<std::size_t>(static_cast<double>(lags.size()) * 0.99)];
  state.counters["lag_max_ms"] = lags.back();
}

void ours(benchmark::State& state, int ranges) {
  Fixture& f = fixture();
  std::vector<double> lags;
  for (auto _ : state) {
    const RemoteDownloadPartial partial(f.dir / "ours.bin", "bench");
    partial.clear();
    fs::remove(partial.file());
    QElapsedTimer since;
    since.start();
    QTimer tick;
    qint64 last = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const qint64 now = since.nsecsElapsed();
      if (last) lags.push_back(std::max(0.0, static_cast<double>(now - last) / 1e6 - 1.0));
      last = now;
    });
    tick.start(1);
    LanFileDownload client(lanHttpClient(), ranges);
    Fixture::run(client.run(f.url, partial, f.size, std::make_shared<RemoteFileCancellation>(), {}));
    tick.stop();
    partial.clear();
  }
  state.SetBytesProcessed(state.iterations() * f.size);
  reportLag(state, lags);
}

void BM_OursOneRange(benchmark::State& state) { ours(state, 1); }
void BM_OursFourRanges(benchmark::State& state) { ours(state, 4); }

void BM_CurlOutput(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    QProcess curl;
    curl.start(QStringLiteral("curl"), {"-s", "-o", QString::fromStdString((f.dir / "curl.bin").string()), f.url});
    while (curl.state() != QProcess::NotRunning || !curl.waitForFinished(0)) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (curl.state() == QProcess::NotRunning) break;
    }
    if (curl.exitCode() != 0) state.SkipWithError("curl failed");
    fs::remove(f.dir / "curl.bin");
  }
  state.SetBytesProcessed(state.iterations() * f.size);
}

// The service's task calls answer at once: the bench measures the LAN path only.
class InstantTasks : public IncomingUploadTasks {
 public:
  QCoro::Task<bool> claim(std::int64_t) override { co_return true; }
  QCoro::Task<void> complete(std::int64_t, std::int64_t, QString, std::optional<QString>) override { co_return; }
  QCoro::Task<void> fail(std::int64_t, QString) override { co_return; }
  QCoro::Task<void> cancel(std::int64_t) override { co_return; }
};

struct UploadFixture {
  fs::path dir;
  fs::path source;
  fs::path target;
  std::int64_t size = 0;
  InstantTasks tasks;
  std::unique_ptr<TransferObserver> observer;
  std::unique_ptr<IncomingUploadCoordinator> coordinator;
  std::unique_ptr<LanFileServer> server;
  QString url;

  UploadFixture() {
    const char* base = std::getenv("LAN_CLIENT_BENCH_UPLOAD_DIR");
    const char* mib = std::getenv("LAN_CLIENT_BENCH_MIB");
    size = (mib ? std::atoll(mib) : 2048) * 1024 * 1024;
    dir = fs::path(base ? base : "/tmp/lan-bench-tmpfs") / ("lan-upload-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "share");
    source = dir / "big.bin";
    target = dir / "share/up.bin";
    std::ofstream out(source, std::ios::binary);
    std::vector<char> block(1 << 20);
    LanSha256 sha;
    for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(block.size())) {
      for (std::size_t i = 0; i < block.size(); i += 8) *reinterpret_cast<std::int64_t*>(&block[i]) = at + i;
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      sha.add(std::string_view(block.data(), block.size()));
    }
    out.close();
    observer = std::make_unique<TransferObserver>();
    SharedFolder folder;
    folder.localId = "f1";
    folder.name = "share";
    folder.path = QString::fromStdString((dir / "share").string());
    folder.entryKind = SharedEntryKind::folder;
    IncomingUploadCoordinator::Collaborators c;
    c.api = &tasks;
    c.folders = [folder] { return std::vector<SharedFolder>{folder}; };
    c.observer = observer.get();
    c.scopeKey = [] { return QStringLiteral("bench"); };
    coordinator = std::make_unique<IncomingUploadCoordinator>(std::move(c));
    LanFileServer::Collaborators calls;
    calls.servedFolders = [folder] { return std::vector<SharedFolder>{folder}; };
    calls.observer = observer.get();
    calls.lanKey = [] { return QString::fromStdString(kKey); };
    calls.bindAddress = QHostAddress::LocalHost;
    calls.uploads = [this](HttpRequest& request, HttpResponse& response, LanUploadTicketClaims claims) {
      return coordinator->handle(request, response, std::move(claims));
    };
    server = std::make_unique<LanFileServer>(std::move(calls));
    Fixture::run(server->start());
    // The receiver checks the declared size and digest; "overwrite" lets every run reuse the name.
    const std::string ticket = test_tickets::mint({{"task_id", 1},
                                                   {"folder_local_id", "f1"},
                                                   {"destination_path", ""},
                                                   {"file_name", "up.bin"},
                                                   {"file_size", size},
                                                   {"sha256", sha.finish()},
                                                   {"conflict_policy", "overwrite"},
                                                   {"exp", QDateTime::currentMSecsSinceEpoch() + 36'000'000},
                                                   {"sender_name", "bench"}},
                                                  kKey);
    url = QStringLiteral("http://127.0.0.1:%1/uploads?ticket=%2")
              .arg(server->port())
              .arg(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(ticket))));
  }
  ~UploadFixture() {
    Fixture::run(server->dispose());
    coordinator.reset();
    fs::remove_all(dir);
  }
  // Each run starts with no stored copy, so tmpfs holds at most the source and one partial.
  void clearTarget() const { fs::remove(target); }
};

UploadFixture& uploadFixture() {
  static UploadFixture instance;
  return instance;
}

void BM_OursUpload(benchmark::State& state) {
  UploadFixture& f = uploadFixture();
  const QString file = QString::fromStdString(f.source.string());
  std::vector<double> lags;
  for (auto _ : state) {
    f.clearTarget();
    const LanFileStatus facts{fs::file_type::regular, LinuxArchiveFile::pathStamp(f.source, false)};
    QElapsedTimer since;
    since.start();
    QTimer tick;
    qint64 last = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const qint64 now = since.nsecsElapsed();
      if (last) lags.push_back(std::max(0.0, static_cast<double>(now - last) / 1e6 - 1.0));
      last = now;
    });
    tick.start(1);
    const QString stored =
        Fixture::run(LanFileUpload().run(std::make_shared<RemoteFileCancellation>(), file, QStringLiteral("up.bin"),
                                         facts, QStringLiteral("application/octet-stream"), {}, f.url));
    tick.stop();
    if (stored != QStringLiteral("up.bin") || fs::file_size(f.target) != static_cast<std::uintmax_t>(f.size)) {
      state.SkipWithError("upload not stored");
    }
  }
  f.clearTarget();
  state.SetBytesProcessed(state.iterations() * f.size);
  reportLag(state, lags);
}

void BM_CurlUpload(benchmark::State& state) {
  UploadFixture& f = uploadFixture();
  for (auto _ : state) {
    f.clearTarget();
    QProcess curl;
    // The same headers ours sends; no "Expect: 100-continue" pause, as ours never waits for one.
    curl.start(QStringLiteral("curl"), {"-s", "-f", "-o", "/dev/null", "-H", "Content-Type: application/octet-stream",
                                        "-H", "Expect:", "-T", QString::fromStdString(f.source.string()), f.url});
    bool ended = false;
    QObject::connect(&curl, &QProcess::finished, [&] { ended = true; });
    QObject::connect(&curl, &QProcess::errorOccurred, [&](QProcess::ProcessError error) {
      if (error == QProcess::FailedToStart) ended = true;
    });
    while (!ended) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0 ||
        fs::file_size(f.target) != static_cast<std::uintmax_t>(f.size)) {
      state.SkipWithError("curl upload failed");
    }
  }
  f.clearTarget();
  state.SetBytesProcessed(state.iterations() * f.size);
}

BENCHMARK(BM_CurlOutput)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OursOneRange)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OursFourRanges)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlUpload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OursUpload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
