#include <string>
#include <string_view>
#include <vector>

#include "zandrel/remote_sources/paths.h"
#include "zandrel/remote_sources/records.h"
#include "zandrel/remote_sources_ffi/surface.h"
#include "zandrel/shared/json.h"

namespace zandrel::remote_sources_ffi {

namespace {
namespace path_helpers_detail {

std::string_view text_of(const ffi::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// An input the host wrote that is no entry (list): InvalidConfiguration.
template <class F>
auto read_input(F&& read) {
  try {
    return read();
  } catch (const json::JsonError&) {
    throw SourcesBridgeError{SourcesBridgeError::InvalidConfiguration{}};
  }
}

ffi::Bytes written(const std::vector<remote::RemoteMediaEntry>& entries) {
  std::string out;
  try {
    remote::serialize_remote_media_entries(out, entries);
  } catch (const std::exception&) {
    throw SourcesBridgeError{SourcesBridgeError::InvalidResponse{}};
  }
  return ffi::Bytes(out.begin(), out.end());
}

}  // namespace path_helpers_detail
}  // namespace

std::string sources_appending(std::string root, std::string child) { return remote::append_path(root, child); }

int8_t sources_compare(std::string lhs, std::string rhs) {
  const auto order = remote::compare_entry_names(lhs, rhs);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

bool sources_is_safe(std::string path) { return remote::path_is_safe(path); }

std::string sources_kind(std::string name, bool directory) {
  return remote::to_text(remote::media_kind_for_name(name, directory));
}

ffi::Bytes sources_match(ffi::Bytes video, ffi::Bytes items) {
  using namespace path_helpers_detail;
  const auto v = read_input([&] { return remote::deserialize_remote_media_entry(text_of(video)); });
  const auto list = read_input([&] { return remote::deserialize_remote_media_entries(text_of(items)); });
  std::vector<remote::RemoteMediaEntry> matches;
  for (const remote::RemoteMediaEntry* e : remote::sibling_subtitles(v, list)) matches.push_back(*e);
  return written(matches);
}

std::string sources_normalize(std::string path) { return remote::normalize_path(path); }

std::string sources_relative(std::string path, std::string root) { return remote::relative_path(path, root); }

ffi::Bytes sources_sort(ffi::Bytes items) {
  using namespace path_helpers_detail;
  auto list = read_input([&] { return remote::deserialize_remote_media_entries(text_of(items)); });
  remote::sort_entries(list);
  return written(list);
}

std::string sources_stable_key(std::string server, std::string path, std::optional<int64_t> size) {
  return remote::stable_cache_key(server, path, size);
}

}  // namespace zandrel::remote_sources_ffi
