// orvane_service_client: links a terminal to the remote service's socket.
#include <csignal>
#include <cstdlib>

#include "remote_service/service_config.h"
#include "service_client.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  orvane::remote::ServiceConfig config;
#ifdef ORVANE_REMOTE_SERVICE_TEST_BUILD
  std::string error;
  auto loaded = orvane::remote::loadServiceConfig(true, &error);
  if (loaded) config = *loaded;
#endif
  return orvane::remote::runServiceClient(config.socketPath().string(), 0, 1, 2);
}
