#include "prelogin_heartbeat/device_keys.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "prelogin_heartbeat/binding.h"
#include "prelogin_heartbeat/crypto.h"
#include "prelogin_heartbeat/state_files.h"

namespace orvane::prelogin {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key loadKey(const fs::path& path) {
  auto pem = readSmallFile(path, 4096);
  if (!pem) return nullptr;
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (!bio) return nullptr;
  Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return nullptr;
  char group[32] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1 ||
      std::string_view(group, length) != "prime256v1")
    return nullptr;
  return key;
}

bool plainName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

bool DeviceKeys::open() {
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(folder_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

bool DeviceKeys::create(const std::string& name) {
  if (!plainName(name)) return false;
  Key key(EVP_EC_gen("P-256"));
  if (!key) return false;
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return false;
  std::string pem;
  if (PEM_write_bio_PKCS8PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    if (size > 0) pem.assign(data, static_cast<std::size_t>(size));
  }
  BIO_free(bio);
  const fs::path path = folder_ / name;
  struct stat st {};
  if (pem.empty() || ::lstat(path.c_str(), &st) == 0) return false;
  bool written = writeFileAtomically(path, pem);
  OPENSSL_cleanse(pem.data(), pem.size());
  return written;
}

bool DeviceKeys::remove(const std::string& name) {
  if (name.empty()) return true;
  if (!plainName(name)) return false;
  const fs::path path = folder_ / name;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::optional<std::string> DeviceKeys::publicPoint(const std::string& name) {
  if (!plainName(name)) return std::nullopt;
  Key key = loadKey(folder_ / name);
  if (!key) return std::nullopt;
  std::string point(65, '\0');
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                      reinterpret_cast<unsigned char*>(point.data()), point.size(), &length) != 1 ||
      length != 65 || point[0] != 0x04)
    return std::nullopt;
  return point;
}

std::string DeviceKeys::sign(const std::string& name, std::string_view bytes) {
  if (!plainName(name)) return {};
  Key key = loadKey(folder_ / name);
  if (!key) return {};
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (!context) return {};
  std::string der(80, '\0');
  std::size_t derLength = der.size();
  bool signedOk = EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestSign(context, reinterpret_cast<unsigned char*>(der.data()), &derLength,
                                 reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
  EVP_MD_CTX_free(context);
  if (!signedOk) return {};
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derLength));
  if (!signature) return {};
  std::string raw(64, '\0');
  bool packed = BN_bn2binpad(ECDSA_SIG_get0_r(signature), reinterpret_cast<unsigned char*>(raw.data()), 32) == 32 &&
                BN_bn2binpad(ECDSA_SIG_get0_s(signature), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32) == 32;
  ECDSA_SIG_free(signature);
  return packed ? base64url(raw) : std::string();
}

std::vector<std::string> DeviceKeys::names() const {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder_, error)) names.push_back(entry.path().filename().string());
  return names;
}

}  // namespace orvane::prelogin
