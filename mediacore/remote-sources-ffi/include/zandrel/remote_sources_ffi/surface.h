#pragma once
// The remote sources as the host sees them: its objects and functions behind the generated
// exports. Failures cross as the family's error values, never as text.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "remote_sources_ffi_types.h"
#include "zandrel/ffi/future.h"
#include "zandrel/remote_sources/dispatch.h"
#include "zandrel/remote_sources/error.h"
#include "zandrel/remote_sources/host_transport.h"
#include "zandrel/remote_sources/native_refresh.h"
#include "zandrel/remote_sources/online_subtitles/client.h"
#include "zandrel/shared/cancel_token.h"

namespace zandrel::player {
class NativeUrlRefresh;
}  // namespace zandrel::player

namespace zandrel::remote_sources_ffi {

// One request handed to the host. Its handles are the host's only hold on it: when the last
// goes unanswered, the waiting exchange learns it at once.
class SourcesHttpRequest : public ffi::RefCounted {
 public:
  explicit SourcesHttpRequest(std::shared_ptr<remote::SourcesHostRequest> r) : r_(std::move(r)) {}
  std::string method();
  std::string uri();
  std::map<std::string, std::string> headers();
  std::optional<ffi::Bytes> body();
  void complete(uint16_t status, ffi::Bytes body);
  // Holds the end signal only, never the request.
  void ended(ffi::Promise<void, ffi::NoError> promise);
  const std::shared_ptr<remote::SourcesHostRequest>& shared_record() const { return r_; }

 private:
  std::shared_ptr<remote::SourcesHostRequest> r_;
};

class SourcesCancellation;

// A configured remote server. Without a host transport, next_request yields none at once and
// close_transport does nothing.
class SourcesClient : public ffi::RefCounted {
 public:
  explicit SourcesClient(std::shared_ptr<remote::SourcesHostTransport> host,
                         std::shared_ptr<const remote::SourceBackend> backend = nullptr)
      : host_(std::move(host)), backend_(std::move(backend)) {}
  static ffi::Ref<SourcesClient> ctor_new(ffi::Bytes config, std::string device, bool custom_transport);
  // The operation's task holds the backend and the token, never the client: a host that frees
  // the client or drops the call stops nothing; only the token does.
  void execute(ffi::Bytes input, ffi::Bytes credentials, ffi::Ref<SourcesCancellation> cancellation,
               ffi::Promise<SourcesReply, SourcesBridgeError> promise);
  // A request counts as handed out only once the host completes the future: one the host
  // cancels or frees first goes back to the head of the queue.
  void next_request(ffi::Promise<std::optional<ffi::Ref<SourcesHttpRequest>>, ffi::NoError> promise);
  void close_transport();
  const std::shared_ptr<remote::SourcesHostTransport>& host_transport() const { return host_; }

 private:
  std::shared_ptr<remote::SourcesHostTransport> host_;
  std::shared_ptr<const remote::SourceBackend> backend_;  // none for a test's bare host road
};

// What renews the resolved sources of one reply. The host's handles, every player refresh made
// by handle() and every running renewal share its context, and with it the client's backend.
class SourcesNativeRefresh : public ffi::RefCounted {
 public:
  explicit SourcesNativeRefresh(std::shared_ptr<remote::NativeRefreshContext> context) : context_(std::move(context)) {}
  // Renewals through it take the client's normal road (the host's, when it performs requests).
  ffi::Ref<player::NativeUrlRefresh> handle();
  // Blocks for at most 12 s, always on the library's own HTTP client; none at once on a thread
  // of the runtime or one already blocked in it.
  std::optional<player::MediaSource> refresh_blocking(std::string key, std::string uri, std::string reason);
  // The limit of every blocking renewal from now on (12 s); tests shorten it.
  static void set_blocking_limit(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<remote::NativeRefreshContext> context_;
};

// One token, shared by the host's references and by every operation given it: freeing a
// reference cancels nothing.
class SourcesCancellation : public ffi::RefCounted {
 public:
  SourcesCancellation() = default;
  static ffi::Ref<SourcesCancellation> ctor_new();
  void cancel();
  const CancelToken& token() const { return token_; }

 private:
  CancelToken token_;
};

// The exported value of a core error (the nine kinds pass unchanged; no text crosses).
SourcesBridgeError bridge_error(const remote::SourcesBridgeError& e);
// A failure of the task layer, told in remote-sources kinds, as a subtitle service error.
OnlineSubtitleError subtitle_error_of_task(const remote::SourcesBridgeError& e);
// A subtitle service error under the variant of the same name.
OnlineSubtitleError online_subtitle_error(const remote::subtitles::SubtitleServiceError& e);

// One online subtitle provider: the object holds its core, and every running call holds the
// core too, so releasing the object while calls run is safe.
class OnlineSubtitleService : public ffi::RefCounted {
 public:
  explicit OnlineSubtitleService(std::shared_ptr<remote::subtitles::OnlineSubtitleClient> core)
      : core_(std::move(core)) {}
  static ffi::Ref<OnlineSubtitleService> ctor_new(std::string provider, std::optional<std::string> fixture_base);
  // The documents are read before any task starts: one that does not read is
  // InvalidConfiguration whatever the token says.
  void check(ffi::Bytes credentials, ffi::Ref<SourcesCancellation> cancel,
             ffi::Promise<void, OnlineSubtitleError> promise);
  void search(ffi::Bytes query, ffi::Bytes credentials, ffi::Ref<SourcesCancellation> cancel,
              ffi::Promise<ffi::Bytes, OnlineSubtitleError> promise);
  void fetch(ffi::Bytes item, std::optional<std::string> preference, ffi::Bytes credentials,
             ffi::Ref<SourcesCancellation> cancel,
             ffi::Promise<std::vector<SubtitleDownloadDocument>, OnlineSubtitleError> promise);

 private:
  std::shared_ptr<remote::subtitles::OnlineSubtitleClient> core_;
};

std::string sources_appending(std::string root, std::string child);
int8_t sources_compare(std::string lhs, std::string rhs);
bool sources_is_safe(std::string path);
std::string sources_kind(std::string name, bool directory);
ffi::Bytes sources_match(ffi::Bytes video, ffi::Bytes items);
std::string sources_normalize(std::string path);
std::string sources_relative(std::string path, std::string root);
ffi::Bytes sources_sort(ffi::Bytes items);
std::string sources_stable_key(std::string server, std::string path, std::optional<int64_t> size);

// The WebDAV sync of progress and glossary, each call a cancellable task that builds its own
// target and client and keeps nothing: the merged snapshot as written, or the folder proven.
void exchange_webdav_sync(std::string address, bool allow_http, std::string username, std::string password,
                          ffi::Bytes snapshot, ffi::Ref<SourcesCancellation> cancellation,
                          ffi::Promise<ffi::Bytes, SourcesBridgeError> promise);
void test_webdav_sync(std::string address, bool allow_http, std::string username, std::string password,
                      ffi::Ref<SourcesCancellation> cancellation, ffi::Promise<void, SourcesBridgeError> promise);

}  // namespace zandrel::remote_sources_ffi
