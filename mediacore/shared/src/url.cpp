#include "zandrel/shared/url.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unicode/uidna.h>
#include <vector>

namespace zandrel {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}
bool special_scheme(std::string_view s) { return default_port(s) >= 0 || s == "file"; }

// Percent-encode sets of the standard, as predicates over one byte.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case Set::C0:
      return false;
    case Set::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case Set::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}' ||
             c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' ||
             c == '^' || c == '|';
  }
  return true;
}

void encode_into(std::string& out, std::string_view in, Set set) {
  static const char* kHex = "0123456789ABCDEF";
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool forbidden_host_cp(char c) {
  static const char* kForbidden = " #/:<>?@[\\]^|";
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || std::strchr(kForbidden, c) != nullptr;
}
bool forbidden_domain_cp(char c) {
  auto u = static_cast<unsigned char>(c);
  return forbidden_host_cp(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// IPv6 ------------------------------------------------------------------------------------

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  if (p < in.size() && in[p] == ':') {
    if (p + 1 >= in.size() || in[p + 1] != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (in[p] == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < in.size() && is_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (p < in.size() && in[p] == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<size_t>(length);
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (p < in.size()) {
        int v4 = -1;
        if (seen > 0) {
          if (in[p] == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (p >= in.size() || !is_digit(in[p])) return std::nullopt;
        while (p < in.size() && is_digit(in[p])) {
          int n = in[p] - '0';
          if (v4 == -1) {
            v4 = n;
          } else if (v4 == 0) {
            return std::nullopt;
          } else {
            v4 = v4 * 10 + n;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        a[static_cast<size_t>(piece)] = static_cast<uint16_t>(a[static_cast<size_t>(piece)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (p < in.size() && in[p] == ':') {
      ++p;
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    a[static_cast<size_t>(piece++)] = static_cast<uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[static_cast<size_t>(piece)], a[static_cast<size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static const char* kHex = "0123456789abcdef";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[static_cast<size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    uint16_t v = a[static_cast<size_t>(i)];
    char buf[5];
    int n = 0;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 15;
      if (d || started || shift == 0) {
        buf[n++] = kHex[d];
        started = true;
      }
    }
    out.append(buf, static_cast<size_t>(n));
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// IPv4 ------------------------------------------------------------------------------------

// A number of the IPv4 parser (decimal, 0x hex, 0 octal); nothing when it is not one.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // far beyond 2^32: stays a failure below
  }
  return v;
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

// nullopt: failure.
std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((ipv4 >> (8 * i)) & 255);
    if (i) out += '.';
  }
  return out;
}

std::optional<std::string> parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return serialize_ipv6(*v6);
  }
  if (not_special) {
    for (char c : input)
      if (forbidden_host_cp(c)) return std::nullopt;
    std::string out;
    encode_into(out, input, Set::C0);
    return out;
  }
  std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (char c : *ascii)
    if (forbidden_domain_cp(c)) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Paths -----------------------------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4) {
    std::string l;
    for (char c : s) l += lower(c);
    return l == ".%2e" || l == "%2e.";
  }
  if (s.size() == 6) {
    std::string l;
    for (char c : s) l += lower(c);
    return l == "%2e%2e";
  }
  return false;
}
bool windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

struct PathBuilder {
  std::vector<std::string> segments;
  bool file = false;
  void shorten() {
    if (file && segments.size() == 1 && windows_drive_letter(segments[0], true)) return;
    if (!segments.empty()) segments.pop_back();
  }
  // Appends the pieces of `in` (already without its leading separator).
  void add(std::string_view in, bool special) {
    size_t start = 0;
    for (size_t i = 0; i <= in.size(); ++i) {
      bool sep = i == in.size() || in[i] == '/' || (special && in[i] == '\\');
      if (!sep) continue;
      std::string_view seg = in.substr(start, i - start);
      bool last = i == in.size();
      if (double_dot(seg)) {
        shorten();
        if (last) segments.emplace_back();
      } else if (single_dot(seg)) {
        if (last) segments.emplace_back();
      } else {
        std::string enc;
        encode_into(enc, seg, Set::Path);
        if (file && segments.empty() && windows_drive_letter(enc, false)) enc[1] = ':';
        segments.push_back(std::move(enc));
      }
      start = i + 1;
    }
  }
  std::string str() const {
    std::string out;
    for (auto& s : segments) out += "/" + s;
    return out;
  }
};

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  size_t start = 1;
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string_view trim_c0(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

// Splits off "?query" and "#fragment" of the rest of the input.
void take_query_fragment(std::string_view& rest, Url& u) {
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    std::string f;
    encode_into(f, rest.substr(hash + 1), Set::Fragment);
    u.fragment = std::move(f);
    rest = rest.substr(0, hash);
  }
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    std::string query;
    encode_into(query, rest.substr(q + 1), u.special() ? Set::SpecialQuery : Set::Query);
    u.query = std::move(query);
    rest = rest.substr(0, q);
  }
}

bool parse_authority(std::string_view auth, Url& u) {
  auto at = auth.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    auto colon = info.find(':');
    encode_into(u.username, info.substr(0, colon), Set::Userinfo);
    if (colon != std::string_view::npos) encode_into(u.password, info.substr(colon + 1), Set::Userinfo);
    auth = auth.substr(at + 1);
  }
  // The port follows the last ':' outside brackets.
  std::string_view host_part = auth;
  std::optional<std::string_view> port_part;
  bool inside = false;
  for (size_t i = 0; i < auth.size(); ++i) {
    if (auth[i] == '[') inside = true;
    if (auth[i] == ']') inside = false;
    if (auth[i] == ':' && !inside) {
      host_part = auth.substr(0, i);
      port_part = auth.substr(i + 1);
      break;
    }
  }
  bool special = u.special();
  if (host_part.empty()) {
    if (special && u.scheme != "file") return false;
    if (at != std::string_view::npos || port_part) return false;
    u.host = "";
  } else {
    auto h = parse_host(host_part, !special);
    if (!h) return false;
    u.host = std::move(*h);
  }
  if (port_part && !port_part->empty()) {
    if (u.scheme == "file") return false;
    uint32_t port = 0;
    for (char c : *port_part) {
      if (!is_digit(c)) return false;
      port = port * 10 + static_cast<uint32_t>(c - '0');
      if (port > 65535) return false;
    }
    if (static_cast<int>(port) != default_port(u.scheme)) u.port = static_cast<uint16_t>(port);
  }
  if (u.scheme == "file" && u.host == "localhost") u.host = "";
  return true;
}

}  // namespace

bool Url::special() const { return special_scheme(scheme); }

uint16_t Url::port_or_default() const {
  if (port) return *port;
  int d = default_port(scheme);
  return d < 0 ? 0 : static_cast<uint16_t>(d);
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::loggable() const {
  Url c = *this;
  c.username.clear();
  c.password.clear();
  c.query.reset();
  c.fragment.reset();
  return c.href();
}

std::string Url::referrer(bool origin_only) const {
  Url c = *this;
  c.username.clear();
  c.password.clear();
  c.fragment.reset();
  if (origin_only) {
    c.path = "/";
    c.query.reset();
  }
  return c.href();
}

bool same_origin(const Url& a, const Url& b) {
  if (&a == &b) return true;
  if (default_port(a.scheme) < 0 || default_port(b.scheme) < 0) return false;  // opaque origins
  return a.scheme == b.scheme && a.host == b.host && a.port_or_default() == b.port_or_default();
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  if (domain.empty()) return std::nullopt;
  UErrorCode err = U_ZERO_ERROR;
  static UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &err);
  if (!idna) return std::nullopt;
  err = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out(domain.size() * 4 + 64, '\0');
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<size_t>(n) + 1);
    err = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &err);
  }
  if (U_FAILURE(err)) return std::nullopt;
  // CheckHyphens and VerifyDnsLength are off in the URL Standard.
  uint32_t ignored = UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                     UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if (info.errors & ~ignored) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Url> parse_url(std::string_view raw, const Url* base) {
  std::string cleaned;
  for (char c : trim_c0(raw))
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  std::string_view in = cleaned;
  Url u;
  // Scheme.
  size_t i = 0;
  bool has_scheme = false;
  if (!in.empty() && is_alpha(in[0])) {
    i = 1;
    while (i < in.size() && (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) ++i;
    if (i < in.size() && in[i] == ':') has_scheme = true;
  }
  std::string_view rest;
  if (has_scheme) {
    for (size_t k = 0; k < i; ++k) u.scheme += lower(in[k]);
    rest = in.substr(i + 1);
  } else {
    if (!base) return std::nullopt;
    rest = in;
  }
  auto is_sep = [&](char c) { return c == '/' || (u.special() && c == '\\'); };
  auto parse_path_part = [&](std::string_view p, PathBuilder& pb) {
    take_query_fragment(p, u);
    if (!p.empty() && is_sep(p[0])) p.remove_prefix(1);
    pb.add(p, u.special());
    u.path = pb.str();
    if (u.path.empty() && u.special()) u.path = "/";
    return true;
  };
  auto authority_then_path = [&](std::string_view after) -> bool {
    size_t end = 0;
    while (end < after.size() && !is_sep(after[end]) && after[end] != '?' && after[end] != '#') ++end;
    if (!parse_authority(after.substr(0, end), u)) return false;
    PathBuilder pb;
    pb.file = u.scheme == "file";
    std::string_view p = after.substr(end);
    return parse_path_part(p, pb);
  };

  if (has_scheme &&
      !(base && base->scheme == u.scheme && u.special() && u.scheme != "file" && !rest.empty() && !is_sep(rest[0]))) {
    if (u.special()) {
      size_t s = 0;
      while (s < rest.size() && is_sep(rest[s])) ++s;
      if (u.scheme == "file") {
        if (s >= 2) {
          if (!authority_then_path(rest.substr(2))) return std::nullopt;
        } else {
          u.host = "";
          PathBuilder pb;
          pb.file = true;
          parse_path_part(rest, pb);
        }
      } else if (!authority_then_path(rest.substr(s))) {
        return std::nullopt;
      }
      return u;
    }
    if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
      if (!authority_then_path(rest.substr(2))) return std::nullopt;
      if (u.path.empty() && (u.query || u.fragment)) u.path = "";
      return u;
    }
    if (!rest.empty() && rest[0] == '/') {
      PathBuilder pb;
      parse_path_part(rest, pb);
      return u;
    }
    // Opaque path.
    take_query_fragment(rest, u);
    u.opaque_path = true;
    encode_into(u.path, rest, Set::C0);
    return u;
  }

  // A reference relative to the base.
  if (!has_scheme) u.scheme = base->scheme;
  if (base->opaque_path) {
    if (rest.empty() || rest[0] != '#') return std::nullopt;
    Url r = *base;
    r.fragment.reset();
    std::string f;
    encode_into(f, rest.substr(1), Set::Fragment);
    r.fragment = std::move(f);
    return r;
  }
  if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
    if (!authority_then_path(rest.substr(2))) return std::nullopt;
    return u;
  }
  u.username = base->username;
  u.password = base->password;
  u.host = base->host;
  u.port = base->port;
  if (!rest.empty() && is_sep(rest[0])) {
    PathBuilder pb;
    pb.file = u.scheme == "file";
    parse_path_part(rest, pb);
    return u;
  }
  if (rest.empty() || rest[0] == '?' || rest[0] == '#') {
    u.path = base->path;
    u.query = base->query;
    if (!rest.empty() && rest[0] == '?') u.query.reset();
    take_query_fragment(rest, u);
    return u;
  }
  PathBuilder pb;
  pb.file = u.scheme == "file";
  pb.segments = split_path(base->path);
  if (!pb.segments.empty()) pb.segments.pop_back();
  take_query_fragment(rest, u);
  pb.add(rest, u.special());
  u.path = pb.str();
  if (u.path.empty()) u.path = "/";
  return u;
}

}  // namespace zandrel
