#include "zandrel/source/locator.h"

#include <algorithm>
#include <cctype>

#include "platform/text.h"

namespace zandrel {
namespace {

bool iequals(const std::string& a, const char* b) {
  size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

bool valid_utf8_text(const std::string& s) { return text::isValidUtf8(s); }

SourceResult<OpenedSource> open_locator(const SourceCacheConfig& config, MediaLocator locator,
                                        std::optional<std::string> cache_key, std::shared_ptr<UrlRefresher> refresher,
                                        CancelToken token, bool primary) {
  if (token.is_cancelled()) return SourceError::cancelled();
  std::string path = locator.uri;
  auto sep = locator.uri.find("://");
  if (sep != std::string::npos) {
    std::string scheme = locator.uri.substr(0, sep);
    if (iequals(scheme, "http") || iequals(scheme, "https")) {
      if (!valid_http_url(locator.uri)) return SourceError::text("invalid HTTP URL");
      auto& f = source_factories();
      if (!f.open_http) return SourceError::text("HTTP(S) sources are not available in this build");
      // The refresher is used only together with a cache key.
      auto refresh = cache_key ? refresher : nullptr;
      HttpLocator http{locator.uri, std::move(locator.headers), cache_key, refresh, primary};
      auto opened = f.open_http(http, std::move(token));
      if (!opened.ok()) return opened.error();
      auto& h = opened.value();
      std::string hint = http_hint(locator.uri, h.effective_url);
      if (!primary) hint = apply_format_rule(hint, locator.uri);
      SharedSource source = h.source;
      if (primary && f.block_cache) {
        BlockCachePlacement p;
        p.config = config;
        p.cache_key = cache_key;
        p.http_transport = true;
        p.playlist = is_hls(h.hls_content, locator.uri, h.effective_url);
        source = f.block_cache(p, source);
      }
      return OpenedSource{std::move(hint), std::nullopt, std::move(source)};
    }
    if (iequals(scheme, "file")) {
      auto p = file_url_to_path(locator.uri);
      if (!p) return SourceError::text("invalid file URL");
      path = *p;
    }
  }
  auto& f = source_factories();
  auto opened = open_local_file(path, std::move(token), f.network_probe);
  if (!opened.ok()) return opened.error();
  auto local = opened.value();
  SharedSource source = local;
  if (primary && local->has_reader() && f.block_cache) {
    BlockCachePlacement p;
    p.config = config;
    p.config.directory.reset();
    p.config.max_memory_bytes = std::max<uint64_t>(config.max_memory_bytes, 8388608);
    p.config.block_size_bytes = 524288;
    p.config.prefetch_blocks = 0;
    p.mounted_file = true;
    source = f.block_cache(p, source);
  }
  std::string hint = valid_utf8_text(path) ? path : std::string();
  if (hint.empty() && !path.empty()) {
    for (unsigned char c : path) hint += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return OpenedSource{hint, path, source};
}

}  // namespace

SourceFactories& source_factories() {
  static SourceFactories f;
  return f;
}

SourceResult<size_t> CustomSourceAdapter::read_at(uint64_t offset, uint8_t* dst, size_t len) {
  if (token_.is_cancelled()) return SourceError::cancelled();
  return host_->read_at(offset, dst, len);
}

SourceResult<size_t> CustomSourceAdapter::read_at_with_token(uint64_t offset, uint8_t* dst, size_t len,
                                                             const CancelToken& token) {
  if (token.is_cancelled() || token_.is_cancelled()) return SourceError::cancelled();
  return host_->read_at(offset, dst, len);
}

void CustomSourceAdapter::cancel() {
  token_.cancel();
  host_->cancel();
}

std::optional<std::string> file_url_to_path(const std::string& uri) {
  auto sep = uri.find("://");
  if (sep == std::string::npos) return std::nullopt;
  std::string rest = uri.substr(sep + 3);
  auto cut = rest.find_first_of("?#");
  if (cut != std::string::npos) rest = rest.substr(0, cut);
  auto slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string host = rest.substr(0, slash);
  auto decoded = text::percentDecode(rest.substr(slash));
  if (!decoded || !valid_utf8_text(*decoded) || decoded->find('\0') != std::string::npos) return std::nullopt;
  if (host.empty() || iequals(host, "localhost")) return *decoded;
  // A NUL would end the path early when it is opened: "//a\0b/x" is not the share it names.
  if (host.find_first_of(std::string_view("@:[] \0", 6)) != std::string::npos) return std::nullopt;
  return "//" + host + *decoded;
}

bool valid_http_url(const std::string& uri) {
  auto sep = uri.find("://");
  if (sep == std::string::npos) return false;
  std::string rest = uri.substr(sep + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return false;
  std::string port;
  if (authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos || close == 1) return false;
    for (char c : authority.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    std::string host = authority.substr(0, colon);
    if (host.empty()) return false;
    for (char c : host) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == '[' || c == ']' || c == '<' || c == '>' || c == '\\' ||
          c == '^' || c == '|')
        return false;
    }
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (std::stoul(port) > 65535) return false;
  }
  return true;
}

std::string url_path(const std::string& url) {
  auto sep = url.find("://");
  size_t start = sep == std::string::npos ? 0 : sep + 3;
  size_t end_authority = url.find_first_of("/?#", start);
  if (end_authority == std::string::npos || url[end_authority] != '/') return "/";
  size_t end = url.find_first_of("?#", end_authority);
  return url.substr(end_authority, end == std::string::npos ? std::string::npos : end - end_authority);
}

std::string url_query(const std::string& url) {
  auto q = url.find('?');
  if (q == std::string::npos) return "";
  auto hash = url.find('#', q);
  if (hash != std::string::npos && hash < q) return "";
  return url.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
}

namespace {

std::string last_piece(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// HTML form decoding: '+' is a space, valid escapes are decoded, others kept as they are.
std::string form_decode(const std::string& s) {
  return *text::percentDecode(s, {.plusIsSpace = true, .keepInvalidEscapes = true});
}

bool ends_with_m3u8(const std::string& path) {
  std::string lower;
  for (char c : path) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.size() >= 5 && lower.compare(lower.size() - 5, 5, ".m3u8") == 0;
}

}  // namespace

std::string http_hint(const std::string& locator_url, const std::string& effective_url) {
  std::string piece = last_piece(url_path(locator_url));
  if (!piece.empty()) return piece;
  return last_piece(url_path(effective_url));
}

std::string apply_format_rule(const std::string& hint, const std::string& locator_url) {
  std::string query = url_query(locator_url);
  size_t pos = 0;
  while (pos <= query.size() && !query.empty()) {
    size_t amp = query.find('&', pos);
    std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    pos = amp == std::string::npos ? query.size() + 1 : amp + 1;
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : form_decode(pair.substr(eq + 1));
    if (name != "format") continue;
    if (value != "srt" && value != "ass" && value != "ssa" && value != "vtt" && value != "sup") continue;
    std::string last = last_piece(hint);
    auto dot = last.rfind('.');
    if (dot != std::string::npos && dot != 0 && iequals(last.substr(dot + 1), value.c_str())) return hint;
    return hint + "." + value;
  }
  return hint;
}

bool is_hls(bool hls_content, const std::string& locator_url, const std::string& effective_url) {
  return hls_content || ends_with_m3u8(url_path(locator_url)) ||
         (!effective_url.empty() && ends_with_m3u8(url_path(effective_url)));
}

SourceResult<OpenedSource> open_media_source(const SourceCacheConfig& config, MediaLocator locator,
                                             std::optional<std::string> cache_key,
                                             std::shared_ptr<UrlRefresher> refresher, CancelToken token) {
  return open_locator(config, std::move(locator), std::move(cache_key), std::move(refresher), std::move(token), true);
}

SourceResult<OpenedSource> open_secondary_source(const SourceCacheConfig& config, MediaLocator locator,
                                                 std::optional<std::string> cache_key,
                                                 std::shared_ptr<UrlRefresher> refresher, CancelToken token) {
  return open_locator(config, std::move(locator), std::move(cache_key), std::move(refresher), std::move(token), false);
}

OpenedSource open_custom_source(const SourceCacheConfig& config, std::shared_ptr<HostDataSource> host, std::string hint,
                                std::optional<std::string> cache_key, CancelToken token) {
  SharedSource source = std::make_shared<CustomSourceAdapter>(std::move(host), std::move(token));
  auto& f = source_factories();
  if (f.block_cache) {
    BlockCachePlacement p;
    p.config = config;
    p.cache_key = std::move(cache_key);
    source = f.block_cache(p, source);
  }
  return OpenedSource{std::move(hint), std::nullopt, std::move(source)};
}

}  // namespace zandrel
