#include "application/remote_desktop/remote_host_gateway.h"

#include "application/remote_desktop/native_rtc_desktop_host.h"
#include "data/remote_desktop/platform_remote_host_adapter.h"

namespace velmora {

OrvaneRemoteHostGateway::OrvaneRemoteHostGateway(PlatformRemoteHostAdapter& adapter, NativeRtcDesktopHost& host,
                                                 std::function<bool()> identityConfirmed)
    : adapter_(adapter), host_(host), identityConfirmed_(std::move(identityConfirmed)) {}

QCoro::Task<void> OrvaneRemoteHostGateway::start(RemoteHostSession session) {
  if (!identityConfirmed_ || !identityConfirmed_())
    throw RemoteHostStartFailure(QStringLiteral("remote_identity_rebind_required"));
  if (session.sessionKind == QLatin1String("peripheral")) {
    if (!host_.peripheralAvailable()) throw RemoteHostStartFailure(QStringLiteral("peripheral_source_unavailable"));
    co_return;
  }
  const RemoteHostCapabilities capabilities = co_await adapter_.capabilities();
  // A reading that carries a failure code is never taken as ready.
  if (capabilities.ready() && !capabilities.failureCode) co_return;
  if (capabilities.failureCode) throw RemoteHostStartFailure(QString::fromStdString(*capabilities.failureCode));
  throw RemoteHostStartFailure(capabilities.screenCapture ? QStringLiteral("input_injection_required")
                                                          : QStringLiteral("screen_capture_required"));
}

QCoro::Task<void> OrvaneRemoteHostGateway::stop() { co_await host_.close(); }

QCoro::Task<RemoteHostCapabilities> OrvaneRemoteHostGateway::capabilities() {
  RemoteHostCapabilities capabilities = co_await adapter_.capabilities();
  co_return capabilities;
}

}  // namespace velmora
