// Test program: the whole runtime as the app builds it, with the window host's remote-permissions
// channel and its remote-service bridge in this process, signed in against the service stand-in
// given (run as the console user, from the service's folder, as the accepted client, so that the
// remote service starts the host program for it).
//   remote_host_runtime_driver --api=URL --ca=PEM [--socket=PATH] [--data=FOLDER]
// It signs in as 13800000000 / "pw" and then listens for requests. Input lines: "approve",
// "stop", "history" (the history of this run), "lag on", "lag off" (the lateness of a 5 ms timer
// on the runtime's event loop in between), "quit". Output lines: "driver_ready",
// "signed_in device=<id>", "sign_in failed <message>", "requested <id>", "status <status>",
// "approve done <status> <code|->", "stop done <status>", "stop error <what>",
// "history <outcome> <code|->", "lag <ms> <ms> ...", "log <a line of the app's log>".
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSslCertificate>
#include <QTimer>

#include "application/assistant_runtime.h"
#include "application/remote_desktop/remote_host_session_controller.h"
#include "application/session/assistant_session_controller.h"
#include "core/app_log.h"
#include "core/async.h"
#include "data/storage/preferences_store.h"
#include "driver_input.h"
#include "memory_credentials.h"
#include "native_rtc_service_bridge.h"
#include "tests/support/no_share_picker.h"
#include "win_remote_permissions.h"

namespace {

using velmora::RemoteHostSessionStatus;

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

const char* statusName(RemoteHostSessionStatus status) {
  switch (status) {
    case RemoteHostSessionStatus::idle:
      return "idle";
    case RemoteHostSessionStatus::awaitingApproval:
      return "awaitingApproval";
    case RemoteHostSessionStatus::approved:
      return "approved";
    case RemoteHostSessionStatus::starting:
      return "starting";
    case RemoteHostSessionStatus::active:
      return "active";
    case RemoteHostSessionStatus::stopping:
      return "stopping";
    case RemoteHostSessionStatus::stopped:
      return "stopped";
    case RemoteHostSessionStatus::denied:
      return "denied";
    case RemoteHostSessionStatus::failed:
      return "failed";
  }
  return "unknown";
}

std::string codeOrDash(const std::optional<QString>& code) {
  return code && !code->isEmpty() ? code->toStdString() : std::string("-");
}

struct Driver {
  velmora::AssistantRuntime* runtime = nullptr;
  bool busy = false;

  velmora::RemoteHostSessionController& controller() { return runtime->remoteHostSession(); }
  std::string statusNow() {
    const auto& session = controller().session();
    return session ? statusName(session->status) : "none";
  }

  QCoro::Task<void> signIn() {
    try {
      co_await runtime->initialize();
      co_await runtime->session().login(QStringLiteral("pw"), QStringLiteral("13800000000"));
    } catch (const std::exception& e) {
      say(std::string("sign_in failed ") + e.what());
      co_return;
    }
    if (!runtime->session().loggedIn()) {
      say("sign_in failed " + runtime->session().state().statusMessage.toStdString());
      co_return;
    }
    say("signed_in device=" + runtime->session().state().deviceId.toStdString());
  }
  QCoro::Task<void> approve() {
    try {
      co_await controller().approve();
    } catch (const std::exception& e) {
      say(std::string("approve error ") + e.what());
      co_return;
    }
    const auto& session = controller().session();
    say("approve done " + statusNow() + " " + (session ? codeOrDash(session->failureCode) : std::string("-")));
  }
  QCoro::Task<void> stop() {
    try {
      co_await controller().stop();
    } catch (const std::exception& e) {
      say(std::string("stop error ") + e.what());
      co_return;
    }
    say("stop done " + statusNow());
  }
  void history() {
    for (const auto& entry : controller().history(QStringLiteral("PC")))
      say("history " + entry.outcome.toStdString() + " " +
          (entry.failureCode.isEmpty() ? std::string("-") : entry.failureCode.toStdString()));
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  using velmora::test_support::commandOption;
  const QString api = QString::fromStdString(commandOption(argc, argv, "--api="));
  const QString ca = QString::fromStdString(commandOption(argc, argv, "--ca="));
  const QString data = QString::fromStdString(commandOption(argc, argv, "--data=", "."));
  velmora::host::NativeRtcServiceOptions options;
  options.socketPath = commandOption(argc, argv, "--socket=", options.socketPath);
  const velmora::ServiceConfig config(QUrl(api), QSslCertificate::fromPath(ca));
  velmora::AppLog::setSink([](const velmora::LogRecord& record) { say("log " + record.message); });

  auto prefs = velmora::PreferencesStore::open(data + QStringLiteral("/preferences.json"));
  velmora::channels::InProcessMessenger messenger;
  testing_support::MemoryCredentials credentials{messenger.hostSide()};
  velmora::host::RegisterWindowsRemotePermissions(messenger.hostSide());
  velmora::host::NativeRtcServiceBridge bridge(messenger.hostSide(), options);
  velmora::test_support::NoSharePicker picker;
  auto runtime = velmora::AssistantRuntime::create(*prefs, messenger.appSide(), config, picker);
  Driver driver;
  driver.runtime = runtime.get();

  // Each status a session goes through, and each new request, as its own line.
  std::optional<std::int64_t> shownId;
  std::optional<RemoteHostSessionStatus> shownStatus;
  QObject::connect(&runtime->remoteHostSession(), &velmora::RemoteHostSessionController::changed, [&] {
    const auto& session = runtime->remoteHostSession().session();
    if (!session) return;
    if (session->id != shownId) {
      shownId = session->id;
      shownStatus.reset();
      say("requested " + (session->id ? std::to_string(*session->id) : std::string("-")));
    }
    if (session->status != shownStatus) {
      shownStatus = session->status;
      say(std::string("status ") + statusName(session->status));
    }
  });

  bool quitting = false;
  auto quit = [&] {
    if (quitting) return;
    quitting = true;
    velmora::detach([](velmora::AssistantRuntime* r, QCoreApplication* a) -> QCoro::Task<void> {
      try {
        co_await r->dispose();
      } catch (...) {
      }
      a->quit();
    }(runtime.get(), &app));
  };
  std::vector<double> lags;
  QElapsedTimer tick;
  QTimer lagTimer;
  lagTimer.setTimerType(Qt::PreciseTimer);
  lagTimer.setInterval(5);
  QObject::connect(&lagTimer, &QTimer::timeout, [&] {
    lags.push_back(std::max(0.0, static_cast<double>(tick.nsecsElapsed()) / 1e6 - 5.0));
    tick.restart();
  });
  auto lagReport = [&] {
    lagTimer.stop();
    std::string text = "lag";
    char number[32];
    for (double lag : lags) {
      std::snprintf(number, sizeof number, " %.3f", lag);
      text += number;
    }
    lags.clear();
    say(text);
  };

  auto input = velmora::test_support::readCommandLines(
      app,
      [&](const std::string& line) {
        if (line == "approve") velmora::detach(driver.approve());
        if (line == "stop") velmora::detach(driver.stop());
        if (line == "history") driver.history();
        if (line == "lag on") {
          lags.clear();
          tick.start();
          lagTimer.start();
        }
        if (line == "lag off") lagReport();
        if (line == "quit") quit();
      },
      quit);
  say("driver_ready");
  velmora::detach(driver.signIn());
  const int code = app.exec();
  runtime.reset();
  velmora::AppLog::setSink(nullptr);
  return code;
}
