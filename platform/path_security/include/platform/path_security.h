#pragma once

#include <filesystem>

namespace velmora::platform {

// Owned by root and writable by nobody else: not a symbolic link, no group or other write bit,
// and no access ACL (an ACL may grant writes the mode bits do not show).
bool isProtectedPath(const std::filesystem::path& path);

}  // namespace velmora::platform
