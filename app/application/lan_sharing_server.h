#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "transport/lan_interface_selection.h"

namespace velmora {

// The LAN file server as the sharing run needs it. The server itself is built elsewhere; the
// heartbeat only starts it, learns its port and closes or disposes it.
class LanSharingServer {
 public:
  virtual ~LanSharingServer() = default;
  // Starts listening when not running; the port, or none when it cannot listen.
  virtual QCoro::Task<std::optional<std::uint16_t>> start() = 0;
  virtual QCoro::Task<void> close() = 0;
  virtual QCoro::Task<void> dispose() = 0;
};

// The base URL the heartbeat publishes: "http://" + the preferred LAN address + ":" + the port,
// or empty when the server does not listen or no address qualifies.
class LanServerAddress {
 public:
  LanServerAddress(LanSharingServer& server, LanInterfaceSelector& selector) : server_(server), selector_(selector) {}

  // Starts the server when needed, then the base URL for the address preferred now.
  QCoro::Task<QString> start();
  // The base URL for the address preferred now (the server keeps running).
  QCoro::Task<QString> refreshAddress();
  QCoro::Task<void> dispose();

 private:
  QString baseUrl() const;

  LanSharingServer& server_;
  LanInterfaceSelector& selector_;
  std::optional<std::uint16_t> port_;
};

}  // namespace velmora
