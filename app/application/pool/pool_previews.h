#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <qcoro/qcorotask.h>

#include "domain/pool/shared_pool_item.h"

namespace velmora {

// Previews of other devices' files: playback in the preview window, and a local copy of a
// document to open. A build without previews has none: playback then never starts.
class PoolPreviews {
 public:
  virtual ~PoolPreviews() = default;
  // Whether playback started; the callbacks serve the preview window's download requests.
  virtual QCoro::Task<std::optional<bool>> play(SharedPoolItem item, std::function<QCoro::Task<void>()> downloadAndOpen,
                                                std::function<QCoro::Task<void>()> save) = 0;
  // A local copy of the file; none when it could not be made.
  virtual QCoro::Task<std::optional<QString>> document(SharedPoolItem item) = 0;
};

}  // namespace velmora
