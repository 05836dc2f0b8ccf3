#include "application/remote_desktop/desktop_remote_controller.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QFileInfo>

#include "application/remote_desktop/desktop_remote_lease_watch.h"
#include "application/session/assistant_realtime_gateway.h"
#include "core/app_log.h"
#include "core/clock.h"
#include "core/first_of.h"

namespace velmora {

namespace {

using std::chrono::milliseconds;

// A wait of this controller's own that ran out: the first frame, or a lease that expired first.
struct LeaseTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A member of an event as text: strings as they are, whole numbers written out.
std::string asText(const nlohmann::ordered_json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto it = object.find(key);
  if (it == object.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  return "";
}

QCoro::Task<void> ignoringErrors(QCoro::Task<void> task) {
  try {
    co_await task;
  } catch (...) {
  }
}

}  // namespace

struct DesktopRemoteController::Connection {
  std::shared_ptr<DesktopRemoteSessionApi> api;
  DesktopRemoteComputer computer;
  DesktopRemotePreferences preferences;
  Completer<> stopSignal;
  Completer<> doneSignal;
  std::optional<milliseconds> recoveryStart;  // the reconnect window's stopwatch, when running
  std::optional<DesktopCodecFallback> fallback;
  std::optional<milliseconds> fallbackStart;
  milliseconds backoff{1000};
  bool connectedOnce = false;
  bool nativeRtc = false;
  std::optional<int64_t> leaseId;
  std::optional<std::string> outcome;
  std::shared_ptr<DesktopRemoteWindow> window;
  DesktopRemotePhase phase = DesktopRemotePhase::connecting;
  std::optional<Broadcast<RealtimeEvent>::Subscription> subscription;
  std::optional<Completer<>> wakeSignal;
  Completer<DesktopRemoteState> terminal;

  bool stopped() const { return stopSignal.isCompleted(); }
  Completer<> nextWake() {
    if (!wakeSignal) wakeSignal.emplace();
    return *wakeSignal;
  }
  void signalWake() {
    if (!wakeSignal) return;
    Completer<> wake = *wakeSignal;
    wakeSignal.reset();
    wake.complete();
  }
  void clearLease() {
    leaseId.reset();
    outcome.reset();
  }
  void disposeRealtime() {
    signalWake();
    subscription.reset();
  }
};

struct DesktopRemoteController::Core {
  SessionApiFactory sessionApi;
  DesktopDeviceDirectory::RemoteApiFactory listApi;
  DeviceIdProbe deviceId;
  DesktopRemoteWindowLauncher& launcher;
  ListCallback listCallback;
  FrameHook sessionFrame;
  PreferencesGetter preferences;
  RealtimeEventGateway& realtime;
  Clock& clock;
  bool viewerAvailable = false;
  std::unique_ptr<DesktopDeviceDirectory> devices;
  std::optional<std::pair<DesktopRemoteComputer, std::string>> message;
  std::shared_ptr<Connection> connection;
  bool disposed = false;
  std::function<void()> changed;  // the controller's signal while it exists

  void notify() {
    if (!disposed && changed) changed();
  }
  DesktopDeviceDirectory& directory(const std::shared_ptr<Core>& self) {
    if (!devices) {
      std::weak_ptr<Core> weak = self;
      devices = std::make_unique<DesktopDeviceDirectory>(
          listApi, deviceId,
          [weak] {
            if (auto core = weak.lock()) core->notify();
          },
          [weak](const DesktopDeviceDirectory::ComputerList& list) {
            if (auto core = weak.lock(); core && core->listCallback) core->listCallback(list);
          });
    }
    return *devices;
  }
  milliseconds elapsedSince(milliseconds start) const { return clock.monotonic() - start; }
  milliseconds limitToRecovery(const Connection& c, milliseconds d) const {
    if (!c.recoveryStart) return d;
    return std::min(d, kRecoveryWindow - elapsedSince(*c.recoveryStart));
  }
  void setMessage(const Connection& c, std::string text) { message.emplace(c.computer, std::move(text)); }

