#include "sidecar_files.h"

#include <algorithm>
#include <system_error>

#include "platform/text.h"
#include "zandrel/shared/library_rules.h"
#include "zandrel/shared/unicode_text.h"

namespace zandrel::player {
namespace {
namespace sidecar_files_detail {

namespace fs = std::filesystem;

bool valid_utf8(std::string_view s) { return text::isValidUtf8(s); }

std::string ascii_lower(std::string_view s) { return text::asciiLower(s); }

// The text after the file name's last "." ("" for "x."), none without one (".srt" has none).
std::optional<std::string> extension_of(const fs::path& p) {
  const std::string ext = p.extension().native();
  if (ext.empty()) return std::nullopt;
  return ext.substr(1);
}

bool component_less(const fs::path& a, const fs::path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

bool is_companion(const fs::path& entry, const std::string& media_stem) {
  std::error_code ec;
  if (!fs::is_regular_file(entry, ec)) return false;  // FIFOs would block the opener
  if (!sidecar_subtitle_codec(entry.filename().native())) return false;
  const std::string stem = entry.stem().native();
  if (!valid_utf8(stem)) return false;
  const std::string lower = unicode::lower_text(stem);
  if (lower == media_stem) return true;
  return lower.size() > media_stem.size() && lower.compare(0, media_stem.size(), media_stem) == 0 &&
         lower[media_stem.size()] == '.';
}

void scan(const fs::path& folder, const std::string& media_stem, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    if (is_companion(it->path(), media_stem)) out.push_back(it->path());
  }
}

bool machine_made(const std::string& stem) {
  const size_t at = stem.rfind(".ai.");
  if (at == std::string::npos) return false;
  const std::string_view tag = std::string_view(stem).substr(at + 4);
  return !tag.empty() && std::all_of(tag.begin(), tag.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace sidecar_files_detail
}  // namespace

std::vector<std::filesystem::path> find_sidecar_subtitles(const std::filesystem::path& media_path) {
  using namespace sidecar_files_detail;
  const fs::path folder = media_path.parent_path();
  if (folder.empty()) return {};
  const std::string stem = media_path.stem().native();
  if (!valid_utf8(stem)) return {};
  const std::string media_stem = unicode::lower_text(stem);
  std::vector<fs::path> found;
  scan(folder, media_stem, found);
  scan(folder / "Subs", media_stem, found);
  std::stable_sort(found.begin(), found.end(), component_less);
  return found;
}

std::optional<std::string> sidecar_subtitle_codec(std::string_view name) {
  using namespace sidecar_files_detail;
  const auto ext = extension_of(fs::path(name).filename());
  if (!ext || !valid_utf8(*ext) || !library::is_subtitle_extension(*ext)) return std::nullopt;
  std::string lower = ascii_lower(*ext);
  if (lower == "sup") return std::string("hdmv_pgs_subtitle");
  return lower;
}

std::vector<std::filesystem::path> keep_headless_sidecars(std::vector<std::filesystem::path> sidecars) {
  using namespace sidecar_files_detail;
  std::erase_if(sidecars, [](const fs::path& p) {
    if (machine_made(p.stem().native())) return true;
    const std::string ext = ascii_lower(extension_of(p).value_or(""));
    return ext != "srt" && ext != "ass" && ext != "ssa" && ext != "vtt";
  });
  return sidecars;
}

}  // namespace zandrel::player
