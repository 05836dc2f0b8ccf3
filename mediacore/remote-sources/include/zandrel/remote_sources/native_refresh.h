#pragma once
// The native renewal of the playable links a resolve handed out: a context holds a copy of the
// call's credentials, the client's backend (shared, so it outlives the client) and one target
// per cache key, and renews a refused link by the rules of the server's kind without the host.
//
// Every failure is an absent source; nothing else reaches the caller. Renewals of one key are
// serialised by that target's lock, renewals of different keys run side by side. Dropping a
// renewal (its cancellation) is safe at every wait and leaves its target as it was.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zandrel/remote_sources/dispatch.h"
#include "zandrel/remote_sources/media_server.h"
#include "zandrel/remote_sources/records.h"
#include "zandrel/shared/async_mutex.h"
#include "zandrel/source/url_refresh.h"

namespace zandrel::remote {

struct NativeRefreshContext {
  // One renewable source. Every field but the lock is read and written only under it.
  struct Target {
    enum class Kind { file, stream };
    AsyncMutex lock;
    ResolvedSource current;
    Kind kind = Kind::file;
    RemoteMediaEntry entry;                   // file targets: the entry the source came from
    std::optional<std::string> issued_token;  // stream targets: the token of its headers
    std::optional<std::string> previous_uri;  // the URI the last successful renewal replaced
  };

  RemoteCredentials credentials;  // a copy of the call's, read-only
  std::shared_ptr<const SourceBackend> backend;
  std::map<std::string, std::unique_ptr<Target>> targets;  // by the source's cache key; fixed
};

// None for an empty list; otherwise one target per cache key, a later source replacing an
// earlier one of the same key.
std::shared_ptr<NativeRefreshContext> build_native_refresh(std::shared_ptr<const SourceBackend> backend,
                                                           const RemoteCredentials& credentials,
                                                           const std::vector<RefreshTarget>& targets);

// A replacement for `uri`, refused for `reason` ("HTTP 401", ...), of the source under `key`;
// none when there is none. Requests go through the backend's own route when `use_host_road`,
// else always through the library's own HTTP client, even for a client whose host performs
// its requests (a host thread blocked on the renewal must never be asked to serve it).
Task<std::optional<ResolvedSource>> renew_source(std::shared_ptr<NativeRefreshContext> context, std::string key,
                                                 std::string uri, std::string reason, bool use_host_road);

// The player's provider over a context: each refresh runs renew_source on the shared I/O
// runtime by the client's normal route and completes `done` once, on a worker of it.
class NativeUrlRefresher : public UrlRefresher {
 public:
  explicit NativeUrlRefresher(std::shared_ptr<NativeRefreshContext> context) : context_(std::move(context)) {}
  void refresh_url(const std::string& cache_key, const std::string& expired_uri, const std::string& reason,
                   std::function<void(std::optional<RefreshedSource>)> done) override;

 private:
  std::shared_ptr<NativeRefreshContext> context_;
};

}  // namespace zandrel::remote
