#pragma once

#include <chrono>
#include <memory>

#include <QString>
#include <qcoro/qcorotask.h>

#include "application/remote_files/share_upload_roads.h"
#include "core/clock.h"

namespace velmora {

class RealtimeEventGateway;

// The wait for an upload task over the account socket: a status read every 7 s, an immediate
// one when the socket comes back, and the task's own pushed updates used without a read. One
// instance serves every wait; each wait owns its subscriptions and releases them when it ends.
class RealtimeShareUploadStatus final : public ShareUploadStatus {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{7000};
  // How long a task without an expiry is waited for.
  static constexpr std::chrono::seconds kDefaultLifetime{900};
  static constexpr const char* kTimedOut = "接收端复制超时";
  static constexpr const char* kNotCompleted = "接收端未完成复制";

  explicit RealtimeShareUploadStatus(RealtimeEventGateway& gateway, Clock& clock = Clock::instance())
      : gateway_(gateway), clock_(clock) {}

  QCoro::Task<QString> wait(std::shared_ptr<RemoteFilesGateway> api, ShareUploadIntent task,
                            RemoteFileToken cancellation) override;

 private:
  RealtimeEventGateway& gateway_;
  Clock& clock_;
};

}  // namespace velmora
