#include "application/remote_desktop/peripheral_input_controller.h"

#include <deque>
#include <exception>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "application/remote_desktop/peripheral_lines.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/first_of.h"

namespace velmora {

namespace {

using std::chrono::milliseconds;

// A step that found a newer start or a stop in charge: it gives up without a message.
struct Superseded : std::runtime_error {
  Superseded() : std::runtime_error("superseded") {}
};

bool mappingPlatform(const std::string& platform) { return platform == "macos" || platform == "windows"; }

bool aliveStatus(const std::string& status) {
  return status == "pending" || status == "approved" || status == "starting" || status == "connected";
}

const std::map<std::string, std::string>& errorMessages() {
  static const std::map<std::string, std::string> table = {
      {"hook_install", "对端键鼠拦截未能启动，已安全收回"},
      {"session_locked", "对端电脑已锁屏，已收回外设"},
      {"console_disconnected", "对端控制台已断开，已收回外设"},
      {"secure_desktop", "对端处于 Windows 安全桌面，已收回外设"},
      {"secure_input", "对端正在使用安全输入，已收回外设"},
      {"permission", "对端外设权限已失效，已收回外设"},
      {"elevated", PeripheralInputController::kElevated},
      {"input_delivery", "外设输入传输中断，已收回"},
  };
  return table;
}

template <typename T>
QCoro::Task<void> ignoringErrors(QCoro::Task<T> task) {
  try {
    co_await task;
  } catch (...) {
  }
}

// Closes a window nobody waits for; the task keeps the window alive until it has closed.
QCoro::Task<void> closeLater(std::shared_ptr<PeripheralRemoteWindow> window) {
  try {
    co_await window->close();
  } catch (...) {
  }
}

}  // namespace

struct PeripheralInputController::Core {
  RemoteApiGetter api;
  Probe desktopSessionActive;
  DeviceIdProbe deviceId;
  PeripheralRemoteWindowLauncher& launcher;
  PlatformGetter localPlatform;
  TargetHook targetSelected;
  MappingSaver saveMapping;
  PreferencesGetter preferences;
  Clock& clock;

  Core(RemoteApiGetter api, Probe desktopSessionActive, DeviceIdProbe deviceId,
       PeripheralRemoteWindowLauncher& launcher, PlatformGetter localPlatform, TargetHook targetSelected,
       MappingSaver saveMapping, PreferencesGetter preferences, Clock& clock)
      : api(std::move(api)),
        desktopSessionActive(std::move(desktopSessionActive)),
        deviceId(std::move(deviceId)),
        launcher(launcher),
        localPlatform(std::move(localPlatform)),
        targetSelected(std::move(targetSelected)),
        saveMapping(std::move(saveMapping)),
        preferences(std::move(preferences)),
        clock(clock) {}

  struct Job {
    uint64_t queueGeneration;
    std::function<QCoro::Task<void>()> run;
    Completer<> done;
  };

  std::optional<DesktopRemoteComputer> target;
  std::shared_ptr<PeripheralRemoteWindow> window;
  std::optional<Broadcast<std::string>::Subscription> lines;
  uint64_t generation = 0;
  uint64_t queueGeneration = 0;
  std::deque<Job> jobs;
  bool pumping = false;
  std::optional<Completer<>> controlReadySignal;
  std::optional<Completer<bool>> modeAck;
  Completer<> sessionEnd;  // completed by a stop or dispose: wakes the start's pauses
  std::optional<Completer<>> stopInFlight;
  bool disposed = false;
  bool connecting = false;
  bool stopping = false;
  bool keyboardRequested = false;
  bool mouseRequested = false;
  bool keyboardActive = false;
  bool mouseActive = false;
  bool sessionMapping = false;
  bool controlReady = false;
  int64_t sessionId = 0;
  std::optional<int> rttMs;
  std::optional<std::pair<DesktopRemoteComputer, std::string>> message;
  std::function<void()> changed;

