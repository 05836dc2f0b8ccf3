#pragma once

#include <string_view>

namespace velmora {

// Whether the arrays and objects of a JSON text nest at most `limit` deep (brackets inside
// strings do not count). Cheap enough to run before the parser sees the text, whose recursion
// a deep text would otherwise exhaust.
bool jsonWithinDepth(std::string_view text, int limit);

}  // namespace velmora
