#include "application/inbox/inbox_feature.h"

#include "application/inbox/device_inbox.h"
#include "application/remote_files/remote_download_preferences.h"
#include "application/remote_files/remote_file_platform.h"

namespace velmora {

InboxFeature::~InboxFeature() = default;

std::unique_ptr<InboxFeature> InboxFeature::create(Inputs in) {
  std::unique_ptr<InboxFeature> feature(new InboxFeature());
  RemoteFilePlatform* platform = in.platform;
  auto folder = std::make_unique<RemoteDownloadPreferences>(
      *in.preferences, [platform] { return platform->pickInbox(); },
      []() -> QCoro::Task<QString> { co_return RemoteFilePlatform::systemInbox(); },
      QString::fromUtf8(RemoteDownloadPreferences::kInboxError),
      QString::fromUtf8(RemoteDownloadPreferences::kInboxKey));
  feature->inbox_ = std::make_unique<DeviceInbox>(std::move(folder), std::move(in.folders));
  in.built("DeviceInbox");
  return feature;
}

}  // namespace velmora
