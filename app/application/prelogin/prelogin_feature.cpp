#include "application/prelogin/prelogin_feature.h"

#include "application/prelogin/prelogin_presence_controller.h"
#include "application/session/signed_in_account.h"
#include "data/prelogin/windows_prelogin_presence.h"

namespace velmora {

// The start-services step of the presence: its state is read again for the account.
class PreloginFeature::Refresh : public SharingService {
 public:
  explicit Refresh(PreloginPresenceController& controller) : controller_(controller) {}
  QCoro::Task<void> start(AssistantScope) override { return controller_.refresh(); }

 private:
  PreloginPresenceController& controller_;
};

PreloginFeature::~PreloginFeature() = default;

SharingService& PreloginFeature::service() { return *refresh_; }

std::unique_ptr<PreloginFeature> PreloginFeature::create(Inputs in) {
  std::unique_ptr<PreloginFeature> feature(new PreloginFeature());
  PreloginFeature& f = *feature;
  f.gateway_ = std::make_unique<WindowsPreloginPresence>(*in.preferences, *in.messenger, in.config);
  const SignedInAccount* account = in.account;
  f.controller_ = std::make_unique<PreloginPresenceController>(
      *f.gateway_, [account]() -> std::optional<PreloginPresenceController::Credentials> {
        std::optional<AssistantScope> scope = account->scope();
        if (!scope) return std::nullopt;
        return PreloginPresenceController::Credentials{std::move(*scope), account->token()};
      });
  f.refresh_ = std::make_unique<Refresh>(*f.controller_);
  in.built("PreloginPresenceController");
  return feature;
}

}  // namespace velmora
