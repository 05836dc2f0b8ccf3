#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include "data/sharing/shared_file_resolver.h"
#include "data/thumbnails/native_shared_thumbnail.h"
#include "data/thumbnails/shared_thumbnail_cache.h"
#include "domain/sharing/shared_folder.h"
#include "domain/thumbnails/shared_thumbnail.h"

namespace velmora {

// The single producer of thumbnails of this computer's shared files: from the disk cache, else
// made by the encoder (the window host, with the app's own fallback for images) and cached.
// Results of a resolve that outlived a change of account, share or generation are dropped.
class SharedThumbnailSource {
 public:
  static constexpr int kMaxGenerations = 4;

  struct Probes {
    std::function<QString()> deviceId;                   // this computer's device id
    std::function<std::vector<SharedFolder>()> folders;  // this computer's shares now
    std::function<QString()> scopeKey;                   // the signed-in account's key, else empty
  };

  SharedThumbnailSource(SharedThumbnailCache& cache, Probes probes, SharedThumbnailEncoder encoder,
                        SharedFileResolver resolver = SharedFileResolver());
  // Resolves still under way end with nothing.
  ~SharedThumbnailSource();
  SharedThumbnailSource(const SharedThumbnailSource&) = delete;
  SharedThumbnailSource& operator=(const SharedThumbnailSource&) = delete;

  // Acceptable JPEG bytes of the share's file, or nothing; never fails. With `expected`, only
  // when the file on disk still is that version (peers ask for what they listed).
  QCoro::Task<std::optional<QByteArray>> resolve(QString shareLocalId, QString path,
                                                 std::optional<SharedThumbnailRevision> expected = std::nullopt);
  // The current share with that local id (the first match), or nothing.
  std::optional<SharedFolder> folder(const QString& localId) const;
  // Drops the results of every resolve under way.
  void invalidate();
  QString scopeKey() const;
  SharedThumbnailCache& cache();
  int runningGenerations() const;

  struct Flight;
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora
