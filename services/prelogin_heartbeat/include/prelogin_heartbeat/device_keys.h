#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::prelogin {

namespace fs = std::filesystem;

// The device keys: ECDSA P-256 private keys that never leave this machine, one PKCS#8 file
// per key name in a folder only root reads. Virtual so tests can make single operations fail.
class DeviceKeys {
 public:
  explicit DeviceKeys(fs::path folder) : folder_(std::move(folder)) {}
  virtual ~DeviceKeys() = default;

  // Makes the folder (0700) when missing; false when it cannot be used.
  bool open();
  // A new key under `name`; false when it exists already or cannot be written.
  virtual bool create(const std::string& name);
  // True when no key of that name is left (an empty name, or none, counts as gone).
  virtual bool remove(const std::string& name);
  // The public point, 0x04 then X and Y (65 bytes).
  virtual std::optional<std::string> publicPoint(const std::string& name);
  // The signature of SHA-256(bytes) as r then s, 32 bytes each, in base64url; empty on failure.
  virtual std::string sign(const std::string& name, std::string_view bytes);
  // Names of the files in the folder.
  std::vector<std::string> names() const;

  const fs::path& folder() const { return folder_; }

 private:
  fs::path folder_;
};

}  // namespace orvane::prelogin
