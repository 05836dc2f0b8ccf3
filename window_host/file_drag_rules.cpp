#include "file_drag_rules.h"

#include "platform/text.h"

namespace velmora::host {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view line) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  return line;
}

}  // namespace

void DropRegions::set(const std::vector<std::optional<double>>& numbers) {
  regions_.clear();
  if (numbers.empty() || numbers.size() % 5 != 0) return;
  for (std::size_t i = 0; i < numbers.size(); i += 5) {
    bool complete = true;
    for (std::size_t k = 0; k < 5; ++k) complete = complete && numbers[i + k].has_value();
    if (!complete) continue;
    // A NaN compares unequal, so it refuses.
    regions_.push_back({*numbers[i], *numbers[i + 1], *numbers[i + 2], *numbers[i + 3], *numbers[i + 4] == 1.0});
  }
}

bool DropRegions::accepts(double x, double y) const {
  for (auto it = regions_.rbegin(); it != regions_.rend(); ++it) {
    if (it->left <= x && x < it->right && it->top <= y && y < it->bottom) return it->accepts;
  }
  return false;
}

bool exportNameAllowed(std::string_view utf8) {
  const std::optional<std::u32string> points = text::decodeUtf8(utf8);
  if (!points) return false;
  std::size_t units = 0;
  for (char32_t c : *points) {
    if (c == 0 || c == U'/' || c == U'\\' || c == U':') return false;
    units += c > 0xFFFF ? 2 : 1;
  }
  if (units == 0 || units > kMaxExportNameUnits) return false;
  return utf8 != "." && utf8 != "..";
}

std::optional<std::string> localPathOfFileUri(std::string_view uri, std::string_view hostname) {
  constexpr std::string_view kScheme = "file:";
  if (uri.size() < kScheme.size() || !equalsIgnoringCase(uri.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !equalsIgnoringCase(host, "localhost") &&
        (hostname.empty() || !equalsIgnoringCase(host, hostname))) {
      return std::nullopt;
    }
    rest.remove_prefix(slash);
  }
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  std::optional<std::string> path = text::percentDecode(rest);
  if (!path || path->find('\0') != std::string::npos || !text::isValidUtf8(*path)) return std::nullopt;
  return path;
}

std::vector<std::string> localPathsOfUriList(std::string_view bytes, std::string_view hostname, std::size_t limit) {
  std::vector<std::string> paths;
  while (!bytes.empty() && paths.size() <= limit) {
    const std::size_t end = bytes.find('\n');
    const std::string_view line = trimmed(bytes.substr(0, end));
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (std::optional<std::string> path = localPathOfFileUri(line, hostname)) paths.push_back(std::move(*path));
  }
  return paths;
}

std::optional<std::string> directSaveFolder(std::string_view uri, std::string_view hostname) {
  std::optional<std::string> path = localPathOfFileUri(trimmed(uri), hostname);
  if (!path) return std::nullopt;
  const std::size_t slash = path->find_last_of('/');
  return slash == 0 ? std::string("/") : path->substr(0, slash);
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace velmora::host
