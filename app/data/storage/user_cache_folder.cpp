#include "data/storage/user_cache_folder.h"

#include <cstdlib>

#include <QByteArray>

#include "files/lan_sha256.h"

namespace velmora {

std::filesystem::path userCacheFolder() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') return cache;
  if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home) / ".cache";
  return {};
}

std::string accountFolderName(const QString& scopeKey) {
  const QByteArray utf8 = scopeKey.toUtf8();
  LanSha256 sha(static_cast<std::size_t>(utf8.size()) + 1);
  sha.add(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  return sha.finish();
}

}  // namespace velmora
