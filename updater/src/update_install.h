#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "command_line.h"
#include "updater_log.h"

namespace orvane {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMaxSidecarBytes = 66;
inline constexpr int kParentWaitMs = 60000;

// System folders an update never writes into, whatever the arguments say.
std::vector<fs::path> defaultProtectedRoots();

// Installs the staged package over the target with rollback, and starts the assistant again.
// Keeps the update's record (updater.log in the staging folder) in `log`. Throws UpdateError with
// the failure's text after recording it.
void RunUpdate(const UpdateOptions& options, const std::vector<fs::path>& protectedRoots, std::uint32_t ownPid,
               UpdaterLog& log);

// Starts a program detached (own session, its folder as working folder, no wait).
void startDetached(const fs::path& program);

}  // namespace orvane
