// Test program: the window host's remote-service bridge driven over standard input, for tests
// and benchmarks that need it in a process of its own (run as the console user, from the
// service's folder, as the accepted client).
//   native_rtc_bridge_driver --socket=PATH
// Input lines: "status", "start URL TOKEN", "write LINE", "stop", "lag" (the UI thread's delays
// so far, then cleared), "bench N BYTES" (N round trips of a candidate line of BYTES bytes that
// the host echoes; then "bench p50=<us> p99=<us>"). Output lines: "<method> ok <true|false>", "<method> error <code>
// <message>", "output <hex of the bytes>", "exit <code|null>", "lag p50=<us> p99=<us> max=<us> n=<count>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include <QCoreApplication>
#include <QTimer>

#include "channels/method_channel.h"
#include "driver_input.h"
#include "native_rtc_service_bridge.h"

namespace {

using velmora::channels::EncodableMap;
using velmora::channels::EncodableValue;
using velmora::channels::MethodResponse;

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string describe(const std::string& method, const MethodResponse& r) {
  if (r.kind == MethodResponse::Kind::kSuccess)
    return method + " ok " + (r.value.is<bool>() ? (r.value.as<bool>() ? "true" : "false") : "null");
  if (r.kind == MethodResponse::Kind::kError)
    return method + " error " + r.error.code + " " + r.error.message.value_or("");
  return method + " unanswered";
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  velmora::host::NativeRtcServiceOptions options;
  options.socketPath = velmora::test_support::commandOption(argc, argv, "--socket=", options.socketPath);
  velmora::channels::InProcessMessenger messenger;
  velmora::host::NativeRtcServiceBridge bridge(messenger.hostSide(), options);
  velmora::channels::MethodChannel channel(messenger.appSide(), velmora::host::kNativeRtcServiceChannel);
  // A running "bench": the line, the round trips left, their times, the echo so far.
  struct Bench {
    std::string line;
    int left = 0;
    std::vector<int64_t> times;
    std::string echoed;
    std::chrono::steady_clock::time_point sent;
  } bench;
  auto sendBenchLine = [&] {
    EncodableMap map;
    map.emplace_back(EncodableValue("line"), EncodableValue(bench.line));
    bench.sent = std::chrono::steady_clock::now();
    channel.invokeMethod("write", EncodableValue(std::move(map)), [](MethodResponse r) {
      if (r.kind != MethodResponse::Kind::kSuccess) say(describe("write", r));
    });
  };
  channel.setMethodCallHandler(
      [&](const velmora::channels::MethodCall& call, std::unique_ptr<velmora::channels::MethodResult> result) {
        if (call.method == "native_output" && call.arguments.is<std::string>() && bench.left > 0) {
          bench.echoed += call.arguments.as<std::string>();
          if (bench.echoed.size() >= bench.line.size() + 1) {
            bench.times.push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - bench.sent)
                    .count());
            bench.echoed.clear();
            if (--bench.left > 0) {
              sendBenchLine();
            } else {
              std::sort(bench.times.begin(), bench.times.end());
              auto at = [&](double q) { return bench.times[static_cast<std::size_t>(q * (bench.times.size() - 1))]; };
              say("bench p50=" + std::to_string(at(0.5)) + " p99=" + std::to_string(at(0.99)));
            }
          }
        } else if (call.method == "native_output" && call.arguments.is<std::string>()) {
          say("output " + hex(call.arguments.as<std::string>()));
        }
        if (call.method == "native_exit")
          say("exit " + (call.arguments.isNull() ? std::string("null") : std::to_string(call.arguments.as<int64_t>())));
        result->success();
      });

  // The UI thread's responsiveness: how late a 1 ms timer fires while the bridge works.
  std::vector<int64_t> lags;
  auto last = std::chrono::steady_clock::now();
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    auto now = std::chrono::steady_clock::now();
    lags.push_back(std::chrono::duration_cast<std::chrono::microseconds>(now - last).count() - 1000);
    last = now;
  });
  ticker.start(1);

  auto input = velmora::test_support::readCommandLines(app, [&](const std::string& line) {
    std::string method = line.substr(0, line.find(' '));
    EncodableValue arguments;
    if (method == "start") {
      std::size_t a = line.find(' '), b = line.find(' ', a + 1);
      EncodableMap map;
      map.emplace_back(EncodableValue("signal_url"), EncodableValue(line.substr(a + 1, b - a - 1)));
      map.emplace_back(EncodableValue("auth_token"), EncodableValue(line.substr(b + 1)));
      arguments = EncodableValue(std::move(map));
    } else if (method == "write") {
      EncodableMap map;
      map.emplace_back(EncodableValue("line"), EncodableValue(line.substr(6)));
      arguments = EncodableValue(std::move(map));
    } else if (method == "bench") {
      auto parts = line.substr(6);
      int count = std::stoi(parts.substr(0, parts.find(' ')));
      std::size_t bytes = std::stoul(parts.substr(parts.find(' ') + 1));
      bench = Bench{};
      bench.line = "candidate " + std::string(bytes > 10 ? bytes - 10 : 0, 'c');
      bench.left = count;
      lags.clear();
      sendBenchLine();
      return;
    } else if (method == "lag") {
      std::vector<int64_t> sorted = lags;
      lags.clear();
      std::sort(sorted.begin(), sorted.end());
      auto at = [&](double q) {
        return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
      };
      say("lag p50=" + std::to_string(at(0.5)) + " p99=" + std::to_string(at(0.99)) +
          " max=" + std::to_string(sorted.empty() ? 0 : sorted.back()) + " n=" + std::to_string(sorted.size()));
      return;
    }
    channel.invokeMethod(method, arguments, [method](MethodResponse r) { say(describe(method, r)); });
  });
  say("driver_ready");
  return app.exec();
}
