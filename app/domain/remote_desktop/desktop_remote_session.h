#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QDateTime>
#include <qcoro/qcorotask.h>

#include "domain/session/desktop_remote_computer.h"

namespace velmora {

// A remote session the service granted for viewing a desktop or borrowing a keyboard and mouse.
struct DesktopRemoteLease {
  bool nativeRtc = true;
  std::string sessionKind;  // "desktop" or "peripheral"
  int64_t id = 0;
  std::string challenge;  // what the host signs
  QDateTime expiresAt;
};

// The claimed credential of a session whose host proved its identity.
struct DesktopRemoteCredential {
  int64_t sessionId = 0;
};

// The service's view of a remote session.
struct DesktopRemoteState {
  std::string status;  // pending, approved, starting, connected; closed, rejected, expired, failed, stopping
  bool credentialReady = false;
  std::string failureCode;
  // The host's side broke while the session ran.
  bool interrupted() const;
  // The session must not be reconnected.
  bool blocksReconnect() const;
};

struct DesktopWakeResult {
  std::string message;
  std::chrono::seconds retryAfter{0};  // 0 to 300 s
};

// A caller's way to give up on a call it no longer waits for: the call then ends at once as
// failed, without the service's answer.
class DesktopRemoteCallStop {
 public:
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    auto then = std::move(then_);
    then_.clear();
    for (auto& f : then) f();
  }
  bool stopped() const { return stopped_; }
  // Runs `then` when stopped; at once when already stopped.
  void onStop(std::function<void()> then) {
    if (stopped_) {
      then();
      return;
    }
    then_.push_back(std::move(then));
  }

 private:
  bool stopped_ = false;
  std::vector<std::function<void()>> then_;
};

// The session calls of the viewing side; failures are DesktopRemoteFailure unless a reply
// cannot be read at all.
class DesktopRemoteSessionApi {
 public:
  virtual ~DesktopRemoteSessionApi() = default;
  virtual QCoro::Task<DesktopRemoteLease> request(DesktopRemoteComputer computer) = 0;
  virtual QCoro::Task<DesktopRemoteState> state(int64_t sessionId) = 0;
  // As state, ended early when `stop` is stopped; a service without the means waits it out.
  virtual QCoro::Task<DesktopRemoteState> stoppableState(int64_t sessionId, std::shared_ptr<DesktopRemoteCallStop>) {
    return state(sessionId);
  }
  virtual QCoro::Task<void> update(int64_t sessionId, std::string status) = 0;
  // Accepts the host only when it signed the lease's challenge with the key the computer list
  // holds for it.
  virtual QCoro::Task<DesktopRemoteCredential> claim(DesktopRemoteComputer computer, DesktopRemoteLease lease) = 0;
};

class DesktopWakeGateway {
 public:
  virtual ~DesktopWakeGateway() = default;
  virtual QCoro::Task<DesktopWakeResult> wake(DesktopRemoteComputer computer) = 0;
};

class PeripheralDesktopRemoteApi {
 public:
  virtual ~PeripheralDesktopRemoteApi() = default;
  virtual QCoro::Task<DesktopRemoteLease> requestPeripheral(DesktopRemoteComputer computer) = 0;
};

}  // namespace velmora
