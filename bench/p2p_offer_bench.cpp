// The offering side of peer-to-peer transfers against the raw data channel, both between two
// peers of the same binding over 127.0.0.1 in the same run:
//   RawChannel      49,152-byte frames from one peer to the other, at most 4 MiB buffered
//   P2PDownload     a whole file through the stand-in and this computer's answering side:
//                   staged on tmpfs, hashed, committed
//   RangeReader     512 KiB reads, 12 outstanding; p50/p99 of one read as counters
//   P2P_OFFER_BENCH_MIB   payload in MiB (default 1024)
//   P2P_OFFER_BENCH_DIR   the folder of both files (default /tmp: shares under /dev and /run are
//                         refused by the answering side; point it at a tmpfs elsewhere)
#include <algorithm>
#include <benchmark/benchmark.h>
#include <fstream>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>

#include "application/p2p/p2p_range_reader.h"
#include "application/p2p/p2p_transfer_coordinator.h"
#include "application/p2p/p2p_wire_reader.h"
#include "application/session/assistant_realtime_gateway.h"
#include "application/transfers/transfer_observer.h"
#include "common/temp_dir.h"
#include "data/transfers/assistant_api_transfers.h"
#include "files/remote_download_targets.h"
#include "files/remote_file_cancellation.h"
#include "qt_test_support.h"
#include "tests/support/p2p_offer_signaling.h"
#include "tests/support/signed_in_api.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using nlohmann::ordered_json;
using testing_support::awaitTask;
using testing_support::spinUntil;

std::int64_t payloadBytes() {
  const char* mib = std::getenv("P2P_OFFER_BENCH_MIB");
  return (mib ? std::atoll(mib) : 1024) * 1024 * 1024;
}

fs::path benchDir() {
  const char* base = std::getenv("P2P_OFFER_BENCH_DIR");
  return fs::path(base ? base : "/tmp") / ("p2p-offer-bench-" + std::to_string(::getpid()));
}

WebRtcPeerOptions loopback() { return WebRtcPeerOptions{true}; }

