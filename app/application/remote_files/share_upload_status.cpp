#include "application/remote_files/share_upload_status.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <QTimer>

#include "application/session/assistant_realtime_gateway.h"
#include "core/async.h"
#include "domain/session/realtime_event.h"
#include "domain/sharing/shared_folder.h"

namespace velmora {

namespace {

// What one wait shares with its listeners and its status reads.
struct WaitState {
  // This cycle's wake signal, and the race of a status read while one runs.
  Completer<void> wake;
  std::optional<Completer<void>> race;
  // The newest pushed update not yet taken.
  std::optional<ShareUploadIntent> pushed;

  // Wakes on the next turn of the event loop, never inside the socket's delivery or inside
  // cancel(): the wait may end right there and drop what is calling it.
  static void wakeLater(const std::shared_ptr<WaitState>& state) {
    QTimer::singleShot(0, [state] {
      // Both of the cycle current now: completing one resumes the wait, which may start the
      // next cycle with signals of its own.
      Completer<void> wake = state->wake;
      std::optional<Completer<void>> race = state->race;
      if (race) race->complete();
      wake.complete();
    });
  }
};

struct ReadOutcome {
  std::optional<ShareUploadIntent> result;
  std::exception_ptr error;
  bool done = false;
};

// One status read; whatever it comes to ends the race.
QCoro::Task<void> readStatus(std::shared_ptr<RemoteFilesGateway> api, std::int64_t id, RemoteFileToken token,
                             std::shared_ptr<ReadOutcome> outcome, Completer<void> race) {
  try {
    QCoro::Task<ShareUploadIntent> reading = api->uploadStatus(id, token);
    ShareUploadIntent read = co_await reading;
    outcome->result = std::move(read);
  } catch (const RemoteFilesFailure&) {
    // Network or service trouble: no result this time, the wait goes on.
  } catch (...) {
    outcome->error = std::current_exception();
  }
  outcome->done = true;
  race.complete();
}

bool terminalFailure(const QString& status) {
  return status == QLatin1String("failed") || status == QLatin1String("expired") ||
         status == QLatin1String("cancelled");
}

}  // namespace

QCoro::Task<QString> RealtimeShareUploadStatus::wait(std::shared_ptr<RemoteFilesGateway> api, ShareUploadIntent task,
                                                     RemoteFileToken cancellation) {
  auto state = std::make_shared<WaitState>();
  const std::int64_t id = task.id;
  QDateTime deadline = task.expiresAt ? *task.expiresAt : clock_.now().addSecs(kDefaultLifetime.count());

  Broadcast<RealtimeEvent>::Subscription events = gateway_.events().listen([state, id](const RealtimeEvent& event) {
    if (event.type != QLatin1String("warehouse_computer_upload.updated")) return;
    const std::optional<nlohmann::ordered_json> entity = warehouseEventPayload(event);
    if (!entity) return;
    const auto key = entity->find("id");
    if (key == entity->end() || readJsonInt(*key) != id) return;
    try {
      state->pushed = readShareUploadIntent(*entity);
    } catch (const std::exception&) {
      return;  // an update this side cannot read is no update
    }
    WaitState::wakeLater(state);
  });
  Broadcast<RealtimeConnectionState>::Subscription states =
      gateway_.connectionStates().listen([state](const RealtimeConnectionState& now) {
        if (now == RealtimeConnectionState::connected) WaitState::wakeLater(state);
      });
  const RemoteFileCancellation::ListenerId listener =
      cancellation->addListener([state] { WaitState::wakeLater(state); });

  std::exception_ptr failure;
  QString stored;
  try {
    for (;;) {
      cancellation->check();
      state->wake = Completer<void>();
      std::optional<ShareUploadIntent> result = std::exchange(state->pushed, std::nullopt);
      if (!result) {
        auto token = std::make_shared<RemoteFileCancellation>();
        auto outcome = std::make_shared<ReadOutcome>();
        Completer<void> race;
        state->race = race;
        detach(readStatus(api, id, token, outcome, race));
        co_await race;
        state->race.reset();
        // What the read came to before the race ended; a read that lost to a wake-up is then
        // aborted, and its ending counts for nothing.
        const bool read = outcome->done;
        const std::exception_ptr readFailure = outcome->error;
        if (read) result = outcome->result;
        token->cancel();
        if (read && readFailure) std::rethrow_exception(readFailure);
        if (state->pushed) result = std::exchange(state->pushed, std::nullopt);
      }
      cancellation->check();
      if (result) {
        if (result->status == QLatin1String("completed")) {
          stored = result->storedName.isEmpty() ? result->fileName : result->storedName;
          break;
        }
        if (terminalFailure(result->status)) {
          throw ShareUploadTerminal(result->errorMessage.isEmpty() ? std::string(kNotCompleted)
                                                                   : result->errorMessage.toStdString());
        }
        if (result->expiresAt) deadline = *result->expiresAt;
      }
      cancellation->check();
      const qint64 remaining = clock_.now().msecsTo(deadline);
      if (remaining <= 0) throw RemoteFilesFailure(kTimedOut);
      const std::chrono::milliseconds pause = std::min(kPollInterval, std::chrono::milliseconds(remaining));
      Completer<void> wake = state->wake;
      std::unique_ptr<ClockTimer> timer = clock_.createTimer([wake]() mutable { wake.complete(); });
      timer->start(pause, false);
      co_await wake;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  cancellation->removeListener(listener);
  events.cancel();
  states.cancel();
  if (failure) std::rethrow_exception(failure);
  co_return stored;
}

}  // namespace velmora
