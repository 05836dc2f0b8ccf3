#include "zandrel/source/locator.h"

#include <algorithm>
#include <cctype>

#include "platform/text.h"
#include "zandrel/shared/url.h"
#include "zandrel/source/block_cache.h"
#include "zandrel/source/http_source.h"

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
      if (!p.ok()) return p.error();
      path = std::move(p.value());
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
  std::string hint = text::toValidUtf8(path);
  return OpenedSource{std::move(hint), path, source};
}

}  // namespace

SourceFactories default_source_factories() {
  SourceFactories f;
  f.open_http = [](const HttpLocator& l, CancelToken token) -> SourceResult<HttpOpened> {
    // A refresh handle only with both a cache key and a provider.
    std::optional<UrlRefreshHandle> refresh;
    if (l.cache_key && l.refresher) refresh = UrlRefreshHandle{*l.cache_key, l.refresher};
    auto opened = open_http_source(l.uri, l.headers, std::move(refresh), std::move(token));
    if (!opened.ok()) return opened.error();
    auto& s = opened.value();
    return HttpOpened{s, s->effective_url().href(), s->hls_content()};
  };
  f.block_cache = [](const BlockCachePlacement& p, SharedSource s) -> SharedSource {
    std::shared_ptr<HttpSource> transport;
    if (p.http_transport) transport = std::dynamic_pointer_cast<HttpSource>(s);
    return new_block_cache(std::move(s), std::move(transport), p.cache_key, p.config, p.playlist, p.mounted_file);
  };
  return f;
}

SourceFactories& source_factories() {
  static SourceFactories f = default_source_factories();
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

SourceResult<std::string> file_url_to_path(const std::string& uri) {
  auto sep = uri.find("://");
  if (sep == std::string::npos) return SourceError::text(kInvalidFileUrl);
  std::string rest = uri.substr(sep + 3);
  auto cut = rest.find_first_of("?#");
  if (cut != std::string::npos) rest = rest.substr(0, cut);
  auto slash = rest.find('/');
  if (slash == std::string::npos) return SourceError::text(kInvalidFileUrl);
  std::string host = rest.substr(0, slash);
  auto decoded = text::percentDecode(rest.substr(slash));
  if (!decoded || !valid_utf8_text(*decoded) || decoded->find('\0') != std::string::npos)
    return SourceError::text(kInvalidFileUrl);
  if (host.empty() || iequals(host, "localhost")) return std::move(*decoded);
  if (host.find_first_of("@:[] ") != std::string::npos) return SourceError::text(kInvalidFileUrl);
  // Another machine's file: no local path reaches it (a leading "//" is the root here).
  return SourceError::text(kFileUrlNotLocal);
}

bool valid_http_url(const std::string& uri) {
  auto u = parse_url(uri);
  return u && (u->scheme == "http" || u->scheme == "https") && u->host && !u->host->empty();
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
