// A phone's file request served over the relay road (the remote-request coordinator: the pending
// list, the file resolved and opened beneath its share, checked, and streamed as a multipart form
// over HTTPS) against `curl -F file=@…` to the same upload URL, both to the service stand-in on
// 127.0.0.1, which runs on a thread of its own so that neither side shares a thread with it.
// Each iteration serves a fresh request of the same file.
//   RELAY_UPLOAD_BENCH_MIB   file size in MiB (default 256)
//   RELAY_UPLOAD_BENCH_DIR   the tmpfs folder (default /dev/shm; shares under /dev are refused, so
//                            mount a tmpfs elsewhere)
#include <benchmark/benchmark.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QThread>

#include "application/transfers/remote_request_coordinator.h"
#include "application/transfers/transfer_observer.h"
#include "data/service/assistant_api.h"
#include "data/transfers/assistant_api_transfers.h"
#include "domain/sharing/computer_manifest.h"
#include "service_stand_in/service_stand_in.h"
#include "transfer_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using nlohmann::ordered_json;

constexpr const char* kToken = "token-relay";
constexpr const char* kDevice = "device-relay";

struct Fixture {
  fs::path dir;
  std::int64_t size = 0;
  std::string modified;
  QThread serviceThread;
  QObject serviceContext;  // lives on the stand-in's thread
  stand_in::ServiceStandIn* standIn = nullptr;
  QUrl apiBase;
  QString caPath;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<FileRequestApi> files;
  TransferObserver observer;
  std::unique_ptr<RemoteRequestCoordinator> coordinator;

  Fixture() {
    size = transfer_bench::mibFromEnvironment("RELAY_UPLOAD_BENCH_MIB", 256);
    dir = transfer_bench::runFolder("RELAY_UPLOAD_BENCH_DIR", "/dev/shm", "relay-upload-bench");
    fs::create_directories(dir / "share");
    transfer_bench::writeCountingFile(dir / "share/big.bin", size);
    struct stat info {};
    ::stat((dir / "share/big.bin").c_str(), &info);
    modified = utcIsoText(static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000 + info.st_mtim.tv_nsec / 1000);

    // Made on its thread: its listeners are no children that a move would take along.
    serviceContext.moveToThread(&serviceThread);
    serviceThread.start();
    QList<QSslCertificate> authority;
    onService([&] {
      standIn = new stand_in::ServiceStandIn();
      standIn->setMaxBodyBytes(size + (1 << 20));
      standIn->start();
      standIn->addAccount({"1", "pw", kToken, ordered_json{{"id", 7}}});
      apiBase = standIn->apiBase();
      caPath = standIn->caPath();
      authority = standIn->caCertificates();
    });
    api = std::make_unique<AssistantApi>([] {}, [] { return QString::fromUtf8(kToken); },
                                         ServiceConfig(apiBase, authority));
    api->bindSession(kToken);
    files = std::make_unique<FileRequestApi>(api->httpClientProvider());
    RemoteRequestCoordinator::Collaborators calls;
    calls.api = files.get();
    calls.deviceId = [] { return QString::fromUtf8(kDevice); };
    SharedFolder share = transfer_bench::servedFolder("f1", "share", dir / "share");
    calls.servedFolders = [share] { return std::vector<SharedFolder>{share}; };
    calls.observer = &observer;
    coordinator = std::make_unique<RemoteRequestCoordinator>(std::move(calls));
  }
  ~Fixture() {
    coordinator->dispose();
    coordinator.reset();
    files.reset();
    api.reset();
    onService([&] { delete standIn; });
    serviceThread.quit();
    serviceThread.wait();
    fs::remove_all(dir);
  }
  // Runs `step` on the stand-in's thread and waits for it.
  void onService(const std::function<void()>& step) {
    QMetaObject::invokeMethod(&serviceContext, step, Qt::BlockingQueuedConnection);
  }
  // A fresh pending request of the phone for the share's file.
  std::int64_t openRequest() {
    std::int64_t id = 0;
    onService([&] {
      id = standIn->openComputerFileRequest(QString::fromUtf8(kToken), QString::fromUtf8(kDevice),
                                            {{"folder_local_id", "f1"},
                                             {"relative_path", "big.bin"},
                                             {"file_name", "big.bin"},
                                             {"file_size", size},
                                             {"source_modified_at", modified}},
                                            false);
    });
    return id;
  }
  std::string status(std::int64_t id) {
    std::string status;
    onService([&] { status = standIn->computerFileRequest(id)->value("status", ""); });
    return status;
  }
  std::optional<TransferObservation> finished(std::int64_t id) {
    const QString key = RemoteRequestCoordinator::observationId(id);
    for (const auto& o : observer.completed())
      if (o.id == key) return o;
    return std::nullopt;
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_RelayUpload(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const std::int64_t id = f.openRequest();
    // Waits in the event loop (no polling loop to take CPU from the upload) until it ends.
    QEventLoop loop;
    auto ended = f.observer.listen([&] {
      if (f.finished(id)) loop.quit();
    });
    f.coordinator->begin();  // its reconcile finds the request at once
    if (!f.finished(id)) loop.exec();
    if (f.finished(id)->phase != TransferPhase::ready || f.status(id) != "completed") {
      state.SkipWithError(("upload failed: " + f.finished(id)->message.toStdString()).c_str());
      break;
    }
  }
  f.coordinator->halt();
  state.SetBytesProcessed(state.iterations() * f.size);
}

void BM_CurlFormUpload(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const std::int64_t id = f.openRequest();
    QUrl url = f.apiBase;
    url.setPath(url.path() + "/warehouse/computers/file-requests/" + QString::number(id) + "/upload");
    QProcess curl;
    // No "Expect: 100-continue": the stand-in answers only once the body is in, so curl would
    // wait a second for a go-ahead that never comes.
    curl.start(QStringLiteral("curl"),
               {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", f.caPath, "-H",
                QStringLiteral("Authorization: Bearer ") + kToken, "-H", "Expect:", "-F",
                "file=@" + QString::fromStdString((f.dir / "share/big.bin").string()), url.toString()});
    QEventLoop loop;
    QObject::connect(&curl, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&curl, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    if (curl.state() != QProcess::NotRunning) loop.exec();
    const QByteArray code = curl.readAllStandardOutput();
    if (curl.exitCode() != 0 || code != "200" || f.status(id) != "completed") {
      state.SkipWithError(
          ("curl failed: " + code.toStdString() + " " + curl.readAllStandardError().toStdString()).c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * f.size);
}

BENCHMARK(BM_RelayUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlFormUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
