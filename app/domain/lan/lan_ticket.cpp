#include "domain/lan/lan_ticket.h"

#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <vector>

#include "files/shared_transfer_names.h"
#include "platform/text.h"

namespace velmora {
namespace {

using nlohmann::json;

// Thrown inside a verification only; the verifier turns it into nothing.
struct Reject {};

[[noreturn]] void reject() { throw Reject{}; }

void ensureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) reject();
}

std::string_view trimmedClaim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// base64url with its padding restored where it was left out.
std::vector<unsigned char> base64UrlDecode(std::string_view text) {
  std::string padded(text);
  while (padded.size() % 4 != 0) padded.push_back('=');
  std::vector<unsigned char> out(padded.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), padded.data(), padded.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_URLSAFE) != 0 ||
      end != padded.data() + padded.size())
    reject();
  out.resize(length);
  return out;
}

std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac(std::string_view key, std::string_view message) {
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> out{};
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

// Checks the envelope and answers the claims object.
json openEnvelope(std::string_view key, std::string_view ticket) {
  ensureSodium();
  const std::size_t dot = ticket.find('.');
  if (dot == std::string_view::npos || ticket.find('.', dot + 1) != std::string_view::npos) reject();
  const std::string_view payload = ticket.substr(0, dot);
  const std::string_view signature = ticket.substr(dot + 1);
  for (char c : payload)
    if (static_cast<unsigned char>(c) >= 0x80) reject();
  const auto expected = mac(key, payload);
  const auto given = base64UrlDecode(signature);
  // Different lengths never match; equal lengths are compared without stopping early.
  if (given.size() != expected.size() || sodium_memcmp(given.data(), expected.data(), expected.size()) != 0) reject();
  const auto decoded = base64UrlDecode(payload);
  json claims;
  try {
    claims = json::parse(decoded.begin(), decoded.end());  // rejects ill-formed UTF-8 too
  } catch (const json::exception&) {
    reject();
  }
  if (!claims.is_object()) reject();
  return claims;
}

const json* claim(const json& claims, const char* name) {
  auto it = claims.find(name);
  return it == claims.end() || it->is_null() ? nullptr : &*it;
}

std::string text(const json& claims, const char* name, std::string fallback = {}) {
  const json* value = claim(claims, name);
  if (!value) return fallback;
  if (!value->is_string()) reject();
  return value->get<std::string>();
}

// A number with any fraction cut off.
std::int64_t truncated(const json& claims, const char* name, std::int64_t fallback) {
  const json* value = claim(claims, name);
  if (!value) return fallback;
  if (value->is_number_unsigned()) {
    if (value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) reject();
    return static_cast<std::int64_t>(value->get<std::uint64_t>());
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (!value->is_number_float()) reject();
  const double number = std::trunc(value->get<double>());
  if (!std::isfinite(number) || number >= 9.2e18 || number <= -9.2e18) reject();
  return static_cast<std::int64_t>(number);
}

// A JSON integer; a number with a fraction part (even ".0") is not one.
std::int64_t integer(const json& claims, const char* name) {
  const json* value = claim(claims, name);
  if (!value || !value->is_number_integer()) reject();
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    reject();
  return value->get<std::int64_t>();
}

std::string requiredText(const json& claims, const char* name) {
  const json* value = claim(claims, name);
  if (!value || !value->is_string()) reject();
  return value->get<std::string>();
}

bool isTrue(const json& claims, const char* name) {
  const json* value = claim(claims, name);
  return value && value->is_boolean() && value->get<bool>();
}

// Length as the minting side counts it (UTF-16 code units).
std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  return units;
}

// Names and paths end at a NUL wherever they meet the file system: a claim with one would name
// something other than what it says.
bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (::text::hexDigitValue(c) < 0) return false;
  return true;
}

template <typename F>
auto absorbing(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const Reject&) {
  } catch (const json::exception&) {
  } catch (const std::invalid_argument&) {
  }
  return std::nullopt;
}

}  // namespace

std::optional<LanTransferTicketClaims> LanTransferTicketVerifier::verify(std::string_view key, std::string_view ticket,
                                                                         std::int64_t nowMs) {
  return absorbing([&]() -> std::optional<LanTransferTicketClaims> {
    ticket = trimmedClaim(ticket);
    if (ticket.empty() || key.empty()) return std::nullopt;
    const json claims = openEnvelope(key, ticket);
    LanTransferTicketClaims result{text(claims, "folder"), text(claims, "path"), truncated(claims, "exp", 0)};
    if (trimmedClaim(result.folder).empty() || trimmedClaim(result.path).empty()) return std::nullopt;
    if (hasNul(result.folder) || hasNul(result.path)) return std::nullopt;
    if (result.expiresAt <= 0 || result.expiresAt <= nowMs) return std::nullopt;
    return result;
  });
}

