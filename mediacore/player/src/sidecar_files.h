#pragma once
// Companion subtitle files of a local media file, and the codec a subtitle file's name tells.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::player {

// The regular files beside the media whose names make them its subtitles, in listing order.
std::vector<std::filesystem::path> find_sidecar_subtitles(const std::filesystem::path& media_path);
// "hdmv_pgs_subtitle" for .sup, else the lower-case extension of a text format ("srt", "ass",
// "ssa", "vtt"); none for any other name.
std::optional<std::string> sidecar_subtitle_codec(std::string_view name);

}  // namespace zandrel::player
