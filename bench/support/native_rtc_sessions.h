#pragma once

// Native RTC programs behind the app's connections, negotiating through the stand-in's paired
// signalling sockets (WSS, and the ICE list over HTTPS, on 127.0.0.1), as the benchmarks start
// them: one stand-in with an account and one remote session whose ICE list is empty.

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "core/async.h"
#include "data/service/service_config.h"
#include "service_stand_in/service_stand_in.h"
#include "transport/remote_desktop/native_rtc_adapter.h"

namespace bench_support {

// Waits on the event loop as the app does, instead of spinning it: the spinning helper of the
// tests would take a core from the engines on a small machine.
template <typename Pred>
bool waitUntil(Pred done, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  QTimer wake;  // bounds each wait, so that the time-out is seen without other events
  wake.start(50);
  while (!done() && timer.elapsed() < timeoutMs) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return done();
}

// One program behind its connection: every line it logged (its standard error, its own lines and
// the connection's), the connection once up, and whether the start has settled either way.
struct NativeSide {
  std::vector<std::string> logs;
  std::unique_ptr<velmora::native_rtc::NativeRtcConnection> connection;
  bool settled = false;
  bool logged(std::string_view prefix) const {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
};

class NativeRtcStandIn {
 public:
  static constexpr std::int64_t kSession = 7;

  // False when the stand-in did not start.
  bool start() {
    QString error;
    if (!standIn.start(0, &error)) return false;
    standIn.addAccount({"13800000000", "pw", "tok-7", nlohmann::ordered_json{{"id", 1}}});
    standIn.script("GET", "/warehouse/computers/remote-sessions/7/native-rtc/ice",
                   velmora::stand_in::ScriptedReply::json(200, {{"servers", nlohmann::ordered_json::array()}}));
    return true;
  }
  // What a connection needs to trust the stand-in.
  velmora::native_rtc::NativeRtcConnection::Options options() const {
    velmora::native_rtc::NativeRtcConnection::Options o;
    o.tls = velmora::ServiceConfig(standIn.apiBase(), standIn.caCertificates()).sslConfiguration();
    return o;
  }
  // Starts `adapter`'s program with `env` behind a connection of the session; `side` settles
  // once the connection is up or has failed.
  void open(const velmora::native_rtc::NativeRtcRemoteTransportAdapter& adapter, NativeSide& side,
            std::map<QString, QString> env) {
    using velmora::native_rtc::NativeRtcLease;
    using velmora::native_rtc::NativeRtcRemoteTransportAdapter;
    auto run = [](const NativeRtcRemoteTransportAdapter* a, NativeSide* s, NativeRtcLease lease,
                  std::map<QString, QString> vars) -> QCoro::Task<void> {
      try {
        s->connection = co_await a->open(
            std::move(lease), [s](const std::string& l) { s->logs.push_back(l); }, std::move(vars));
      } catch (...) {
        // The side settles without a connection.
      }
      s->settled = true;
    };
    velmora::detach(
        run(&adapter, &side,
            velmora::native_rtc::nativeRtcLease(standIn.apiBase(), kSession, [] { return QStringLiteral("tok-7"); }),
            std::move(env)));
  }
  bool signallingUp(int timeoutMs) {
    return waitUntil([&] { return standIn.signalSocketCount(kSession) == 2; }, timeoutMs);
  }
  // The service's ready, which starts the viewer's offer.
  void ready() { standIn.pushSignal(kSession, R"({"type":"remote_signal.ready","session_id":"7","generation":0})"); }
  // Closes the side's connection and waits (bounded) until that is done.
  static void close(NativeSide& side, int timeoutMs) {
    if (!side.connection) return;
    bool closed = false;
    auto run = [](NativeSide* s, bool* done) -> QCoro::Task<void> {
      co_await s->connection->close();
      *done = true;
    };
    velmora::detach(run(&side, &closed));
    waitUntil([&] { return closed; }, timeoutMs);
  }

  velmora::stand_in::ServiceStandIn standIn;
};

}  // namespace bench_support
