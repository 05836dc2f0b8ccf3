#pragma once

#include <string>
#include <string_view>

namespace velmora::platform {

// Shows a path in the desktop's file manager: org.freedesktop.FileManager1 on the session bus
// (ShowItems selects the file in its folder, ShowFolders opens the folder itself); when that
// call fails, `xdg-open` of the folder, started detached with an argument vector (never a
// shell). False when neither could be started. Blocks the caller up to 3 s on the bus.
bool revealInFileManager(const std::string& path, bool selectFile);

// The file: URI the file manager is given. Only what a URI cannot carry is escaped (controls,
// '%', '#', '?', quotes, brackets, back-slash, ...); blanks and UTF-8 text stay as they are, the
// form desktop file managers have always been sent. Bytes of a path that is not UTF-8 are
// escaped too, since a bus string must be UTF-8.
std::string fileManagerUri(std::string_view path);

// The folder xdg-open shows for a selected file: the absolute, cleaned path without its last
// name ("/a/b/" names the folder "/a/b" itself); relative paths start at the working folder.
std::string containingFolder(std::string_view path);

}  // namespace velmora::platform
