#include "application/remote_desktop/native_rtc_desktop.h"

#include <cerrno>
#include <fcntl.h>
#include <regex>
#include <unistd.h>

#include <QDir>

namespace velmora {

namespace {

bool droppedFromPeerName(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

QString trimmedEnd(QString text) {
  qsizetype end = text.size();
  while (end > 0 && text.at(end - 1).isSpace()) --end;
  text.truncate(end);
  return text;
}

// Appends one line; a failed write is given up silently, as diagnostics must never stop a session.
void appendLine(const std::string& path, const std::string& line) {
  // O_NOFOLLOW: a link planted at the path is not written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string record = line + "\n";
  const char* data = record.data();
  size_t left = record.size();
  while (left > 0) {
    const ssize_t wrote = ::write(fd, data, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    data += wrote;
    left -= static_cast<size_t>(wrote);
  }
  ::close(fd);
}

}  // namespace

QString viewerDisplayName(const QString& text) {
  QString kept;
  kept.reserve(text.size());
  for (const char32_t c : text.toUcs4()) {
    if (!droppedFromPeerName(c)) kept.append(QString::fromUcs4(&c, 1));
  }
  kept = kept.trimmed();
  const QList<uint> points = kept.toUcs4();
  if (points.size() > 64) kept = QString::fromUcs4(reinterpret_cast<const char32_t*>(points.data()), 64);
  return trimmedEnd(std::move(kept));
}

std::function<void(const std::string&)> peripheralDiagnostics(const QProcessEnvironment& environment) {
  if (environment.value(QStringLiteral("M1_PERIPHERAL_DIAGNOSTICS")) != QLatin1String("1")) return {};
  const QString file = environment.value(QStringLiteral("M1_PERIPHERAL_DIAGNOSTICS_FILE"));
  if (file.isEmpty() || !QDir::isAbsolutePath(file)) return {};
  return [path = file.toStdString()](const std::string& line) {
    static const std::regex timing(
        "^rtc_peripheral_timing stage=(raw_to_send|receive_to_post) count=\\d+ mean_us=\\d+ max_us=\\d+ "
        "seq_gaps=\\d+$");
    static const std::regex events(
        "^(rtc_peripheral_delivery_error stage=(source|channel) count=\\d+|rtc_peripheral_deadline "
        "elapsed_ms=\\d+|peripheral_reclaimed "
        "reason=(local|input_delivery|session_locked|elevated|hook_install|secure_input|permission|peer)(?: "
        "tap_timeouts=\\d+)?)$");
    const std::string trimmed = QString::fromStdString(line).trimmed().toStdString();
    if (std::regex_match(trimmed, timing) || std::regex_match(trimmed, events)) appendLine(path, trimmed);
  };
}

}  // namespace velmora
