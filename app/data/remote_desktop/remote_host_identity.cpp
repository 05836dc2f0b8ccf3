#include "data/remote_desktop/remote_host_identity.h"

#include <sodium.h>

#include "data/storage/secure_assistant_store.h"

namespace velmora {

namespace {

void ensureSodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
}

}  // namespace

std::string base64Original(const unsigned char* bytes, size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::optional<std::string> decodeBase64Original(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  // Trailing bytes that are not base64 are an error, not the end of the text.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(length);
  return out;
}

RemoteHostIdentityStore::RemoteHostIdentityStore(AssistantSecretStore& secrets, std::string channel)
    : secrets_(secrets), channel_(QString::fromStdString(channel).trimmed().toStdString()) {
  if (channel_.empty()) throw std::invalid_argument("channel");
  ensureSodium();
}

RemoteHostIdentityStore::~RemoteHostIdentityStore() {
  *alive_ = false;
  if (secretKey_) sodium_memzero(secretKey_->data(), secretKey_->size());
}

QCoro::Task<void> RemoteHostIdentityStore::ensureLoaded() {
  if (secretKey_ && !publicKey_.empty()) co_return;
  // A load that ends at once has already cleared the marker: wait on the local copy.
  Completer<> shared = loading_ ? *loading_ : Completer<>();
  if (!loading_) {
    loading_ = shared;
    detach(load(shared));
  }
  co_await shared;
}

QCoro::Task<void> RemoteHostIdentityStore::load(Completer<> done) {
  std::weak_ptr<bool> alive = alive_;
  std::exception_ptr failure;
  try {
    const std::string key = seedKey();
    std::optional<std::string> stored = co_await secrets_.readSecret(key);
    if (alive.expired()) co_return;
    std::string trimmed;
    std::optional<std::string> seed;
    if (stored) {
      trimmed = QString::fromStdString(*stored).trimmed().toStdString();
      if (!trimmed.empty()) seed = decodeBase64Original(trimmed);
      if (seed && seed->size() != crypto_sign_SEEDBYTES) seed.reset();
    }
    if (!seed) {
      seed = std::string(crypto_sign_SEEDBYTES, '\0');
      randombytes_buf(seed->data(), seed->size());
    }
    const std::string encoded = base64Original(reinterpret_cast<const unsigned char*>(seed->data()), seed->size());
    // Compared untrimmed, so that a padded seed is stored in its canonical form too.
    if (!stored || *stored != encoded) {
      co_await secrets_.writeSecret(key, encoded);
      if (alive.expired()) co_return;
    }
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), reinterpret_cast<const unsigned char*>(seed->data()));
    sodium_memzero(seed->data(), seed->size());
    static_assert(crypto_sign_PUBLICKEYBYTES == 32, "invalid Ed25519 public key length");
    secretKey_ = sk;
    sodium_memzero(sk.data(), sk.size());
    publicKey_ = base64Original(pk.data(), pk.size());
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  loading_.reset();
  if (failure) {
    done.fail(failure);
  } else {
    done.complete();
  }
}

QCoro::Task<RemoteHostChallengeProof> RemoteHostIdentityStore::signChallenge(QString challenge) {
  const QString trimmed = challenge.trimmed();
  if (trimmed.isEmpty() || trimmed.size() > kMaxChallengeLength) throw std::invalid_argument("challenge");
  std::weak_ptr<bool> alive = alive_;
  co_await ensureLoaded();
  if (alive.expired() || !secretKey_ || publicKey_.empty()) {
    throw std::logic_error("remote_host_identity_unavailable");
  }
  const QByteArray message = trimmed.toUtf8();
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.constData()),
                       static_cast<unsigned long long>(message.size()), secretKey_->data());
  RemoteHostChallengeProof proof{QString::fromStdString(publicKey_),
                                 QString::fromStdString(base64Original(signature.data(), signature.size()))};
  co_return proof;
}

bool verifyRemoteHostSignature(const std::string& challenge, const std::string& publicKey,
                               const std::string& signature) {
  ensureSodium();
  const std::optional<std::string> key = decodeBase64Original(publicKey);
  const std::optional<std::string> sig = decodeBase64Original(signature);
  if (!key || !sig || key->size() != crypto_sign_PUBLICKEYBYTES || sig->size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                     reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(),
                                     reinterpret_cast<const unsigned char*>(key->data())) == 0;
}

}  // namespace velmora
