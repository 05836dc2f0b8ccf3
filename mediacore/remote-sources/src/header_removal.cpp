#include <string_view>

#include "zandrel/remote_sources/paths.h"

namespace zandrel::remote {

namespace {
namespace header_rules {

bool is_authorization(std::string_view name) {
  static constexpr std::string_view kName = "authorization";
  if (name.size() != kName.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kName[i]) return false;
  }
  return true;
}

}  // namespace header_rules
}  // namespace

void remove_authorization_headers(HeaderPairs& headers) {
  if (headers.empty()) return;
  std::erase_if(headers, [](const auto& entry) { return header_rules::is_authorization(entry.first); });
}

}  // namespace zandrel::remote
