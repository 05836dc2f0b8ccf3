#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include <QString>
#include <QUrl>

namespace velmora::native_rtc {

// Which remote session a native RTC connection serves: its signalling socket, the ICE list
// beside it, and the access token, read again for every request and socket attempt.
class NativeRtcLease {
 public:
  // Throws std::invalid_argument: "NativeRtc requires a secure signaling endpoint" for a scheme
  // other than wss (checked first), else "Invalid NativeRtc lease" for a session id below 1, a
  // query, a fragment or user information.
  NativeRtcLease(int64_t sessionId, QUrl signalUri, std::function<QString()> accessToken);

  int64_t sessionId() const { return sessionId_; }
  const QUrl& signalUri() const { return signalUri_; }
  QString accessToken() const { return accessToken_ ? accessToken_() : QString(); }
  // https on the same host and port, the signalling path's last segment replaced by "ice".
  QUrl ice() const;

 private:
  int64_t sessionId_;
  QUrl signalUri_;
  std::function<QString()> accessToken_;
};

// The lease of session `sessionId` on the service whose API base is `apiBase` (https, ending in
// /api/v1): .../warehouse/computers/remote-sessions/{id}/native-rtc/signal over wss.
NativeRtcLease nativeRtcLease(const QUrl& apiBase, int64_t sessionId, std::function<QString()> accessToken);

// Why a connection failed to start or lost access.
enum class NativeRtcStartFailure { signalingTimeout, accessLost };
const char* toString(NativeRtcStartFailure failure);  // "NativeRtcStartFailure.accessLost"

// 0.5 s doubled per attempt up to 8 s; attempts below 0 count as 0.
std::chrono::milliseconds nativeRtcBackoff(int attempt);

}  // namespace velmora::native_rtc
