// The AList backend's state.

#include <utility>

#include "zandrel/remote_sources/alist.h"

namespace zandrel::remote {

std::shared_ptr<AlistBackend> new_alist_backend(RemoteServerConfig config, Url base_url, RequestTransport transport) {
  return std::make_shared<AlistBackend>(AlistBackend{std::move(config), std::move(base_url), std::move(transport)});
}

}  // namespace zandrel::remote
