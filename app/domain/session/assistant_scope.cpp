#include "domain/session/assistant_scope.h"

#include <cstring>

namespace velmora {

std::string encodeUriComponent(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                (c != 0 && std::strchr("-_.!~*'()", c) != nullptr);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string AssistantScope::storageKey() const {
  return encodeUriComponent(environment_) + ":" + encodeUriComponent(userId_) + ":" + encodeUriComponent(deviceId_);
}

}  // namespace velmora
