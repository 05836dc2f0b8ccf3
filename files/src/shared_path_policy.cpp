#include "files/shared_path_policy.h"

#include <array>
#include <string>

namespace velmora {

bool SharedPathPolicy::allows(std::string_view relativePath) {
  static constexpr std::array<std::string_view, 4> kExcluded = {"node_modules", "__pycache__", "$RECYCLE.BIN",
                                                                "System Volume Information"};
  std::string path(relativePath);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // A NUL would cut the path short where it meets the file system.
  if (path.empty() || path.front() == '/' || path.find_first_of(std::string_view(":\0", 2)) != std::string::npos) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view segment =
        std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (segment.empty() || segment.front() == '.') return false;
    for (auto excluded : kExcluded) {
      if (segment == excluded) return false;
    }
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

}  // namespace velmora
