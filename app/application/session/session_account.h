#pragma once

#include "application/session/signed_in_account.h"
#include "core/late_slot.h"

namespace velmora {

class AssistantSessionController;

// The session controller seen through the account interfaces; it is built after the features
// that read it, and attached once it exists.
class SessionAccount : public SignedInAccount, public SessionRequests {
 public:
  void attach(AssistantSessionController& session) { session_.fill(&session); }

  QString token() const override;
  bool signedIn() const override;
  QString deviceId() const override;
  QString storedDeviceId() const override;
  std::optional<AssistantScope> scope() const override;
  QString scopeKey() const override;
  QString lanAccessToken() const override;
  bool hostKeyRegistered() const override;

  QCoro::Task<void> heartbeat() override;
  void setStatusLine(QString text) override;
  void signOut() override;

 private:
  LateSlot<AssistantSessionController> session_{"session"};
};

}  // namespace velmora
