#pragma once

#include <functional>

#include "application/sharing/computer_heartbeat.h"

namespace velmora {

class PlatformRemoteHostAdapter;
class RemoteHostIdentityStore;

// What the heartbeat tells the service of this computer as a remote-desktop host: the host
// identity key, the window host's capability reading and wake address, and whether the
// peripheral source program is installed.
class RemoteHostFacts : public ComputerHeartbeat::Sources {
 public:
  RemoteHostFacts(RemoteHostIdentityStore& identity, PlatformRemoteHostAdapter& adapter,
                  std::function<bool()> peripheralProgramPresent);

  QCoro::Task<QString> remoteHostPublicKey() override;
  QCoro::Task<std::optional<RemoteHostCapabilities>> remoteCapabilities() override;
  QCoro::Task<QString> wakeAddress(QString lanBaseUrl) override;
  bool peripheralAvailable() override;
  // The receive folder's own check stands in for this (set on the heartbeat).
  std::optional<QString> inboxCapability() override { return std::nullopt; }

 private:
  RemoteHostIdentityStore& identity_;
  PlatformRemoteHostAdapter& adapter_;
  std::function<bool()> peripheralProgramPresent_;
};

// The path of a native RTC program beside the app's executable, and whether it is there.
QString nativeRtcProgramPath(const QString& name);
bool nativeRtcProgramPresent(const QString& name);

}  // namespace velmora
