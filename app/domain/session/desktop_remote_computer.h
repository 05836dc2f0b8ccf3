#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmora {

// One computer of the account, as the service's computer list gives it.
struct DesktopRemoteComputer {
  int64_t id = 0;
  std::string name;
  std::string platform;  // "macos" or "windows"
  std::string remotePublicKey;
  std::string deviceId;
  bool nativeRtcHost = false;
  bool remoteReady = false;
  // Offline, but its pre-login presence is online: up, with nobody signed in yet.
  bool waitingForLogin = false;
  bool offline = false;
  bool saved = false;
  bool wakeable = false;
  bool peripheralKeyboard = false;
  bool peripheralMouse = false;

  friend bool operator==(const DesktopRemoteComputer&, const DesktopRemoteComputer&) = default;
};

// The same machine: by device id where either side knows one, else by the list's id.
inline bool sameDesktopComputer(const DesktopRemoteComputer& a, const DesktopRemoteComputer& b) {
  if (!a.deviceId.empty() || !b.deviceId.empty()) return a.deviceId == b.deviceId;
  return a.id == b.id;
}

// The user's actions on an entry of the computer list.
enum class ComputerDirectoryAction { save, unsave, remove };

// How a viewer session restarts after its codec failed: HEVC Main 10 as 8-bit HEVC, or HEVC
// as H.264.
enum class DesktopCodecFallback { main8, h264 };
inline const char* desktopCodecFallbackName(DesktopCodecFallback fallback) {
  return fallback == DesktopCodecFallback::main8 ? "main8" : "h264";
}

// The one failure of remote desktop: a text for the user and flags that steer retries.
class DesktopRemoteFailure : public std::runtime_error {
 public:
  struct Flags {
    bool reconnectable = false;
    bool network = false;
    // The viewer ended because the host ended the session.
    bool remoteEnded = false;
    // The host's video encoder failed.
    bool hostEncoder = false;
    // The codec to restart with, when a restart can still help.
    std::optional<DesktopCodecFallback> fallback;
  };

  explicit DesktopRemoteFailure(const std::string& message, bool reconnectable = false, bool network = false)
      : std::runtime_error(message) {
    flags_.reconnectable = reconnectable;
    flags_.network = network;
  }
  DesktopRemoteFailure(const std::string& message, Flags flags) : std::runtime_error(message), flags_(flags) {}
  std::string message() const { return what(); }
  bool reconnectable() const { return flags_.reconnectable; }
  bool network() const { return flags_.network; }
  bool remoteEnded() const { return flags_.remoteEnded; }
  bool hostEncoder() const { return flags_.hostEncoder; }
  std::optional<DesktopCodecFallback> fallback() const { return flags_.fallback; }

 private:
  Flags flags_;
};

}  // namespace velmora
