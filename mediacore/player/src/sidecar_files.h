#pragma once
// Companion subtitle files of a local media file, and the codec a subtitle file's name tells.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::player {

// The regular files (links followed) beside the media and in its "Subs" folder whose stem,
// lower-cased by Unicode rules, is the media's stem or the media's stem and a "." and more,
// and whose extension names a subtitle format; sorted by path, component by component, bytewise.
// Folders and entries that cannot be read are skipped.
std::vector<std::filesystem::path> find_sidecar_subtitles(const std::filesystem::path& media_path);
// The Format error of a subtitle file whose name sidecar_subtitle_codec does not take.
inline constexpr const char* kNotASubtitleFileText = "expected an ASS, SSA, SRT, WebVTT or PGS subtitle";
// "hdmv_pgs_subtitle" for .sup, else the lower-case extension of a text format ("srt", "ass",
// "ssa", "vtt"); none for any other name.
std::optional<std::string> sidecar_subtitle_codec(std::string_view name);
// The text sidecars listed without a player: PGS files and machine-made tracks ("<stem>.ai.<tag>",
// tag of ASCII letters, digits and "-") left out, order kept.
std::vector<std::filesystem::path> keep_headless_sidecars(std::vector<std::filesystem::path> sidecars);

}  // namespace zandrel::player
