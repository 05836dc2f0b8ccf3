#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "domain/sharing/shared_folder.h"

namespace velmora {

namespace channels {
class BinaryMessenger;
}
class NativeSharedThumbnail;
class SharedThumbnailCache;
class SharedThumbnailCacheClearing;
class SharedThumbnailSource;
class SignedInAccount;

// Thumbnails of this computer's shares: one cache for every account, one producer, and the
// settings action that clears the account's part.
class ThumbnailsFeature {
 public:
  struct Inputs {
    channels::BinaryMessenger* messenger = nullptr;
    const SignedInAccount* account = nullptr;
    // This computer's shares now.
    std::function<std::vector<SharedFolder>()> folders;
    // Each object's name as it is built, in order.
    std::function<void(const char*)> built;
  };

  static std::unique_ptr<ThumbnailsFeature> create(Inputs inputs);
  ~ThumbnailsFeature();

  SharedThumbnailCache& cache() { return *cache_; }
  SharedThumbnailSource& source() { return *source_; }
  SharedThumbnailCacheClearing& clearing() { return *clearing_; }

 private:
  ThumbnailsFeature() = default;

  std::unique_ptr<SharedThumbnailCache> cache_;
  std::unique_ptr<NativeSharedThumbnail> native_;
  std::unique_ptr<SharedThumbnailSource> source_;
  std::unique_ptr<SharedThumbnailCacheClearing> clearing_;
};

}  // namespace velmora
