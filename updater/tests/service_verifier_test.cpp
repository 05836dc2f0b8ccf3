#include "service_verifier.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sstream>
#include <unistd.h>

#include "fixture_maker.h"
#include "updater_error.h"

namespace orvane {
namespace {

using namespace fixtures;

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

class ServiceSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk_, sk_);
    key_ = base64(pk_, 32);
  }
  std::string sign(const std::string& message) {
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk_);
    return base64(sig, 64);
  }
  std::string failure(const std::string& version, const std::string& sha, const std::string& sig,
                      const std::string& key = "") {
    try {
      VerifyServiceUpdateSignature(key.empty() ? key_ : key, version, sha, sig);
    } catch (const UpdateError& e) {
      return e.what();
    }
    return "";
  }

  unsigned char pk_[32], sk_[64];
  std::string key_;
  const std::string sha_ = std::string(64, 'a');
};

TEST_F(ServiceSignature, StrictBase64) {
  EXPECT_EQ(decodeBase64Strict("TWFu"), (std::vector<unsigned char>{'M', 'a', 'n'}));
  EXPECT_EQ(decodeBase64Strict("TWE="), (std::vector<unsigned char>{'M', 'a'}));
  EXPECT_EQ(decodeBase64Strict("TQ=="), (std::vector<unsigned char>{'M'}));
  for (std::string bad : {"TWE", "TR==", "TWF=", "TW=u", "T===", "TWFu=", "TW-u", "TW u", "=TWu", "TQ==TQ=="})
    EXPECT_FALSE(decodeBase64Strict(bad)) << bad;
}

TEST_F(ServiceSignature, AcceptsTheManufacturerSignature) {
  std::string version = "1.2.3+4";
  EXPECT_EQ(failure(version, sha_, sign(serviceSignedMessage(version, sha_))), "");
  EXPECT_EQ(serviceSignedMessage("1.2.3+4", "ab"), "OrvaneAssistant windows-service-v1\nprod\n1.2.3+4\nab\n");
}

TEST_F(ServiceSignature, RefusesMalformedIdentity) {
  std::string good = sign(serviceSignedMessage("1.2.3+4", sha_));
  EXPECT_EQ(failure("1.2.3", sha_, good), "invalid update version");
  for (std::string version : {"1.2+4", "01.2.3+4", "1.2.3+0", "1.2.3+65536", "1.2.3.4+5", "1.2.3+", "1..3+4",
                              "1.2.65536+4", "1.2.3+04", "1.2.x+4", "1.2.3+4+5", "123456.2.3+4"})
    EXPECT_EQ(failure(version, sha_, good), "invalid service update identity") << version;
  EXPECT_EQ(failure("0.0.0+65535", sha_, sign(serviceSignedMessage("0.0.0+65535", sha_))), "");
  for (std::string sha : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"})
    EXPECT_EQ(failure("1.2.3+4", sha, good), "invalid service update identity") << sha;
}

TEST_F(ServiceSignature, RefusesBadSignatures) {
  const std::string version = "1.2.3+4";
  std::string good = sign(serviceSignedMessage(version, sha_));
  unsigned char raw[64];
  std::copy_n(decodeBase64Strict(good)->begin(), 64, raw);
  EXPECT_EQ(failure(version, sha_, base64(raw, 63)), "invalid signature length");
  EXPECT_EQ(failure(version, sha_, good.substr(0, 87)), "invalid signature encoding");
  std::string noncanonical = good;
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  noncanonical[85] = alphabet[alphabet.find(noncanonical[85]) ^ 1];  // non-zero unused bits
  EXPECT_EQ(failure(version, sha_, noncanonical), "invalid signature encoding");
  // Signatures of other messages: "prod" changed, other version, other digest.
  std::string other = serviceSignedMessage(version, sha_);
  other.replace(other.find("prod"), 4, "test");
  EXPECT_EQ(failure(version, sha_, sign(other)), "manufacturer signature does not match");
  EXPECT_EQ(failure("1.2.3+5", sha_, good), "manufacturer signature does not match");
  EXPECT_EQ(failure(version, std::string(64, 'b'), good), "manufacturer signature does not match");
  // Another key pair.
  unsigned char pk2[32], sk2[64];
  crypto_sign_keypair(pk2, sk2);
  EXPECT_EQ(failure(version, sha_, good, base64(pk2, 32)), "manufacturer signature does not match");
  // s + L verifies after reduction but is not canonical.
  static const unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned char big[64];
  std::copy_n(raw, 64, big);
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = big[32 + i] + L[i] + carry;
    big[32 + i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
  }
  EXPECT_EQ(failure(version, sha_, base64(big, 64)), "manufacturer signature does not match");
  // R of small order (the identity point).
  unsigned char smallR[64] = {1};
  std::copy_n(raw + 32, 32, smallR + 32);
  EXPECT_EQ(failure(version, sha_, base64(smallR, 64)), "manufacturer signature does not match");
}

TEST_F(ServiceSignature, KeyMustBeAValidPoint) {
  EXPECT_EQ(failure("1.2.3+4", sha_, "", "not base64!"), "invalid signature encoding");
  EXPECT_EQ(failure("1.2.3+4", sha_, "", base64(pk_, 31)), "invalid signature length");
  unsigned char identity[32] = {1};
  EXPECT_EQ(failure("1.2.3+4", sha_, "", base64(identity, 32)), "invalid manufacturer public key");
}

class ServicePackage : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("updater-service-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string check(const Bytes& zip, std::string* lines = nullptr, std::string sha = "", std::string path = "") {
    writeFile(dir_ / "service.zip", zip);
    std::ostringstream out;
    try {
      VerifyServicePackage(sha.empty() ? sha256Hex(zip) : sha, path.empty() ? (dir_ / "service.zip").string() : path,
                           out);
    } catch (const UpdateError& e) {
      if (lines) *lines = out.str();
      return e.what();
    }
    if (lines) *lines = out.str();
    return "";
  }
  fs::path dir_;
};

