// The stand-in's native RTC signalling: sockets of one remote session are paired, so that two
// native programs negotiate through it as through the service.
#include <QRegularExpression>
#include <QWebSocket>

#include "service_stand_in/service_stand_in.h"

namespace velmora::stand_in {

std::int64_t ServiceStandIn::signalSessionOf(const QString& path) {
  static const QRegularExpression signal(
      QStringLiteral("^/api/v1/warehouse/computers/remote-sessions/([1-9][0-9]{0,17})/native-rtc/signal$"));
  const auto match = signal.match(path);
  return match.hasMatch() ? match.captured(1).toLongLong() : 0;
}

void ServiceStandIn::signalMessage(QWebSocket* from, std::int64_t session, const QString& text) {
  signalMessages_[session].append(text);
  for (const Socket& open : open_) {
    if (open.signalSession == session && open.socket != from) open.socket->sendTextMessage(text);
  }
}

void ServiceStandIn::signalSocketOpened(std::int64_t session) {
  if (!signalReady_ || signalSocketCount(session) != 2) return;
  pushSignal(session, QString::fromStdString(nlohmann::ordered_json{
                          {"type", "remote_signal.ready"},
                          {"session_id", std::to_string(session)},
                          {"generation", 0}}.dump()));
}

int ServiceStandIn::signalSocketCount(std::int64_t session) const {
  int count = 0;
  for (const Socket& open : open_) count += open.signalSession == session ? 1 : 0;
  return count;
}

int ServiceStandIn::pushSignal(std::int64_t session, const QString& text) {
  int sent = 0;
  for (const Socket& open : open_) {
    if (open.signalSession != session) continue;
    open.socket->sendTextMessage(text);
    ++sent;
  }
  return sent;
}

void ServiceStandIn::closeSignal(std::int64_t session, int closeCode) {
  for (const Socket& open : open_) {
    if (open.signalSession == session) open.socket->close(static_cast<QWebSocketProtocol::CloseCode>(closeCode));
  }
}

QStringList ServiceStandIn::signalMessages(std::int64_t session) const {
  const auto it = signalMessages_.find(session);
  return it == signalMessages_.end() ? QStringList() : it->second;
}

}  // namespace velmora::stand_in
