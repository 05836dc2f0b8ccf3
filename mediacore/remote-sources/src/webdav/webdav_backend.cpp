// The WebDAV backend's state.

#include <utility>

#include "zandrel/remote_sources/webdav.h"

namespace zandrel::remote {

std::shared_ptr<WebDavBackend> new_webdav_backend(std::string id, Url base_url, RequestTransport transport) {
  return std::make_shared<WebDavBackend>(WebDavBackend{std::move(id), std::move(base_url), std::move(transport)});
}

}  // namespace zandrel::remote
