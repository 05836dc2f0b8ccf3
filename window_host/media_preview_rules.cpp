#include "media_preview_rules.h"

#include <cmath>
#include <cstdio>

#include "channels/argument_reader.h"

namespace velmora::host {

std::string acceptedText(const std::string& text) {
  if (text.size() > kMaxPreviewTextBytes || text.find('\0') != std::string::npos || !channels::isValidUtf8(text)) {
    return {};
  }
  return text;
}

bool isPreviewUrl(std::string_view url) {
  if (url.size() <= kPreviewUrlPrefix.size() || url.substr(0, kPreviewUrlPrefix.size()) != kPreviewUrlPrefix) {
    return false;
  }
  const std::size_t slash = url.find('/', kPreviewUrlPrefix.size());
  if (slash == std::string_view::npos || slash < kPreviewUrlPrefix.size() + 1 || slash > kPreviewUrlPrefix.size() + 5) {
    return false;
  }
  std::uint32_t port = 0;
  for (std::size_t i = kPreviewUrlPrefix.size(); i < slash; ++i) {
    if (url[i] < '0' || url[i] > '9') return false;
    port = port * 10 + static_cast<std::uint32_t>(url[i] - '0');
  }
  if (port < 1 || port > 65535) return false;
  for (std::size_t i = slash; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::optional<OpenRequest> readOpenRequest(const channels::EncodableValue& arguments) {
  OpenRequest request{channels::readString(arguments, "id"), acceptedText(channels::readString(arguments, "title")),
                      acceptedText(channels::readString(arguments, "url"))};
  if (request.id.size() != kPreviewIdBytes || !isPreviewUrl(request.url)) return std::nullopt;
  return request;
}

FailureReason readFailureReason(const channels::EncodableValue& arguments) {
  return {channels::readString(arguments, "id"), acceptedText(channels::readString(arguments, "message"))};
}

std::optional<std::int32_t> readPlayerProcessId(const channels::EncodableValue& argument) {
  if (!argument.is<std::int32_t>() || argument.as<std::int32_t>() < 1) return std::nullopt;
  return argument.as<std::int32_t>();
}

std::string formatMediaTime(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0 || seconds >= 360'000'000.0) return "--:--";
  const auto s = static_cast<unsigned>(seconds);
  char text[32];
  if (s < 3600) {
    std::snprintf(text, sizeof text, "%02u:%02u", s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
  }
  return text;
}

std::string timeLabel(double position, double duration) {
  return formatMediaTime(position) + " / " + formatMediaTime(duration);
}

}  // namespace velmora::host
