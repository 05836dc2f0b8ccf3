#include "data/remote_desktop/platform_remote_host_adapter.h"

#include <stdexcept>

#include <QUrl>

namespace velmora {

using channels::EncodableValue;
using channels::MethodResponse;
using Kind = MethodResponse::Kind;

PlatformRemoteHostAdapter::PlatformRemoteHostAdapter(channels::BinaryMessenger& messenger,
                                                     std::function<bool()> hostProgramPresent)
    : channel_(std::make_unique<channels::MethodChannel>(messenger, kChannel)),
      hostProgramPresent_(std::move(hostProgramPresent)) {}

PlatformRemoteHostAdapter::~PlatformRemoteHostAdapter() = default;

QCoro::Task<RemoteHostCapabilities> PlatformRemoteHostAdapter::capabilities() {
  const bool hostAvailable = hostProgramPresent_ && hostProgramPresent_();
  MethodResponse response = co_await channel_->respond("capabilities");
  RemoteHostCapabilities c;
  switch (response.kind) {
    case Kind::kMissingHandler:
    case Kind::kNotImplemented:
      c.failureCode = "permission_bridge_unavailable";
      co_return c;
    case Kind::kError:
      c.failureCode = response.error.code;
      co_return c;
    case Kind::kMalformed:
      throw std::runtime_error("remote permissions reply is malformed");
    case Kind::kSuccess:
      break;
  }
  const EncodableValue& reply = response.value;
  if (reply.isNull()) {
    c.failureCode = "permission_bridge_unavailable";
    co_return c;
  }
  if (!reply.is<channels::EncodableMap>()) throw std::runtime_error("remote permissions reply is not a map");
  const auto exactlyTrue = [&](const char* key) {
    const EncodableValue* v = reply.find(key);
    return v && v->is<bool>() && v->as<bool>();
  };
  c.hostAvailable = hostAvailable;
  c.screenCapture = exactlyTrue("screenCapture");
  c.accessibility = exactlyTrue("accessibility");
  c.inputMonitoring = exactlyTrue("inputMonitoring");
  c.peripheralKeyboard = exactlyTrue("peripheralKeyboard");
  c.peripheralMouse = exactlyTrue("peripheralMouse");
  if (!hostAvailable) {
    c.failureCode = "native_rtc_host_unavailable";
  } else if (const EncodableValue* code = reply.find("failureCode"); code && code->is<std::string>()) {
    c.failureCode = code->as<std::string>();
  }
  co_return c;
}

QCoro::Task<QString> PlatformRemoteHostAdapter::wakeAddress(QString lanBaseUrl) {
  const QString host = QUrl(lanBaseUrl).host();
  if (host.isEmpty()) co_return QString();
  MethodResponse response = co_await channel_->respond("wakeAddress", EncodableValue(host.toStdString()));
  if (response.kind != Kind::kSuccess || !response.value.is<std::string>()) co_return QString();
  co_return QString::fromStdString(response.value.as<std::string>());
}

QCoro::Task<RemoteHostCapabilities> PlatformRemoteHostAdapter::requestPermission(RemoteHostPermission permission) {
  const char* method = permission == RemoteHostPermission::screenCapture   ? "requestScreenCapture"
                       : permission == RemoteHostPermission::accessibility ? "requestAccessibility"
                                                                           : "requestInputMonitoring";
  co_await channel_->call(method);
  co_return co_await capabilities();
}

}  // namespace velmora
