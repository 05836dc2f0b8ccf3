#include "transport/remote_desktop/native_rtc_ice_request.h"

#include <QUrlQuery>

#include "core/clock.h"
#include "transport/http/assistant_http_client.h"

namespace velmora::native_rtc {

NativeRtcIceRequest::NativeRtcIceRequest(QSslConfiguration tls, Clock* clock) : tls_(std::move(tls)), clock_(clock) {}

NativeRtcIceRequest::~NativeRtcIceRequest() {
  *alive_ = false;
  cancel();
}

void NativeRtcIceRequest::cancel() {
  if (auto client = std::exchange(client_, nullptr)) client->close();
}

QCoro::Task<NativeRtcIceConfiguration> NativeRtcIceRequest::load(QUrl iceUrl, QString accessToken) {
  AssistantHttpOptions options;
  QUrl base = iceUrl;
  base.setQuery(QString());
  options.baseUrl = base;
  options.sslConfiguration = tls_;
  options.connectTimeout = kTimeout;
  options.sendTimeout = kTimeout;
  options.receiveTimeout = kTimeout;
  options.maxResponseBytes = static_cast<qint64>(NativeRtcIceConfiguration::kMaxResponseBytes);
  Clock& clock = clock_ ? *clock_ : Clock::instance();
  auto client = std::make_shared<AssistantHttpClient>(options, &clock);
  cancel();
  client_ = client;
  // The phases have their own limits; this one bounds the whole load.
  std::unique_ptr<ClockTimer> deadline = clock.createTimer([weak = std::weak_ptr<AssistantHttpClient>(client)] {
    if (auto c = weak.lock()) c->close();
  });
  deadline->start(kTimeout, false);

  AssistantHttpRequest request;
  request.method = "GET";
  request.query.addQueryItem(QStringLiteral("ice_format"), QStringLiteral("multi_v1"));
  request.rawReply = true;
  request.setHeader("authorization", "Bearer " + accessToken.toUtf8());
  std::optional<AssistantHttpResponse> response;
  std::optional<AssistantHttpFailure> failure;
  std::weak_ptr<bool> alive = alive_;
  try {
    response = co_await client->send(std::move(request));
  } catch (const AssistantHttpFailure& f) {
    failure = f;
  }
  deadline->stop();
  if (!alive.expired() && client_ == client) client_.reset();
  client->close();
  if (failure) {
    const std::optional<int> status = failure->statusCode();
    if (failure->kind() == AssistantHttpFailureKind::badResponse && status) {
      if (*status == 401 || *status == 403 || *status == 404 || *status == 410) throw NativeRtcIceAccessDenied();
      throw NativeRtcIceFormatError("Invalid NativeRtc ICE response");
    }
    if (failure->kind() == AssistantHttpFailureKind::badData) {
      throw NativeRtcIceFormatError("Oversized NativeRtc ICE response");
    }
    throw *failure;
  }
  if (response->statusCode != 200) throw NativeRtcIceFormatError("Invalid NativeRtc ICE response");
  co_return NativeRtcIceConfiguration::fromBody(response->rawBody);
}

}  // namespace velmora::native_rtc
