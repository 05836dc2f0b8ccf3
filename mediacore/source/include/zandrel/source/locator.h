#pragma once
// Entry of the media sources: turns a load's locator or a host-implemented byte stream
// into an opened source.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "zandrel/source/byte_source.h"
#include "zandrel/source/local_file_source.h"
#include "zandrel/source/url_refresh.h"

namespace zandrel {

struct SourceCacheConfig {
  std::optional<std::string> directory;
  uint64_t max_disk_bytes = 0;
  uint64_t max_memory_bytes = 0;
  uint32_t block_size_bytes = 0;
  uint32_t prefetch_blocks = 0;
};

// The host's byte stream as the media sources see it; reads report failures as Message.
class HostDataSource {
 public:
  virtual ~HostDataSource() = default;
  virtual SourceResult<size_t> read_at(uint64_t offset, uint8_t* dst, size_t len) = 0;
  virtual std::optional<uint64_t> size() = 0;
  virtual bool is_seekable() = 0;
  virtual void cancel() = 0;
};

class CustomSourceAdapter final : public ByteSource {
 public:
  CustomSourceAdapter(std::shared_ptr<HostDataSource> host, CancelToken token)
      : host_(std::move(host)), token_(std::move(token)) {}
  SourceResult<size_t> read_at(uint64_t offset, uint8_t* dst, size_t len) override;
  SourceResult<size_t> read_at_with_token(uint64_t offset, uint8_t* dst, size_t len, const CancelToken& token) override;
  std::optional<CancelToken> cancel_token() override { return token_.clone(); }
  std::optional<uint64_t> size() override { return host_->size(); }
  bool is_seekable() override { return host_->is_seekable(); }
  void cancel() override;
  void interrupt() override { host_->cancel(); }

 private:
  std::shared_ptr<HostDataSource> host_;
  CancelToken token_;
};

// Where the block cache goes in front of a source, and with which settings.
struct BlockCachePlacement {
  SourceCacheConfig config;
  std::optional<std::string> cache_key;
  bool http_transport = false;
  bool playlist = false;
  bool mounted_file = false;
};

struct HttpLocator {
  std::string uri;
  std::map<std::string, std::string> headers;
  std::optional<std::string> cache_key;
  std::shared_ptr<UrlRefresher> refresher;
  bool primary = true;
};

// What the HTTP(S) opener hands back: the source, the URL of the final answer after
// redirects, and whether the answer had an HLS content type.
struct HttpOpened {
  SharedSource source;
  std::string effective_url;
  bool hls_content = false;
};

// Kinds built by other parts of the media sources plug in here.
struct SourceFactories {
  // Opens an HTTP(S) locator (already checked to be an absolute URL).
  std::function<SourceResult<HttpOpened>(const HttpLocator&, CancelToken)> open_http;
  // Puts a block cache in front of a source; absent: the source is used uncached.
  std::function<SharedSource(const BlockCachePlacement&, SharedSource)> block_cache;
  NetworkPathProbe network_probe = is_network_path;
};
SourceFactories& source_factories();
// The factories of this build: HTTP(S) sources and the block cache.
SourceFactories default_source_factories();

struct MediaLocator {
  std::string uri;
  std::map<std::string, std::string> headers;
};

SourceResult<OpenedSource> open_media_source(const SourceCacheConfig& config, MediaLocator locator,
                                             std::optional<std::string> cache_key,
                                             std::shared_ptr<UrlRefresher> refresher, CancelToken token);
SourceResult<OpenedSource> open_secondary_source(const SourceCacheConfig& config, MediaLocator locator,
                                                 std::optional<std::string> cache_key,
                                                 std::shared_ptr<UrlRefresher> refresher, CancelToken token);
OpenedSource open_custom_source(const SourceCacheConfig& config, std::shared_ptr<HostDataSource> host, std::string hint,
                                std::optional<std::string> cache_key, CancelToken token);

// file URL to path: the percent-decoded path for an empty or "localhost" host. A URL that
// names any other host is refused as not a local file ("//host/..." would be opened as a local
// path here); a URL without a usable path as "invalid file URL".
SourceResult<std::string> file_url_to_path(const std::string& uri);
inline constexpr const char* kInvalidFileUrl = "invalid file URL";
inline constexpr const char* kFileUrlNotLocal = "file URL does not name a local file";
// An absolute http(s) URL with a host, by the URL Standard's parser.
bool valid_http_url(const std::string& uri);
// The path and the query of an absolute URL (without '?' and '#').
std::string url_path(const std::string& url);
std::string url_query(const std::string& url);
// The last "/"-piece of the locator's path, or of the effective URL's path when that is empty.
std::string http_hint(const std::string& locator_url, const std::string& effective_url);
// Secondary sources: the first query pair "format" with a subtitle kind extends the hint.
std::string apply_format_rule(const std::string& hint, const std::string& locator_url);
bool is_hls(bool hls_content, const std::string& locator_url, const std::string& effective_url);

}  // namespace zandrel
