#pragma once

#include <cstdint>
#include <string>

#include "channels/encodable_value.h"

namespace velmora::channels {

// The shared reading rule of the window host's handlers: absent or mistyped members read as
// the empty string, 0 or false; 32- and 64-bit integers are both accepted.
std::string readString(const EncodableValue& arguments, const std::string& key);
int64_t readInt(const EncodableValue& arguments, const std::string& key);
bool readBool(const EncodableValue& arguments, const std::string& key);
// The same rule for a whole argument that should be an integer.
int64_t asInt(const EncodableValue& value);
// UTF-8 checked: invalid sequences give the empty string.
std::string validUtf8OrEmpty(const std::string& text);
bool isValidUtf8(const std::string& text);

}  // namespace velmora::channels
