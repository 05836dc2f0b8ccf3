// A peer-to-peer file session (the answering session, its send window and single-file source,
// brokered by the service stand-in) from a file on tmpfs to an asking peer that checks the
// SHA-256, against the raw data channel of the same backend in the same run: 48 KiB messages
// paced by the buffered amount alone. Both peers live on the UI thread, as the app's do; a 1 ms
// timer there records how late it fires while each case runs. A range session's random 512 KiB
// reads of the same file: one at a time (latency), then 12 outstanding (throughput).
//   P2P_BENCH_MIB   file size in MiB (default 1024)
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "application/p2p/p2p_file_transfer.h"
#include "application/transfers/transfer_observer.h"
#include "data/service/assistant_api.h"
#include "data/transfers/assistant_api_transfers.h"
#include "files/lan_sha256.h"
#include "files/shared_media_reader.h"
#include "service_stand_in/service_stand_in.h"
#include "transport/p2p/p2p_file_sources.h"
#include "transport/p2p/p2p_range_transfer.h"
#include "transport/p2p/p2p_send_window.h"
#include "transport/p2p/p2p_wire_format.h"
#include "transport/p2p/webrtc_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using nlohmann::ordered_json;

constexpr const char* kToken = "token-a";

std::int64_t fileSize() {
  const char* text = std::getenv("P2P_BENCH_MIB");
  const long long mib = text && *text ? std::atoll(text) : 1024;
  return (mib > 0 ? mib : 1024) * 1024 * 1024;
}

// Each 8-byte word holds its own offset.
fs::path makeFile(std::int64_t size) {
  const fs::path dir = fs::path("/dev/shm") / ("velmora-p2p-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "large.bin";
  std::ofstream out(file, std::ios::binary);
  std::vector<std::uint64_t> words(1 << 17);
  for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(words.size() * 8)) {
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint64_t>(at) + i * 8;
    out.write(reinterpret_cast<const char*>(words.data()),
              std::min<std::int64_t>(size - at, static_cast<std::int64_t>(words.size() * 8)));
  }
  return file;
}

std::string sha256Of(const fs::path& file) {
  LanSha256 sha;
  std::ifstream in(file, std::ios::binary);
  std::string block(LanSha256::kDefaultBlockSize, '\0');
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
    sha.add(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
  return sha.finish();
}

class LagProbe {
 public:
  LagProbe() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const double now = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
      if (last_ >= 0) lags_.push_back(std::max(0.0, now - last_ - 1.0));
      last_ = now;
    });
  }
  void start() {
    lags_.clear();
    last_ = -1;
    clock_.start();
    timer_.start();
  }
  void stop() { timer_.stop(); }
  double percentile(double p) {
    if (lags_.empty()) return 0;
    std::sort(lags_.begin(), lags_.end());
    return lags_[static_cast<std::size_t>(p * static_cast<double>(lags_.size() - 1))];
  }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  double last_ = -1;
  std::vector<double> lags_;
};

