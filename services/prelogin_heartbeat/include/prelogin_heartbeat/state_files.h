#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::prelogin {

// A regular file of at most `limit` bytes, never through a symbolic link; nothing when it is
// missing, not a plain file or longer.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::size_t limit);
// Replaces the file with `bytes` (0600): a fresh temporary beside it, synced, then renamed.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace orvane::prelogin
