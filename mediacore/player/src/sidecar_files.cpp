// Placeholder until headless media lands.
#include "sidecar_files.h"

namespace zandrel::player {

std::vector<std::filesystem::path> find_sidecar_subtitles(const std::filesystem::path&) { return {}; }
std::optional<std::string> sidecar_subtitle_codec(std::string_view) { return std::nullopt; }

}  // namespace zandrel::player
