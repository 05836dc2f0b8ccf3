#pragma once

#include <cstdint>

#include "files/safe_file_system.h"

namespace velmora {

class RemoteFileCancellation;

// Copies inside this computer, from descriptor to descriptor: nothing is reached through a
// link, and every name is created exclusively.
namespace local_copy {

// Levels below the copied root that a tree copy enters (the root is level 0).
inline constexpr int kMaxDepth = 32;
inline constexpr const char* kTooDeepMessage = "目录深度超过 32 层";

// Bytes of the open regular file `from` (from its start) appended to `to`: copy_file_range in
// large chunks, buffered reads and writes where the kernel cannot; the cancellation is checked
// before each chunk (RemoteFileCancelled). Answers the bytes copied; I/O failures throw
// std::system_error.
std::int64_t copyBytes(int from, int to, const RemoteFileCancellation& cancellation);

// The regular file `name` inside sourceDirectory (a link there is refused) copied to a new file
// `name` inside destinationDirectory; false when the entry is gone or no longer a regular file.
bool copyFileAt(int sourceDirectory, const std::string& name, int destinationDirectory,
                const RemoteFileCancellation& cancellation);

// The children of sourceDirectory (held open for reading) copied into destinationDirectory
// (likewise): regular files and folders only; links, other kinds and names the transfer rules
// refuse are skipped. Below kMaxDepth levels it fails with RemoteFilesFailure(kTooDeepMessage).
void copyTree(int sourceDirectory, int destinationDirectory, const RemoteFileCancellation& cancellation, int depth = 0);

// Whether the directory (any descriptor of it) is `ancestor` or lies below it, walking up by
// ".." and comparing device and inode.
bool directoryWithin(int directory, const safe_fs::Identity& ancestor);

}  // namespace local_copy
}  // namespace velmora
