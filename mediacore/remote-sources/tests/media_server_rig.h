#pragma once
// What the Jellyfin/Emby tests against the loopback fake share: coroutines run to their end on
// the shared runtime, a backend of either kind, a host that performs requests natively, and a
// rig of a fake server with one user and a backend for it.

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/worker_future.h"
#include "fake_media_servers/fake_media_servers.h"
#include "forwarding_host.h"
#include "zandrel/remote_sources/http.h"
#include "zandrel/remote_sources/media_server.h"
#include "zandrel/shared/io_runtime.h"
#include "zandrel/shared/url.h"

namespace zandrel::remote::media_server_rig {

using testing_hosts::ForwardingHost;

inline IoRuntime& runtime() { return *std::get<IoRuntime*>(shared_io_runtime()); }

template <class T>
T run(Task<T> task) {
  return testing_support::spawn_future(runtime().executor(), std::move(task)).get();
}

// Safety net for a wait on an event; no test relies on it passing.
template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

inline std::shared_ptr<MediaServerBackend> backend_for(const std::string& kind, const std::string& base,
                                                       RequestTransport transport = {}) {
  RemoteServerConfig config;
  config.id = "Srv-1";
  config.baseUrl = base;
  config.allowInsecureHttp = true;
  config.kind = kind;
  auto url = parse_url(base);
  EXPECT_TRUE(url) << base;
  return new_media_server_backend(config, url ? *url : Url{}, std::move(transport), "dev-1");
}

// A fake of the kind below "/mb" with the user alice (u1, "pw"), and a backend that signs in as
// her, natively or through a forwarding host. No stray request may reach the fake.
struct Rig {
  Rig(const std::string& kind, std::optional<size_t> token_uses, bool through_host)
      : server(options(kind, token_uses)) {
    server.add_user({"u1", "alice", "pw"});
    auto native = build_sources_http_client();
    EXPECT_TRUE(native.ok());
    RequestTransport transport = *native;
    if (through_host) {
      host = std::make_shared<ForwardingHost>(*native);
      transport = *build_sources_http_client(host);
    }
    backend = backend_for(kind, server.base_url(), transport);
    credentials.username = "alice";
    credentials.password = "pw";
  }
  ~Rig() { EXPECT_TRUE(server.unexpected_requests().empty()); }

  static testing_support::FakeJellyfinServer::Options options(const std::string& kind,
                                                              std::optional<size_t> token_uses) {
    testing_support::FakeJellyfinServer::Options o;
    o.kind = kind;
    o.token_uses = token_uses;
    o.base_path = "/mb";
    return o;
  }

  testing_support::FakeJellyfinServer server;
  std::shared_ptr<ForwardingHost> host;
  std::shared_ptr<MediaServerBackend> backend;
  RemoteCredentials credentials;
};

}  // namespace zandrel::remote::media_server_rig
