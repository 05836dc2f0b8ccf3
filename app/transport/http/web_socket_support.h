#pragma once

#include <algorithm>
#include <string>

#include <QObject>
#include <QStringView>
#include <QVariant>
#include <QWebSocket>

namespace velmora {

// The most one frame or one message from the service may hold. A larger one closes the socket
// (close code 1009) before it is read whole, and the owner then sees an ordinary disconnect.
inline constexpr quint64 kMaxIncomingMessageBytes = 1024 * 1024;

inline void limitIncoming(QWebSocket* socket) {
  socket->setMaxAllowedIncomingFrameSize(kMaxIncomingMessageBytes);
  socket->setMaxAllowedIncomingMessageSize(kMaxIncomingMessageBytes);
}

// The UTF-8 length of a text.
inline quint64 utf8Length(QStringView text) {
  quint64 bytes = 0;
  for (QChar c : text) {
    const char16_t u = c.unicode();
    // A surrogate pair is one four-byte character: two bytes for each half.
    bytes += u < 0x80 ? 1 : (u < 0x800 || QChar::isSurrogate(u)) ? 2 : 3;
  }
  return bytes;
}

// Set on a socket that refused a message: it stays connected until the peer answers its close,
// but nothing more is read from it.
inline constexpr const char* kRefusedProperty = "velmora.refused";

// Whether a message of this socket is still to be read.
inline bool readingFrom(const QWebSocket* socket) {
  return socket->state() == QAbstractSocket::ConnectedState && !socket->property(kRefusedProperty).toBool();
}

// Qt bounds a text message by its UTF-16 length, the wire by its UTF-8 bytes: a message within
// Qt's bound can still be up to three times the limit. False for such a message: the socket then
// closes with 1009 and reads nothing more.
inline bool withinIncomingLimit(QWebSocket* socket, const QString& message) {
  if (utf8Length(message) <= kMaxIncomingMessageBytes) return true;
  socket->setProperty(kRefusedProperty, true);
  socket->close(QWebSocketProtocol::CloseCodeTooMuchData, QStringLiteral("Received message is too big."));
  return false;
}

// How a socket ended, for the log: its close code and reason, and the network error if any.
inline std::string closeDescription(const QWebSocket* socket) {
  std::string text = "close code " + std::to_string(static_cast<int>(socket->closeCode()));
  if (!socket->closeReason().isEmpty()) text += " (" + socket->closeReason().toStdString() + ")";
  if (socket->error() != QAbstractSocket::UnknownSocketError) text += "; " + socket->errorString().toStdString();
  return text;
}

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
