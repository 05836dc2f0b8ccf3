#include "application/lan/lan_feature.h"

#include "application/lan/lan_file_server.h"
#include "application/remote_files/incoming_upload_coordinator.h"
#include "application/session/signed_in_account.h"
#include "application/thumbnails/shared_thumbnail_source.h"
#include "transport/lan/lan_interface_selection.h"

namespace velmora {

namespace {

// VELMORA_LAN_ADDRESS, a private IPv4 address, is published for the LAN server in place of the
// adapters' choice: a demo on one machine without a LAN, whose service stand-in reaches every
// LAN server on loopback at its published port.
std::unique_ptr<LanInterfaceSelector> lanSelector() {
  const QString pinned = qEnvironmentVariable("VELMORA_LAN_ADDRESS");
  if (!isPrivateLanAddress(pinned)) return std::make_unique<LanInterfaceSelector>();
  return std::make_unique<LanInterfaceSelector>(
      [pinned] {
        return std::vector<LanSystemInterface>{{QStringLiteral("pinned"), 0, {pinned}}};
      },
      [] { return std::map<QString, LanAdapterFacts>(); });
}

}  // namespace

LanFeature::~LanFeature() = default;

std::unique_ptr<LanFeature> LanFeature::create(Inputs in) {
  std::unique_ptr<LanFeature> feature(new LanFeature());
  feature->selector_ = lanSelector();
  const SignedInAccount* account = in.account;
  SharedThumbnailSource* thumbnails = in.thumbnails;
  std::function<IncomingUploadCoordinator&()> uploads = in.uploads;
  LanFileServer::Collaborators calls;
  calls.servedFolders = in.servedFolders;
  calls.observer = in.observer;
  calls.lanKey = [account] { return account->lanAccessToken(); };
  calls.selector = feature->selector_.get();
  calls.thumbnails = [thumbnails](QString folder, QString path, SharedThumbnailRevision expected) {
    return thumbnails->resolve(std::move(folder), std::move(path), std::move(expected));
  };
  calls.uploads = [uploads](HttpRequest& request, HttpResponse& response, LanUploadTicketClaims claims) {
    return uploads().handle(request, response, std::move(claims));
  };
  calls.archiveUploads = [uploads](HttpRequest& request, HttpResponse& response, LanArchiveTicket ticket,
                                   std::optional<SharedFolder> folder, std::shared_ptr<RemoteFileCancellation> token) {
    return uploads().handleArchive(request, response, std::move(ticket), std::move(folder), std::move(token));
  };
  feature->server_ = std::make_unique<LanFileServer>(std::move(calls));
  in.built("LanFileServer");
  return feature;
}

}  // namespace velmora
