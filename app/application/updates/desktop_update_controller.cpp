#include "application/updates/desktop_update_controller.h"

#include "application/updates/desktop_update_safety_monitor.h"
#include "channels/method_channel.h"
#include "core/clock.h"
#include "data/updates/windows_update_bridge.h"

namespace velmora {

namespace {
const QString kNotConfigured = QStringLiteral("更新服务尚未配置");
}

DesktopUpdateController::DesktopUpdateController(bool automaticUpdates, DesktopUpdateGateway& gateway,
                                                 DesktopUpdateSafetyMonitor& safety, SaveAutomaticUpdates save,
                                                 Clock* clock)
    : gateway_(gateway),
      monitor_(safety),
      save_(std::move(save)),
      clock_(clock ? clock : &Clock::instance()),
      automaticUpdates_(automaticUpdates),
      gate_(std::make_shared<Completer<>>()) {
  gate_->complete();
}

DesktopUpdateController::~DesktopUpdateController() { *alive_ = false; }

void DesktopUpdateController::notify() {
  if (!disposed_) emit changed();
}

void DesktopUpdateController::setStatus(DesktopUpdateStatus status, QString message) {
  status_ = status;
  message_ = std::move(message);
  notify();
}

bool DesktopUpdateController::canCheckForUpdates() const {
  if (disposed_) return false;
  if (!snapshot_.configured || !snapshot_.started || !snapshot_.canCheckForUpdates || runningCheck_) return false;
  using S = DesktopUpdateStatus;
  return status_ != S::blocked && status_ != S::downloading && status_ != S::available &&
         status_ != S::readyToInstall && status_ != S::installing && status_ != S::relaunching;
}

bool DesktopUpdateController::canInstall() const {
  return safety_.safe() && status_ == DesktopUpdateStatus::readyToInstall;
}

QCoro::Task<void> DesktopUpdateController::initialize() {
  if (!initialization_) {
    initialization_ = std::make_shared<Completer<>>();
    auto done = initialization_;
    auto alive = alive_;
    detach([](DesktopUpdateController* self, std::shared_ptr<Completer<>> done,
              std::shared_ptr<bool> alive) -> QCoro::Task<void> {
      try {
        co_await self->runInitialize();
      } catch (...) {
      }
      done->complete();
      (void)alive;
    }(this, done, alive));
  }
  auto done = initialization_;
  co_await *done;
}

QCoro::Task<void> DesktopUpdateController::runInitialize() {
  auto alive = alive_;
  eventSubscription_ = gateway_.events().listen([this](const DesktopUpdateEvent& e) { handleEvent(e); });
  safetySubscription_ = monitor_.changes().listen([this](const DesktopUpdateSafety& s) { handleSafety(s); });
  try {
    snapshot_ = co_await gateway_.state();
    if (!*alive) co_return;
    notify();
    if (!snapshot_.configured) {
      setStatus(DesktopUpdateStatus::unavailable,
                snapshot_.unavailableReason.isEmpty() ? kNotConfigured : snapshot_.unavailableReason);
      co_return;
    }
    co_await refreshSafety();
    if (!*alive) co_return;
    configureAutomaticUpdates();
    co_await ensureStarted();
  } catch (...) {
    if (*alive) setStatus(DesktopUpdateStatus::failed, QStringLiteral("更新检查失败，请稍后重试"));
  }
}

QCoro::Task<void> DesktopUpdateController::ensureStarted() {
  if (snapshot_.started) co_return;
  auto alive = alive_;
  DesktopUpdateSnapshot s = co_await gateway_.start();
  if (!*alive) co_return;
  snapshot_ = s;
  notify();
}

QCoro::Task<void> DesktopUpdateController::refreshSafety() {
  auto alive = alive_;
  DesktopUpdateSafety safety = co_await monitor_.read();
  if (!*alive) co_return;
  handleSafety(safety);
  auto gate = gate_;
  co_await *gate;
}

QCoro::Task<void> DesktopUpdateController::gateStep(bool allowed, std::shared_ptr<Completer<>> previous,
                                                    std::shared_ptr<Completer<>> done) {
  auto alive = alive_;
  co_await *previous;
  try {
    if (*alive && !disposed_) {
      DesktopUpdateSnapshot s = co_await gateway_.setInstallationAllowed(allowed);
      if (*alive && (s.configured || s.started)) {
        snapshot_ = s;
        notify();
      }
    }
  } catch (...) {
  }
  done->complete();
}

void DesktopUpdateController::handleSafety(const DesktopUpdateSafety& safety) {
  if (disposed_) return;
  safety_ = safety;
  auto previous = gate_;
  auto done = std::make_shared<Completer<>>();
  gate_ = done;
  detach(gateStep(safety.safe(), previous, done));
  if (!safety.safe() && status_ == DesktopUpdateStatus::readyToInstall) {
    heldStatus_ = status_;
    heldMessage_ = message_;
    setStatus(DesktopUpdateStatus::blocked, safety.message());
  } else if (safety.safe() && status_ == DesktopUpdateStatus::blocked) {
    auto status = heldStatus_.value_or(DesktopUpdateStatus::idle);
    QString message = heldMessage_;
    heldStatus_.reset();
    heldMessage_.clear();
    setStatus(status, message);
  } else {
    notify();
  }
}

void DesktopUpdateController::handleEvent(const DesktopUpdateEvent& event) {
  if (disposed_) return;
  using T = DesktopUpdateEventType;
  using S = DesktopUpdateStatus;
  switch (event.type) {
    case T::available:
      announcedUpdate_ = event;
      received_.reset();
      total_.reset();
      setStatus(S::available, event.version.isEmpty() ? QStringLiteral("发现可用更新")
                                                      : QStringLiteral("发现 %1 更新").arg(event.version));
      break;
    case T::progress:
      received_ = event.received;
      total_ = event.total;
      setStatus(S::downloading, event.message.isEmpty() ? QStringLiteral("正在下载更新…") : event.message);
      break;
    case T::notAvailable:
      announcedUpdate_.reset();
      received_.reset();
      total_.reset();
      setStatus(S::upToDate, QStringLiteral("已是最新版本"));
      break;
    case T::downloaded: {
      if (!announcedUpdate_ && !event.version.isEmpty()) announcedUpdate_ = event;
      QString text = event.message.isEmpty() ? QStringLiteral("更新已下载，等待安装") : event.message;
      if (!safety_.safe()) {
        heldStatus_ = S::readyToInstall;
        heldMessage_ = text;
        setStatus(S::blocked, safety_.message());
      } else {
        setStatus(S::readyToInstall, text);
      }
      break;
    }
    case T::installing:
      setStatus(S::installing, QStringLiteral("正在安装更新…"));
      break;
    case T::relaunching:
      setStatus(S::relaunching, QStringLiteral("正在重启助手…"));
      break;
    case T::failed:
      received_.reset();
      total_.reset();
      if (!safety_.safe())
        setStatus(S::blocked, safety_.message());
      else
        setStatus(S::failed, event.message.isEmpty() ? QStringLiteral("更新失败，请稍后重试") : event.message);
      break;
    case T::blocked:
      if (!safety_.safe())
        setStatus(S::blocked, event.message.isEmpty() ? QStringLiteral("当前有任务进行中，更新已暂缓") : event.message);
      else
        setStatus(S::readyToInstall, event.message);
      break;
  }
}

void DesktopUpdateController::configureAutomaticUpdates() {
  if (timer_) timer_->stop();
  if (!snapshot_.configured || disposed_ || !automaticUpdates_) return;
  if (!timer_) {
    timer_ = clock_->createTimer([this] { detach(automaticTick()); });
  }
  timer_->start(std::chrono::duration_cast<std::chrono::milliseconds>(kFirstCheckDelay), false);
}

QCoro::Task<void> DesktopUpdateController::automaticTick() {
  auto alive = alive_;
  if (canCheckForUpdates()) co_await beginCheck(true);
  if (!*alive) co_return;
  if (!disposed_ && automaticUpdates_ && timer_)
    timer_->start(std::chrono::duration_cast<std::chrono::milliseconds>(kCheckInterval), false);
}

QCoro::Task<void> DesktopUpdateController::checkForUpdates() { return beginCheck(false); }

QCoro::Task<void> DesktopUpdateController::beginCheck(bool automatic) {
  if (disposed_ || status_ == DesktopUpdateStatus::readyToInstall || status_ == DesktopUpdateStatus::downloading)
    co_return;
  auto running = runningCheck_;
  if (!running) {
    running = std::make_shared<Completer<>>();
    runningCheck_ = running;
    notify();
    detach(runCheck(automatic, running));
  }
  co_await *running;
}

QCoro::Task<void> DesktopUpdateController::runCheck(bool automatic, std::shared_ptr<Completer<>> done) {
  auto alive = alive_;
  try {
    co_await initialize();
    if (!*alive) co_return;
    if (!snapshot_.configured) {
      setStatus(DesktopUpdateStatus::unavailable,
                snapshot_.unavailableReason.isEmpty() ? kNotConfigured : snapshot_.unavailableReason);
    } else {
      co_await refreshSafety();
      if (!*alive) co_return;
      bool stop = false;
      if (!safety_.safe()) {
        if (!automatic) {
          setStatus(DesktopUpdateStatus::blocked, safety_.message());
          stop = true;
        } else {
          for (auto reason : safety_.reasons)
            stop = stop || reason == DesktopUpdateSafetyReason::lowDiskSpace ||
                   reason == DesktopUpdateSafetyReason::diskSpaceUnknown;
        }
      }
      if (!stop) {
        announcedUpdate_.reset();
        received_.reset();
        total_.reset();
        setStatus(DesktopUpdateStatus::checking, QStringLiteral("正在检查更新…"));
        co_await ensureStarted();
        if (!*alive) co_return;
        snapshot_ = co_await gateway_.state();
        if (!*alive) co_return;
        if (!snapshot_.canCheckForUpdates) {
          setStatus(DesktopUpdateStatus::failed, QStringLiteral("更新器暂时不可用，请稍后重试"));
        } else {
          co_await gateway_.checkForUpdates();
          if (!*alive) co_return;
          snapshot_ = co_await gateway_.state();
          if (!*alive) co_return;
        }
      }
    }
  } catch (const channels::MissingPluginException&) {
    if (*alive) setStatus(DesktopUpdateStatus::failed, QStringLiteral("当前构建不支持自动更新"));
  } catch (const std::exception& e) {
    if (*alive)
      setStatus(DesktopUpdateStatus::failed, QString::fromUtf8(e.what()).contains("updater_not_configured")
                                                 ? kNotConfigured
                                                 : QStringLiteral("更新检查失败，请稍后重试"));
  } catch (...) {
    if (*alive) setStatus(DesktopUpdateStatus::failed, QStringLiteral("更新检查失败，请稍后重试"));
  }
  if (*alive) {
    if (runningCheck_ == done) runningCheck_.reset();
    notify();
  }
  done->complete();
}

QCoro::Task<void> DesktopUpdateController::install() {
  if (!canInstall()) co_return;
  auto alive = alive_;
  co_await refreshSafety();
  if (!*alive || !canInstall()) co_return;
  co_await gateway_.install();
}

QCoro::Task<void> DesktopUpdateController::setAutomaticUpdates(bool value) {
  if (disposed_ || savingAutomaticUpdates_ || value == automaticUpdates_) co_return;
  auto alive = alive_;
  savingAutomaticUpdates_ = true;
  notify();
  try {
    bool saved = co_await save_(value);
    if (!*alive) co_return;
    if (saved && !disposed_) {
      automaticUpdates_ = value;
      configureAutomaticUpdates();
    }
  } catch (...) {
    if (!*alive) co_return;
    message_ = QStringLiteral("暂时无法修改自动更新设置");
  }
  savingAutomaticUpdates_ = false;
  notify();
}

void DesktopUpdateController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (timer_) timer_->stop();
  eventSubscription_.cancel();
  safetySubscription_.cancel();
  monitor_.dispose();
  gateway_.dispose();
}

}  // namespace velmora
