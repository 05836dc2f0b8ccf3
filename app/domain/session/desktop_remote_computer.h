#pragma once

#include <cstdint>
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

// The user's actions on an entry of the computer list.
enum class ComputerDirectoryAction { save, unsave, remove };

// The one failure of remote desktop: a text for the user and flags that steer retries.
class DesktopRemoteFailure : public std::runtime_error {
 public:
  explicit DesktopRemoteFailure(const std::string& message, bool reconnectable = false, bool network = false)
      : std::runtime_error(message), reconnectable_(reconnectable), network_(network) {}
  std::string message() const { return what(); }
  bool reconnectable() const { return reconnectable_; }
  bool network() const { return network_; }

 private:
  bool reconnectable_;
  bool network_;
};

}  // namespace velmora