  void notify() {
    if (!disposed && changed) changed();
  }
  bool current(uint64_t g) const { return !disposed && generation == g; }
  void setMessage(const DesktopRemoteComputer& computer, std::string text) {
    message.emplace(computer, std::move(text));
  }
  void setTargetMessage(std::string text) {
    if (target) setMessage(*target, std::move(text));
  }
  void clearFlags() { keyboardRequested = mouseRequested = keyboardActive = mouseActive = false; }
  bool supportsMapping(const DesktopRemoteComputer& computer) const {
    const std::string local = localPlatform ? localPlatform() : "windows";
    return mappingPlatform(local) && mappingPlatform(computer.platform) && local != computer.platform;
  }
  bool storedMapping() const { return preferences ? preferences().habitMapping : false; }
  milliseconds elapsedSince(milliseconds start) const { return clock.monotonic() - start; }
  // Completes a pending control-ready signal and fails a pending acknowledgement.
  void wakeWaiters() {
    if (controlReadySignal) controlReadySignal->complete();
    if (modeAck) modeAck->complete(false);
    sessionEnd.complete();
  }

  static QCoro::Task<void> toggle(std::shared_ptr<Core> core, DesktopRemoteComputer computer, bool enabled,
                                  bool keyboard);
  static Completer<> enqueue(std::shared_ptr<Core> core, std::function<QCoro::Task<void>()> run);
  static QCoro::Task<void> pump(std::shared_ptr<Core> core);
  static QCoro::Task<void> setMode(std::shared_ptr<Core> core, DesktopRemoteComputer computer, bool enabled,
                                   bool keyboard);
  static QCoro::Task<void> start(std::shared_ptr<Core> core, DesktopRemoteComputer computer);
  static QCoro::Task<DesktopRemoteCredential> waitForCredential(std::shared_ptr<Core> core,
                                                                DesktopRemoteComputer computer,
                                                                DesktopRemoteLease lease, uint64_t g);
  static QCoro::Task<void> applyModes(std::shared_ptr<Core> core);
  static QCoro::Task<void> changeModes(std::shared_ptr<Core> core);
  static QCoro::Task<void> finishFailed(std::shared_ptr<Core> core);
  static QCoro::Task<void> watchExit(std::shared_ptr<Core> core, std::shared_ptr<PeripheralRemoteWindow> window,
                                     uint64_t g);
  static QCoro::Task<void> stop(std::shared_ptr<Core> core);
  static QCoro::Task<void> stopNow(std::shared_ptr<Core> core, Completer<> done);
  static QCoro::Task<void> mapping(std::shared_ptr<Core> core, bool enabled);
  static void handleLine(const std::shared_ptr<Core>& core, const std::string& line);
};

QCoro::Task<void> PeripheralInputController::Core::toggle(std::shared_ptr<Core> core, DesktopRemoteComputer computer,
                                                          bool enabled, bool keyboard) {
  // While a session starts, a turn-off cancels the start and the other device waits for it.
  if (core->connecting && !enabled) {
    co_await stop(core);
    co_return;
  }
  if (core->connecting && !(keyboard ? core->keyboardRequested : core->mouseRequested)) co_return;
  Completer<> done =
      enqueue(core, [core, computer, enabled, keyboard] { return setMode(core, computer, enabled, keyboard); });
  co_await done;
}

Completer<> PeripheralInputController::Core::enqueue(std::shared_ptr<Core> core,
                                                     std::function<QCoro::Task<void>()> run) {
  Completer<> done;
  core->jobs.push_back(Job{core->queueGeneration, std::move(run), done});
  if (!core->pumping) detach(pump(core));
  return done;
}

QCoro::Task<void> PeripheralInputController::Core::pump(std::shared_ptr<Core> core) {
  core->pumping = true;
  while (!core->jobs.empty()) {
    Job job = std::move(core->jobs.front());
    core->jobs.pop_front();
    if (!core->disposed && job.queueGeneration == core->queueGeneration) {
      try {
        QCoro::Task<void> running = job.run();
        co_await running;
      } catch (...) {
        // A failed job leaves the queue running for the next one.
      }
    }
    job.done.complete();
  }
  core->pumping = false;
}

QCoro::Task<void> PeripheralInputController::Core::setMode(std::shared_ptr<Core> core, DesktopRemoteComputer computer,
                                                           bool enabled, bool keyboard) {
  if (core->disposed || core->stopping) co_return;
  if (!core->window) {
    if (!enabled) co_return;
    if (core->desktopSessionActive && core->desktopSessionActive()) {
      core->setMessage(computer, kViewing);
      core->notify();
      co_return;
    }
    if (!core->launcher.available() || !core->deviceId || core->deviceId().empty()) {
      core->setMessage(computer, kUnavailable);
      core->notify();
      co_return;
    }
    core->keyboardRequested = keyboard;
    core->mouseRequested = !keyboard;
    co_await start(core, computer);
    co_return;
  }
  if (core->target && sameDesktopComputer(*core->target, computer)) {
    (keyboard ? core->keyboardRequested : core->mouseRequested) = enabled;
    core->message.reset();
    co_await changeModes(core);
    if (!core->keyboardRequested && !core->mouseRequested) co_await stop(core);
    co_return;
  }
  core->setMessage(computer, kOtherTarget);
  core->notify();
}

QCoro::Task<void> PeripheralInputController::Core::start(std::shared_ptr<Core> core, DesktopRemoteComputer computer) {
  const uint64_t g = ++core->generation;
  core->sessionEnd = Completer<>();
  core->connecting = true;
  if (core->targetSelected) core->targetSelected(computer);
  core->target = computer;
  core->sessionMapping = core->supportsMapping(computer) && core->storedMapping();
  core->keyboardActive = core->mouseActive = core->controlReady = false;
  core->rttMs.reset();
  core->message.reset();
  core->notify();

  // The service is asked for at each call: a sign-in in between must not reach the old one.
  std::optional<DesktopRemoteLease> lease;
  std::shared_ptr<PeripheralRemoteWindow> opened;
  bool taken = false;  // the window went to the controller, whose stop or dispose closes it
  bool superseded = false;
  std::optional<std::string> failure;
  try {
    DesktopRemoteLease granted = co_await core->api().peripheral->requestPeripheral(computer);
    lease = granted;
    // Taken even after a stop: the superseded path below then closes the lease.
    core->sessionId = lease->id;
    const DesktopRemoteCredential credential = co_await waitForCredential(core, computer, *lease, g);
    if (!core->current(g)) throw Superseded();
    std::unique_ptr<PeripheralRemoteWindow> program = co_await core->launcher.open(credential);
    opened = std::move(program);
    if (!core->current(g)) throw Superseded();

    core->window = opened;
    taken = true;
    core->controlReadySignal = Completer<>();
    std::weak_ptr<Core> weak = core;
    core->lines = opened->events().listen([weak, g](const std::string& line) {
      auto self = weak.lock();
      if (self && self->current(g)) handleLine(self, line);
    });
    detach(watchExit(core, opened, g));

    FirstOf<bool> ready;
    ready.on(*core->controlReadySignal, [] { return true; }).after(core->clock, kControlReadyWindow, false);
    const bool signalled = co_await ready.wait();
    if (!core->current(g)) throw Superseded();
    if (!signalled) throw std::runtime_error("control ready timed out");
    core->controlReady = true;
    co_await applyModes(core);
    if (!core->current(g) || !core->window || core->sessionId != lease->id) throw Superseded();
    co_await core->api().session->update(lease->id, "connected");
    if (!core->current(g)) throw Superseded();
  } catch (const Superseded&) {
    superseded = true;
  } catch (const DesktopRemoteFailure& f) {
    failure = f.message();
  } catch (...) {
    failure = kStartFailed;
  }
  if (failure && !core->current(g)) superseded = true;

  if (superseded) {
    if (opened && !taken) co_await ignoringErrors(opened->close());
    // Once disposed the service may be gone with the app; the stop before it closed the lease.
    if (lease && core->sessionId == lease->id && !core->disposed) {
      core->sessionId = 0;
      co_await ignoringErrors(core->api().session->update(lease->id, "closed"));
    }
  } else if (failure) {
    core->setTargetMessage(*failure);
    if (opened && !taken) co_await ignoringErrors(opened->close());
    co_await finishFailed(core);
    if (core->current(g)) {
      core->target.reset();
      core->clearFlags();
    }
  }
  if (core->current(g)) {
    core->connecting = false;
    core->notify();
  }
}

QCoro::Task<DesktopRemoteCredential> PeripheralInputController::Core::waitForCredential(std::shared_ptr<Core> core,
                                                                                        DesktopRemoteComputer computer,
                                                                                        DesktopRemoteLease lease,
                                                                                        uint64_t g) {
  const milliseconds started = core->clock.monotonic();
  Completer<> ended = core->sessionEnd;
  while (core->current(g) && core->elapsedSince(started) < kCredentialWindow) {
    const DesktopRemoteState state = co_await core->api().session->state(lease.id);
    if (!core->current(g)) throw Superseded();
    if (!aliveStatus(state.status))
      throw DesktopRemoteFailure(state.failureCode == "host_offline" ? kTargetOffline : kSessionUnavailable);
    if (state.credentialReady) {
      DesktopRemoteCredential credential = co_await core->api().session->claim(computer, lease);
      co_return credential;
    }
    FirstOf<bool> pause;
    pause.on(ended, [] { return false; }).after(core->clock, kCredentialPause, true);
    co_await pause.wait();
  }
  if (!core->current(g)) throw Superseded();
  throw DesktopRemoteFailure(kNoCredential);
}

QCoro::Task<void> PeripheralInputController::Core::applyModes(std::shared_ptr<Core> core) {
  std::shared_ptr<PeripheralRemoteWindow> window = core->window;
  if (!window || !core->controlReady) co_return;
  Completer<bool> ack;
  core->modeAck = ack;
  co_await window->sendModes(core->keyboardRequested, core->sessionMapping, core->mouseRequested);
  FirstOf<bool> confirmed;
  confirmed.on(ack, [](bool b) { return b; }).after(core->clock, kModeWindow, false);
  const bool ok = co_await confirmed.wait();
  if (!ok) throw std::runtime_error("modes not confirmed");
}

QCoro::Task<void> PeripheralInputController::Core::changeModes(std::shared_ptr<Core> core) {
  const uint64_t g = core->generation;
  bool failed = false;
  try {
    co_await applyModes(core);
  } catch (...) {
    failed = true;
  }
  if (!failed || !core->current(g)) co_return;
  core->setTargetMessage(kModeUnconfirmed);
  co_await stop(core);
}

QCoro::Task<void> PeripheralInputController::Core::finishFailed(std::shared_ptr<Core> core) {
  std::shared_ptr<PeripheralRemoteWindow> window = std::move(core->window);
  core->window.reset();
  core->controlReady = false;
  core->rttMs.reset();
  core->lines.reset();
  if (window) co_await ignoringErrors(window->close());
  const int64_t id = core->sessionId;
  core->sessionId = 0;
  if (id > 0) co_await ignoringErrors(core->api().session->update(id, "failed"));
}

QCoro::Task<void> PeripheralInputController::Core::watchExit(std::shared_ptr<Core> core,
                                                             std::shared_ptr<PeripheralRemoteWindow> window,
                                                             uint64_t g) {
  std::weak_ptr<Core> weak = core;
  core.reset();  // a program that never ends must not hold the controller
  try {
    co_await window->exited();
  } catch (...) {
  }
  std::shared_ptr<Core> self = weak.lock();
  // A program closed on purpose is no longer the controller's: its end says nothing.
  if (!self || !self->current(g) || self->window != window) co_return;
  if (!self->message) self->setTargetMessage(kDisconnected);
  co_await stop(self);
}

QCoro::Task<void> PeripheralInputController::Core::stop(std::shared_ptr<Core> core) {
  if (core->stopInFlight) {
    Completer<> running = *core->stopInFlight;
    co_await running;
    co_return;
  }
  // The stop may end before detach returns, and clear the slot with it.
  Completer<> done;
  core->stopInFlight = done;
  detach(stopNow(core, done));
  co_await done;
}

QCoro::Task<void> PeripheralInputController::Core::stopNow(std::shared_ptr<Core> core, Completer<> done) {
  core->stopping = true;
  const uint64_t h = ++core->generation;
  core->connecting = false;
  core->clearFlags();
  core->controlReady = false;
  core->rttMs.reset();
  // Taken before the waits are woken: a start they resume must find the session gone, so the
  // program hears its last modes before the lease is closed, and only here.
  std::shared_ptr<PeripheralRemoteWindow> window = std::move(core->window);
  core->window.reset();
  core->lines.reset();
  const int64_t id = core->sessionId;
  core->sessionId = 0;
  core->wakeWaiters();
  core->notify();
  if (window) {
    co_await ignoringErrors(window->sendModes(false, core->sessionMapping, false));
    co_await ignoringErrors(window->close());
  }
  if (id > 0) {
    co_await ignoringErrors(core->api().session->update(id, "closed"));
  }
  if (core->current(h)) {
    core->target.reset();
    core->notify();
  }
  core->stopInFlight.reset();
  core->stopping = false;
  core->notify();
  done.complete();
}

QCoro::Task<void> PeripheralInputController::Core::mapping(std::shared_ptr<Core> core, bool enabled) {
  if (!core->target || !core->supportsMapping(*core->target)) co_return;
  const bool inForce = core->window ? core->sessionMapping : core->storedMapping();
  if (enabled == inForce) co_return;
  const uint64_t g = core->generation;
  const bool saved = core->saveMapping && core->saveMapping(enabled);
  if (!core->current(g)) co_return;
  if (!saved) {
    core->setTargetMessage(kMappingNotSaved);
    core->notify();
    co_return;
  }
  core->sessionMapping = enabled;
  if (core->window && core->keyboardRequested) {
    co_await changeModes(core);
  } else {
    core->notify();
  }
}

void PeripheralInputController::Core::handleLine(const std::shared_ptr<Core>& core, const std::string& text) {
  const std::optional<PeripheralViewerLine> line = readPeripheralViewerLine(text);
  if (!line) return;
  auto endSession = [&core](const std::string& message) {
    core->clearFlags();
    core->setTargetMessage(message);
    detach(stop(core));
  };
  switch (line->kind) {
    case PeripheralViewerLine::Kind::controlReady:
      core->controlReady = true;
      if (core->controlReadySignal) core->controlReadySignal->complete();
      break;
    case PeripheralViewerLine::Kind::state: {
      core->keyboardActive = line->state.keyboard;
      core->mouseActive = line->state.mouse;
      const bool elevated = line->state.elevatedBlocked;
      if (elevated) core->setTargetMessage(kElevated);
      if (core->modeAck && !core->modeAck->isCompleted() && core->keyboardActive == core->keyboardRequested &&
          core->mouseActive == core->mouseRequested)
        core->modeAck->complete(true);
      if (!core->keyboardActive && !core->mouseActive && (core->keyboardRequested || core->mouseRequested))
        endSession(elevated ? kElevated : kReclaimed);
      break;
    }
    case PeripheralViewerLine::Kind::rtt:
      if (!core->window || core->rttMs == line->rttMs) return;
      core->rttMs = line->rttMs;
      break;
    case PeripheralViewerLine::Kind::reclaim:
      endSession(kReclaimed);
      break;
    case PeripheralViewerLine::Kind::error: {
      // A reason this version does not know leaves the session as it is.
      const auto it = errorMessages().find(line->reason);
      if (it == errorMessages().end()) return;
      endSession(it->second);
      break;
    }
    case PeripheralViewerLine::Kind::other:
      break;
  }
  core->notify();
}

PeripheralInputController::PeripheralInputController(RemoteApiGetter api, Probe desktopSessionActive,
                                                     DeviceIdProbe deviceId, PeripheralRemoteWindowLauncher& launcher,
                                                     PlatformGetter localPlatform, TargetHook targetSelected,
                                                     MappingSaver saveMapping, PreferencesGetter preferences,
                                                     Clock& clock)
    : core_(std::make_shared<Core>(std::move(api), std::move(desktopSessionActive), std::move(deviceId), launcher,
                                   std::move(localPlatform), std::move(targetSelected), std::move(saveMapping),
                                   std::move(preferences), clock)) {
  core_->changed = [this] { emit changed(); };
}

PeripheralInputController::~PeripheralInputController() {
  core_->changed = nullptr;
  if (!core_->disposed) dispose();
}

bool PeripheralInputController::available() const { return core_->launcher.available(); }
bool PeripheralInputController::supportsMapping(const DesktopRemoteComputer& computer) const {
  return core_->supportsMapping(computer);
}
bool PeripheralInputController::mappingEnabled() const {
  return core_->window ? core_->sessionMapping : core_->storedMapping();
}
bool PeripheralInputController::connecting() const { return core_->connecting; }
bool PeripheralInputController::stopping() const { return core_->stopping; }
bool PeripheralInputController::hasWindow() const { return core_->window != nullptr; }
bool PeripheralInputController::keyboardRequested() const { return core_->keyboardRequested; }
bool PeripheralInputController::mouseRequested() const { return core_->mouseRequested; }
std::optional<int> PeripheralInputController::rttMs() const { return core_->rttMs; }
int64_t PeripheralInputController::sessionId() const { return core_->sessionId; }
bool PeripheralInputController::engaged() const { return core_->connecting || core_->window || core_->stopping; }
std::optional<DesktopRemoteComputer> PeripheralInputController::target() const { return core_->target; }
bool PeripheralInputController::keyboardActive() const { return core_->keyboardActive; }
bool PeripheralInputController::mouseActive() const { return core_->mouseActive; }

std::optional<QString> PeripheralInputController::messageFor(const DesktopRemoteComputer& computer) const {
  if (!core_->message || !sameDesktopComputer(core_->message->first, computer)) return std::nullopt;
  return QString::fromStdString(core_->message->second);
}

void PeripheralInputController::clearMessage() {
  if (!core_->message) return;
  core_->message.reset();
  core_->notify();
}

PeripheralInputSnapshot PeripheralInputController::snapshot(const DesktopRemoteComputer& computer) const {
  PeripheralInputSnapshot s;
  s.target = core_->target;
  s.available = available();
  s.connecting = core_->connecting;
  s.hasWindow = core_->window != nullptr;
  s.stopping = core_->stopping;
  s.keyboardRequested = core_->keyboardRequested;
  s.mouseRequested = core_->mouseRequested;
  s.keyboardActive = core_->keyboardActive;
  s.mouseActive = core_->mouseActive;
  s.supportsMapping = supportsMapping(computer);
  s.mappingEnabled = mappingEnabled();
  s.rttMs = core_->rttMs;
  return s;
}

void PeripheralInputController::pressKeyboard(const DesktopRemoteComputer& computer, bool enabled) {
  detach(setKeyboard(computer, enabled));
}

void PeripheralInputController::pressMouse(const DesktopRemoteComputer& computer, bool enabled) {
  detach(setMouse(computer, enabled));
}

void PeripheralInputController::pressModifierMapping(bool enabled) { detach(setModifierMapping(enabled)); }

QCoro::Task<void> PeripheralInputController::setKeyboard(DesktopRemoteComputer computer, bool enabled) {
  co_await Core::toggle(core_, std::move(computer), enabled, true);
}

QCoro::Task<void> PeripheralInputController::setMouse(DesktopRemoteComputer computer, bool enabled) {
  co_await Core::toggle(core_, std::move(computer), enabled, false);
}

QCoro::Task<void> PeripheralInputController::setModifierMapping(bool enabled) {
  std::shared_ptr<Core> core = core_;
  Completer<> done = Core::enqueue(core, [core, enabled] { return Core::mapping(core, enabled); });
  co_await done;
}

QCoro::Task<void> PeripheralInputController::stop() {
  std::shared_ptr<Core> core = core_;
  co_await Core::stop(core);
}

QCoro::Task<void> PeripheralInputController::reset() {
  std::shared_ptr<Core> core = core_;
  ++core->queueGeneration;
  clearMessage();
  co_await Core::stop(core);
}

void PeripheralInputController::desktopStateChanged() {
  if (!core_->message || core_->message->second != kViewing) return;
  if (core_->desktopSessionActive && core_->desktopSessionActive()) return;
  clearMessage();
}

void PeripheralInputController::dispose() {
  std::shared_ptr<Core> core = core_;
  if (core->disposed) return;
  core->disposed = true;
  ++core->generation;
  core->lines.reset();
  core->wakeWaiters();
  if (std::shared_ptr<PeripheralRemoteWindow> window = std::move(core->window)) {
    core->window.reset();
    detach(closeLater(window));
  }
  core->changed = nullptr;
}

}  // namespace velmora