void BM_RawChannel(benchmark::State& state) {
  const std::int64_t total = payloadBytes();
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(p2p::kFrameLimit, 7);
  for (auto _ : state) {
    auto a = WebRtcPeerConnection::create({}, loopback());
    auto b = WebRtcPeerConnection::create({}, loopback());
    std::shared_ptr<WebRtcDataChannel> incoming;
    std::int64_t received = 0;
    WebRtcPeerConnection::Handlers ha, hb;
    ha.localCandidate = [&](WebRtcCandidate c) { b->addIceCandidate(c); };
    hb.localCandidate = [&](WebRtcCandidate c) { a->addIceCandidate(c); };
    hb.dataChannel = [&](std::shared_ptr<WebRtcDataChannel> ch) {
      incoming = ch;
      WebRtcDataChannel::Handlers h;
      h.message = [&](const std::uint8_t*, std::size_t size, bool) { received += static_cast<std::int64_t>(size); };
      incoming->setHandlers(h);
    };
    a->setHandlers(ha);
    b->setHandlers(hb);
    auto channel = a->createDataChannel(p2p::kFileLabel);
    const QString offer = awaitTask(a->createOffer());
    awaitTask(a->setLocalDescription(offer, true));
    awaitTask(b->setRemoteDescription(offer, true));
    const QString answer = awaitTask(b->createAnswer());
    awaitTask(b->setLocalDescription(answer, false));
    awaitTask(a->setRemoteDescription(answer, false));
    spinUntil([&] { return channel->state() == WebRtcChannelState::open; }, 10000);
    QElapsedTimer clock;
    clock.start();
    std::int64_t sent = 0;
    while (received < total) {
      while (sent < total && channel->bufferedAmount() < 4 * 1024 * 1024) {
        channel->sendBinary(bytes, 0, bytes->size());
        sent += static_cast<std::int64_t>(bytes->size());
      }
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    state.SetIterationTime(clock.nsecsElapsed() / 1e9);
    awaitTask(a->close(), 10000);
    awaitTask(b->close(), 10000);
  }
  state.SetBytesProcessed(state.iterations() * total);
}

// Two devices of one account: this computer answering, and this computer offering.
struct Devices {
  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<TransferApi> transfers;
  std::unique_ptr<AssistantRealtimeGateway> gateway;
  TransferObserver observer;
  fs::path dir = benchDir();
  SharedFolder share;
  std::unique_ptr<P2PTransferCoordinator> answering;
  std::shared_ptr<test_api::StandInP2PSignaling> signaling;
  std::unique_ptr<RemoteWebRtcDownload> offering;

  explicit Devices(std::int64_t size) {
    api = test_api::signedInApi(standIn);
    standIn.script("GET", "/rtc/ice-servers",
                   stand_in::ScriptedReply::json(200, {{"data", {{"servers", ordered_json::array()}}}}));
    standIn.addP2PShare(31, "device-computer", 41, "share-1");
    transfers = std::make_unique<TransferApi>(api->httpClientProvider());
    gateway = std::make_unique<AssistantRealtimeGateway>([] { return QString::fromUtf8(test_api::kToken); },
                                                         ServiceConfig(standIn.apiBase(), standIn.caCertificates()));
    gateway->connect();
    spinUntil([&] { return standIn.socketCount(test_api::kToken) == 1; });
    fs::create_directories(dir / "share");
    fs::create_directories(dir / "downloads");
    std::ofstream out(dir / "share" / "big.bin", std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(block.size())) {
      for (std::size_t i = 0; i < block.size(); i += 8) *reinterpret_cast<std::int64_t*>(&block[i]) = at + i;
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    out.close();
    const QFileInfo info(QString::fromStdString((dir / "share" / "big.bin").string()));
    standIn.setP2PSource(41, "big.bin", info.size(), info.lastModified().toUTC().toString(Qt::ISODateWithMs));
    share.localId = "share-1";
    share.path = QString::fromStdString((dir / "share").string());
    SensitiveLocations places;
    places.home = "/nonexistent-home";
    P2PTransferCoordinator::Collaborators calls;
    calls.api = transfers.get();
    calls.gateway = gateway.get();
    calls.observer = &observer;
    calls.deviceId = [] { return QStringLiteral("device-computer"); };
    calls.servedFolders = [this] { return std::vector<SharedFolder>{share}; };
    calls.resolver = SharedFileResolver(places);
    calls.peers = [](const WebRtcPeerConfig& config) { return WebRtcPeerConnection::create(config, loopback()); };
    answering = std::make_unique<P2PTransferCoordinator>(std::move(calls));
    answering->begin();
    signaling = std::make_shared<test_api::StandInP2PSignaling>(api->httpClientProvider());
    RemoteWebRtcDownload::Options options;
    options.peers = [](const WebRtcPeerConfig& config) { return WebRtcPeerConnection::create(config, loopback()); };
    offering = std::make_unique<RemoteWebRtcDownload>(&gateway->events(), options);
  }
  ~Devices() {
    answering->dispose();
    spinUntil([] { return false; }, 300);
    gateway->dispose();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::int64_t mtimeMs() const {
    return QFileInfo(QString::fromStdString((dir / "share" / "big.bin").string())).lastModified().toMSecsSinceEpoch();
  }
};

QCoro::Task<fs::path> fetch(Devices& d, RemoteDownloadTarget target, std::int64_t size) {
  RemoteP2PReceive receive(*d.offering, &d.observer);
  auto token = std::make_shared<RemoteFileCancellation>();
  // Named arguments only: a temporary inside a co_await operand may be destroyed twice (g++ 12).
  QString id = QStringLiteral("bench");
  RemoteP2PFileEntry entry{{31, 41, QStringLiteral("big.bin")}, size};
  fs::path stored = co_await receive.run(id, d.signaling, entry, target, token);
  co_return stored;
}

void BM_P2PDownload(benchmark::State& state) {
  const std::int64_t total = payloadBytes();
  Devices devices(total);
  RemoteDownloadTargets targets;
  int n = 0;
  for (auto _ : state) {
    auto target = targets.reserve(devices.dir / "downloads" / ("big-" + std::to_string(n++) + ".bin"), false, "bench");
    QElapsedTimer clock;
    clock.start();
    fs::path stored;
    try {
      stored = awaitTask(fetch(devices, target, total), 3'600'000);
    } catch (const std::exception& e) {
      std::string said;
      for (std::int64_t id = 100; auto record = devices.standIn.p2pSession(id); ++id)
        said += record->value("status", "") + " " + record->value("error_message", "") + "; ";
      state.SkipWithError((std::string(e.what()) + " (sessions: " + said + ")").c_str());
      break;
    }
    state.SetIterationTime(clock.nsecsElapsed() / 1e9);
    target.release();
    fs::remove(stored);
  }
  state.SetBytesProcessed(state.iterations() * total);
}

void BM_RangeReader(benchmark::State& state) {
  const std::int64_t fileSize = 256LL * 1024 * 1024;
  const std::int64_t total = std::min<std::int64_t>(payloadBytes(), fileSize);
  const std::int64_t read = 524288;
  Devices devices(fileSize);
  std::vector<double> latencies;
  for (auto _ : state) {
    auto token = std::make_shared<RemoteFileCancellation>();
    auto channel = awaitTask(devices.offering->connectRange(devices.signaling, {31, 41, "big.bin"}, token), 20000);
    auto reader = P2PRangeReader::create(channel, fileSize, devices.mtimeMs());
    awaitTask(reader->ready(), 10000);
    QElapsedTimer clock;
    clock.start();
    std::int64_t next = 0;
    std::int64_t done = 0;
    int running = 0;
    const std::int64_t count = total / read;
    while (done < count) {
      while (running < 12 && next < count) {
        ++running;
        const std::int64_t offset = ((next++ * 7919) % (fileSize / read)) * read;
        detach([](std::shared_ptr<P2PRangeReader> r, std::int64_t at, std::shared_ptr<RemoteFileCancellation> t,
                  int& live, std::int64_t& finished, std::vector<double>& times) -> QCoro::Task<void> {
          QElapsedTimer one;
          one.start();
          try {
            co_await r->read(at, 524288, t);
          } catch (...) {
          }
          times.push_back(one.nsecsElapsed() / 1e6);
          --live;
          ++finished;
        }(reader, offset, token, running, done, latencies));
      }
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    state.SetIterationTime(clock.nsecsElapsed() / 1e9);
    awaitTask(reader->close(), 10000);
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_ms"] = latencies[latencies.size() / 2];
    state.counters["p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  state.SetBytesProcessed(state.iterations() * (total / read) * read);
}

BENCHMARK(BM_RawChannel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_P2PDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RangeReader)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
