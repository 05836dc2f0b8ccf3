#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "application/remote_files/remote_folder_transfers.h"
#include "data/remote_files/remote_files_api.h"
#include "data/sharing/shared_file_resolver.h"
#include "domain/pool/shared_pool_item.h"

namespace velmora {

class RemoteFileTransferCoordinator;

// How a SharedPoolCopy finds local paths and stages other devices' items.
struct SharedPoolCopyOptions {
  SharedFileResolver resolver;
  // Where relays and sends stage other devices' items; the system's temporary folder when
  // not given.
  std::function<std::filesystem::path()> temporaryFolder;
};

// One pool download: its cancellation, where it goes, the name policy.
struct SharedPoolDownloadOptions {
  RemoteFileToken cancel;
  std::optional<QString> directory;
  std::optional<QString> exactPath;
  RemoteTransferConflictPolicy policy = RemoteTransferConflictPolicy::rename;
  // An intermediate step: its activity row offers no retry and no file to open.
  bool transient = false;
};

// Moves pool items where the user drops or sends them: into a share of this computer or of
// another device, into another device's receive folder, or down to a local folder. The road
// follows from where the item lies and where it goes (a local copy, an upload, a download, or a
// relay through a temporary folder here when both ends are other devices). Every copy or send
// is one named batch of the transfer queue, cancelled there; whatever it made on this computer
// is gone when the batch ends, however it ends. Failures are RemoteFilesFailure (the texts in
// the .cpp) or RemoteFileCancelled. UI thread; the byte copies run on the thread pool.
class SharedPoolCopy {
 public:
  using ApiGetter = std::function<std::shared_ptr<RemoteFilesGateway>()>;
  // Called with a share of this computer after something was written into it.
  using AfterLocalWrite = std::function<void(const SharedFolder&)>;
  // Whether the catalogue still holds a share of the same local id and path.
  using IsShared = std::function<bool(const SharedFolder&)>;

  using Options = SharedPoolCopyOptions;
  using DownloadOptions = SharedPoolDownloadOptions;

  SharedPoolCopy(ApiGetter api, RemoteFileTransferCoordinator& transfers, AfterLocalWrite afterLocalWrite,
                 IsShared isShared, Options options = Options());
  // Cancels the batches still running; they end without touching this object or the
  // coordinator again.
  ~SharedPoolCopy();
  SharedPoolCopy(const SharedPoolCopy&) = delete;
  SharedPoolCopy& operator=(const SharedPoolCopy&) = delete;

  // Each answers its success text.
  QCoro::Task<QString> copy(SharedPoolItem item, ShareCopyTarget target, RemoteTransferConflictPolicy policy);
  QCoro::Task<QString> copyToInbox(SharedPoolItem item, DeviceInboxTarget target, RemoteTransferConflictPolicy policy);
  // Dropped local paths, each once, in the order of their first occurrence.
  QCoro::Task<QString> external(QStringList paths, ShareCopyTarget target, RemoteTransferConflictPolicy policy);
  QCoro::Task<QString> externalToInbox(QStringList paths, DeviceInboxTarget target,
                                       RemoteTransferConflictPolicy policy);
  // The local path written, or nothing (an item of this computer). No batch of its own.
  QCoro::Task<std::optional<QString>> download(SharedPoolItem item, DownloadOptions options = DownloadOptions());
  RemoteFolderTransfers trees() const;

  static constexpr const char* kTemporaryCopyPrefix = "orvane-copy-";
  static constexpr const char* kTemporaryInboxPrefix = "orvane-inbox-";
  static constexpr const char* kStagingFolderPrefix = ".shared-copy-";

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace velmora
