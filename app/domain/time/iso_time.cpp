#include "domain/time/iso_time.h"

#include <QRegularExpression>

namespace velmora {

std::optional<std::int64_t> parseIsoMicros(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral(
      R"(^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,9}))?)?(Z|z|[+-]\d{2}(?::?\d{2})?)?$)"));
  const QRegularExpressionMatch m = pattern.match(text);
  if (!m.hasMatch()) return std::nullopt;
  const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).isEmpty() ? 0 : m.captured(6).toInt());
  if (!date.isValid() || !time.isValid()) return std::nullopt;
  const QString zone = m.captured(8);
  QDateTime at;
  if (zone.isEmpty()) {
    at = QDateTime(date, time, Qt::LocalTime);
  } else if (zone == u"Z" || zone == u"z") {
    at = QDateTime(date, time, Qt::UTC);
  } else {
    QString digits = zone.mid(1);
    digits.remove(u':');
    const int hours = digits.left(2).toInt();
    const int minutes = digits.size() > 2 ? digits.mid(2, 2).toInt() : 0;
    if (hours > 23 || minutes > 59) return std::nullopt;
    const int offset = (hours * 3600 + minutes * 60) * (zone.startsWith(u'-') ? -1 : 1);
    at = QDateTime(date, time, Qt::OffsetFromUTC, offset);
  }
  if (!at.isValid()) return std::nullopt;
  QString fraction = m.captured(7);
  fraction = fraction.leftJustified(6, u'0').left(6);
  return at.toMSecsSinceEpoch() * 1000 + fraction.toLongLong();
}

std::int64_t floorMillis(std::int64_t micros) { return micros / 1000 - (micros % 1000 < 0 ? 1 : 0); }

std::optional<QDateTime> parseIsoMillis(const QString& text) {
  const std::optional<std::int64_t> micros = parseIsoMicros(text);
  if (!micros) return std::nullopt;
  return QDateTime::fromMSecsSinceEpoch(floorMillis(*micros), Qt::UTC);
}

}  // namespace velmora
