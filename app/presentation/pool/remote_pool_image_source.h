#pragma once

#include <memory>

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include "application/remote_files/remote_pool_preview.h"
#include "presentation/pool/shared_pool_image_viewer_model.h"

namespace velmora {

// The image viewer's pictures of other devices' files, read through the remote previews.
class RemotePoolImageSource final : public SharedPoolImageSource {
 public:
  explicit RemotePoolImageSource(RemotePoolPreview& preview) : preview_(preview) {}
  QCoro::Task<QByteArray> image(SharedPoolItem item, std::shared_ptr<RemoteFileCancellation> cancel) override {
    return preview_.image(std::move(item), std::move(cancel));
  }

 private:
  RemotePoolPreview& preview_;
};

}  // namespace velmora
