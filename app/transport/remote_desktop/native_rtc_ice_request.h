#pragma once

#include <memory>

#include <QSslConfiguration>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include "transport/remote_desktop/native_rtc_ice.h"

namespace velmora {
class AssistantHttpClient;
class Clock;
}  // namespace velmora

namespace velmora::native_rtc {

// Fetches a session's ICE list: one HTTP client per load (connect 6 s, 6 s in all, a reply of at
// most 32768 bytes, no redirects). One per connection; a later load replaces the running one.
class NativeRtcIceRequest {
 public:
  static constexpr std::chrono::milliseconds kTimeout{6000};

  explicit NativeRtcIceRequest(QSslConfiguration tls, Clock* clock = nullptr);
  ~NativeRtcIceRequest();

  // GET `iceUrl` with ice_format=multi_v1 and the bearer token. Throws NativeRtcIceAccessDenied
  // for 401, 403, 404 and 410, NativeRtcIceFormatError for any other status or a list that
  // cannot be used, and the HTTP client's failure for time-outs and network errors.
  QCoro::Task<NativeRtcIceConfiguration> load(QUrl iceUrl, QString accessToken);
  // Ends the running load (it fails).
  void cancel();

 private:
  QSslConfiguration tls_;
  Clock* clock_;
  std::shared_ptr<AssistantHttpClient> client_;
  // A load outlives the request that started it when its owner goes mid-load.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::native_rtc