bool spin(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < timeoutMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

std::unique_ptr<WebRtcPeerConnection> loopbackPeer(const WebRtcPeerConfig& config = {}) {
  WebRtcPeerOptions options;
  options.loopbackOnly = true;
  return WebRtcPeerConnection::create(config, options);
}

// The asking side of a file session, as a phone: acknowledges every 4 MiB under flow 2 and
// confirms the digest.
struct Phone {
  stand_in::ServiceStandIn& standIn;
  std::unique_ptr<WebRtcPeerConnection> peer;
  std::shared_ptr<WebRtcDataChannel> channel;
  std::int64_t session = 0;
  QStringList pending;
  bool answered = false;
  std::set<std::string> applied;
  std::int64_t bytes = 0;
  std::int64_t acknowledged = 0;
  LanSha256 hash;
  std::string digest;  // of the "done" message
  bool done = false;
  bool digestMatches = false;
  const char* label = p2p::kFileLabel;
  // Takes every message instead of the file-session handling when set.
  std::function<void(const std::uint8_t*, std::size_t, bool)> intercept;

  explicit Phone(stand_in::ServiceStandIn& s) : standIn(s) {}

  void send(const P2PJson& message) { channel->sendText(encodeP2PControl(message)); }
  void ack() {
    acknowledged = bytes;
    send(P2PJson{{"type", "ack"}, {"bytes", bytes}, {"flow", 2}});
  }
  QString offer() {
    peer = loopbackPeer();
    WebRtcPeerConnection::Handlers handlers;
    handlers.localCandidate = [this](WebRtcCandidate c) {
      auto text = encodeIceCandidate(c.candidate, c.sdpMLineIndex, c.sdpMid);
      if (!text) return;
      if (session) {
        standIn.addP2PMobileCandidates(session, {*text});
      } else {
        pending.push_back(*text);
      }
    };
    peer->setHandlers(handlers);
    channel = peer->createDataChannel(label);
    WebRtcDataChannel::Handlers ch;
    ch.message = [this](const std::uint8_t* data, std::size_t size, bool binary) {
      if (intercept) {
        intercept(data, size, binary);
        return;
      }
      if (binary) {
        hash.add(std::string_view(reinterpret_cast<const char*>(data), size));
        bytes += static_cast<std::int64_t>(size);
        if (bytes - acknowledged >= 4 * 1024 * 1024) ack();
        return;
      }
      auto message = decodeP2PControl(std::string_view(reinterpret_cast<const char*>(data), size), 8192);
      if (!message) return;
      const std::string type = p2pControlType(*message);
      if (type == "meta") send(P2PJson{{"type", "ack"}, {"bytes", 0}, {"flow", 2}});
      if (type == "done") {
        ack();
        digestMatches = (*message)["sha256"] == hash.finish();
        send(P2PJson{{"type", "received"}});
        done = true;
      }
    };
    channel->setHandlers(ch);
    QString sdp;
    bool made = false;
    [](Phone& self, QString& out, bool& flag) -> QCoro::Task<void> {
      out = co_await self.peer->createOffer();
      co_await self.peer->setLocalDescription(out, true);
      flag = true;
    }(*this, sdp, made);
    spin([&] { return made; }, 20000);
    QObject::connect(&standIn, &stand_in::ServiceStandIn::p2pSessionChanged, [this](qint64 id) {
      if (id == session) follow();
    });
    return sdp;
  }
  void follow() {
    auto record = *standIn.p2pSession(session);
    const std::string answer = record.value("answer_sdp", "");
    if (!answered && !answer.empty()) {
      answered = true;
      [](WebRtcPeerConnection& p, QString sdp) -> QCoro::Task<void> { co_await p.setRemoteDescription(sdp, false); }(
                                                   *peer, QString::fromStdString(answer));
    }
    if (!answered) return;
    for (const auto& c : record["computer_candidates"]) {
      const std::string text = c.get<std::string>();
      if (!applied.insert(text).second) continue;
      auto decoded = decodeIceCandidate(QString::fromStdString(text));
      if (decoded)
        peer->addIceCandidate({decoded->candidate, decoded->sdpMid.value_or(""), decoded->sdpMLineIndex.value_or(0)});
    }
  }
};

struct Service {
  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<TransferApi> transfers;
  TransferObserver observer;
  Service() {
    QString error;
    if (!standIn.start(0, &error)) throw std::runtime_error(error.toStdString());
    standIn.addAccount({"1", "pw", kToken, ordered_json{{"id", 7}}});
    api = std::make_unique<AssistantApi>([] {}, [] { return QString::fromUtf8(kToken); },
                                         ServiceConfig(standIn.apiBase(), standIn.caCertificates()));
    api->bindSession(kToken);
    standIn.script("GET", "/rtc/ice-servers",
                   stand_in::ScriptedReply::json(200, {{"data", {{"servers", ordered_json::array()}}}}));
    transfers = std::make_unique<TransferApi>(api->httpClientProvider());
  }
};

struct Shared {
  std::int64_t size = fileSize();
  fs::path file = makeFile(size);
  std::string digest = sha256Of(file);
  ~Shared() { fs::remove_all(file.parent_path()); }
};
Shared& shared() {
  static Shared s;
  return s;
}

// Opens the phone's session at the stand-in and answers it with `source`; `finished` turns true
// when the answering session has ended.
std::unique_ptr<P2PFileTransfer> answerSession(Service& service, Phone& phone, ordered_json record,
                                               std::shared_ptr<P2PTransferSource> source, bool& finished) {
  record["offer_sdp"] = phone.offer().toStdString();
  record["folder_local_id"] = "share-1";
  record["mobile_candidates"] = ordered_json::array();
  for (const auto& c : phone.pending) record["mobile_candidates"].push_back(c.toStdString());
  phone.session = service.standIn.openP2PSession(kToken, "device-1", record);
  P2PFileTransfer::Collaborators calls;
  calls.api = service.transfers.get();
  calls.observer = &service.observer;
  calls.peers = [](const WebRtcPeerConfig& config) { return loopbackPeer(config); };
  auto transfer = std::make_unique<P2PFileTransfer>(
      calls, ComputerP2PSession::fromJson(*service.standIn.p2pSession(phone.session)), std::move(source));
  finished = false;
  [](P2PFileTransfer& t, bool& flag) -> QCoro::Task<void> {
    try {
      co_await t.start();
    } catch (...) {
    }
    flag = true;
  }(*transfer, finished);
  return transfer;
}

void closePhone(Phone& phone) {
  bool closed = false;
  [](Phone& p, bool& flag) -> QCoro::Task<void> {
    co_await p.peer->close();
    flag = true;
  }(phone, closed);
  spin([&] { return closed; }, 10000);
}

// Random 512 KiB reads of a range session: one at a time (latency), then 12 outstanding
// (throughput).
void BM_P2PRangeReads(benchmark::State& state) {
  Shared& data = shared();
  Service service;
  constexpr std::int64_t kRead = 524288;
  const std::int64_t reads = std::max<std::int64_t>(24, std::min<std::int64_t>(512, data.size / kRead));
  std::vector<double> latencies;
  double throughput = 0;
  for (auto _ : state) {
    const auto stat = fs::last_write_time(data.file);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::file_clock::to_sys(stat).time_since_epoch())
            .count();
    auto reader = std::make_shared<SharedMediaReader>(data.file.string(), data.size, ms, [] { return true; });
    Phone phone(service.standIn);
    phone.label = p2p::kRangeLabel;
    bool meta = false;
    std::map<std::uint32_t, std::int64_t> pending;  // read id → bytes still to come
    std::int64_t frameBytes = 0;
    std::int64_t acked = 0;
    phone.intercept = [&](const std::uint8_t* bytes, std::size_t size, bool binary) {
      if (!binary) {
        auto message = decodeP2PControl(std::string_view(reinterpret_cast<const char*>(bytes), size), 8192);
        if (message && p2pControlType(*message) == "range_meta") {
          meta = true;
          phone.send(P2PJson{{"type", "ack"}, {"bytes", 0}, {"flow", 2}});
        }
        return;
      }
      frameBytes += static_cast<std::int64_t>(size);
      auto it = pending.find(readRangeFrameId(bytes));
      if (it != pending.end() && (it->second -= static_cast<std::int64_t>(size) - 4) <= 0) pending.erase(it);
      if (frameBytes - acked >= 1024 * 1024) {
        acked = frameBytes;
        phone.send(P2PJson{{"type", "ack"}, {"bytes", acked}, {"flow", 2}});
      }
    };
    ordered_json record;
    record["range"] = true;
    bool finished = false;
    auto transfer = answerSession(service, phone, record,
                                  std::make_shared<P2PRangeSource>("large.bin", reader, data.size, ms), finished);
    if (!spin([&] { return meta; }, 30000)) state.SkipWithError("no range_meta");
    std::uint32_t next = 1;
    std::uint64_t seed = 12345;
    auto request = [&] {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      const std::int64_t offset =
          static_cast<std::int64_t>((seed >> 20) % static_cast<std::uint64_t>(data.size - kRead));
      pending[next] = kRead;
      phone.send(P2PJson{{"type", "range_read"}, {"id", next}, {"offset", offset}, {"length", kRead}});
      ++next;
    };
    for (int i = 0; i < 20; ++i) {
      QElapsedTimer clock;
      clock.start();
      request();
      if (!spin([&] { return pending.empty(); }, 30000)) state.SkipWithError("read hung");
      latencies.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    QElapsedTimer clock;
    clock.start();
    std::int64_t issued = 0;
    while (issued < reads || !pending.empty()) {
      while (issued < reads && pending.size() < p2p::kMaxQueuedReads) {
        request();
        ++issued;
      }
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      if (clock.elapsed() > 600000) {
        state.SkipWithError("reads hung");
        break;
      }
    }
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    throughput = static_cast<double>(reads * kRead) / seconds / 1e6;
    state.SetIterationTime(seconds);
    phone.channel->close();
    spin([&] { return finished; }, 30000);
    closePhone(phone);
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["read_512k_p50_ms"] = latencies[latencies.size() / 2];
  state.counters["read_512k_max_ms"] = latencies.back();
  state.counters["MB_per_s_12_outstanding"] = throughput;
}

void BM_P2PFileSession(benchmark::State& state) {
  Shared& data = shared();
  Service service;
  LagProbe probe;
  double seconds = 0;
  for (auto _ : state) {
    Phone phone(service.standIn);
    bool finished = false;
    QElapsedTimer clock;
    clock.start();
    probe.start();
    auto transfer = answerSession(service, phone, ordered_json::object(),
                                  std::make_shared<P2PSingleFile>("large.bin", data.file), finished);
    if (!spin([&] { return finished; }, 3600 * 1000)) state.SkipWithError("session hung");
    seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    probe.stop();
    state.SetIterationTime(seconds);
    if (phone.bytes != data.size || !phone.digestMatches) state.SkipWithError("bytes or digest differ");
    closePhone(phone);
  }
  state.SetBytesProcessed(state.iterations() * data.size);
  state.counters["MB_per_s"] = static_cast<double>(data.size) / seconds / 1e6;
  state.counters["lag_p50_ms"] = probe.percentile(0.50);
  state.counters["lag_p99_ms"] = probe.percentile(0.99);
}

void BM_RawDataChannel(benchmark::State& state) {
  Shared& data = shared();
  LagProbe probe;
  double seconds = 0;
  // 48 KiB views of one buffer, as the session sends views of its read buffer.
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(p2p::kFrameLimit, 0x5a);
  for (auto _ : state) {
    auto offerer = loopbackPeer();
    auto answerer = loopbackPeer();
    std::shared_ptr<WebRtcDataChannel> accepted;
    std::int64_t received = 0;
    WebRtcPeerConnection::Handlers offering;
    offering.localCandidate = [&](WebRtcCandidate c) { answerer->addIceCandidate(c); };
    offerer->setHandlers(offering);
    WebRtcPeerConnection::Handlers answering;
    answering.localCandidate = [&](WebRtcCandidate c) { offerer->addIceCandidate(c); };
    answering.dataChannel = [&](std::shared_ptr<WebRtcDataChannel> channel) {
      accepted = channel;
      WebRtcDataChannel::Handlers h;
      h.message = [&](const std::uint8_t*, std::size_t size, bool) { received += static_cast<std::int64_t>(size); };
      accepted->setHandlers(h);
    };
    answerer->setHandlers(answering);
    auto channel = offerer->createDataChannel(p2p::kFileLabel);
    bool negotiated = false;
    [](WebRtcPeerConnection& o, WebRtcPeerConnection& a, bool& flag) -> QCoro::Task<void> {
      const QString offer = co_await o.createOffer();
      co_await o.setLocalDescription(offer, true);
      co_await a.setRemoteDescription(offer, true);
      const QString answer = co_await a.createAnswer();
      co_await a.setLocalDescription(answer, false);
      co_await o.setRemoteDescription(answer, false);
      flag = true;
    }(*offerer, *answerer, negotiated);
    spin([&] { return negotiated && channel->state() == WebRtcChannelState::open; }, 20000);
    std::int64_t sent = 0;
    auto pump = [&] {
      while (sent < data.size && channel->bufferedAmount() < P2PSendWindow::kWideBufferLimit) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(data.size - sent, p2p::kFrameLimit));
        if (!channel->sendBinary(buffer, 0, n)) return;
        sent += static_cast<std::int64_t>(n);
      }
    };
    channel->setBufferedAmountLowThreshold(P2PSendWindow::kWideLowThreshold);
    WebRtcDataChannel::Handlers h;
    h.bufferedAmountLow = pump;
    channel->setHandlers(h);
    QElapsedTimer clock;
    clock.start();
    probe.start();
    pump();
    if (!spin([&] { return received == data.size; }, 3600 * 1000)) state.SkipWithError("channel stalled");
    seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    probe.stop();
    state.SetIterationTime(seconds);
    channel->setHandlers({});
    bool closed = false;
    [](WebRtcPeerConnection& o, WebRtcPeerConnection& a, bool& flag) -> QCoro::Task<void> {
      co_await a.close();
      co_await o.close();
      flag = true;
    }(*offerer, *answerer, closed);
    spin([&] { return closed; }, 20000);
  }
  state.SetBytesProcessed(state.iterations() * data.size);
  state.counters["MB_per_s"] = static_cast<double>(data.size) / seconds / 1e6;
  state.counters["lag_p50_ms"] = probe.percentile(0.50);
  state.counters["lag_p99_ms"] = probe.percentile(0.99);
}

BENCHMARK(BM_RawDataChannel)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_P2PFileSession)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_P2PRangeReads)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
