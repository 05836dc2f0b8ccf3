#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "domain/remote_desktop/desktop_remote_session.h"
#include "domain/session/desktop_remote_computer.h"

namespace velmora {

// What the screens show of one computer's wake: the service's answer or the failure text, the
// whole seconds before another request is allowed, and whether a request is in flight.
struct DesktopWakeState {
  QString message;
  int seconds = 0;
  bool sending = false;

  friend bool operator==(const DesktopWakeState&, const DesktopWakeState&) = default;
};

// Offline, not waiting for login, and with a wake address the service knows.
bool desktopWakeEligible(const DesktopRemoteComputer& computer);

// Wakes offline computers of the account through the service, keeps per computer the answer
// and the delay before another request, and watches the device list for a while after each
// answer so that a computer that comes up shows at once. Delays and windows run on the
// monotonic clock: a step of the wall clock leaves every countdown alone. UI thread only.
class DesktopWakeController : public QObject {
  Q_OBJECT

 public:
  // The device list as the viewing side holds it now.
  using ComputersGetter = std::function<std::vector<DesktopRemoteComputer>()>;
  // A new API object per request, bound to the signed-in client of that moment.
  using RemoteApiGetter = std::function<std::unique_ptr<DesktopWakeGateway>()>;
  // Reloads the device list silently.
  using ListRefresher = std::function<QCoro::Task<void>()>;

  static constexpr std::chrono::milliseconds kTick{1000};
  static constexpr std::chrono::milliseconds kWatch{120000};
  static constexpr std::chrono::milliseconds kRefreshEvery{3000};
  static constexpr const char* kWakeFailed = "电脑唤醒失败，请稍后重试";

  DesktopWakeController(ComputersGetter computers, RemoteApiGetter remoteApi, ListRefresher refreshList, Clock& clock,
                        QObject* parent = nullptr);
  ~DesktopWakeController() override;

  DesktopWakeState state(int64_t computerId) const;
  // Sends one request for a wake-eligible computer of the current list, unless one is in flight
  // or the last answer's delay still runs. Completes when the answer is applied; never fails.
  QCoro::Task<void> wake(DesktopRemoteComputer computer);
  // Forgets the wake of every listed computer that is no longer wake-eligible; computers the
  // list leaves out keep theirs.
  void reconcileDevices(const std::vector<DesktopRemoteComputer>& computers);
  // Forgets every wake (sign-out); a request still in flight then changes nothing.
  void reset();
  // As reset, without notifying, and for good.
  void dispose();

 signals:
  void changed();

 private:
  // One computer's wake; times on the monotonic clock.
  struct Wake {
    bool sending = false;
    QString message;
    std::optional<std::chrono::milliseconds> retryAt;
    std::optional<std::chrono::milliseconds> watchUntil;
    std::optional<std::chrono::milliseconds> nextRefreshAt;
  };

  // Drops the wakes of listed computers that are not eligible; answers whether one was dropped.
  bool dropIneligible(const std::vector<DesktopRemoteComputer>& computers);
  int secondsLeft(const Wake& wake) const;
  bool current(int64_t computerId, const std::shared_ptr<Wake>& wake) const;
  void tick();
  QCoro::Task<void> refresh();

  ComputersGetter computers_;
  RemoteApiGetter remoteApi_;
  ListRefresher refreshList_;
  Clock& clock_;
  std::map<int64_t, std::shared_ptr<Wake>> wakes_;
  std::unique_ptr<ClockTimer> timer_;
  bool refreshing_ = false;
  bool disposed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
