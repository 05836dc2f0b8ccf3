#include "channels/argument_reader.h"

namespace velmora::channels {

std::string readString(const EncodableValue& arguments, const std::string& key) {
  const EncodableValue* member = arguments.find(key);
  if (!member || !member->is<std::string>()) return {};
  return member->as<std::string>();
}

int64_t asInt(const EncodableValue& value) {
  if (value.is<int32_t>()) return value.as<int32_t>();
  if (value.is<int64_t>()) return value.as<int64_t>();
  return 0;
}

int64_t readInt(const EncodableValue& arguments, const std::string& key) {
  const EncodableValue* member = arguments.find(key);
  return member ? asInt(*member) : 0;
}

bool readBool(const EncodableValue& arguments, const std::string& key) {
  const EncodableValue* member = arguments.find(key);
  return member && member->is<bool>() && member->as<bool>();
}

bool isValidUtf8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are refused.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string validUtf8OrEmpty(const std::string& text) {
  return isValidUtf8(text) ? text : std::string();
}

}  // namespace velmora::channels
