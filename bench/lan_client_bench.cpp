// The LAN download client (one range, and four) against `curl -o` of the same ticket URL, on
// this system's LAN file server over 127.0.0.1, one file (best on a tmpfs), in the same run. The
// server runs on the main thread; a 1 ms timer there records how late it fires while ours
// downloads. Uploads: the upload client against `curl -T` of the same file to the same ticket URL
// of this system's receiver. The server refuses shares under /dev and /run (so not /dev/shm):
// both folders lie elsewhere.
//   LAN_CLIENT_BENCH_MIB          file size in MiB (default 2048)
//   LAN_CLIENT_BENCH_DIR          the download's folder outside /dev and /run (default /tmp/lan-bench-tmpfs)
//   LAN_CLIENT_BENCH_UPLOAD_DIR   the upload's folder outside /dev and /run (default /tmp/lan-bench-tmpfs)
#include <benchmark/benchmark.h>
#include <filesystem>
#include <memory>

#include <QCoreApplication>
#include <QProcess>

#include "application/lan/lan_file_download.h"
#include "application/lan/lan_file_server.h"
#include "application/lan/lan_file_upload.h"
#include "application/remote_files/incoming_upload_coordinator.h"
#include "application/transfers/transfer_observer.h"
#include "files/lan_sha256.h"
#include "files/linux_archive_file.h"
#include "transfer_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using transfer_bench::run;

struct Fixture {
  fs::path dir;
  std::int64_t size = 0;
  std::unique_ptr<TransferObserver> observer;
  std::unique_ptr<LanFileServer> server;
  QString url;

  Fixture() {
    size = transfer_bench::mibFromEnvironment("LAN_CLIENT_BENCH_MIB", 2048);
    dir = transfer_bench::runFolder("LAN_CLIENT_BENCH_DIR", "/tmp/lan-bench-tmpfs", "lan-client-bench");
    fs::create_directories(dir / "share");
    transfer_bench::writeCountingFile(dir / "share/big.bin", size);
    observer = std::make_unique<TransferObserver>();
    const SharedFolder folder = transfer_bench::servedFolder("f1", "share", dir / "share");
    server = std::make_unique<LanFileServer>(transfer_bench::loopbackServer(folder, observer.get()));
    run(server->start());
    url = transfer_bench::ticketUrl(transfer_bench::loopbackBase(server->port()), "files",
                                    {{"folder", "f1"}, {"path", "big.bin"}, {"exp", transfer_bench::ticketExpiry()}});
  }
  ~Fixture() {
    run(server->dispose());
    fs::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void ours(benchmark::State& state, int ranges) {
  Fixture& f = fixture();
  transfer_bench::TimerLag lag;
  for (auto _ : state) {
    const RemoteDownloadPartial partial(f.dir / "ours.bin", "bench");
    partial.clear();
    fs::remove(partial.file());
    lag.start();
    LanFileDownload client(lanHttpClient(), ranges);
    run(client.run(f.url, partial, f.size, std::make_shared<RemoteFileCancellation>(), {}));
    lag.stop();
    partial.clear();
  }
  state.SetBytesProcessed(state.iterations() * f.size);
  lag.report(state);
}

void BM_OursOneRange(benchmark::State& state) { ours(state, 1); }
void BM_OursFourRanges(benchmark::State& state) { ours(state, 4); }

void BM_CurlOutput(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    QProcess curl;
    const fs::path got = f.dir / "curl.bin";
    // -f: an error page is a failure, not a download; and the whole file must have come.
    curl.start(QStringLiteral("curl"), {"-s", "-f", "-o", QString::fromStdString(got.string()), f.url});
    while (curl.state() != QProcess::NotRunning || !curl.waitForFinished(0)) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (curl.state() == QProcess::NotRunning) break;
    }
    std::error_code ec;
    const auto size = fs::file_size(got, ec);
    fs::remove(got, ec);
    if (curl.exitCode() != 0 || size != static_cast<std::uintmax_t>(f.size)) {
      state.SkipWithError("curl failed or fell short");
      break;
    }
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
    size = transfer_bench::mibFromEnvironment("LAN_CLIENT_BENCH_MIB", 2048);
    dir = transfer_bench::runFolder("LAN_CLIENT_BENCH_UPLOAD_DIR", "/tmp/lan-bench-tmpfs", "lan-upload-bench");
    fs::create_directories(dir / "share");
    source = dir / "big.bin";
    target = dir / "share/up.bin";
    LanSha256 sha;
    transfer_bench::writeCountingFile(source, size, &sha);
    observer = std::make_unique<TransferObserver>();
    const SharedFolder folder = transfer_bench::servedFolder("f1", "share", dir / "share");
    IncomingUploadCoordinator::Collaborators c;
    c.api = &tasks;
    c.folders = [folder] { return std::vector<SharedFolder>{folder}; };
    c.observer = observer.get();
    c.scopeKey = [] { return QStringLiteral("bench"); };
    coordinator = std::make_unique<IncomingUploadCoordinator>(std::move(c));
    LanFileServer::Collaborators calls = transfer_bench::loopbackServer(folder, observer.get());
    calls.uploads = [this](HttpRequest& request, HttpResponse& response, LanUploadTicketClaims claims) {
      return coordinator->handle(request, response, std::move(claims));
    };
    server = std::make_unique<LanFileServer>(std::move(calls));
    run(server->start());
    // The receiver checks the declared size and digest; "overwrite" lets every run reuse the name.
    url = transfer_bench::ticketUrl(transfer_bench::loopbackBase(server->port()), "uploads",
                                    {{"task_id", 1},
                                     {"folder_local_id", "f1"},
                                     {"destination_path", ""},
                                     {"file_name", "up.bin"},
                                     {"file_size", size},
                                     {"sha256", sha.finish()},
                                     {"conflict_policy", "overwrite"},
                                     {"exp", transfer_bench::ticketExpiry()},
                                     {"sender_name", "bench"}});
  }
  ~UploadFixture() {
    run(server->dispose());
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
  transfer_bench::TimerLag lag;
  for (auto _ : state) {
    f.clearTarget();
    const LanFileStatus facts{fs::file_type::regular, LinuxArchiveFile::pathStamp(f.source, false)};
    lag.start();
    QString stored;
    try {
      stored = run(LanFileUpload().run(std::make_shared<RemoteFileCancellation>(), file, QStringLiteral("up.bin"),
                                       facts, QStringLiteral("application/octet-stream"), {}, f.url));
    } catch (const std::exception& error) {
      // A receiver that runs out of room refuses the rest of the body: the run says why.
      lag.stop();
      state.SkipWithError(error.what());
      break;
    }
    lag.stop();
    if (stored != QStringLiteral("up.bin") || fs::file_size(f.target) != static_cast<std::uintmax_t>(f.size)) {
      state.SkipWithError("upload not stored");
    }
  }
  f.clearTarget();
  state.SetBytesProcessed(state.iterations() * f.size);
  lag.report(state);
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
