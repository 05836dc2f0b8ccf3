#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// One enrolment of this computer's pre-login service as the server registered it: the
// installation id the local service gave it and the key version the server gave it.
class PreloginBinding {
 public:
  PreloginBinding(std::string installationId, std::int64_t keyVersion)
      : installationId_(std::move(installationId)), keyVersion_(keyVersion) {}

  const std::string& installationId() const { return installationId_; }
  std::int64_t keyVersion() const { return keyVersion_; }
  // "<installation id>:<key version>", as kept in the preferences.
  std::string storage() const { return installationId_ + ':' + std::to_string(keyVersion_); }

  // A stored text: 64 lower-case hex digits, ":", a decimal above 0 (digits only, 63 bits);
  // nothing for anything else.
  static std::optional<PreloginBinding> tryParse(std::string_view text);

  friend bool operator==(const PreloginBinding&, const PreloginBinding&) = default;

 private:
  std::string installationId_;
  std::int64_t keyVersion_;
};

}  // namespace velmora
