#pragma once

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

}  // namespace velmora
