#pragma once

#include <optional>

#include <QString>
#include <qcoro/qcorotask.h>

#include "domain/session/assistant_scope.h"

namespace velmora {

// The signed-in account as a feature sees it: each answer is read from the session when asked,
// so a feature built before the session, or kept across sign-outs, never holds a stale copy.
// Before the session exists and while signed out the answers are "", nullopt or false.
class SignedInAccount {
 public:
  virtual ~SignedInAccount() = default;
  // The service token the session holds (also while a sign-in is under way).
  virtual QString token() const = 0;
  virtual bool signedIn() const = 0;
  // This computer's device id while signed in; "" otherwise.
  virtual QString deviceId() const = 0;
  // The stored device id, kept after a sign-out: answers addressed to this computer use it.
  virtual QString storedDeviceId() const = 0;
  virtual std::optional<AssistantScope> scope() const = 0;
  // The account's storage key; "" while signed out.
  virtual QString scopeKey() const = 0;
  virtual QString lanAccessToken() const = 0;
  // The last heartbeat found the service's copy of the host key equal to ours.
  virtual bool hostKeyRegistered() const = 0;
};

// The few things a feature may ask of the session besides reading the account.
class SessionRequests {
 public:
  virtual ~SessionRequests() = default;
  // A heartbeat now; only called once the session exists.
  virtual QCoro::Task<void> heartbeat() = 0;
  virtual void setStatusLine(QString text) = 0;
  // Signs out when signed in (the service refused the token); returns at once.
  virtual void signOut() = 0;
};

}  // namespace velmora