TEST_F(ServicePackage, ListsEveryMemberDigest) {
  std::string lines;
  ASSERT_EQ(check(makeZip({{"bin/orvane_remote_service", textBytes("svc"), true},
                           {"scripts/install+v1.ps1", textBytes("x")}}),
                  &lines),
            "");
  EXPECT_EQ(lines, sha256Hex(textBytes("svc")) + "  bin/orvane_remote_service\n" + sha256Hex(textBytes("x")) +
                       "  scripts/install+v1.ps1\n");
}

TEST_F(ServicePackage, RefusesUnsafePackages) {
  Bytes good = makeZip({{"a.txt", textBytes("a")}});
  std::vector<ZipMember> many;
  for (int i = 0; i < 4097; ++i) many.push_back({"f" + std::to_string(i), {}});
  struct Case {
    const char* what;
    Bytes zip;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty file", {}, "invalid protected package size"},
      {"no members", makeZip({}), "invalid service archive file count"},
      {"too many members", makeZip(many), "invalid service archive file count"},
      {"folder member", makeZip({{"dir/", {}, false, 040755}}), "unsafe protected archive member"},
      {"link member", makeZip({{"l", textBytes("/etc"), false, 0120777}}), "unsafe protected archive member"},
      {"case collision", makeZip({{"A.txt", textBytes("a")}, {"a.txt", textBytes("b")}}),
       "unsafe protected archive member"},
      {"space in a name", makeZip({{"a b.txt", textBytes("a")}}), "unsafe protected archive member"},
      {"dot-dot", makeZip({{"../a", textBytes("a")}}), "unsafe Windows archive path"},
      {"declared size over budget", makeZip({{"a", textBytes("a"), false, 0100644, (1ULL << 30) + 1}}),
       "unsafe protected archive member"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.zip), c.text) << c.what;
  EXPECT_EQ(check(good, nullptr, std::string(64, '0')), "service package SHA-256 mismatch");
  EXPECT_EQ(check(good, nullptr, "", (dir_ / ".." / dir_.filename() / "service.zip").string()),
            "service package path must be absolute and canonical");
  EXPECT_EQ(check(good, nullptr, "", "service.zip"), "service package path must be absolute and canonical");
  fs::create_directory_symlink(dir_, dir_.string() + "-link");
  EXPECT_EQ(check(good, nullptr, "", dir_.string() + "-link/service.zip"), "reparse point");
  fs::remove(dir_.string() + "-link");
}

}  // namespace
}  // namespace orvane
