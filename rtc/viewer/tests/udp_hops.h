#pragma once

// UDP hops on 127.0.0.1 between two engines that a test can cut, to break a link mid-session.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/udp_forwarder.h"

namespace m1::viewer::testing {

// UDP candidates of 127.0.0.1 pass a hop of their own, made when their port is first signalled;
// other candidates pass unchanged. `candidate` is the candidate text itself ("candidate:…").
struct UdpHops {
  std::map<uint16_t, std::unique_ptr<testing_support::UdpForwarder>> by_target;

  std::string route(const std::string& candidate) {
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
      const size_t next = candidate.find(' ', at);
      parts.push_back(candidate.substr(at, next == std::string::npos ? std::string::npos : next - at));
      if (next == std::string::npos) break;
      at = next + 1;
    }
    if (parts.size() < 8 || parts[4] != "127.0.0.1" || (parts[2] != "UDP" && parts[2] != "udp")) return candidate;
    const auto target = static_cast<uint16_t>(std::stoi(parts[5]));
    auto& hop = by_target[target];
    if (!hop) hop = std::make_unique<testing_support::UdpForwarder>(target);
    parts[5] = std::to_string(hop->port());
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
  }
  void cut_all() {
    for (auto& [port, hop] : by_target) hop->cut();
  }
};

}  // namespace m1::viewer::testing
