#pragma once

#include <functional>
#include <map>
#include <memory>

#include <QString>
#include <qcoro/qcorotask.h>

#include "domain/sharing/computer_manifest.h"
#include "domain/sharing/shared_folder.h"
#include "sync/sharing/computer_manifest_scanner.h"

namespace velmora {

// Publishes one shared folder's manifest: scan, begin, batches of 200, commit (or abort once
// after a begun upload that was cancelled). One manifest sync at a time.
class ComputerManifestSyncCoordinator {
 public:
  static constexpr std::size_t kBatchSize = 200;
  using ProgressHandler = std::function<void(const ComputerSyncProgress&)>;
  using GenerationSource = std::function<QString()>;

  ComputerManifestSyncCoordinator(ComputerManifestScanner& scanner, ComputerManifestSyncGateway& gateway,
                                  GenerationSource generations);

  // Fails with ComputerManifestSyncException or ComputerManifestSyncCancelled.
  QCoro::Task<void> sync(SharedFolder folder, QString deviceId, QString localId, ProgressHandler onProgress);
  void cancel(const QString& localId);
  bool running() const { return !operations_.empty(); }

  // The status and message of a failure's text.
  static ComputerManifestSyncException classify(const QString& errorText);

 private:
  struct Operation {
    bool cancelled = false;
  };
  QCoro::Task<void> run(SharedFolder folder, QString deviceId, QString localId, QString generation,
                        std::shared_ptr<Operation> operation, ProgressHandler onProgress, bool& begun);

  ComputerManifestScanner& scanner_;
  ComputerManifestSyncGateway& gateway_;
  GenerationSource generations_;
  std::map<QString, std::shared_ptr<Operation>> operations_;
};

}  // namespace velmora
