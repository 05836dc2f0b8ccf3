#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QString>
#include <QUrl>

namespace velmora {

enum class DesktopUpdateInstallMode { standard, elevatedService };

// The window host's update facts as the app sees them.
struct DesktopUpdateSnapshot {
  bool configured = false;
  bool started = false;
  bool canCheckForUpdates = false;
  QString version;
  QString build;
  QString unavailableReason;
  DesktopUpdateInstallMode installMode = DesktopUpdateInstallMode::standard;
  friend bool operator==(const DesktopUpdateSnapshot&, const DesktopUpdateSnapshot&) = default;
};

enum class DesktopUpdateEventType {
  available,
  progress,
  notAvailable,
  downloaded,
  installing,
  relaunching,
  blocked,
  failed
};

struct DesktopUpdateEvent {
  DesktopUpdateEventType type = DesktopUpdateEventType::available;
  QString version;
  QString message;
  QString releaseNotes;
  std::optional<std::int64_t> received;
  std::optional<std::int64_t> total;
};

enum class DesktopUpdateStatus {
  idle,
  checking,
  upToDate,
  available,
  downloading,
  readyToInstall,
  installing,
  relaunching,
  blocked,
  unavailable,
  failed
};

enum class DesktopUpdateSafetyReason {
  activeRemoteSession,
  activeTransfer,
  folderSync,
  sessionTransition,
  lowDiskSpace,
  diskSpaceUnknown
};
QString safetyReasonText(DesktopUpdateSafetyReason reason);

struct DesktopUpdateSafety {
  static constexpr std::int64_t kRequiredBytes = 536870912;
  std::vector<DesktopUpdateSafetyReason> reasons;
  std::optional<std::int64_t> availableBytes;
  std::int64_t requiredBytes = kRequiredBytes;
  bool safe() const { return reasons.empty(); }
  // The reasons' texts joined by "；", empty when safe.
  QString message() const;
};

// Raised for a manifest that breaks a rule ("Invalid Windows update manifest"), a channel
// mismatch or an unsigned protected release.
class WindowsUpdateFormatError : public std::runtime_error {
 public:
  explicit WindowsUpdateFormatError(const std::string& text) : std::runtime_error(text) {}
};
// A manifest member of the wrong JSON type.
class WindowsUpdateTypeError : public std::runtime_error {
 public:
  explicit WindowsUpdateTypeError(const std::string& text) : std::runtime_error(text) {}
};

inline constexpr std::int64_t kMaxUpdatePayloadBytes = 0x40000000;

struct WindowsUpdatePayload {
  QString url;
  QString sha256;
  std::int64_t sizeBytes = 0;
  // Address, digest and size pass the payload test.
  bool valid() const;
};

struct WindowsUpdateFull : WindowsUpdatePayload {
  QString serviceSignature;
};

struct WindowsUpdatePatch : WindowsUpdatePayload {
  std::int64_t fromBuild = 0;
  std::int64_t toBuild = 0;
};

struct WindowsUpdateManifest {
  QString channel;
  std::int64_t latestBuild = 0;
  QString latestVersion;
  QString releaseNotes;
  std::vector<WindowsUpdatePatch> patches;
  WindowsUpdateFull full;

  QString releaseVersion() const;
  QString signedVersion() const;
  // Validates a decoded manifest; WindowsUpdateFormatError or WindowsUpdateTypeError.
  static WindowsUpdateManifest fromJson(const nlohmann::ordered_json& json);
  // The first usable patch from the running build, or nothing.
  std::optional<WindowsUpdatePatch> patchFrom(std::int64_t runningBuild) const;
};

// An absolute https address with a host and no user information, query or fragment.
std::optional<QUrl> windowsUpdateUri(const QString& text);

}  // namespace velmora
