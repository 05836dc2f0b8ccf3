#pragma once
// The WebDAV client: its backend state, built once per sources client of kind "webdav".

#include <memory>
#include <string>

#include "zandrel/remote_sources/http.h"
#include "zandrel/shared/url.h"

namespace zandrel::remote {

struct WebDavBackend {
  std::string id;  // the configuration's id
  Url base_url;
  RequestTransport transport;
};

std::shared_ptr<WebDavBackend> new_webdav_backend(std::string id, Url base_url, RequestTransport transport);

}  // namespace zandrel::remote
