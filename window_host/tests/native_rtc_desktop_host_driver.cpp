// Test program: the app's desktop host on the whole service road, as in the app: the host and
// the window host's bridge in this process, the service stand-in's signalling on 127.0.0.1 beside
// them, and the remote service on the socket given (run as the console user, from the service's
// folder, as the accepted client; the host program is the one beside it).
//   native_rtc_desktop_host_driver --socket=PATH
// Input lines: "open" (a desktop session 7 of request "req-1"), "ready" (the stand-in's ready
// signal for the session), "close". Output lines: "driver_ready host=127.0.0.1:<port>",
// "open ok", "open failed <code>", "open error <what>", "close ok", "exit <request> <code|none>",
// "log <a line of the host's log>".
#include <cstdio>
#include <string>
#include <unistd.h>

#include <QCoreApplication>

#include "application/remote_desktop/native_rtc_desktop_host.h"
#include "application/remote_desktop/remote_host_facts.h"
#include "application/remote_desktop/remote_host_gateway.h"
#include "core/app_log.h"
#include "data/service/service_config.h"
#include "driver_input.h"
#include "native_rtc_service_bridge.h"
#include "service_stand_in/service_stand_in.h"

namespace {

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

QCoro::Task<void> open(velmora::NativeRtcDesktopHost* host) {
  velmora::RemoteHostSession session;
  session.requestId = QStringLiteral("req-1");
  session.id = 7;
  try {
    co_await host->open(session);
    say("open ok");
  } catch (const velmora::RemoteHostStartFailure& failure) {
    say("open failed " + failure.code().toStdString());
  } catch (const std::exception& e) {
    say(std::string("open error ") + e.what());
  }
}

QCoro::Task<void> close(velmora::NativeRtcDesktopHost* host) {
  co_await host->close();
  say("close ok");
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  velmora::host::NativeRtcServiceOptions options;
  options.socketPath = velmora::test_support::commandOption(argc, argv, "--socket=", options.socketPath);
  velmora::stand_in::ServiceStandIn standIn;
  QString error;
  if (!standIn.start(0, &error)) {
    say("stand-in failed " + error.toStdString());
    return 1;
  }
  standIn.addAccount({"13800000000", "pw", "tok-7", nlohmann::ordered_json{{"id", 1}}});
  velmora::stand_in::StandInRemoteSession remote;
  remote.id = 7;
  standIn.addRemoteSession(remote);
  const velmora::ServiceConfig config(standIn.apiBase(), standIn.caCertificates());
  velmora::AppLog::setSink([](const velmora::LogRecord& record) { say("log " + record.message); });

  velmora::channels::InProcessMessenger messenger;
  velmora::host::NativeRtcServiceBridge bridge(messenger.hostSide(), options);
  velmora::NativeRtcDesktopHost::Options hostOptions;
  hostOptions.helper = velmora::nativeRtcProgramPath(QString::fromLatin1(velmora::kNativeRtcHostProgram));
  hostOptions.peripheralHelper =
      velmora::nativeRtcProgramPath(QString::fromLatin1(velmora::kNativeRtcPeripheralProgram));
  hostOptions.apiBase = config.apiBase();
  hostOptions.connection.tls = config.sslConfiguration();
  hostOptions.accessToken = [] { return QStringLiteral("tok-7"); };
  hostOptions.exited = [](const QString& requestId, const std::optional<QString>& code) {
    say("exit " + requestId.toStdString() + " " + (code ? code->toStdString() : std::string("none")));
  };
  auto host = std::make_unique<velmora::NativeRtcDesktopHost>(messenger.appSide(), std::move(hostOptions));

  auto input = velmora::test_support::readCommandLines(app, [&](const std::string& line) {
    if (line == "open") velmora::detach(open(host.get()));
    if (line == "ready")
      standIn.pushSignal(7, QStringLiteral(R"({"type":"remote_signal.ready","session_id":"7","generation":0})"));
    if (line == "close") velmora::detach(close(host.get()));
  });
  say("driver_ready host=" + standIn.apiBase().authority().toStdString());
  const int code = app.exec();
  host.reset();
  velmora::AppLog::setSink(nullptr);
  return code;
}
