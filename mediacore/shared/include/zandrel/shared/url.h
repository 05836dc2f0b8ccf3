#pragma once
// URLs as browsers read them: the parsing and serialising rules of the URL Standard for the
// schemes the media library meets (special schemes with hosts, opaque paths for the rest).
// Hosts of special URLs go through IDNA (UTS #46, non-transitional), IPv4 and IPv6 forms are
// normalised. Input is untrusted; every failure is a plain "no URL".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zandrel {

struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised: ASCII domain, dotted IPv4, or "[v6]"
  std::optional<uint16_t> port;     // absent: none given, or the scheme's default
  std::string path;                 // serialised path ("/a/b"), or the opaque path
  bool opaque_path = false;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  bool special() const;
  std::string href() const;
  // The port requests go to: the given one, else the scheme's default (0 when none).
  uint16_t port_or_default() const;
  // Without userinfo, query and fragment: what may be written to a log.
  std::string loggable() const;
  // Without userinfo and fragment (a Referer); `origin_only` keeps only scheme, host, port.
  std::string referrer(bool origin_only) const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }
};

// Parses `input` as an absolute URL, or as a reference relative to `base`.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Tuple origins (scheme, host, port) of http, https, ws, wss and ftp URLs; any other URL has an
// opaque origin, which equals no other URL's.
bool same_origin(const Url& a, const Url& b);

// The domain-to-ASCII step of the host parser (UTS #46 through ICU); nothing on failure.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace zandrel
