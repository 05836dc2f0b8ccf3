#include "service_verifier.h"

#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <set>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive_rules.h"
#include "file_checks.h"
#include "updater_error.h"

namespace orvane {

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// 1 to 5 digits, no leading zero (a single "0" is allowed), at most 65535.
bool versionNumber(const std::string& s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  if (s.size() > 1 && s[0] == '0') return false;
  return std::stoul(s) <= 65535;
}

bool lowerHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::optional<std::vector<unsigned char>> decodeBase64Strict(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after "="
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    std::uint32_t bits = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                         (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    if (padding == 2 && (v[1] & 0x0F) != 0) return std::nullopt;
    if (padding == 1 && (v[2] & 0x03) != 0) return std::nullopt;
    out.push_back(static_cast<unsigned char>(bits >> 16));
    if (padding < 2) out.push_back(static_cast<unsigned char>(bits >> 8));
    if (padding < 1) out.push_back(static_cast<unsigned char>(bits));
  }
  return out;
}

std::array<unsigned char, 32> LoadManufacturerKey(const std::string& keyBase64) {
  if (sodium_init() < 0) throw UpdateError("cannot initialise libsodium");
  auto bytes = decodeBase64Strict(keyBase64);
  if (!bytes) throw UpdateError("invalid signature encoding");
  if (bytes->size() != 32) throw UpdateError("invalid signature length");
  if (crypto_core_ed25519_is_valid_point(bytes->data()) != 1) throw UpdateError("invalid manufacturer public key");
  std::array<unsigned char, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::string serviceSignedMessage(const std::string& version, const std::string& sha256) {
  return "OrvaneAssistant windows-service-v1\nprod\n" + version + "\n" + sha256 + "\n";
}

void VerifyServiceUpdateSignature(const std::string& keyBase64, const std::string& version, const std::string& sha256,
                                  const std::string& signature) {
  auto key = LoadManufacturerKey(keyBase64);
  auto plus = version.find('+');
  if (plus == std::string::npos) throw UpdateError("invalid update version");
  std::string core = version.substr(0, plus), build = version.substr(plus + 1);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = core.find('.', start);
    parts.push_back(core.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  bool ok = parts.size() == 3 && versionNumber(build) && build != "0" && lowerHex64(sha256);
  for (const auto& p : parts) ok = ok && versionNumber(p);
  if (!ok) throw UpdateError("invalid service update identity");
  std::string message = serviceSignedMessage(version, sha256);
  auto sig = decodeBase64Strict(signature);
  if (!sig) throw UpdateError("invalid signature encoding");
  if (sig->size() != 64) throw UpdateError("invalid signature length");
  // libsodium's verification is the strict form: canonical s, no small-order R or key, and
  // the recomputed R compared byte for byte.
  if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  key.data()) != 0)
    throw UpdateError("manufacturer signature does not match");
}

void VerifyServicePackage(const std::string& sha256, const std::string& pathText, std::ostream& lines) {
  fs::path path(pathText);
  bool canonical = path.is_absolute();
  for (const auto& part : path) canonical = canonical && part != "..";
  if (!canonical) throw UpdateError("service package path must be absolute and canonical");
  CheckFileType(path, false);
  for (fs::path folder = path.parent_path();; folder = folder.parent_path()) {
    CheckFileType(folder, true);
    if (folder == folder.parent_path()) break;
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) throw UpdateError("reparse package");
    throw lastOsError();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw lastOsError();
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > kOneGiB)
    throw UpdateError("invalid protected package size");
  if (sha256Hex(fd.get()) != sha256) throw UpdateError("service package SHA-256 mismatch");
  auto zip = OpenZipReadOnly(fd.get());
  std::uint64_t budget = kOneGiB;
  std::set<std::string> seen;
  forEachArchiveMember(zip.get(), {1, 4096, "invalid service archive file count"}, [&](const ArchiveMember& member) {
    const std::string& name = member.name();
    CheckArchivePath(name);
    const std::uint64_t size = member.size();
    bool allowed = true;
    for (char c : name)
      allowed = allowed && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                            c == '.' || c == '/' || c == '+' || c == '-');
    if (member.isFolder() || member.isLink() || !seen.insert(foldAscii(name)).second || size > budget || !allowed)
      throw UpdateError("unsafe protected archive member");
    budget -= size;
    Sha256Stream sha;
    const bool whole = member.read(size, [&sha](const unsigned char* data, std::size_t n) { sha.add(data, n); });
    if (!whole) throw UpdateError("protected archive member has an invalid size");
    lines << sha.hex() << "  " << name << "\n";
  });
}

}  // namespace orvane
