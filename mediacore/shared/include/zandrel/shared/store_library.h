#pragma once
// Library folders and their scanned video files: registering, listing and removing folders, and
// the scan that keeps each folder's rows in step with the disk, every file keyed by its local
// identity so that its history and its library entry meet.

#include <cstdint>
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

}  // namespace zandrel::storage
