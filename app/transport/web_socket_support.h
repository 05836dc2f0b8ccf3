#pragma once

#include <algorithm>

#include <QObject>
#include <QWebSocket>

namespace velmora {

// Ends a socket for good: no more signals to `receiver`, the connection dropped, the object
// deleted once the event loop is back (it may be inside one of its own signals now).
inline void discardSocket(QWebSocket* socket, QObject* receiver) {
  if (!socket) return;
  QObject::disconnect(socket, nullptr, receiver, nullptr);
  socket->abort();
  socket->deleteLater();
}

// Empties a socket slot and discards what it held.
inline void discardSocketIn(QWebSocket*& slot, QObject* receiver) {
  QWebSocket* socket = slot;
  slot = nullptr;
  discardSocket(socket, receiver);
}

// The delay before reconnect attempt number `failures` (0-based): 1, 2, 4 … seconds, doubling
// up to 2^maxExponent, never above `capSeconds`.
inline int reconnectDelaySeconds(int failures, int maxExponent, int capSeconds) {
  return std::min(1 << std::min(failures, maxExponent), capSeconds);
}

}  // namespace velmora
