#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channels/binary_messenger.h"
#include "win_install_mode.h"

namespace velmora::host {

inline constexpr const char* kUpdatesChannel = "com.velmora.desktop/win_updates";

// What the update bridge needs from the system; tests replace parts of it.
class UpdateBridgeHost {
 public:
  virtual ~UpdateBridgeHost() = default;
  virtual fs::path programPath() const;
  virtual std::uint32_t processId() const;
  // The user's data folder ($XDG_DATA_HOME, else ~/.local/share); empty when neither is known.
  virtual fs::path dataHome() const;
  virtual InstallMode installMode(const fs::path& programPath) const;
  // major.minor.patch and build of the running program as the build was configured (each
  // empty when unknown), or nothing.
  struct ProductVersion {
    std::string version, build;
  };
  virtual std::optional<ProductVersion> productVersion() const;
  // Bytes free to the caller on the volume of the path, or nothing.
  virtual std::optional<std::int64_t> freeBytes(const fs::path& path) const;
  // Starts a program detached (own session, no terminal, standard streams on /dev/null).
  virtual bool startDetached(const std::vector<std::string>& argv, const fs::path& workingFolder) const;
  // Runs a program and waits up to `limit`; true only when it ended in time with exit code 0.
  virtual bool runAndWait(const std::vector<std::string>& argv, const fs::path& workingFolder,
                          std::chrono::milliseconds limit) const;
  // Runs the protected layout's install script (argv[0], a shell script, then its arguments)
  // through /bin/sh with elevated rights, in the working folder, without blocking the caller's
  // event loop. `done` runs once, on the calling thread: true only once the authentication has
  // succeeded and the script is starting; a refused or dismissed authentication, or a prompt
  // left unanswered for minutes, is false. The script then goes on on its own.
  virtual void startElevated(const std::vector<std::string>& argv, const fs::path& workingFolder,
                             std::function<void(bool started)> done) const;
  // The program that grants the elevation (pkexec's conventions: the command follows as its
  // arguments; 126 when the prompt was dismissed, 127 when authorisation failed).
  virtual fs::path elevationProgram() const;
};

// The checks of "launchUpdater" on the staging folder: its canonical form, or nothing.
std::optional<fs::path> acceptedStagingFolder(const std::string& staging, const fs::path& dataHome,
                                              const fs::path& installDir, bool exactProd);

// Installs the handler of "com.velmora.desktop/win_updates"; `quit` runs after a successful
// launch has been answered.
void RegisterWindowsUpdateBridge(channels::BinaryMessenger& messenger, std::function<void()> quit,
                                 std::shared_ptr<UpdateBridgeHost> host = nullptr);

}  // namespace velmora::host
