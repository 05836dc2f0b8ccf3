#include "transport/remote_desktop/native_rtc_ice.h"

#include <cctype>
#include <string_view>

#include "platform/text.h"
#include "transport/remote_desktop/native_rtc_wire.h"

namespace velmora::native_rtc {

using nlohmann::ordered_json;

namespace {

constexpr size_t kMaxUrls = 16;
constexpr size_t kMaxText = 512;

bool printable(const std::string& text) {
  if (text.size() > kMaxText) return false;
  for (unsigned char c : text) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

bool hostChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; }
bool bracketChar(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }

// scheme ":" host [":" port] ["?transport=" udp|tcp], the host a name or a bracketed IPv6
// address. The engine refuses port 0 and ports over 65535 and ends the session, so they are
// refused here.
bool validUrl(const std::string& url) {
  if (!printable(url)) return false;
  std::string_view rest(url);
  bool stun = false;
  bool turns = false;
  if (rest.rfind("stun:", 0) == 0) {
    stun = true;
    rest.remove_prefix(5);
  } else if (rest.rfind("turns:", 0) == 0) {
    turns = true;
    rest.remove_prefix(6);
  } else if (rest.rfind("turn:", 0) == 0) {
    rest.remove_prefix(5);
  } else {
    return false;
  }
  size_t at = 0;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (size_t i = 1; i < close; ++i) {
      if (!bracketChar(rest[i])) return false;
    }
    at = close + 1;
  } else {
    while (at < rest.size() && hostChar(rest[at])) ++at;
    if (at == 0) return false;
  }
  if (at < rest.size() && rest[at] == ':') {
    size_t digits = 0;
    long port = 0;
    ++at;
    while (at < rest.size() && std::isdigit(static_cast<unsigned char>(rest[at])) && digits < 6) {
      port = port * 10 + (rest[at] - '0');
      ++at;
      ++digits;
    }
    if (digits < 1 || digits > 5 || port < 1 || port > 65535) return false;
  }
  std::string_view query = rest.substr(at);
  if (query.empty()) return true;
  if (stun) return false;  // a STUN URL takes no parameters
  if (query == "?transport=tcp") return true;
  return query == "?transport=udp" && !turns;
}

std::string optionalText(const ordered_json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end()) return {};
  if (!it->is_string()) throw NativeRtcIceFormatError("Invalid NativeRtc ICE server");
  return it->get<std::string>();
}

}  // namespace

bool NativeRtcIceServer::hasRelay() const {
  for (const std::string& url : urls) {
    if (url.rfind("stun:", 0) != 0) return true;
  }
  return false;
}

NativeRtcIceConfiguration NativeRtcIceConfiguration::fromResponse(const ordered_json& value) {
  if (!value.is_object()) throw NativeRtcIceFormatError("Invalid NativeRtc ICE response");
  const auto servers = value.find("servers");
  if (servers == value.end() || !servers->is_array()) throw NativeRtcIceFormatError("Invalid NativeRtc ICE response");
  if (servers->size() > kMaxServers) throw NativeRtcIceFormatError("Too many NativeRtc ICE servers");
  NativeRtcIceConfiguration configuration;
  for (const ordered_json& entry : *servers) {
    if (!entry.is_object()) throw NativeRtcIceFormatError("Invalid NativeRtc ICE server");
    const auto urls = entry.find("urls");
    if (urls == entry.end() || !urls->is_array()) throw NativeRtcIceFormatError("Invalid NativeRtc ICE server");
    NativeRtcIceServer server;
    server.username = optionalText(entry, "username");
    server.credential = optionalText(entry, "credential");
    if (urls->empty() || urls->size() > kMaxUrls || !printable(server.username) || !printable(server.credential)) {
      throw NativeRtcIceFormatError("Invalid NativeRtc ICE server");
    }
    for (const ordered_json& url : *urls) {
      if (!url.is_string() || !validUrl(url.get<std::string>()))
        throw NativeRtcIceFormatError("Invalid NativeRtc ICE URL");
      server.urls.push_back(url.get<std::string>());
    }
    if (server.hasRelay() && (server.username.empty() || server.credential.empty())) {
      throw NativeRtcIceFormatError("Missing NativeRtc TURN credentials");
    }
    configuration.servers_.push_back(std::move(server));
  }
  return configuration;
}

NativeRtcIceConfiguration NativeRtcIceConfiguration::fromBody(const QByteArray& body) {
  if (static_cast<size_t>(body.size()) > kMaxResponseBytes) {
    throw NativeRtcIceFormatError("Oversized NativeRtc ICE response");
  }
  const std::string_view bytes(body.constData(), static_cast<size_t>(body.size()));
  if (!::text::isValidUtf8(bytes)) throw NativeRtcIceFormatError("Invalid NativeRtc ICE response");
  const ordered_json value = ordered_json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (value.is_discarded()) throw NativeRtcIceFormatError("Invalid NativeRtc ICE response");
  return fromResponse(value);
}

std::string NativeRtcIceConfiguration::command(bool refreshing) const {
  std::string text;
  for (size_t i = 0; i < servers_.size(); ++i) {
    if (i) text += '\n';
    const NativeRtcIceServer& s = servers_[i];
    text += s.username + '\t' + s.credential;
    for (const std::string& url : s.urls) text += '\t' + url;
  }
  std::string line =
      std::string(refreshing ? "ice_refresh" : "ice") + " 0 0 " + hexField("ice-v1") + " " + hexField(text);
  if (line.size() > kMaxCommandLength) throw NativeRtcIceFormatError("NativeRtc ICE command exceeds pipe limit");
  return line;
}

}  // namespace velmora::native_rtc
