#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::prelogin {

inline constexpr std::string_view kKeyNamePrefix = "OrvanePreloginProd-";
inline constexpr std::size_t kMaxBindingBytes = 1023;

// One enrolment: which installation and device it names, which key signs for it, and the key
// version the service gave it.
struct BindingSlot {
  std::string installationId;  // 64 lower-case hex digits, or empty
  std::string keyName;         // kKeyNamePrefix and 32 lower-case hex digits, or empty
  std::string deviceId;        // 1 to 128 of A-Z a-z 0-9 _ -, or empty
  uint64_t keyVersion = 0;

  bool empty() const { return installationId.empty() && keyName.empty() && deviceId.empty() && keyVersion == 0; }
  bool operator==(const BindingSlot&) const = default;
};

struct BindingRecord {
  std::string owner;  // the uid (decimal) of whoever last prepared an enrolment
  bool enabled = false;
  BindingSlot current;  // signs the heartbeats
  BindingSlot pending;  // being prepared, proved and activated
  BindingSlot retired;  // in use when the binding was last disabled; its key is gone
  bool operator==(const BindingRecord&) const = default;
};

// Field forms shared by the stored binding and the commands.
bool isDeviceId(std::string_view text);
bool isInstallationId(std::string_view text);
// A positive decimal without sign that fits in 63 bits.
std::optional<uint64_t> parseKeyVersion(std::string_view text);
// 43 base64url characters that decode to 32 bytes and encode back to the same text.
bool isChallenge(std::string_view text);

// Fields split at every tab; consecutive tabs give empty fields.
std::vector<std::string_view> splitTabs(std::string_view text);

// The stored form: one line of 14 tab-separated fields.
std::string formatBinding(const BindingRecord& record);
// Whatever is damaged loads as empty: the whole record for a wrong shape, a slot for a bad
// slot. The pending key version always loads as 0.
BindingRecord parseBinding(std::string_view text);

}  // namespace orvane::prelogin
