#include "domain/prelogin/prelogin_binding.h"

#include <charconv>

namespace velmora {

std::optional<PreloginBinding> PreloginBinding::tryParse(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view id = text.substr(0, colon);
  const std::string_view version = text.substr(colon + 1);
  if (id.size() != 64) return std::nullopt;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  if (version.empty() || version.size() > 19) return std::nullopt;
  for (char c : version)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(version.data(), version.data() + version.size(), value);
  if (error != std::errc() || end != version.data() + version.size() || value <= 0) return std::nullopt;
  return PreloginBinding(std::string(id), value);
}

}  // namespace velmora
