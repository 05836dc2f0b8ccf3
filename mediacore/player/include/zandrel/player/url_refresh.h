#pragma once
// The player's URL refreshers: the host's provider, whose call runs on a blocking-job thread of
// the I/O runtime, and the native refresh function of the remote-sources layer, which the host
// only passes on in a NativeUrlRefresh.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "player_types.h"
#include "zandrel/source/url_refresh.h"

namespace zandrel::player {

class Player;

// A native refresh of one expired link: calls `done` once, on any thread, with a replacement for
// the same asset or nothing.
using NativeRefreshDone = std::function<void(std::optional<MediaSource>)>;
using NativeRefreshFunction = std::function<void(const std::string& cache_key, const std::string& expired_uri,
                                                 const std::string& reason, NativeRefreshDone done)>;

// Holds a refresher over one native refresh function; every player it is installed in, and every
// source opened there, shares it.
class NativeUrlRefresh : public ffi::RefCounted {
 public:
  explicit NativeUrlRefresh(std::shared_ptr<UrlRefresher> refresher) : refresher_(std::move(refresher)) {}
  const std::shared_ptr<UrlRefresher>& refresher() const { return refresher_; }

 private:
  std::shared_ptr<UrlRefresher> refresher_;
};

// What the remote-sources layer hands the host. An empty function never has a replacement.
ffi::Ref<NativeUrlRefresh> make_native_url_refresh(NativeRefreshFunction function);

// The refresher over the host's provider: each refresh calls the provider's refresh_url on a
// blocking-job thread of the shared I/O runtime; no runtime, a failed call or an absent answer
// gives no replacement.
std::shared_ptr<UrlRefresher> host_url_refresher(ffi::Ref<UrlRefreshProvider> provider);

// Installs the function of `refresh` as the player's refresher for its next loads.
void set_native_url_refresh(ffi::Ref<Player> player, ffi::Ref<NativeUrlRefresh> refresh);

}  // namespace zandrel::player
