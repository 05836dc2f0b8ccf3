#pragma once
// The AList client: its backend state, built once per sources client of kind "alist".

#include <memory>

#include "zandrel/remote_sources/http.h"
#include "zandrel/remote_sources/records.h"
#include "zandrel/shared/url.h"

namespace zandrel::remote {

struct AlistBackend {
  RemoteServerConfig config;
  Url base_url;
  RequestTransport transport;
};

std::shared_ptr<AlistBackend> new_alist_backend(RemoteServerConfig config, Url base_url, RequestTransport transport);

}  // namespace zandrel::remote