std::optional<LanUploadTicketClaims> LanUploadTicketVerifier::verify(std::string_view key, std::string_view ticket,
                                                                     std::int64_t nowMs) {
  return absorbing([&]() -> std::optional<LanUploadTicketClaims> {
    ticket = trimmedClaim(ticket);
    if (ticket.empty() || key.empty()) return std::nullopt;
    const json claims = openEnvelope(key, ticket);
    LanUploadTicketClaims r;
    r.taskId = truncated(claims, "task_id", 0);
    r.folderLocalId = text(claims, "folder_local_id");
    r.destinationPath = text(claims, "destination_path");
    r.fileName = text(claims, "file_name");
    r.fileSize = truncated(claims, "file_size", -1);
    r.inbox = isTrue(claims, "inbox");
    r.senderName = text(claims, "sender_name");
    r.sha256 = text(claims, "sha256");
    r.conflictPolicy = text(claims, "conflict_policy", "ask");
    r.expiresAt = truncated(claims, "exp", 0);
    if (r.taskId <= 0) return std::nullopt;
    if (r.inbox ? !(r.folderLocalId.empty() && r.destinationPath.empty() && !r.sha256.empty())
                : trimmedClaim(r.folderLocalId).empty())
      return std::nullopt;
    if (r.fileName.find_first_of("/\\") != std::string::npos || trimmedClaim(r.fileName).empty()) return std::nullopt;
    if (hasNul(r.folderLocalId) || hasNul(r.destinationPath) || hasNul(r.fileName)) return std::nullopt;
    if (r.fileSize < 0 || r.fileSize > 17179869184LL) return std::nullopt;
    if (r.expiresAt <= 0 || r.expiresAt <= nowMs) return std::nullopt;
    if (r.conflictPolicy != "ask" && r.conflictPolicy != "rename" && r.conflictPolicy != "overwrite")
      return std::nullopt;
    if (!r.sha256.empty() && !hex64(r.sha256)) return std::nullopt;
    return r;
  });
}

std::optional<LanArchiveTicket> LanArchiveTicket::verify(std::string_view ticket, std::string_view key,
                                                         LanArchiveMode expected, std::int64_t nowMs) {
  if (key.empty() || ticket.size() > kLanTicketMaxLength) return std::nullopt;
  return absorbing([&]() -> std::optional<LanArchiveTicket> {
    const json claims = openEnvelope(key, ticket);
    if (integer(claims, "v") != 1) return std::nullopt;
    const bool write = expected == LanArchiveMode::write;
    if (requiredText(claims, "mode") != (write ? "write" : "read")) return std::nullopt;
    LanArchiveTicket t;
    t.folderLocalId = requiredText(claims, "folder_local_id");
    const bool inbox = isTrue(claims, "inbox");
    if (inbox ? !(write && t.folderLocalId.empty()) : t.folderLocalId.empty()) return std::nullopt;
    if (utf16Length(t.folderLocalId) > 128) return std::nullopt;
    const std::int64_t exp = integer(claims, "exp");
    t.limits = {integer(claims, "max_files"), integer(claims, "max_depth"), integer(claims, "max_bytes")};
    if (t.limits.maxFiles < 1 || t.limits.maxFiles > 10000 || t.limits.maxDepth < 1 || t.limits.maxDepth > 32 ||
        t.limits.maxBytes < 0 || t.limits.maxBytes > 34359738368LL || exp <= nowMs)
      return std::nullopt;
    if (!write) {
      t.prefix = requiredText(claims, "prefix");
      if (!t.prefix.empty() && !archivePath(t.prefix, t.limits.maxDepth)) return std::nullopt;
      return t;
    }
    t.taskId = integer(claims, "task_id");
    t.rootName = requiredText(claims, "root_name");
    t.destinationPath = requiredText(claims, "destination_path");
    t.totalBytes = integer(claims, "total_bytes");
    const std::string policy = requiredText(claims, "conflict_policy");
    if (t.taskId < 1 || !archiveComponent(t.rootName)) return std::nullopt;
    if (inbox && !t.destinationPath.empty()) return std::nullopt;
    if (!t.destinationPath.empty() && !archivePath(t.destinationPath, t.limits.maxDepth)) return std::nullopt;
    if (t.totalBytes < 0 || t.totalBytes > t.limits.maxBytes) return std::nullopt;
    if (policy == "rename")
      t.conflictPolicy = RemoteTransferConflictPolicy::rename;
    else if (policy == "overwrite")
      t.conflictPolicy = RemoteTransferConflictPolicy::overwrite;
    else if (policy == "ask")
      t.conflictPolicy = RemoteTransferConflictPolicy::ask;
    else
      return std::nullopt;
    const json* sender = claim(claims, "sender_name");
    t.senderName = sender && sender->is_string() ? sender->get<std::string>() : std::string();
    t.inbox = inbox;
    return t;
  });
}

std::optional<LanThumbnailTicket> LanThumbnailTicket::verify(std::string_view ticket, std::string_view key,
                                                             std::int64_t nowMs) {
  if (key.empty() || ticket.size() > kLanTicketMaxLength) return std::nullopt;
  return absorbing([&]() -> std::optional<LanThumbnailTicket> {
    const json claims = openEnvelope(key, ticket);
    const json* v = claim(claims, "v");
    if (!v || !v->is_number() || v->get<double>() != 1.0) return std::nullopt;
    if (requiredText(claims, "mode") != "thumbnail") return std::nullopt;
    LanThumbnailTicket t{requiredText(claims, "folder_local_id"), requiredText(claims, "prefix"),
                         text(claims, "single_path")};
    const std::int64_t exp = integer(claims, "exp");
    const std::size_t idLength = utf16Length(t.folderLocalId);
    if (idLength < 1 || idLength > 128) return std::nullopt;
    // Valid for at most 16 minutes ahead.
    if (exp <= nowMs || exp > nowMs + 960000) return std::nullopt;
    if (!t.prefix.empty() && !archivePath(t.prefix, 32)) return std::nullopt;
    if (!t.singlePath.empty() && !(t.prefix.empty() && archiveComponent(t.singlePath))) return std::nullopt;
    return t;
  });
}

bool LanThumbnailTicket::allows(std::string_view path,
                                const std::function<bool(std::string_view)>& hasThumbnailKind) const {
  if (!archivePath(path, 32) || !hasThumbnailKind || !hasThumbnailKind(path)) return false;
  if (!singlePath.empty()) return path == singlePath;
  const std::size_t slash = path.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  return parent == prefix;
}

}  // namespace velmora
