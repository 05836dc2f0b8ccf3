#include "channels/argument_reader.h"

#include "platform/text.h"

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

bool isValidUtf8(const std::string& value) { return text::isValidUtf8(value); }

std::string validUtf8OrEmpty(const std::string& text) { return isValidUtf8(text) ? text : std::string(); }

}  // namespace velmora::channels
