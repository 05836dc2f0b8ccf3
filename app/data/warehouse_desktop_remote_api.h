#pragma once

#include "data/assistant_api.h"
#include "domain/desktop_remote_api.h"

namespace velmora {

// The service calls of the account's computer list. Holds nothing but its arguments: callers
// make a new one for each use, bound to the signed-in client of that moment.
class WarehouseDesktopRemoteApi final : public DesktopRemoteApi {
 public:
  static constexpr std::chrono::milliseconds kTimeout{4000};

  WarehouseDesktopRemoteApi(std::shared_ptr<AssistantHttpClient> client, bool viewerAvailable,
                            bool peripheralViewerAvailable);

  // HTTP failures pass on unchanged; a reply that cannot be read fails as bad data.
  QCoro::Task<std::vector<DesktopRemoteComputer>> list(std::string ownDeviceId) override;
  // Both fail with a DesktopRemoteFailure that carries the user text.
  QCoro::Task<void> setSaved(int64_t computerId, bool saved) override;
  QCoro::Task<void> remove(int64_t computerId) override;

  bool viewerAvailable() const { return viewerAvailable_; }

 private:
  AssistantHttpRequest request(QByteArray method, QString path) const;

  std::shared_ptr<AssistantHttpClient> client_;
  bool viewerAvailable_;
  bool peripheralViewerAvailable_;
};

}  // namespace velmora
