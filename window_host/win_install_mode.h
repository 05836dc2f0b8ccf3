#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::host {

namespace fs = std::filesystem;

// How the running installation may be updated.
enum class InstallMode {
  standard,          // user-writable, with its updater beside the program
  elevatedService,   // protected system layout with both service units and the update scripts
  protectedInstall,  // anything else: no update from within the program
  updaterMissing,    // would be standard, but the updater is absent
};

enum class ServiceInstall { none, found, unreadable };

inline constexpr const char* kUpdaterProgramName = "orvane_updater";
inline constexpr const char* kServiceNames[] = {"OrvaneRemoteService", "OrvanePreloginHeartbeat"};
inline constexpr const char* kProtectedServiceFiles[] = {
    "service_update/apps/desktop_assistant/tool/install_signed_windows_update.ps1",
    "orvane_updater",
    "service_update/apps/desktop_assistant/tool/upgrade_windows_prod_service.ps1",
    "service_update/apps/desktop_assistant/tool/rollback_windows_prod_service.ps1",
    "service_update/apps/desktop_assistant/tool/windows_prod_snapshot.psm1",
    "service_update/third_party/kelvarin/windows_service/security_acceptance.ps1",
    "service_update/third_party/kelvarin/windows_prelogin_heartbeat/manage_prelogin.ps1",
};

// Where the detection looks on this system.
struct SystemFolders {
  // The system folder that protected installations live in (the counterpart of Program Files).
  fs::path programFiles = "/opt";
  // Further system folders no update may write into.
  std::vector<fs::path> systemRoots = {"/usr", "/opt"};
  // Folders of systemd's service units, the first that has a unit wins.
  std::vector<fs::path> unitFolders = {"/etc/systemd/system", "/lib/systemd/system", "/usr/lib/systemd/system"};
};

// What the detection reads from the system; tests replace parts of it.
class InstallProbe {
 public:
  explicit InstallProbe(SystemFolders folders = {}) : folders_(std::move(folders)) {}
  virtual ~InstallProbe() = default;
  const fs::path& programFilesRoot() const { return folders_.programFiles; }
  const std::vector<fs::path>& systemRoots() const { return folders_.systemRoots; }
  // The program a service unit starts (its ExecStart), nullopt when the unit does not exist,
  // an empty path when it exists and cannot be read.
  virtual std::optional<fs::path> serviceProgram(const std::string& serviceName) const;
  // Owned by root and writable by nobody else (no group/other write bit, no access ACL).
  virtual bool isProtectedPath(const fs::path& path) const;
  // The caller may add and delete entries in the folder.
  virtual bool canModify(const fs::path& folder) const;

 protected:
  SystemFolders folders_;
};

// Shared path helpers.
std::optional<fs::path> canonicalForm(const fs::path& path);
bool liesWithin(const fs::path& path, const fs::path& base);
bool isExistingEntry(const fs::path& path, bool directory);
bool IsPlainDirectoryChain(const fs::path& path);

ServiceInstall FindServiceInstall(const fs::path& installDir, const InstallProbe& probe);
bool IsProtectedServiceInstall(const fs::path& installDir, const InstallProbe& probe);
InstallMode DetectInstallMode(const fs::path& programPath, const InstallProbe& probe);

}  // namespace velmora::host
