#pragma once

#include <filesystem>
#include <string>

#include <QString>

namespace velmora {

// $XDG_CACHE_HOME when it is absolute, else $HOME/.cache when HOME is absolute, else empty: the
// user's own cache folder, never a shared temporary one.
std::filesystem::path userCacheFolder();

// The folder name of a signed-in account inside a cache: the lower-case hex SHA-256 of the
// UTF-8 scope key (64 digits).
std::string accountFolderName(const QString& scopeKey);

}  // namespace velmora
