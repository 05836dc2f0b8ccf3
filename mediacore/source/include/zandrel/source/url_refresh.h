#pragma once
// The host's provider of fresh signed URLs for an asset whose URL has expired.

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace zandrel {

struct RefreshedSource {
  std::string uri;
  std::map<std::string, std::string> headers;
  std::optional<std::string> cache_key;  // not used by the media sources
};

class UrlRefresher {
 public:
  virtual ~UrlRefresher() = default;
  // Asynchronous: calls `done` once, some time later and on any thread, with a replacement
  // for the same immutable asset or nothing. The default has none.
  virtual void refresh_url(const std::string& cache_key, const std::string& expired_uri, const std::string& reason,
                           std::function<void(std::optional<RefreshedSource>)> done) {
    (void)cache_key;
    (void)expired_uri;
    (void)reason;
    done(std::nullopt);
  }
};

}  // namespace zandrel
