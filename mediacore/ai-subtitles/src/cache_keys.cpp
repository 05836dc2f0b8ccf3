#include "zandrel/ai_subtitles/cache_keys.h"

#include <memory>
#include <openssl/evp.h>

#include "zandrel/shared/unicode_text.h"

namespace zandrel {

namespace {

void put_le64(unsigned char* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 0x20);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 0x20);
    if (x != y) return false;
  }
  return true;
}

std::string piece_case(std::string_view piece, bool first) {
  if (first) return unicode::lower_text(piece);
  const size_t chars = unicode::char_count(piece);
  if (chars == 2) return unicode::upper_text(piece);
  if (chars == 4) {
    size_t i = 0;
    unicode::next_char(piece, i);
    return unicode::upper_text(piece.substr(0, i)) + unicode::lower_text(piece.substr(i));
  }
  return unicode::lower_text(piece);
}

}  // namespace

std::string track_cache_key(std::string_view base, const std::vector<Cue>& cues) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  for (const Cue& c : cues) {
    unsigned char head[24];
    put_le64(head, static_cast<uint64_t>(c.start_ms));
    put_le64(head + 8, static_cast<uint64_t>(c.end_ms));
    put_le64(head + 16, c.text.size());
    EVP_DigestUpdate(ctx.get(), head, sizeof head);
    EVP_DigestUpdate(ctx.get(), c.text.data(), c.text.size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static const char* hex = "0123456789abcdef";
  std::string key = "ai:track:v1:";
  for (unsigned i = 0; i < length; ++i) {
    key += hex[digest[i] >> 4];
    key += hex[digest[i] & 15];
  }
  key += ':';
  key += base;
  return key;
}

std::optional<std::string> normalize_language_tag(const std::optional<std::string>& tag) {
  if (!tag) return std::nullopt;
  std::string t(unicode::trim(*tag));
  if (t.empty()) return std::nullopt;
  for (char& c : t)
    if (c == '_') c = '-';
  if (ascii_iequals(t, "auto")) return std::nullopt;
  std::string out;
  size_t at = 0;
  bool first = true;
  while (true) {
    const size_t dash = t.find('-', at);
    const std::string_view piece =
        std::string_view(t).substr(at, dash == std::string::npos ? std::string::npos : dash - at);
    out += piece_case(piece, first);
    first = false;
    if (dash == std::string::npos) break;
    out += '-';
    at = dash + 1;
  }
  return out;
}

std::string variant_key(const std::optional<std::string>& source, const std::optional<std::string>& target) {
  std::string key = normalize_language_tag(source).value_or("auto");
  if (auto t = normalize_language_tag(target)) key += "->" + *t;
  return key;
}

}  // namespace zandrel
