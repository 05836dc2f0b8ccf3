#include "transport/remote_desktop/native_rtc_lease.h"

#include <algorithm>
#include <stdexcept>

namespace velmora::native_rtc {

NativeRtcLease::NativeRtcLease(int64_t sessionId, QUrl signalUri, std::function<QString()> accessToken)
    : sessionId_(sessionId), signalUri_(std::move(signalUri)), accessToken_(std::move(accessToken)) {
  if (signalUri_.scheme() != QLatin1String("wss")) {
    throw std::invalid_argument("NativeRtc requires a secure signaling endpoint");
  }
  if (sessionId_ <= 0 || signalUri_.hasQuery() || signalUri_.hasFragment() || !signalUri_.userInfo().isEmpty()) {
    throw std::invalid_argument("Invalid NativeRtc lease");
  }
}

QUrl NativeRtcLease::ice() const {
  QUrl url = signalUri_;
  url.setScheme(signalUri_.scheme() == QLatin1String("wss") ? QStringLiteral("https") : QStringLiteral("http"));
  QString path = url.path();
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  path = path.left(slash + 1) + QStringLiteral("ice");
  url.setPath(path);
  return url;
}

NativeRtcLease nativeRtcLease(const QUrl& apiBase, int64_t sessionId, std::function<QString()> accessToken) {
  QUrl url = apiBase;
  QString path = url.path();
  while (path.endsWith(QLatin1Char('/'))) path.chop(1);
  path += QStringLiteral("/warehouse/computers/remote-sessions/") + QString::number(sessionId) +
          QStringLiteral("/native-rtc/signal");
  url.setPath(path);
  url.setScheme(QStringLiteral("wss"));
  return NativeRtcLease(sessionId, url, std::move(accessToken));
}

const char* toString(NativeRtcStartFailure failure) {
  return failure == NativeRtcStartFailure::accessLost ? "NativeRtcStartFailure.accessLost"
                                                      : "NativeRtcStartFailure.signalingTimeout";
}

std::chrono::milliseconds nativeRtcBackoff(int attempt) {
  return std::chrono::milliseconds(500LL << std::clamp(attempt, 0, 4));
}

}  // namespace velmora::native_rtc
