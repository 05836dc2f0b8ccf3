#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

namespace velmora {

// The LAN file server as the sharing run sees it: started and published by the heartbeat,
// closed at sign-out, on an interruption and on disposal.
class SharingLanServer {
 public:
  virtual ~SharingLanServer() = default;
  // Starts the server when it does not run: its base URL, or empty.
  virtual QCoro::Task<QString> start() = 0;
  // The base URL for the preferred LAN address now, or empty.
  virtual QCoro::Task<QString> refreshAddress() = 0;
  virtual QCoro::Task<void> dispose() = 0;
  // The sharing run's new LAN access key (empty: none). A server that reads the key from the
  // session whenever it checks a ticket has nothing to do here.
  virtual void setAccessKey(const QString&) {}
};

}  // namespace velmora
