#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "domain/sharing/computer_manifest.h"

namespace velmora {

enum class ComputerScanStatus { scanning, completed, failed };

struct ComputerScanProgress {
  ComputerScanStatus status = ComputerScanStatus::scanning;
  std::int64_t scannedItems = 0;
  std::optional<QString> error;
};

// Walks a shared folder (depth first; hidden and excluded names not entered; links, special files
// and hard-linked files, which the file layer does not serve, left out).
// Runs on the calling thread; `progress` is called after every 100th entry. Throws
// std::system_error when a folder cannot be listed or an entry's status cannot be read.
ComputerManifest scanComputerFolder(const std::filesystem::path& folder,
                                    const std::function<void(std::int64_t)>& progress,
                                    const std::atomic<bool>& cancelled);

// Scans a shared folder in a background worker that shares nothing with the app; the UI thread
// receives one progress report per 100 entries and the result.
class ComputerManifestScanner {
 public:
  using ProgressHandler = std::function<void(const ComputerScanProgress&)>;

  ComputerManifestScanner();
  ~ComputerManifestScanner();

  QCoro::Task<ComputerManifest> scan(QString folder, ProgressHandler onProgress);
  // Stops the worker at once; a pending scan ends with ComputerManifestSyncCancelled.
  void cancel();
  bool scanning() const { return pending_ != nullptr; }

 private:
  struct Run;
  std::shared_ptr<Run> pending_;
};

}  // namespace velmora
