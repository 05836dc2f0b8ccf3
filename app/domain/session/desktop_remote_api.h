#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "domain/session/desktop_remote_computer.h"

namespace velmora {

// The service calls on the account's computer list. Implemented by the REST client of the
// remote-desktop endpoints; failures are `DesktopRemoteFailure` (the list passes the HTTP
// client's errors on unchanged).
class DesktopRemoteApi {
 public:
  virtual ~DesktopRemoteApi() = default;
  // The account's other computers that can be viewed, controlled or woken, in display order.
  virtual QCoro::Task<std::vector<DesktopRemoteComputer>> list(std::string ownDeviceId) = 0;
  virtual QCoro::Task<void> setSaved(int64_t computerId, bool saved) = 0;
  virtual QCoro::Task<void> remove(int64_t computerId) = 0;
};

}  // namespace velmora
