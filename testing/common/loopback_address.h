#pragma once
// The IPv4 loopback address with a port, as the test hops bind and connect to it.

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>

namespace testing_support {

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace testing_support
