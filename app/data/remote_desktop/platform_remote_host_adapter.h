#pragma once

#include <functional>
#include <memory>

#include <QString>
#include <qcoro/qcorotask.h>

#include "channels/binary_messenger.h"
#include "channels/method_channel.h"
#include "domain/remote_desktop/remote_host_capabilities.h"

namespace velmora {

enum class RemoteHostPermission { screenCapture, accessibility, inputMonitoring };

// The window host's remote-permissions channel: what this computer can do as a remote-desktop
// host and lender of its keyboard and mouse, and the wake address of its LAN adapter.
class PlatformRemoteHostAdapter {
 public:
  static constexpr const char* kChannel = "com.velmora.desktop/remote_permissions";

  // `hostProgramPresent` answers whether the native host program is installed beside the app.
  PlatformRemoteHostAdapter(channels::BinaryMessenger& messenger, std::function<bool()> hostProgramPresent);
  ~PlatformRemoteHostAdapter();

  // A missing channel or an empty answer reads as all false with "permission_bridge_unavailable",
  // a host error as all false with its code; a missing host program always carries
  // "native_rtc_host_unavailable". A reply that cannot be read at all passes on as a failure.
  QCoro::Task<RemoteHostCapabilities> capabilities();
  // The hardware address of the adapter that holds the LAN base URL's host, or "" (also when
  // the URL has no host, without asking the host).
  QCoro::Task<QString> wakeAddress(QString lanBaseUrl);
  // Asks for one permission, then reads the capabilities afresh.
  QCoro::Task<RemoteHostCapabilities> requestPermission(RemoteHostPermission permission);

 private:
  std::unique_ptr<channels::MethodChannel> channel_;
  std::function<bool()> hostProgramPresent_;
};

}  // namespace velmora
