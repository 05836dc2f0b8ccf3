#pragma once

#include <functional>
#include <stdexcept>

#include <QString>
#include <qcoro/qcorotask.h>

#include "domain/remote_desktop/remote_host_capabilities.h"
#include "domain/transfers/transfer_records.h"

namespace velmora {

// A host start that failed for a reason the controller stores and shows: `code` is one of the
// host failure codes ("remote_identity_rebind_required", "host_start_failed", ...).
class RemoteHostStartFailure : public std::runtime_error {
 public:
  explicit RemoteHostStartFailure(QString code) : std::runtime_error(code.toStdString()), code_(std::move(code)) {}
  const QString& code() const { return code_; }

 private:
  QString code_;
};

// What the host controller needs of the host side: the check that a session may start, the
// stop of whatever runs, and the capability reading.
class RemoteHostGateway {
 public:
  virtual ~RemoteHostGateway() = default;
  // Completes when the session may start; fails with RemoteHostStartFailure otherwise.
  virtual QCoro::Task<void> start(RemoteHostSession session) = 0;
  virtual QCoro::Task<void> stop() = 0;
  virtual QCoro::Task<RemoteHostCapabilities> capabilities() = 0;
};

class NativeRtcDesktopHost;
class PlatformRemoteHostAdapter;

// The host controller's gateway over the window host's permissions and the native host: a
// session may start only while the service's copy of this computer's host key is the local one
// (`identityConfirmed`), its program is installed and, for a desktop session, capture and input
// are granted.
class OrvaneRemoteHostGateway : public RemoteHostGateway {
 public:
  OrvaneRemoteHostGateway(PlatformRemoteHostAdapter& adapter, NativeRtcDesktopHost& host,
                          std::function<bool()> identityConfirmed);

  QCoro::Task<void> start(RemoteHostSession session) override;
  QCoro::Task<void> stop() override;
  QCoro::Task<RemoteHostCapabilities> capabilities() override;

 private:
  PlatformRemoteHostAdapter& adapter_;
  NativeRtcDesktopHost& host_;
  std::function<bool()> identityConfirmed_;
};

}  // namespace velmora
