#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::prelogin {

// base64url (RFC 4648 section 5) without padding.
std::string base64url(std::string_view bytes);
// The bytes of a text of exactly the length `size` bytes encode to, which encodes back to the
// same text; nothing otherwise.
std::optional<std::string> decodeBase64url(std::string_view text, std::size_t size);
std::string lowerHex(std::string_view bytes);
std::string sha256(std::string_view bytes);
// From the kernel's generator; nothing when it fails.
std::optional<std::string> randomBytes(std::size_t count);

}  // namespace orvane::prelogin
