// The path, name, address and date rules on arbitrary bytes. The first byte splits the rest into
// pieces (names, segments); the whole rest is also tried as one path, address and date.
// - decode_url_path gives a normal, safe path or InvalidPath;
// - an accepted server address (either flag) reads back from its href to the same URL, is an
//   acceptable server URL and keeps every piece of its text's path; one accepted without plain
//   HTTP is accepted with it, unchanged;
// - segments pushed onto a base never leave a raw tab, LF, CR or space in the path, nor a dot
//   segment the parser would fold, and the href reads back unchanged;
// - the natural order is antisymmetric, transitive on the pieces, and equal only for identical
//   names; normalize_path is idempotent.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the rules' test cases and exits.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "zandrel/remote_sources/paths.h"
#include "zandrel/source/http_policy.h"

using velmora::fuzz::check;
namespace remote = zandrel::remote;

namespace {

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool same_url(const zandrel::Url& a, const zandrel::Url& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.opaque_path == b.opaque_path && a.query == b.query &&
         a.fragment == b.fragment && a.href() == b.href();
}

bool folds_as_dot(std::string_view piece) {
  std::string l;
  for (char c : piece) l += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return l == "." || l == ".." || l == "%2e" || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The part of `built` after the base's path (its trailing "/" dropped): the pushed segments.
void check_pushed(const zandrel::Url& base, const remote::Outcome<zandrel::Url>& built) {
  if (!built) {
    check(built.error().kind == remote::SourcesErrorKind::InvalidPath ||
              (built.error().kind == remote::SourcesErrorKind::InvalidConfiguration && base.opaque_path),
          "a refused push of another kind");
    return;
  }
  check(!base.opaque_path, "segments pushed onto an opaque path");
  check(built->query == base.query && built->fragment == base.fragment && built->host == base.host,
        "a push changed more than the path");
  std::string_view prefix = base.path;
  if (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  const std::string_view path = built->path;
  check(path.starts_with(prefix), "a push lost the base path");
  const std::string_view added = path.substr(prefix.size());
  check(added.find_first_of("\t\n\r ") == std::string_view::npos, "a raw tab, LF, CR or space in a pushed path");
  check(!added.empty() && added[0] == '/', "a push that added no segment");
  for (const auto& piece : split(added.substr(1), '/'))
    check(!piece.empty() && !folds_as_dot(piece), "a pushed segment the parser would fold");
  const auto again = zandrel::parse_url(built->href());
  check(again && same_url(*again, *built), "a pushed URL reads back otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    for (const char* text : {"https://nas.local:5006/dav/",
                             "https://@h",
                             "https://h/?",
                             "https://h\\dav",
                             "http://10.0.0.2:8096",
                             "https://user:pw@h/",
                             "https://h/dav/../x",
                             "https://h/a/\t../b",
                             "https:h/../b",
                             "https:@h",
                             "https:///@h/",
                             "/dav/My%20Films/a.mkv",
                             "/dav/a%2Fb",
                             "/dav/%2E%2E/x",
                             "/dav/%C3",
                             "a//b/",
                             "Sun, 06 Nov 1994 08:49:37 GMT",
                             "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994",
                             "1994-11-06T10:49:37.9999+02:00",
                             "1998-12-31T23:59:60Z",
                             "2024-02-30T12:00:00Z"})
      seeds.add('\n', text);
    for (const char* names : {"Episode 9|Episode 10|ep2", "ep10|epA|A|a", "file007|file7|", "\xC3\x89|\xC3\xA9|E",
                              "I|i|\xC4\xB0"
                              "a|i\xCC\x87"
                              "z",
                              "\t..|My Films|a#1.mkv", "50%|?|`{}|\x7F\x01"})
      seeds.add('|', names);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char separator = static_cast<char>(data[0]);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string> pieces = split(text, separator);

  const std::string normal = remote::normalize_path(text);
  check(remote::normalize_path(normal) == normal, "normalize_path is not idempotent");

  if (const auto decoded = remote::decode_url_path(text)) {
    check(remote::normalize_path(*decoded) == *decoded && remote::path_is_safe(*decoded),
          "a decoded URL path that is not normal and safe");
  } else {
    check(decoded.error().kind == remote::SourcesErrorKind::InvalidPath, "a refused URL path of another kind");
  }

  zandrel::Url base = *zandrel::parse_url("https://h/dav/");
  const auto strict = remote::parse_server_address(text, false);
  const auto loose = remote::parse_server_address(text, true);
  for (const auto* accepted : {&strict, &loose}) {
    if (!*accepted) {
      check(accepted->error().kind == remote::SourcesErrorKind::InvalidConfiguration,
            "a refused address of another kind");
      continue;
    }
    const zandrel::Url& url = accepted->value();
    check(remote::is_acceptable_server_url(url, accepted == &loose), "an accepted address that is not acceptable");
    const auto again = zandrel::parse_url(url.href());
    check(again && same_url(*again, url), "an accepted address reads back otherwise");
    check(!url.query && !url.fragment, "an accepted address with a query or fragment");
    // The parser drops tabs and line breaks but no "/": unless it folded a dot piece, the path
    // has the slashes the text has after "://".
    std::string read;
    for (char c : text)
      if (c != '\t' && c != '\n' && c != '\r') read += c;
    const size_t sep = read.find("://");
    check(sep != std::string::npos, "an accepted address without \"://\"");
    const auto slashes = std::count(read.begin() + static_cast<std::ptrdiff_t>(sep) + 3, read.end(), '/');
    check(std::count(url.path.begin(), url.path.end(), '/') == std::max<std::ptrdiff_t>(slashes, 1),
          "an accepted address whose path lost or gained a piece");
    base = url;
  }
  if (strict) check(loose && same_url(strict.value(), loose.value()), "allowing plain HTTP changed an https address");

  check_pushed(base, remote::push_url_segments(base, pieces));
  check_pushed(base, remote::url_with_segments(base, {pieces.front()}, text));
  if (const auto opaque = zandrel::parse_url("mailto:x"))
    check_pushed(*opaque, remote::push_url_segments(*opaque, pieces));

  for (size_t i = 0; i < pieces.size() && i < 4; ++i) {
    for (size_t j = 0; j < pieces.size() && j < 4; ++j) {
      const auto ab = remote::compare_entry_names(pieces[i], pieces[j]);
      const auto ba = remote::compare_entry_names(pieces[j], pieces[i]);
      check((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "the natural order is not antisymmetric");
      check((ab == 0) == (pieces[i] == pieces[j]), "the natural order ties different names");
      for (size_t k = 0; k < pieces.size() && k < 4; ++k) {
        if (ab < 0 && remote::compare_entry_names(pieces[j], pieces[k]) < 0)
          check(remote::compare_entry_names(pieces[i], pieces[k]) < 0, "the natural order is not transitive");
      }
    }
  }

  (void)zandrel::parse_http_date_ms(text);
  return 0;
}
