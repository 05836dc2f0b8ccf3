#pragma once

#include <optional>

#include <QString>

#include "domain/remote_files/remote_files.h"
#include "domain/sharing/shared_folder.h"

namespace velmora {

// How the pool shows and opens a file.
enum class SharedMediaKind { image = 0, playback = 1, document = 2 };

// By the extension of the name's last component, else by the MIME type.
SharedMediaKind sharedMediaKindOf(const QString& name, const QString& mimeType);
// Image formats that the window host decodes instead of the app.
bool isNativeSharedImage(const QString& name);
// The part of the last path component from its last dot on, lower-cased; "" when the only dot
// starts the name.
QString sharedNameExtension(const QString& name);

// One row of the shared pool: a share, or an entry inside one, on this computer (`share` set)
// or on another device.
struct SharedPoolItem {
  RemoteComputerFileDevice device;
  RemoteComputerFolder folder;
  std::optional<RemoteComputerFileEntry> entry;  // none: the share root
  std::optional<SharedFolder> share;             // the local record of this computer's items

  QString name() const;
  bool directory() const;
  // The file record; none for a directory, or when the listing gave none.
  std::optional<RemoteComputerFileEntry> file() const;
  // Identifies the item across refreshes.
  QString key() const;
  // Where a copy into this directory goes; none for a file.
  std::optional<ShareCopyTarget> destination() const;
  QString relativePath() const { return entry ? entry->relativePath : QString(); }
  QString parentPath() const { return entry ? entry->parentPath : QString(); }
  bool local() const { return share.has_value(); }
  // The root of one of this computer's own shares.
  bool localRoot() const { return share.has_value() && !entry; }
};

}  // namespace velmora
