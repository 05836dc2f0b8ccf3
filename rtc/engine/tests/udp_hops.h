#pragma once

// Hops between two engine processes on 127.0.0.1: each UDP candidate of 127.0.0.1 is rewritten
// to a forwarder of its own before the other side reads it, so a test can delay, lose or cut
// what crosses. A datagram crosses one hop, so the hop's delay is the path's one-way delay.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/udp_forwarder.h"
#include "engine_test_support.h"

namespace m1::test_support {

struct Hops {
  std::map<uint16_t, std::unique_ptr<testing_support::UdpForwarder>> by_target;
  std::map<uint16_t, bool> targets_host;  // whether the candidate came from the host
  std::chrono::milliseconds delay{0};     // both ways, for hops made from now on
  bool cut_new = false;                   // hops made from now on start cut

  // Loss of what the host sends: towards a host candidate that is the answers, towards a viewer
  // candidate the datagrams themselves. Each hop draws from its own seed.
  void set_host_to_viewer_loss(double fraction) {
    using Direction = testing_support::UdpForwarder::Direction;
    uint64_t seed = 7;
    for (auto& [target, hop] : by_target)
      hop->set_loss(targets_host[target] ? Direction::FromTarget : Direction::ToTarget, fraction, seed++);
  }
  void cut_all() {
    for (auto& [port, hop] : by_target) hop->cut();
  }
  // The candidate with its address replaced by its hop's; any other candidate as it is.
  std::string route(const std::string& candidate, bool from_host = false) {
    auto parts = split(candidate, ' ');
    if (parts.size() < 8 || parts[4] != "127.0.0.1" || (parts[2] != "UDP" && parts[2] != "udp")) return candidate;
    const auto target = static_cast<uint16_t>(std::stoi(parts[5]));
    auto& hop = by_target[target];
    targets_host[target] = from_host;
    if (!hop) {
      using Direction = testing_support::UdpForwarder::Direction;
      hop = std::make_unique<testing_support::UdpForwarder>(target);
      hop->set_delay(Direction::ToTarget, delay);
      hop->set_delay(Direction::FromTarget, delay);
      if (cut_new) hop->cut();
    }
    parts[5] = std::to_string(hop->port());
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
  }
};

}  // namespace m1::test_support
