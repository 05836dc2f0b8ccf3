// Installing the player's URL refresher, and the two kinds of refresher the media sources ask
// when a signed link has expired.
#include "zandrel/player/url_refresh.h"

#include <atomic>
#include <exception>
#include <utility>
#include <variant>

#include "zandrel/player/player.h"
#include "zandrel/shared/io_runtime.h"
#include "zandrel/shared/library_log.h"

namespace zandrel::player {

namespace {
namespace url_refresh_impl {

using Done = std::function<void(std::optional<RefreshedSource>)>;

constexpr const char* kLogTarget = "zandrel::player";

// The media source waits for exactly one answer, whoever calls how often.
Done answer_once(Done done) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  return [answered, done = std::move(done)](std::optional<RefreshedSource> answer) {
    if (!answered->exchange(true)) done(std::move(answer));
  };
}

std::optional<RefreshedSource> refreshed(std::optional<MediaSource> source) {
  if (!source) return std::nullopt;
  return RefreshedSource{std::move(source->uri), std::move(source->headers), std::move(source->cache_key)};
}

// The host's call; any failure is no replacement. Nothing the host sent is logged: its links and
// its messages may carry the signature.
std::optional<RefreshedSource> ask_provider(UrlRefreshProvider& provider, const std::string& cache_key,
                                            const std::string& expired_uri, const std::string& reason) {
  try {
    return refreshed(provider.refresh_url(cache_key, expired_uri, reason));
  } catch (...) {
    library_log::log(library_log::Level::Warn, kLogTarget, "URL refresh provider failed; no replacement");
  }
  return std::nullopt;
}

class HostProviderRefresher final : public UrlRefresher {
 public:
  explicit HostProviderRefresher(ffi::Ref<UrlRefreshProvider> provider) : provider_(std::move(provider)) {}

  // The host is called on a blocking-job thread: never on the reading thread (the control thread
  // or a session's), which waits for the answer racing its token, and never on a runtime worker,
  // whose stall would hold up every transfer.
  void refresh_url(const std::string& cache_key, const std::string& expired_uri, const std::string& reason,
                   Done done) override {
    Done finish = answer_once(std::move(done));
    auto runtime = shared_io_runtime();
    auto* rt = std::get_if<IoRuntime*>(&runtime);
    if (!rt) {
      finish(std::nullopt);
      return;
    }
    try {
      (*rt)->spawn_blocking([provider = provider_, cache_key, expired_uri, reason, finish] {
        std::optional<RefreshedSource> answer = ask_provider(*provider, cache_key, expired_uri, reason);
        try {
          finish(std::move(answer));
        } catch (...) {
        }
      });
    } catch (...) {
      // No thread for the job: nothing will answer but this.
      finish(std::nullopt);
    }
  }

 private:
  ffi::Ref<UrlRefreshProvider> provider_;
};

class NativeRefresher final : public UrlRefresher {
 public:
  explicit NativeRefresher(NativeRefreshFunction function) : function_(std::move(function)) {}

  void refresh_url(const std::string& cache_key, const std::string& expired_uri, const std::string& reason,
                   Done done) override {
    Done finish = answer_once(std::move(done));
    if (!function_) {
      finish(std::nullopt);
      return;
    }
    try {
      function_(cache_key, expired_uri, reason,
                [finish](std::optional<MediaSource> source) { finish(refreshed(std::move(source))); });
    } catch (...) {
      finish(std::nullopt);
    }
  }

 private:
  const NativeRefreshFunction function_;
};

}  // namespace url_refresh_impl
}  // namespace

ffi::Ref<NativeUrlRefresh> make_native_url_refresh(NativeRefreshFunction function) {
  return ffi::Ref<NativeUrlRefresh>::make(std::make_shared<url_refresh_impl::NativeRefresher>(std::move(function)));
}

std::shared_ptr<UrlRefresher> host_url_refresher(ffi::Ref<UrlRefreshProvider> provider) {
  if (!provider) return nullptr;
  return std::make_shared<url_refresh_impl::HostProviderRefresher>(std::move(provider));
}

// Both kinds share the control thread's one slot; a refused send is silent and changes nothing.
void Player::set_url_refresh_provider(std::optional<ffi::Ref<UrlRefreshProvider>> provider) {
  std::shared_ptr<UrlRefresher> refresher = provider ? host_url_refresher(std::move(*provider)) : nullptr;
  (void)send_command(command::SetUrlRefresh{std::move(refresher)}, true);
}

void set_native_url_refresh(ffi::Ref<Player> player, ffi::Ref<NativeUrlRefresh> refresh) {
  if (!player || !refresh) return;
  (void)player->send_command(command::SetUrlRefresh{refresh->refresher()}, true);
}

}  // namespace zandrel::player
