#pragma once

#include <optional>

#include <QStringList>
#include <qcoro/qcorotask.h>

#include "domain/pool/shared_pool_item.h"
#include "domain/remote_files/remote_files.h"

namespace velmora {

// What the pool page and its cards ask of the pool's actions: copies, sends, opening, playing
// and saving. Each but `play` starts its work and returns at once; the outcome reaches the screen
// as the pool controller's notice. Absent on a build without them: the page then only shows the
// pool.
class SharedPoolActions {
 public:
  virtual ~SharedPoolActions() = default;

  // Dropped local paths: new shares of this computer without a target, else copied into it.
  virtual void applyPaths(const QStringList& paths, const std::optional<ShareCopyTarget>& target) = 0;
  // Dropped local paths into another device's receive folder.
  virtual void pathsToInbox(const QStringList& paths, const DeviceInboxTarget& target) = 0;
  virtual void copyItem(const SharedPoolItem& item, const ShareCopyTarget& target) = 0;
  virtual void sendItem(const SharedPoolItem& item, const DeviceInboxTarget& target) = 0;
  // A file: this computer's with the desktop's handler, another device's document through its
  // preview copy.
  virtual void open(const SharedPoolItem& item) = 0;
  virtual void download(const SharedPoolItem& item, bool saveAs) = 0;
  // Into the download folder, then opened with the desktop's handler.
  virtual void downloadAndOpen(const SharedPoolItem& item) = 0;
  // Another device's media in the preview window: whether playback started. Its ordinary
  // failures are thrown.
  virtual QCoro::Task<bool> play(SharedPoolItem item) = 0;
  virtual void reveal(const SharedPoolItem& item) = 0;
};

}  // namespace velmora
