#pragma once

// The service's LAN wake relay as the tests see it: a UDP socket on loopback (127.0.0.1 unless
// said otherwise) that takes the magic packets the stand-in sends for wakes.
#include <QByteArray>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QUdpSocket>

#include "qt_test_support.h"

namespace test_api {

class WakeRelayReceiver {
 public:
  explicit WakeRelayReceiver(const QHostAddress& on = QHostAddress(QHostAddress::LocalHost)) {
    bound_ = socket_.bind(on, 0);
  }
  bool bound() const { return bound_; }
  quint16 port() const { return socket_.localPort(); }

  // The next packet, waited for; empty when none came within the bound.
  QByteArray next() {
    if (!socket_.hasPendingDatagrams()) {
      QSignalSpy arrived(&socket_, &QUdpSocket::readyRead);
      if (!socket_.hasPendingDatagrams()) arrived.wait(testing_support::kWaitBoundMs);
    }
    return socket_.hasPendingDatagrams() ? socket_.receiveDatagram().data() : QByteArray();
  }
  // Packets already in, without waiting.
  bool pending() { return socket_.hasPendingDatagrams(); }

  // What a wake of the address (twelve hex digits) must put on the wire: 102 bytes.
  static QByteArray magicPacket(const char* hexAddress) {
    return QByteArray::fromHex(QByteArray("ffffffffffff") + QByteArray(hexAddress).repeated(16));
  }

 private:
  QUdpSocket socket_;
  bool bound_ = false;
};

}  // namespace test_api
