#pragma once
// Library folders and their scanned video files: registering, listing and removing folders, and
// the scan that keeps each folder's rows in step with the disk, every file keyed by its local
// identity so that its history and its library entry meet.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zandrel/shared/store.h"

namespace zandrel::storage {

struct LibraryFolderRow {
  int64_t id = 0;
  std::string path;
  std::optional<std::vector<uint8_t>> bookmark;
  bool operator==(const LibraryFolderRow&) const = default;
};

struct LibraryItemRow {
  std::string identity_key;
  std::string path;
  int64_t folder_id = 0;
  bool operator==(const LibraryItemRow&) const = default;
};

// The same path keeps its id; an absent bookmark keeps the stored one, a given one replaces it.
int64_t add_library_folder(Store& s, std::string_view path, const std::optional<std::vector<uint8_t>>& bookmark);
std::vector<LibraryFolderRow> library_folders(Store& s);
// Every folder's files when `folder_id` is absent, ordered by path.
std::vector<LibraryItemRow> list_library_items(Store& s, std::optional<int64_t> folder_id);
// Waits for a running scan; an unknown id succeeds.
void remove_library_folder(Store& s, int64_t id);
// Rescans every registered folder; a failing folder keeps its rows and the others go on. Throws
// the first folder's failure after all were tried.
void scan_library(Store& s);

// Points inside a scan where a caller may look on (tests, progress); each runs on the scanning
// thread, without the connection lock.
struct ScanHooks {
  // Before a new or changed file is hashed, with its path text.
  std::function<void(std::string_view path)> before_hash;
  // Before a folder's changes are written.
  std::function<void(int64_t folder_id)> before_write;
};
void scan_library(Store& s, const ScanHooks& hooks);

// One new or changed file of a folder's scan.
struct ScannedFile {
  std::string path;
  int64_t size = 0;
  std::optional<std::string> modified_ns;
  std::string identity_key;
};
// A folder's changes in one transaction: upserts in order, then the stale paths' deletions and
// the clean-up of identities that nothing references any more. Takes the connection lock.
void write_folder_changes(Store& s, int64_t folder_id, const std::vector<ScannedFile>& changes,
                          const std::vector<std::string>& stale);

// The file-system failure of an errno value, in the store's one format.
StoreFailure os_failure(int err);
// The local identity of an open file (refused unless it is a regular file); `path` names it in
// messages only.
std::string fingerprint_open_file(int fd, std::string_view path);

}  // namespace zandrel::storage
