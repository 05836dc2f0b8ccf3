#pragma once

#include <cstdint>
#include <optional>

#include <QDateTime>
#include <QString>

namespace velmora {

// An ISO 8601 time ("2026-03-04T05:06:07.089123Z", a "+08:00" zone, or none for local time) in
// µs since the epoch; nothing when it does not parse. Fractions beyond µs are cut.
std::optional<std::int64_t> parseIsoMicros(const QString& text);

// Microseconds since the epoch to whole milliseconds, rounded down (before the epoch too).
std::int64_t floorMillis(std::int64_t micros);

// The same time to the millisecond, its sub-millisecond part cut, never rounded: a file's own
// modification time is cut so too where it is compared with a listed one.
std::optional<QDateTime> parseIsoMillis(const QString& text);

}  // namespace velmora
