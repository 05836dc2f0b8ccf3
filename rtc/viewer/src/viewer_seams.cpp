#include "m1/viewer/viewer_seams.h"

namespace m1::viewer {

bool RemoteCursor::apply_text(std::string_view text) {
  if (text == last_) return false;
  last_ = text;
  return true;
}

}  // namespace m1::viewer
