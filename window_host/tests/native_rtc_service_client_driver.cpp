// Test program: the app's client of the remote service over the window host's bridge, both in
// this process as in the app, driven over standard input (run as the console user, from the
// service's folder, as the accepted client).
//   native_rtc_service_client_driver --socket=PATH
// Input lines: "start" (session 7 with the token "session-token"), "write LINE", "close".
// Output lines: "start ok", "start busy", "start unavailable", "start error <what>",
// "line <a line of the host>", "exit <code>", "write ok|error", "close ok|error".
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

#include <QCoreApplication>

#include "core/async.h"
#include "driver_input.h"
#include "native_rtc_service_bridge.h"
#include "transport/remote_desktop/native_rtc_service_client.h"

namespace {

using namespace velmora::native_rtc;

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

struct Driver {
  NativeRtcServiceClient* client = nullptr;
  std::unique_ptr<NativeRtcTransport> transport;

  QCoro::Task<void> start() {
    NativeRtcLease lease =
        nativeRtcLease(QUrl("https://signal.velmora.com/api/v1"), 7, [] { return QStringLiteral("session-token"); });
    std::unique_ptr<NativeRtcTransport> started;
    try {
      started = co_await client->start(std::move(lease));
    } catch (const NativeRtcServiceBusy&) {
      say("start busy");
      co_return;
    } catch (const NativeRtcServiceUnavailable&) {
      say("start unavailable");
      co_return;
    } catch (const std::exception& e) {
      say(std::string("start error ") + e.what());
      co_return;
    }
    transport = std::move(started);
    NativeRtcTransport* t = transport.get();
    QObject::connect(t, &NativeRtcTransport::outputLine, [](const std::string& line) { say("line " + line); });
    say("start ok");
    const int code = co_await t->exitCode();
    say("exit " + std::to_string(code));
  }
  QCoro::Task<void> write(std::string line) {
    if (!transport) co_return;
    try {
      co_await transport->writeLine(std::move(line));
      say("write ok");
    } catch (...) {
      say("write error");
    }
  }
  QCoro::Task<void> close() {
    if (!transport) co_return;
    try {
      co_await transport->close();
      say("close ok");
    } catch (...) {
      say("close error");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  velmora::host::NativeRtcServiceOptions options;
  options.socketPath = velmora::test_support::commandOption(argc, argv, "--socket=", options.socketPath);
  velmora::channels::InProcessMessenger messenger;
  velmora::host::NativeRtcServiceBridge bridge(messenger.hostSide(), options);
  NativeRtcServiceClient client(messenger.appSide());
  Driver driver;
  driver.client = &client;

  auto input = velmora::test_support::readCommandLines(app, [&](const std::string& line) {
    if (line == "start") {
      velmora::detach(driver.start());
    } else if (line.rfind("write ", 0) == 0) {
      velmora::detach(driver.write(line.substr(6)));
    } else if (line == "close") {
      velmora::detach(driver.close());
    }
  });
  say("driver_ready");
  const int code = app.exec();
  driver.transport.reset();
  return code;
}
