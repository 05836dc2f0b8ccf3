#pragma once

#include "data/service/assistant_api.h"
#include "domain/remote_desktop/desktop_remote_session.h"
#include "domain/session/desktop_remote_api.h"

namespace velmora {

// The service calls of the account's computer list. Holds nothing but its arguments: callers
// make a new one for each use, bound to the signed-in client of that moment.
class WarehouseDesktopRemoteApi final : public DesktopRemoteApi,
                                        public DesktopRemoteSessionApi,
                                        public DesktopWakeGateway,
                                        public PeripheralDesktopRemoteApi {
 public:
  static constexpr std::chrono::milliseconds kTimeout{4000};

  WarehouseDesktopRemoteApi(std::shared_ptr<AssistantHttpClient> client, bool viewerAvailable,
                            bool peripheralViewerAvailable);

  // HTTP failures pass on unchanged; a reply that cannot be read fails as bad data.
  QCoro::Task<std::vector<DesktopRemoteComputer>> list(std::string ownDeviceId) override;
  // Both fail with a DesktopRemoteFailure that carries the user text.
  QCoro::Task<void> setSaved(int64_t computerId, bool saved) override;
  QCoro::Task<void> remove(int64_t computerId) override;

  // Not reconnectable; the service's text for 409 and 422 when it gives one.
  QCoro::Task<DesktopWakeResult> wake(DesktopRemoteComputer computer) override;
  // A lease that is not native RTC is closed again and refused.
  QCoro::Task<DesktopRemoteLease> request(DesktopRemoteComputer computer) override;
  QCoro::Task<DesktopRemoteLease> requestPeripheral(DesktopRemoteComputer computer) override;
  // 401, 403, 404 and 410 read as a closed session whose access is lost.
  QCoro::Task<DesktopRemoteState> state(int64_t sessionId) override;
  // A stop cancels the request; it then fails as neither reconnectable nor a network failure.
  QCoro::Task<DesktopRemoteState> stoppableState(int64_t sessionId,
                                                 std::shared_ptr<DesktopRemoteCallStop> stop) override;
  // Ending a session that has already ended (400, 409 or 410 while the service's state is past
  // connected) succeeds.
  QCoro::Task<void> update(int64_t sessionId, std::string status) override;
  QCoro::Task<DesktopRemoteCredential> claim(DesktopRemoteComputer computer, DesktopRemoteLease lease) override;

  bool viewerAvailable() const { return viewerAvailable_; }

 private:
  AssistantHttpRequest request(QByteArray method, QString path) const;

  std::shared_ptr<AssistantHttpClient> client_;
  bool viewerAvailable_;
  bool peripheralViewerAvailable_;
};

}  // namespace velmora
