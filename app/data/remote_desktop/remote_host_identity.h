#pragma once

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <QString>
#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "domain/transfers/transfer_records.h"

namespace velmora {

class AssistantSecretStore;

// This computer's Ed25519 host identity. The 32-byte seed lives in the secret store as standard
// base64 and is made on first use; peers check the host's challenge signature with its public
// key, so the key never changes while the stored seed lasts.
class RemoteHostIdentityStore {
 public:
  static constexpr const char* kSeedKeyPrefix = "remote_host_ed25519_seed_v1_";
  static constexpr int kMaxChallengeLength = 512;  // UTF-16 units, after trimming

  // `channel` is the environment name ("prod"); blank is refused.
  RemoteHostIdentityStore(AssistantSecretStore& secrets, std::string channel);
  ~RemoteHostIdentityStore();

  // Loads the seed, or makes and stores one (a stored value that is not canonical base64 of
  // 32 bytes is replaced); concurrent callers share one load, a failed load may be tried again.
  QCoro::Task<void> ensureLoaded();
  // Signs the UTF-8 bytes of the trimmed challenge: the public key (44 characters) and the
  // signature (88), both standard base64. An empty or over-long challenge is an argument error
  // naming "challenge".
  QCoro::Task<RemoteHostChallengeProof> signChallenge(QString challenge);
  // The public key in base64, or empty before the first load.
  const std::string& publicKey() const { return publicKey_; }
  std::string seedKey() const { return kSeedKeyPrefix + channel_; }

 private:
  QCoro::Task<void> load(Completer<> done);

  AssistantSecretStore& secrets_;
  std::string channel_;
  std::optional<Completer<>> loading_;
  std::optional<std::array<unsigned char, 64>> secretKey_;
  std::string publicKey_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Whether `signature` is a valid Ed25519 signature by `publicKey` of the UTF-8 bytes of
// `challenge`; both in standard base64. Text that is not base64, a key other than 32 bytes and a
// signature other than 64 bytes all answer false.
bool verifyRemoteHostSignature(const std::string& challenge, const std::string& publicKey,
                               const std::string& signature);

// Standard base64 with "=" fill, and its strict reading (nothing on bad input).
std::string base64Original(const unsigned char* bytes, size_t size);
std::optional<std::string> decodeBase64Original(const std::string& text);

}  // namespace velmora
