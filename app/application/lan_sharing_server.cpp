#include "application/lan_sharing_server.h"

namespace velmora {

QString LanServerAddress::baseUrl() const {
  if (!port_) return {};
  const QString address = selector_.select();
  if (address.isEmpty()) return {};
  return QStringLiteral("http://%1:%2").arg(address).arg(*port_);
}

QCoro::Task<QString> LanServerAddress::start() {
  port_ = co_await server_.start();
  co_return baseUrl();
}

QCoro::Task<QString> LanServerAddress::refreshAddress() {
  co_return baseUrl();
}

QCoro::Task<void> LanServerAddress::dispose() {
  port_.reset();
  co_await server_.dispose();
}

}  // namespace velmora
