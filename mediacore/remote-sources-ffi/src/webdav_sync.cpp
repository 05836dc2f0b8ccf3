// The WebDAV sync exports: the exchange and the folder test as cancellable tasks on the shared
// runtime, near the HTTP engine whose exchanges they wait on.

#include "zandrel/remote_sources/webdav_sync.h"

#include <string>
#include <utility>
#include <variant>

#include "zandrel/remote_sources_ffi/cancellable.h"
#include "zandrel/remote_sources_ffi/surface.h"
#include "zandrel/source/http_client.h"

namespace zandrel::remote_sources_ffi {

void exchange_webdav_sync(std::string address, bool allow_http, std::string username, std::string password,
                          ffi::Bytes snapshot, ffi::Ref<SourcesCancellation> cancellation,
                          ffi::Promise<ffi::Bytes, SourcesBridgeError> promise) {
  std::string local(snapshot.begin(), snapshot.end());
  run_cancellable<std::string>(
      cancellation->token(),
      [address = std::move(address), allow_http, username = std::move(username), password = std::move(password),
       local = std::move(local)] {
        return remote::webdav_sync_exchange(address, allow_http, username, password, local);
      },
      [promise](remote::Outcome<std::string> r) mutable {
        if (!r) {
          promise.reject(bridge_error(r.error()));
          return;
        }
        promise.resolve(ffi::Bytes(r->begin(), r->end()));
      },
      http_engine_context());
}

void test_webdav_sync(std::string address, bool allow_http, std::string username, std::string password,
                      ffi::Ref<SourcesCancellation> cancellation, ffi::Promise<void, SourcesBridgeError> promise) {
  run_cancellable<std::monostate>(
      cancellation->token(),
      [address = std::move(address), allow_http, username = std::move(username), password = std::move(password)] {
        return remote::webdav_sync_test(address, allow_http, username, password);
      },
      [promise](remote::Outcome<std::monostate> r) mutable {
        if (!r) {
          promise.reject(bridge_error(r.error()));
          return;
        }
        promise.resolve();
      },
      http_engine_context());
}

}  // namespace zandrel::remote_sources_ffi
