#pragma once

#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string_view>

#include "files/safe_file_system.h"

namespace velmora {

// Name rules of every transfer road. Names other devices receive follow the Windows rules
// (reserved characters, device names, trailing dots and blanks), also on this platform.

// One path component that may be created as a transfer target.
bool sharedTransferComponent(std::string_view name);
// The stricter rule for names inside an archive and root names of received folders.
bool archiveComponent(std::string_view name);
// A whole relative archive path of at most maxDepth components.
bool archivePath(std::string_view path, long long maxDepth);

// A relative directory ("/" separated) resolved under root without passing through any link;
// nothing when refused. With create set, missing levels are created one by one.
std::optional<std::filesystem::path> sharedTransferDirectory(const std::filesystem::path& root,
                                                             std::string_view relative, bool create);

// The same directory held open (`flags` as for safe_fs::openDirectoryAt), so that what is done
// in it next starts from the descriptor that was checked rather than from the path again.
struct SharedTransferDirectory {
  std::filesystem::path path;
  safe_fs::Descriptor descriptor;
};
std::optional<SharedTransferDirectory> openSharedTransferDirectory(const std::filesystem::path& root,
                                                                   std::string_view relative, bool create,
                                                                   int flags = O_PATH);

}  // namespace velmora
