#pragma once

// Mints LAN tickets as the service does: base64url(JSON claims) "." base64url(HMAC-SHA-256 of
// the first part, keyed with the LAN access key). The stand-in mints the demo's tickets with it,
// the tests theirs.
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <string>

#include <QString>
#include <QUrl>

namespace test_tickets {

// The LAN access key of the tests' computers.
inline const std::string kKey = "0123456789abcdef0123456789abcdef";

// A ticket (or any text) percent-encoded for a query value.
inline std::string q(const std::string& text) {
  return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
}

inline std::string base64Url(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.find('\0'));
  return out;
}

// The first `length` bytes of the MAC of `payload`.
inline std::string signature(const std::string& key, const std::string& payload, std::size_t length = 32) {
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  crypto_auth_hmacsha256_final(&state, mac);
  return base64Url(mac, length);
}

inline std::string mintRaw(const std::string& body, const std::string& key) {
  const std::string payload = base64Url(reinterpret_cast<const unsigned char*>(body.data()), body.size());
  return payload + "." + signature(key, payload);
}

inline std::string mint(const nlohmann::json& claims, const std::string& key) { return mintRaw(claims.dump(), key); }

}  // namespace test_tickets
