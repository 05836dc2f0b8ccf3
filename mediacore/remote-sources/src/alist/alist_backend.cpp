// The AList backend's state.

#include <utility>

#include "zandrel/remote_sources/alist.h"

namespace zandrel::remote {

std::shared_ptr<AlistBackend> new_alist_backend(RemoteServerConfig config, Url base_url, RequestTransport transport) {
  // Built in place: the session lock does not move.
  auto backend = std::make_shared<AlistBackend>();
  backend->config = std::move(config);
  backend->base_url = std::move(base_url);
  backend->transport = std::move(transport);
  return backend;
}

}  // namespace zandrel::remote
