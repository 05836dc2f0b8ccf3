#include "domain/pool/shared_pool_item.h"

#include <array>

namespace velmora {

namespace {

constexpr std::array<const char*, 11> kImages = {".jpg",  ".jpeg", ".png", ".webp", ".gif", ".bmp",
                                                 ".heic", ".heif", ".tif", ".tiff", ".avif"};
constexpr std::array<const char*, 20> kPlayback = {".mp4", ".mov",  ".m4v", ".webm", ".mkv", ".avi", ".mp3",
                                                   ".wav", ".aac",  ".m4a", ".flac", ".ogg", ".ogv", ".opus",
                                                   ".mpg", ".mpeg", ".wmv", ".wma",  ".aif", ".aiff"};
constexpr std::array<const char*, 4> kNative = {".heic", ".heif", ".tif", ".tiff"};

template <std::size_t N>
bool listed(const std::array<const char*, N>& list, const QString& extension) {
  for (const char* known : list)
    if (extension == QLatin1String(known)) return true;
  return false;
}

}  // namespace

QString sharedNameExtension(const QString& name) {
  QString last = name;
  const qsizetype slash = std::max(last.lastIndexOf(QLatin1Char('/')), last.lastIndexOf(QLatin1Char('\\')));
  if (slash >= 0) last = last.mid(slash + 1);
  const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
  if (dot <= 0) return QString();
  return last.mid(dot).toLower();
}

SharedMediaKind sharedMediaKindOf(const QString& name, const QString& mimeType) {
  const QString extension = sharedNameExtension(name);
  if (listed(kImages, extension)) return SharedMediaKind::image;
  if (listed(kPlayback, extension)) return SharedMediaKind::playback;
  if (mimeType.startsWith(QLatin1String("video/")) || mimeType.startsWith(QLatin1String("audio/")))
    return SharedMediaKind::playback;
  return SharedMediaKind::document;
}

bool isNativeSharedImage(const QString& name) { return listed(kNative, sharedNameExtension(name)); }

QString SharedPoolItem::name() const {
  if (entry) return entry->name;
  if (folder.file) return folder.file->name;
  if (share) return share->name;
  return folder.name;
}

bool SharedPoolItem::directory() const {
  if (entry) return entry->isDirectory;
  return folder.entryKind == SharedEntryKind::folder;
}

std::optional<RemoteComputerFileEntry> SharedPoolItem::file() const {
  if (directory()) return std::nullopt;
  if (entry) return entry;
  return folder.file;
}

QString SharedPoolItem::key() const {
  return device.deviceId + QLatin1Char(':') + folder.localId + QLatin1Char(':') + relativePath();
}

std::optional<ShareCopyTarget> SharedPoolItem::destination() const {
  if (!directory()) return std::nullopt;
  return ShareCopyTarget{device, folder, relativePath(), share};
}

bool ShareCopyTarget::permits(const SharedPoolItem& item) const {
  if (folder.entryKind != SharedEntryKind::folder) return false;
  if (!device.online()) return false;
  if (device.deviceId != item.device.deviceId) return true;
  if (folder.localId != item.folder.localId) return true;
  if (item.directory()) {
    const QString path = item.relativePath();
    if (path.isEmpty() || destinationPath == path || destinationPath.startsWith(path + QLatin1Char('/'))) return false;
  }
  return destinationPath != item.parentPath();
}

bool DeviceInboxTarget::permits(const SharedPoolItem& item) const {
  return receiver.canReceiveInbox() && receiver.deviceId != item.device.deviceId;
}

}  // namespace velmora
