#include "application/sharing/shared_folders_feature.h"

#include "application/remote_files/outbound_file_sources.h"
#include "application/session/signed_in_account.h"
#include "data/sharing/assistant_api_sharing.h"
#include "data/sharing/local_folder_catalog.h"
#include "data/sharing/shared_folder_bookmark_store.h"

namespace velmora {

SharedFoldersFeature::~SharedFoldersFeature() = default;

std::unique_ptr<SharedFoldersFeature> SharedFoldersFeature::create(Inputs in) {
  std::unique_ptr<SharedFoldersFeature> feature(new SharedFoldersFeature());
  SharedFoldersFeature& f = *feature;
  f.bookmarks_ = std::make_unique<SharedFolderBookmarkStore>(in.secureStore);
  f.catalog_ = std::make_unique<LocalFolderCatalog>(*in.preferences, *f.bookmarks_, *in.picker);
  in.built("SharedFolderBookmarkStore");
  in.built("LocalFolderCatalog");
  // Temporary shares of pulled copies: published for their one target through whichever
  // client is current, withdrawn by the same.
  std::function<SharingApi&()> api = in.sharingApi;
  f.publisher_ = std::make_unique<RuntimeFilePublisher>(api);
  const SignedInAccount* account = in.account;
  f.sources_ = std::make_unique<RuntimeOutboundFileSources>(
      *f.catalog_, std::move(in.sourceRemoved), *f.publisher_,
      [api](QString deviceId, QString localId) { return api().deleteFolder(std::move(deviceId), std::move(localId)); },
      [account] { return account->scope(); });
  return feature;
}

}  // namespace velmora
