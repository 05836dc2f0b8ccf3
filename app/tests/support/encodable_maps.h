#pragma once

// A channel map written in place, as the platform side sends it.
#include <initializer_list>
#include <utility>

#include "channels/encodable_value.h"

namespace velmora::test_support {

inline channels::EncodableValue mapOf(std::initializer_list<std::pair<const char*, channels::EncodableValue>> members) {
  channels::EncodableMap map;
  for (const auto& [k, v] : members) map.emplace_back(channels::EncodableValue(k), v);
  return channels::EncodableValue(std::move(map));
}

}  // namespace velmora::test_support
