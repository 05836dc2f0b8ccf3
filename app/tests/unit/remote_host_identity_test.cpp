// The host identity: the seed in a secret store the test watches, the challenge proof, and the
// check a viewing computer makes of it.
#include "data/remote_desktop/remote_host_identity.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "data/storage/secure_assistant_store.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

using testing_support::awaitTask;

// A secret store that counts its calls, can hold a read back and can fail.
class CountingSecrets : public AssistantSecretStore {
 public:
  QCoro::Task<void> writeSecret(std::string key, std::string value) override {
    ++writes;
    if (failing) throw std::runtime_error("store refused");
    secrets[key] = value;
    co_return;
  }
  QCoro::Task<std::optional<std::string>> readSecret(std::string key) override {
    ++reads;
    if (gate) {
      Completer<> g = *gate;
      co_await g;
    }
    if (failing) throw std::runtime_error("store refused");
    auto it = secrets.find(key);
    std::optional<std::string> value;
    if (it != secrets.end()) value = it->second;
    co_return value;
  }
  QCoro::Task<void> deleteSecret(std::string key) override {
    secrets.erase(key);
    co_return;
  }
  std::map<std::string, std::string> secrets;
  std::optional<Completer<>> gate;
  bool failing = false;
  int reads = 0;
  int writes = 0;
};

constexpr const char* kSeedKey = "remote_host_ed25519_seed_v1_prod";

std::string seedOfBytes(size_t n, unsigned char fill) {
  std::string bytes(n, static_cast<char>(fill));
  return base64Original(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

TEST(RemoteHostIdentityTest, FirstStartStoresACanonicalSeedAndTheNextStartKeepsTheKey) {
  CountingSecrets secrets;
  std::string firstKey;
  {
    RemoteHostIdentityStore store(secrets, "prod");
    EXPECT_EQ(store.publicKey(), "");
    awaitTask(store.ensureLoaded());
    firstKey = store.publicKey();
  }
  ASSERT_EQ(secrets.secrets.count(kSeedKey), 1u);
  const std::string seed = secrets.secrets[kSeedKey];
  EXPECT_EQ(seed.size(), 44u);
  EXPECT_EQ(decodeBase64Original(seed).value_or("").size(), 32u);
  EXPECT_EQ(firstKey.size(), 44u);
  EXPECT_EQ(secrets.writes, 1);

  RemoteHostIdentityStore again(secrets, " prod ");
  awaitTask(again.ensureLoaded());
  EXPECT_EQ(again.publicKey(), firstKey);
  EXPECT_EQ(secrets.writes, 1);  // a canonical seed is not written again
  EXPECT_THROW(RemoteHostIdentityStore(secrets, "  "), std::invalid_argument);
}

TEST(RemoteHostIdentityTest, StoredSeedsThatAreNotCanonicalAreRewrittenOrReplaced) {
  const std::string good = seedOfBytes(32, 7);
  struct Case {
    std::string stored;
    bool keepsSeed;
  };
  const Case cases[] = {
      {"  " + good + "\n", true},        // padded: same seed, stored trimmed
      {seedOfBytes(31, 7), false},       // too short: a new seed
      {seedOfBytes(33, 7), false},       // too long
      {good.substr(0, 43), false},       // fill missing
      {"!!!!" + good.substr(4), false},  // not base64
      {"", false},                       // blank
  };
  for (const Case& c : cases) {
    CountingSecrets secrets;
    secrets.secrets[kSeedKey] = c.stored;
    RemoteHostIdentityStore store(secrets, "prod");
    awaitTask(store.ensureLoaded());
    EXPECT_EQ(secrets.writes, 1) << c.stored;
    const std::string now = secrets.secrets[kSeedKey];
    EXPECT_EQ(now.size(), 44u);
    EXPECT_EQ(now == good, c.keepsSeed) << c.stored;
  }
}

TEST(RemoteHostIdentityTest, ConcurrentLoadsShareOneReadAndOneWrite) {
  CountingSecrets secrets;
  Completer<> gate;
  secrets.gate = gate;
  RemoteHostIdentityStore store(secrets, "prod");
  auto first = store.ensureLoaded();
  auto second = store.ensureLoaded();
  auto proof = store.signChallenge(QStringLiteral("c-1"));
  gate.complete();
  awaitTask(std::move(first));
  awaitTask(std::move(second));
  awaitTask(std::move(proof));
  EXPECT_EQ(secrets.reads, 1);
  EXPECT_EQ(secrets.writes, 1);
}

TEST(RemoteHostIdentityTest, AFailedLoadFailsItsCallersAndIsTriedAgain) {
  CountingSecrets secrets;
  secrets.failing = true;
  RemoteHostIdentityStore store(secrets, "prod");
  EXPECT_THROW(awaitTask(store.ensureLoaded()), std::runtime_error);
  EXPECT_THROW(awaitTask(store.signChallenge(QStringLiteral("c"))), std::runtime_error);
  EXPECT_EQ(store.publicKey(), "");
  secrets.failing = false;
  awaitTask(store.ensureLoaded());
  EXPECT_EQ(store.publicKey().size(), 44u);
}

TEST(RemoteHostIdentityTest, TheProofSignsTheTrimmedChallengeAndVerifiesOnlyUnaltered) {
  CountingSecrets secrets;
  RemoteHostIdentityStore store(secrets, "prod");
  const QString challenge = QStringLiteral("  会话-42 ✓\t");
  const RemoteHostChallengeProof proof = awaitTask(store.signChallenge(challenge));
  const std::string key = proof.publicKey.toStdString();
  const std::string signature = proof.signature.toStdString();
  EXPECT_EQ(key, store.publicKey());
  EXPECT_EQ(signature.size(), 88u);
  const std::string signedText = QStringLiteral("会话-42 ✓").toUtf8().toStdString();
  EXPECT_TRUE(verifyRemoteHostSignature(signedText, key, signature));
  EXPECT_FALSE(verifyRemoteHostSignature(challenge.toUtf8().toStdString(), key, signature));

  std::string flipped = signature;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  std::string otherKey = key;
  otherKey[5] = otherKey[5] == 'A' ? 'B' : 'A';
  const std::string shortKey = seedOfBytes(31, 1);
  EXPECT_FALSE(verifyRemoteHostSignature(signedText, key, flipped));
  EXPECT_FALSE(verifyRemoteHostSignature(signedText, otherKey, signature));
  EXPECT_FALSE(verifyRemoteHostSignature(signedText, shortKey, signature));
  EXPECT_FALSE(verifyRemoteHostSignature(signedText, key, signature.substr(0, 87)));
  EXPECT_FALSE(verifyRemoteHostSignature(signedText, "not base64!", signature));
}

TEST(RemoteHostIdentityTest, ChallengeLengthIsCountedAfterTrimming) {
  CountingSecrets secrets;
  RemoteHostIdentityStore store(secrets, "prod");
  const QString at512 = QString(512, QChar(u'挑'));
  const RemoteHostChallengeProof proof =
      awaitTask(store.signChallenge(QStringLiteral("  ") + at512 + QStringLiteral(" ")));
  EXPECT_TRUE(verifyRemoteHostSignature(at512.toUtf8().toStdString(), proof.publicKey.toStdString(),
                                        proof.signature.toStdString()));
  for (const QString& refused : {QString(513, QChar(u'x')), QStringLiteral("   "), QString()}) {
    try {
      awaitTask(store.signChallenge(refused));
      ADD_FAILURE() << "accepted a challenge of " << refused.size();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "challenge");
    }
  }
}

}  // namespace
}  // namespace velmora
