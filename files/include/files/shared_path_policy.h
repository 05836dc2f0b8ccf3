#pragma once

#include <string_view>

namespace velmora {

// The textual rule for share-relative paths: with "\" read as "/", not empty, not absolute,
// no ":" and no NUL, and every segment non-empty, not starting with "." and not an excluded name
// (compared in exact letter case).
class SharedPathPolicy {
 public:
  static bool allows(std::string_view relativePath);
};

}  // namespace velmora
