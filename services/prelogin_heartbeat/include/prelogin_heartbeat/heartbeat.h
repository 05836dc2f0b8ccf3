#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "prelogin_heartbeat/binding.h"
#include "prelogin_heartbeat/prelogin_state.h"

namespace orvane::prelogin {

// What one heartbeat came to.
enum class HeartbeatResult { accepted = 0, revoked = 1, failed = 2 };

inline constexpr std::size_t kMaxHeartbeatBodyBytes = 1024;
inline constexpr const char* kStatusHeader = "X-Orvane-Prelogin-Status";

// Where heartbeats go and what checks the server: the system's authorities unless a file is named.
struct HeartbeatTarget {
  std::string url;
  std::filesystem::path caFile;
};

// Sends one body; the loop only sees the result.
class HeartbeatPoster {
 public:
  virtual ~HeartbeatPoster() = default;
  virtual HeartbeatResult post(std::string_view body) = 0;
};

// libcurl: https only, no proxy, TLS 1.2 to 1.3, no redirects, bounded in every phase.
class CurlHeartbeatPoster : public HeartbeatPoster {
 public:
  explicit CurlHeartbeatPoster(HeartbeatTarget target) : target_(std::move(target)) {}
  HeartbeatResult post(std::string_view body) override;

 private:
  HeartbeatTarget target_;
};

// The signed heartbeat body of a slot at `timestamp` with `nonce` (22 base64url characters);
// empty when the key cannot sign.
std::string heartbeatBody(DeviceKeys& keys, const BindingSlot& slot, int64_t timestamp, std::string_view nonce);

// One heartbeat of the binding in `state`: nothing is sent without an active slot (accepted),
// a disabled binding that still names keys is cleaned up, and a revocation disables the binding
// unless it changed while the request was under way.
HeartbeatResult sendHeartbeat(PreloginState& state, HeartbeatPoster& poster, const std::function<int64_t()>& now = {});

}  // namespace orvane::prelogin
