#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace orvane {

struct VerifierConfiguredMode {};
struct VerifySignatureMode {
  std::string version, sha256, signature;
};
struct VerifyPackageMode {
  std::string version, sha256, signature, packagePath;
};
// Arguments of an update run, checked for form only.
struct UpdateOptions {
  std::uint32_t waitForPid = 0;
  std::string staging, targetDir, relaunch, mode;
};
struct UpdateModeArguments {
  std::vector<std::string> arguments;
};

using Mode = std::variant<VerifierConfiguredMode, VerifySignatureMode, VerifyPackageMode, UpdateModeArguments>;

// Chooses the mode from the arguments after the program name.
Mode selectMode(const std::vector<std::string>& arguments);

// Validates the update-mode options in the fixed order; throws UpdateError with the first
// failure's text.
UpdateOptions parseUpdateOptions(const std::vector<std::string>& arguments, std::uint32_t ownPid);

}  // namespace orvane
