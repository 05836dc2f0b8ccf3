#pragma once

#include <filesystem>

namespace velmora::platform {

// Owned by root and writable by nobody else: not a symbolic link, no group or other write bit,
// and no access ACL (an ACL may grant writes the mode bits do not show).
bool isProtectedPath(const std::filesystem::path& path);

// Opens an absolute path as a checked descriptor (O_PATH, close-on-exec) that a caller runs with
// fexecve or compares with fstat, so nothing can be put in its place between check and use.
// Each step from "/" is opened without following a link, relative to the one before; the file
// and its own folder must be protected as above, every folder further up too or, like /tmp,
// root's with the sticky bit (nobody else may rename or remove root's entries there). -1 with
// errno otherwise: ENOENT when a step is missing, ELOOP for a link, EACCES when unprotected.
int openProtectedFile(const std::filesystem::path& path);

}  // namespace velmora::platform
