#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orvane {

// Strict standard base64: padding required, non-zero unused bits refused.
std::optional<std::vector<unsigned char>> decodeBase64Strict(const std::string& text);

// The 32-byte Ed25519 key from its base64 text; throws with the specified texts.
std::array<unsigned char, 32> LoadManufacturerKey(const std::string& keyBase64);

// The message the manufacturer signs for a service release.
std::string serviceSignedMessage(const std::string& version, const std::string& sha256);

void VerifyServiceUpdateSignature(const std::string& keyBase64, const std::string& version, const std::string& sha256,
                                  const std::string& signature);

// Checks the file and every archive member; one "<sha256>  <name>" line per passed member.
void VerifyServicePackage(const std::string& sha256, const std::string& path, std::ostream& memberLines);

}  // namespace orvane