  static QCoro::Task<void> run(std::shared_ptr<Core> core, std::shared_ptr<Connection> c);
  static QCoro::Task<std::optional<DesktopRemoteFailure>> runLease(std::shared_ptr<Core> core,
                                                                   std::shared_ptr<Connection> c);
  static QCoro::Task<void> openLease(std::shared_ptr<Core> core, std::shared_ptr<Connection> c);
  static QCoro::Task<std::optional<DesktopRemoteCredential>> waitForCredential(std::shared_ptr<Core> core,
                                                                               std::shared_ptr<Connection> c,
                                                                               DesktopRemoteLease lease);
  static QCoro::Task<bool> waitToReconnect(std::shared_ptr<Core> core, std::shared_ptr<Connection> c);
  static QCoro::Task<void> retire(std::shared_ptr<Connection> c, bool checkRemoteEnd);
  static QCoro::Task<void> closeWindow(std::shared_ptr<Connection> c);
  static QCoro::Task<void> finish(std::shared_ptr<Core> core, std::shared_ptr<Connection> c);
  static void subscribeRealtime(const std::shared_ptr<Core>& core, const std::shared_ptr<Connection>& c);
};

QCoro::Task<void> DesktopRemoteController::Core::run(std::shared_ptr<Core> core, std::shared_ptr<Connection> c) {
  std::exception_ptr thrown;
  try {
    while (!c->stopped()) {
      std::optional<DesktopRemoteFailure> failure = co_await runLease(core, c);
      if (c->stopped() || !failure) break;
      if (failure->fallback()) {
        if (c->fallback) {
          core->setMessage(*c, failure->message());
          break;
        }
        c->fallback = failure->fallback();
        c->fallbackStart = core->clock.monotonic();
        c->phase = DesktopRemotePhase::reconnecting;
        core->notify();
        continue;
      }
      if (!c->connectedOnce || !failure->reconnectable()) {
        core->setMessage(*c, failure->message());
        break;
      }
      // Also when a codec restart already shows "reconnecting": its drops count against the window.
      if (!c->recoveryStart) c->recoveryStart = core->clock.monotonic();
      if (c->phase != DesktopRemotePhase::reconnecting) {
        c->phase = DesktopRemotePhase::reconnecting;
        core->notify();
      }
      if (co_await waitToReconnect(core, c)) continue;
      if (!c->stopped()) core->setMessage(*c, kRecoveryTimedOut);
      break;
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  co_await finish(core, c);
  if (thrown) std::rethrow_exception(thrown);
}

QCoro::Task<std::optional<DesktopRemoteFailure>> DesktopRemoteController::Core::runLease(
    std::shared_ptr<Core> core, std::shared_ptr<Connection> c) {
  std::optional<DesktopRemoteFailure> failure;
  try {
    if (c->leaseId) co_await retire(c, true);
    if (!c->stopped()) co_await openLease(core, c);
  } catch (const LeaseTimeout&) {
    failure = DesktopRemoteFailure(kFrameTimedOut, true);
  } catch (const DesktopRemoteFailure& f) {
    if (f.hostEncoder() && !c->fallback && c->window) {
      failure = c->window->onHostEncoderFailure();
    } else {
      failure = f;
    }
  } catch (...) {
    failure = DesktopRemoteFailure(kUnexpected);
  }
  if (c->leaseId && !c->outcome) c->outcome = !failure || c->stopped() ? "closed" : "failed";
  try {
    co_await closeWindow(c);
  } catch (...) {
    failure = DesktopRemoteFailure(kWindowNotClosed);
  }
  co_return failure;
}

QCoro::Task<void> DesktopRemoteController::Core::openLease(std::shared_ptr<Core> core, std::shared_ptr<Connection> c) {
  std::shared_ptr<DesktopRemoteSessionApi> api = c->api;
  const DesktopRemoteLease lease = co_await api->request(c->computer);
  c->leaseId = lease.id;
  c->outcome.reset();
  c->terminal = Completer<DesktopRemoteState>();
  c->nativeRtc = lease.nativeRtc;
  // A stop may have come with the controller going: then the realtime gateway may be gone too.
  if (c->stopped()) co_return;
  subscribeRealtime(core, c);
  const std::optional<DesktopRemoteCredential> credential = co_await waitForCredential(core, c, lease);
  if (!credential || c->stopped()) co_return;
  detach(ignoringErrors(api->update(lease.id, "starting")));
  if (c->stopped()) co_return;

  const milliseconds remaining(core->clock.now().msecsTo(lease.expiresAt));
  milliseconds budget = std::min(remaining - milliseconds(5000), milliseconds(45000));
  budget = core->limitToRecovery(*c, budget);
  if (budget <= milliseconds(0)) throw LeaseTimeout("Remote lease expired");
  const milliseconds started = core->clock.monotonic();
  std::unique_ptr<DesktopRemoteWindow> opened =
      co_await core->launcher.open(c->computer, *credential, c->fallback, c->preferences);
  c->window = std::move(opened);
  if (c->stopped()) co_return;

  // The first frame, or the first sign that there will be none.
  struct Wait {
    enum Kind { frame, stopped, failed, timedOut } kind;
    std::optional<DesktopRemoteFailure> failure;
  };
  std::shared_ptr<DesktopRemoteWindow> window = c->window;
  FirstOf<Wait> first;
  first.task(window->firstFrame(),
             [] {
               return Wait{Wait::frame, std::nullopt};
             })
      .task(window->exited(),
            [](std::optional<DesktopRemoteFailure> f) {
              return Wait{Wait::failed, f ? *f : DesktopRemoteFailure(kNotOpened)};
            })
      .on(c->stopSignal,
          [] {
            return Wait{Wait::stopped, std::nullopt};
          })
      .on(c->terminal,
          [](const DesktopRemoteState& s) {
            return Wait{Wait::failed, desktopRemoteEnded(s)};
          })
      .after(core->clock, budget - core->elapsedSince(started), Wait{Wait::timedOut, std::nullopt});
  const Wait result = co_await first.wait();
  if (result.kind == Wait::timedOut) throw LeaseTimeout("first frame");
  if (result.kind == Wait::failed) throw *result.failure;
  if (result.kind == Wait::stopped || c->stopped()) co_return;

  if (c->fallbackStart) {
    const milliseconds extra = core->elapsedSince(*c->fallbackStart);
    c->fallbackStart.reset();
    AppLog::info(log_category::kRemoteDesktop,
                 "rtc_codec_fallback codec=h264 extra_ms=" + std::to_string(extra.count()));
  }
  c->connectedOnce = true;
  c->recoveryStart.reset();
  c->backoff = milliseconds(1000);
  c->phase = DesktopRemotePhase::connected;
  core->notify();
  if (c->nativeRtc && core->sessionFrame) core->sessionFrame(c->computer, *window);
  std::weak_ptr<Connection> weak = c;
  DesktopRemoteLeaseWatch watch(
      api, c->stopSignal,
      [weak] {
        if (auto connection = weak.lock()) return connection->nextWake();
        return Completer<>();
      },
      lease.id, c->terminal, window->exited(), core->clock);
  co_await watch.run();
}

QCoro::Task<std::optional<DesktopRemoteCredential>> DesktopRemoteController::Core::waitForCredential(
    std::shared_ptr<Core> core, std::shared_ptr<Connection> c, DesktopRemoteLease lease) {
  using State = std::optional<DesktopRemoteState>;
  std::shared_ptr<DesktopRemoteSessionApi> api = c->api;
  const milliseconds started = core->clock.monotonic();
  const milliseconds budget = core->limitToRecovery(*c, milliseconds(30000));
  milliseconds pause(150);
  while (!c->stopped() && core->elapsedSince(started) < budget) {
    FirstOf<State> ask;
    // Signals first: one that has already ended decides before a reply that came at once.
    ask.on(c->terminal, [](const DesktopRemoteState& s) { return State(s); })
        .on(c->stopSignal, [] { return State(); })
        .task(api->state(lease.id), [](DesktopRemoteState s) { return State(s); });
    const State state = co_await ask.wait();
    if (!state || c->stopped()) co_return std::nullopt;
    if (!desktopRemoteAlive(state->status)) throw desktopRemoteEnded(*state);
    if (state->credentialReady) {
      struct Claimed {
        std::optional<DesktopRemoteCredential> credential;
        std::optional<DesktopRemoteState> ended;
      };
      FirstOf<Claimed> claim;
      claim.on(c->stopSignal, [] { return Claimed{}; })
          .on(c->terminal,
              [](const DesktopRemoteState& s) {
                return Claimed{std::nullopt, s};
              })
          .task(api->claim(c->computer, lease), [](DesktopRemoteCredential k) {
            return Claimed{k, std::nullopt};
          });
      const Claimed claimed = co_await claim.wait();
      if (claimed.ended) throw desktopRemoteEnded(*claimed.ended);
      co_return claimed.credential;
    }
    FirstOf<bool> wait;
    wait.on(c->nextWake(), [] { return true; })
        .on(c->stopSignal, [] { return false; })
        .on(c->terminal, [](const DesktopRemoteState&) { return true; })
        .after(core->clock, pause, true);
    co_await wait.wait();
    pause = std::clamp(pause * 2, milliseconds(150), milliseconds(500));
  }
  if (c->stopped()) co_return std::nullopt;
  throw DesktopRemoteFailure(kNotReady, true);
}

QCoro::Task<bool> DesktopRemoteController::Core::waitToReconnect(std::shared_ptr<Core> core,
                                                                 std::shared_ptr<Connection> c) {
  const milliseconds delay = core->limitToRecovery(*c, c->backoff);
  if (delay <= milliseconds(0) || c->stopped()) co_return false;
  const bool cut = delay < c->backoff;
  FirstOf<bool> pause;
  pause.after(core->clock, delay, true).on(c->stopSignal, [] { return false; });
  co_await pause.wait();
  if (c->backoff < milliseconds(8000)) c->backoff *= 2;
  if (c->stopped() || cut) co_return false;
  co_return !c->recoveryStart || core->elapsedSince(*c->recoveryStart) < kRecoveryWindow;
}

QCoro::Task<void> DesktopRemoteController::Core::retire(std::shared_ptr<Connection> c, bool checkRemoteEnd) {
  if (!c->leaseId) co_return;
  const int64_t id = *c->leaseId;
  std::shared_ptr<DesktopRemoteSessionApi> api = c->api;
  if (checkRemoteEnd || c->terminal.isCompleted()) {
    using State = std::optional<DesktopRemoteState>;
    State state;
    if (const DesktopRemoteState* reported = c->terminal.value()) {
      state = *reported;
    } else {
      FirstOf<State> ask;
      ask.on(c->terminal, [](const DesktopRemoteState& s) { return State(s); })
          .on(c->stopSignal, [] { return State(); })
          .task(api->state(id), [](DesktopRemoteState s) { return State(s); });
      state = co_await ask.wait();
    }
    if (!state) co_return;
    if (!desktopRemoteAlive(state->status) || state->blocksReconnect()) {
      c->clearLease();
      if (checkRemoteEnd && state->blocksReconnect()) {
        if (state->status == "stopping") detach(ignoringErrors(api->update(id, "closed")));
        throw desktopRemoteEnded(*state);
      }
      co_return;
    }
  }
  co_await api->update(id, c->outcome.value_or("closed"));
  c->clearLease();
}

QCoro::Task<void> DesktopRemoteController::Core::closeWindow(std::shared_ptr<Connection> c) {
  std::shared_ptr<DesktopRemoteWindow> window = c->window;
  if (!window) co_return;
  co_await window->close();
  if (c->window == window) c->window.reset();
}

QCoro::Task<void> DesktopRemoteController::Core::finish(std::shared_ptr<Core> core, std::shared_ptr<Connection> c) {
  try {
    co_await closeWindow(c);
  } catch (...) {
  }
  c->window.reset();
  try {
    co_await retire(c, false);
  } catch (...) {
  }
  if (core->connection == c) {
    core->connection.reset();
    core->notify();
  }
  c->disposeRealtime();
  c->doneSignal.complete();
}

void DesktopRemoteController::Core::subscribeRealtime(const std::shared_ptr<Core>& core,
                                                      const std::shared_ptr<Connection>& c) {
  c->subscription.reset();
  const std::string device = core->deviceId ? core->deviceId() : "";
  const std::optional<int64_t> lease = c->leaseId;
  Completer<DesktopRemoteState> terminal = c->terminal;
  std::weak_ptr<Connection> weak = c;
  c->subscription = core->realtime.events().listen([weak, device, lease, terminal](const RealtimeEvent& event) mutable {
    auto connection = weak.lock();
    if (!connection) return;
    const nlohmann::ordered_json outer = event.payload.is_object() ? event.payload : nlohmann::ordered_json();
    nlohmann::ordered_json inner = outer;
    if (outer.is_object()) {
      const auto it = outer.find("payload");
      if (it != outer.end() && it->is_object()) inner = *it;
    }
    std::string eventDevice = asText(outer, "device_id");
    if (eventDevice.empty()) eventDevice = asText(inner, "device_id");
    if (!eventDevice.empty() && eventDevice != device) return;
    if (!inner.is_object()) return;
    if (connection->leaseId != lease || !lease) return;
    if (asText(inner, "id") != std::to_string(*lease)) return;
    if (event.type != QStringLiteral("warehouse_remote_session.updated") &&
        event.type != QStringLiteral("warehouse_remote_session.created"))
      return;
    const std::string status = asText(inner, "status");
    if (status != "closed" && status != "rejected" && status != "expired" && status != "failed" &&
        status != "stopping") {
      connection->signalWake();  // the pollers ask the service at once
      return;
    }
    if (terminal.isCompleted()) return;
    terminal.complete(DesktopRemoteState{status, false, asText(inner, "failure_code")});
  });
}

DesktopRemoteController::DesktopRemoteController(SessionApiFactory sessionApi,
                                                 DesktopDeviceDirectory::RemoteApiFactory listApi,
                                                 DeviceIdProbe deviceId, DesktopRemoteWindowLauncher& launcher,
                                                 ListCallback listCallback, FrameHook sessionFrame,
                                                 PreferencesGetter preferences, RealtimeEventGateway& realtime,
                                                 Clock& clock)
    : core_(std::make_shared<Core>(Core{std::move(sessionApi),
                                        std::move(listApi),
                                        std::move(deviceId),
                                        launcher,
                                        std::move(listCallback),
                                        std::move(sessionFrame),
                                        std::move(preferences),
                                        realtime,
                                        clock,
                                        launcher.available(),
                                        nullptr,
                                        std::nullopt,
                                        nullptr,
                                        false,
                                        {}})) {
  core_->changed = [this] { emit changed(); };
}

DesktopRemoteController::~DesktopRemoteController() {
  core_->changed = nullptr;
  if (core_->connection) {
    // Shut-down without stop: end what runs; its steps hold the core, not this object.
    Completer<> stop = core_->connection->stopSignal;
    stop.complete();
  }
}

const std::vector<DesktopRemoteComputer>& DesktopRemoteController::computers() {
  return core_->directory(core_).computers();
}
bool DesktopRemoteController::loading() { return core_->directory(core_).loading(); }
std::optional<std::string> DesktopRemoteController::listError() { return core_->directory(core_).error(); }
DesktopDeviceDirectory& DesktopRemoteController::devices() { return core_->directory(core_); }

QCoro::Task<void> DesktopRemoteController::refresh(bool silent) {
  std::shared_ptr<Core> core = core_;
  if (core->disposed) co_return;
  if (!silent && !core->connection) core->message.reset();
  co_await core->directory(core).refresh(silent);
}

void DesktopRemoteController::clearListError() {
  DesktopDeviceDirectory& directory = core_->directory(core_);
  if (!directory.error()) return;
  directory.clearError();
  core_->notify();
}

DesktopRemotePhase DesktopRemoteController::phase() const {
  return core_->connection ? core_->connection->phase : DesktopRemotePhase::idle;
}

std::optional<DesktopRemoteComputer> DesktopRemoteController::activeComputer() const {
  if (!core_->connection) return std::nullopt;
  return core_->connection->computer;
}

bool DesktopRemoteController::sessionExists() const { return core_->connection != nullptr; }

bool DesktopRemoteController::canConnectDesktop(const DesktopRemoteComputer& computer) const {
  return core_->viewerAvailable && !computer.offline && computer.remoteReady && core_->launcher.supports(computer);
}

void DesktopRemoteController::connect(const DesktopRemoteComputer& computer) { detach(connectSession(computer)); }

void DesktopRemoteController::stop() { detach(stopSession()); }

QCoro::Task<void> DesktopRemoteController::connectSession(DesktopRemoteComputer computer) {
  std::shared_ptr<Core> core = core_;
  if (core->disposed || core->connection || !canConnectDesktop(computer)) co_return;
  if (!core->deviceId || core->deviceId().empty()) co_return;
  auto c = std::make_shared<Connection>();
  c->api = core->sessionApi();
  c->computer = computer;
  c->preferences = core->preferences ? core->preferences() : DesktopRemotePreferences{};
  core->connection = c;
  core->message.reset();
  core->notify();
  co_await Core::run(core, c);
}

QCoro::Task<void> DesktopRemoteController::stopSession() {
  std::shared_ptr<Core> core = core_;
  core->message.reset();
  std::shared_ptr<Connection> c = core->connection;
  if (c && !c->stopped()) {
    // The phase first: completing the signal may run the session to its end at once.
    c->phase = DesktopRemotePhase::closing;
    core->notify();
    Completer<> stop = c->stopSignal;
    stop.complete();
    if (std::shared_ptr<DesktopRemoteWindow> window = c->window) {
      detach([](std::shared_ptr<DesktopRemoteWindow> w) -> QCoro::Task<void> {
        try {
          co_await w->close();
        } catch (...) {
        }
      }(window));
    }
  }
  if (c) {
    Completer<> done = c->doneSignal;
    co_await done;
  }
}

std::optional<QString> DesktopRemoteController::messageFor(const DesktopRemoteComputer& computer) const {
  if (!core_->message || !sameDesktopComputer(core_->message->first, computer)) return std::nullopt;
  return QString::fromStdString(core_->message->second);
}

void DesktopRemoteController::clearMessage() {
  if (!core_->message) return;
  core_->message.reset();
  core_->notify();
}

QCoro::Task<void> DesktopRemoteController::reset() {
  std::shared_ptr<Core> core = core_;
  if (core->devices) core->devices->reset();
  core->message.reset();
  core->notify();
  co_await stopSession();
}

void DesktopRemoteController::dispose() {
  core_->disposed = true;
  detach(reset());
  core_->changed = nullptr;
}

}  // namespace velmora
