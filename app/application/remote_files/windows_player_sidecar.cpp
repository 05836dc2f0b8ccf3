#include "application/remote_files/windows_player_sidecar.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "core/app_log.h"
#include "core/async.h"
#include "core/first_of.h"

namespace velmora {

struct WindowsPlayerSidecar::Session {
  Completer<WindowsPlayerStart> start;
  Completer<> closeRequested;
  Completer<> ended;
  Completer<bool> ready;
  bool downloadRequested = false;
  std::unique_ptr<PlayerProcess> process;
};

struct WindowsPlayerSidecar::Shared {
  Shared(AttachFunction a, StartFunction s, Clock& c) : attach(std::move(a)), start(std::move(s)), clock(c) {}
  AttachFunction attach;
  StartFunction start;
  Clock& clock;
  std::map<QString, std::shared_ptr<Session>> sessions;
  EventHandler handler;
  // Fired when the sidecar goes: every wait of a shutdown ends at once.
  Completer<> disposed;
};

namespace {

QCoro::Task<bool> attachOrFalse(WindowsPlayerSidecar::AttachFunction attach, std::int64_t processId) {
  try {
    const bool attached = co_await attach(processId);
    co_return attached;
  } catch (...) {
    co_return false;
  }
}

// True when every signal completed before the limit ran out (or the sidecar went).
QCoro::Task<bool> allWithin(Clock& clock, std::vector<Completer<>> waits, Completer<> disposed,
                            std::chrono::milliseconds limit) {
  const std::chrono::milliseconds deadline = clock.monotonic() + limit;
  for (const Completer<>& signal : waits) {
    FirstOf<bool> race;
    race.on(signal, [] { return true; })
        .on(disposed, [] { return false; })
        .after(clock, deadline - clock.monotonic(), false);
    const bool done = co_await race.wait();
    if (!done) co_return false;
  }
  co_return true;
}

}  // namespace

WindowsPlayerSidecar::WindowsPlayerSidecar(AttachFunction attach, StartFunction start, Clock& clock)
    : shared_(std::make_shared<Shared>(std::move(attach), std::move(start), clock)) {}

WindowsPlayerSidecar::~WindowsPlayerSidecar() {
  shared_->handler = nullptr;
  for (const auto& [id, session] : std::map(shared_->sessions)) {
    if (session->process) session->process->killGroup();
  }
  shared_->disposed.complete();
  for (const auto& [id, session] : std::map(shared_->sessions)) session->closeRequested.complete();
}

void WindowsPlayerSidecar::setEventHandler(EventHandler handler) { shared_->handler = std::move(handler); }

bool WindowsPlayerSidecar::hasSession(const QString& previewId) const { return shared_->sessions.contains(previewId); }

QByteArray WindowsPlayerSidecar::playerLine(const QUrl& url, const QString& title) {
  nlohmann::ordered_json line;
  line["url"] = url.toString(QUrl::FullyEncoded).toStdString();
  line["headers"] = nlohmann::ordered_json::object();
  line["title"] = title.toStdString();
  line["allowDownload"] = true;
  return QByteArray::fromStdString(line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

WindowsPlayerSidecar::StartFunction WindowsPlayerSidecar::startPlayer(QString program,
                                                                      std::map<QString, QString> environment) {
  return [program, environment]() -> QCoro::Task<std::unique_ptr<PlayerProcess>> {
    co_return startPlayerProcess(program, environment);
  };
}

QCoro::Task<WindowsPlayerStart> WindowsPlayerSidecar::open(QString previewId, QString title, QUrl url) {
  // A second player under one id would leave the first one without an owner.
  if (shared_->sessions.contains(previewId)) co_return WindowsPlayerStart::unavailable;
  auto session = std::make_shared<Session>();
  shared_->sessions.emplace(previewId, session);
  detach(run(shared_, previewId, session, playerLine(url, title)));
  Completer<WindowsPlayerStart> start = session->start;
  const WindowsPlayerStart outcome = co_await start;
  co_return outcome;
}

QCoro::Task<bool> WindowsPlayerSidecar::close(QString previewId) {
  const auto found = shared_->sessions.find(previewId);
  if (found == shared_->sessions.end()) co_return false;
  std::shared_ptr<Session> session = found->second;
  session->closeRequested.complete();
  Completer<> ended = session->ended;
  co_await ended;
  co_return true;
}

QCoro::Task<bool> WindowsPlayerSidecar::waitForStart(std::shared_ptr<Shared> shared, std::shared_ptr<Session> session,
                                                     QCoro::Task<bool> step) {
  FirstOf<bool> race;
  race.task(std::move(step), [](bool value) { return value; })
      .on(session->process->outputEnded, [] { return false; })
      .on(session->closeRequested, [] { return false; })
      .after(shared->clock, kStartWait, false);
  const bool result = co_await race.wait();
  co_return result && !session->closeRequested.isCompleted();
}

QCoro::Task<void> WindowsPlayerSidecar::shutDown(std::shared_ptr<Shared> shared, std::shared_ptr<Session> session) {
  PlayerProcess& process = *session->process;
  process.closeInput();
  std::vector<Completer<>> exit{process.exited};
  co_await allWithin(shared->clock, exit, shared->disposed, kExitWait);
  // Also when it quit by itself: whatever it started would keep its pipes and live on.
  process.killGroup();
  co_await allWithin(shared->clock, exit, shared->disposed, kExitWait);
  std::vector<Completer<>> outputs{process.outputEnded, process.errorEnded};
  co_await allWithin(shared->clock, outputs, shared->disposed, kExitWait);
  process.closeOutputs();
}

QCoro::Task<void> WindowsPlayerSidecar::run(std::shared_ptr<Shared> shared, QString previewId,
                                            std::shared_ptr<Session> session, QByteArray line) {
  std::exception_ptr unexpected;
  try {
    StartFunction start = shared->start;
    session->process = co_await start();
  } catch (...) {
    AppLog::info(log_category::kLan, "media player could not be started");
  }
  if (session->process) {
    PlayerProcess& process = *session->process;
    std::weak_ptr<Session> weak = session;
    process.onEvent = [weak](PlayerEvent event) {
      auto s = weak.lock();
      if (!s) return;
      if (event == PlayerEvent::ready) s->ready.complete(true);
      // Only a player that showed the media may ask for it.
      if (event == PlayerEvent::download && s->ready.isCompleted()) s->downloadRequested = true;
    };
    try {
      if (!session->closeRequested.isCompleted()) {
        const bool attached =
            co_await waitForStart(shared, session, attachOrFalse(shared->attach, process.processId()));
        if (attached) {
          process.writeInput(line + '\n');
          auto readyStep = [](Completer<bool> ready) -> QCoro::Task<bool> {
            const bool value = co_await ready;
            co_return value;
          };
          const bool ready = co_await waitForStart(shared, session, readyStep(session->ready));
          if (ready) {
            session->start.complete(WindowsPlayerStart::opened);
            FirstOf<bool> gone;
            gone.on(process.exited, [] { return true; }).on(session->closeRequested, [] { return true; });
            co_await gone.wait();
          }
        }
      }
    } catch (const PlayerInputClosed&) {
      // The player went away while it was handed its line.
    } catch (...) {
      unexpected = std::current_exception();
    }
    co_await shutDown(shared, session);
  }

  if (const auto found = shared->sessions.find(previewId);
      found != shared->sessions.end() && found->second == session) {
    shared->sessions.erase(found);
  }
  const bool closeAsked = session->closeRequested.isCompleted();
  const bool opened = session->start.isCompleted() && *session->start.value() == WindowsPlayerStart::opened;
  session->start.complete(closeAsked ? WindowsPlayerStart::cancelled : WindowsPlayerStart::unavailable);
  session->ended.complete();
  if (opened && !closeAsked && shared->handler) {
    EventHandler handler = shared->handler;
    co_await handler(session->downloadRequested ? QStringLiteral("download") : QStringLiteral("closed"), previewId);
  }
  if (unexpected) std::rethrow_exception(unexpected);
}

}  // namespace velmora
