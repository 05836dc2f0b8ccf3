#include "application/thumbnails/thumbnails_feature.h"

#include "application/session/signed_in_account.h"
#include "application/thumbnails/shared_thumbnail_cache_clearing.h"
#include "application/thumbnails/shared_thumbnail_source.h"
#include "data/thumbnails/native_shared_thumbnail.h"

namespace velmora {

ThumbnailsFeature::~ThumbnailsFeature() = default;

std::unique_ptr<ThumbnailsFeature> ThumbnailsFeature::create(Inputs in) {
  std::unique_ptr<ThumbnailsFeature> feature(new ThumbnailsFeature());
  ThumbnailsFeature& f = *feature;
  f.cache_ = std::make_unique<SharedThumbnailCache>();
  in.built("SharedThumbnailCache");
  f.native_ = std::make_unique<NativeSharedThumbnail>(*in.messenger);
  const SignedInAccount* account = in.account;
  SharedThumbnailSource::Probes probes;
  probes.deviceId = [account] { return account->storedDeviceId(); };
  probes.folders = std::move(in.folders);
  probes.scopeKey = [account] { return account->scopeKey(); };
  f.source_ = std::make_unique<SharedThumbnailSource>(*f.cache_, std::move(probes), f.native_->encoder());
  in.built("SharedThumbnailSource");
  f.clearing_ = std::make_unique<SharedThumbnailCacheClearing>(*f.cache_, *f.source_);
  return feature;
}

}  // namespace velmora
