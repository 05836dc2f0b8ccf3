#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::channels {

class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
// Maps keep the order in which members were written; lookups are linear (maps are small).
using EncodableMap = std::vector<std::pair<EncodableValue, EncodableValue>>;
using Bytes = std::vector<uint8_t>;

using EncodableVariant = std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, std::vector<uint8_t>,
                                      std::vector<int32_t>, std::vector<int64_t>, std::vector<double>, EncodableList,
                                      EncodableMap, std::vector<float>>;

// One value of the standard method codec.
class EncodableValue : public EncodableVariant {
 public:
  using EncodableVariant::EncodableVariant;
  using EncodableVariant::operator=;
  EncodableValue() = default;
  // Without these, a string literal would pick the bool alternative.
  EncodableValue(const char* text) : EncodableVariant(std::string(text)) {}
  EncodableValue(std::string text) : EncodableVariant(std::move(text)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(*this); }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(*this);
  }
  template <typename T>
  const T& as() const {
    return std::get<T>(*this);
  }
  // The member under a string key of a map value, or nullptr.
  const EncodableValue* find(const std::string& key) const;

  friend bool operator==(const EncodableValue& a, const EncodableValue& b) {
    return static_cast<const EncodableVariant&>(a) == static_cast<const EncodableVariant&>(b);
  }
};

// A short description for logs and test failures (never the content of strings or bytes).
std::string describeType(const EncodableValue& value);

}  // namespace velmora::channels
