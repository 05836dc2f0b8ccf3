// Library folders and scanning (being built).
#include "zandrel/shared/store_library.h"

namespace zandrel::storage {
int64_t add_library_folder(Store&, std::string_view, const std::optional<std::vector<uint8_t>>&) {
  throw StoreFailure::io("library folders are not available yet");
}
std::vector<LibraryFolderRow> library_folders(Store&) {
  throw StoreFailure::io("library folders are not available yet");
}
std::vector<LibraryItemRow> list_library_items(Store&, std::optional<int64_t>) {
  throw StoreFailure::io("library folders are not available yet");
}
void remove_library_folder(Store&, int64_t) { throw StoreFailure::io("library folders are not available yet"); }
void scan_library(Store&) { throw StoreFailure::io("library folders are not available yet"); }
}  // namespace zandrel::storage
