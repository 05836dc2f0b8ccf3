#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include <QByteArray>

namespace velmora::native_rtc {

// An ICE list the service gave that cannot be used; the message names why ("Invalid NativeRtc
// ICE URL", "Missing NativeRtc TURN credentials", ...).
class NativeRtcIceFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service refused the ICE list (401, 403, 404 or 410): the session's access is gone.
class NativeRtcIceAccessDenied : public std::runtime_error {
 public:
  NativeRtcIceAccessDenied() : std::runtime_error("NativeRtcIceAccessDenied") {}
};

struct NativeRtcIceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  // A TURN or TURNS server: some URL is not "stun:".
  bool hasRelay() const;
};

// The STUN and TURN servers of one session, validated strictly: at most 16 servers of 1 to 16
// URLs each, printable ASCII throughout, ports 1 to 65535, credentials for every relay.
class NativeRtcIceConfiguration {
 public:
  static constexpr size_t kMaxServers = 16;
  static constexpr size_t kMaxResponseBytes = 32768;
  static constexpr size_t kMaxCommandLength = 16382;

  static NativeRtcIceConfiguration fromResponse(const nlohmann::ordered_json& value);
  // The reply body: strict UTF-8 JSON of at most 32768 bytes.
  static NativeRtcIceConfiguration fromBody(const QByteArray& body);

  const std::vector<NativeRtcIceServer>& servers() const { return servers_; }
  // The program line ("ice" or, refreshing, "ice_refresh"), without its line end; throws when
  // it would not fit the program's pipe.
  std::string command(bool refreshing) const;

 private:
  std::vector<NativeRtcIceServer> servers_;
};

}  // namespace velmora::native_rtc
