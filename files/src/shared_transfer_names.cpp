#include "files/shared_transfer_names.h"

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <string>

#include "files/safe_file_system.h"
#include "files/shared_path_policy.h"
#include "files/utf8_text.h"

namespace velmora {

namespace {

bool endsBadly(std::string_view name) { return !name.empty() && (name.back() == '.' || name.back() == ' '); }

bool upperEquals(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != upper[i]) return false;
  }
  return true;
}

// CON, PRN, AUX, NUL, COM0-9, COM¹²³, LPT0-9, LPT¹²³, alone or before a dot, any letter case.
bool deviceName(std::string_view name) {
  const std::size_t dot = name.find('.');
  const std::string_view stem = name.substr(0, dot);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
    if (upperEquals(stem, device)) return true;
  }
  if (stem.size() < 4) return false;
  const std::string_view head = stem.substr(0, 3);
  if (!upperEquals(head, "COM") && !upperEquals(head, "LPT")) return false;
  const std::string_view tail = stem.substr(3);
  if (tail.size() == 1 && tail[0] >= '0' && tail[0] <= '9') return true;
  return tail == "\u00b9" || tail == "\u00b2" || tail == "\u00b3";
}

bool excludedLower(std::string_view lowered) {
  static constexpr std::array<std::string_view, 4> kExcluded = {"node_modules", "__pycache__", "$recycle.bin",
                                                                "system volume information"};
  for (auto excluded : kExcluded) {
    if (lowered == excluded) return true;
  }
  return false;
}

bool whiteSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000 || cp == 0xfeff;
}

bool reservedTransferChar(char32_t cp) {
  return cp < 0x20 || cp == '<' || cp == '>' || cp == ':' || cp == '"' || cp == '|' || cp == '?' || cp == '*';
}

}  // namespace

bool sharedTransferComponent(std::string_view name) {
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  if (!SharedPathPolicy::allows(name)) return false;
  for (char c : name) {
    if (reservedTransferChar(static_cast<unsigned char>(c))) return false;
  }
  if (endsBadly(name)) return false;
  return !deviceName(name);
}

bool archiveComponent(std::string_view name) {
  if (!sharedTransferComponent(name)) return false;
  // An ASCII name (most are) is its own code points: checked as it lies, without decoding it.
  if (!name.empty() && name.size() < 256 &&
      std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    if (whiteSpace(static_cast<unsigned char>(name.front())) || whiteSpace(static_cast<unsigned char>(name.back()))) {
      return false;
    }
    for (char c : name) {
      if (reservedTransferChar(static_cast<unsigned char>(c)) || c == 0x7f) return false;
    }
    return !excludedLower(utf8::lower(name));
  }
  const auto codePoints = utf8::decode(name);
  if (!codePoints || codePoints->empty()) return false;
  if (whiteSpace(codePoints->front()) || whiteSpace(codePoints->back())) return false;
  if (name.size() >= 256) return false;
  for (char32_t cp : *codePoints) {
    if (reservedTransferChar(cp) || (cp >= 0x7f && cp <= 0x9f)) return false;
  }
  if (endsBadly(name) || deviceName(name)) return false;
  return !excludedLower(utf8::lower(name));
}

bool archivePath(std::string_view path, long long maxDepth) {
  if (!SharedPathPolicy::allows(path) || path.size() > 8191) return false;
  long long depth = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    if (++depth > maxDepth) return false;
    if (!archiveComponent(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) {
      return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::optional<SharedTransferDirectory> openSharedTransferDirectory(const std::filesystem::path& root,
                                                                   std::string_view relative, bool create, int flags) {
  try {
    if (!relative.empty() && !SharedPathPolicy::allows(relative)) return std::nullopt;
    if (root.empty()) return std::nullopt;
    const std::filesystem::path base = safe_fs::normalised(root);
    // The root is opened without following a link anywhere in its path; every level below it is
    // then opened, and created when missing, relative to the descriptor of the level above, so a
    // level swapped for a link meanwhile is refused rather than followed. Descriptors also keep
    // paths of any length within reach.
    safe_fs::Descriptor current(safe_fs::openDirectoryPath(base, relative.empty() ? flags : O_PATH));
    if (!current) return std::nullopt;
    std::filesystem::path path = base;
    std::size_t start = 0;
    while (start < relative.size()) {
      const std::size_t end = relative.find('/', start);
      const bool last = end == std::string_view::npos;
      const std::string_view component = relative.substr(start, last ? std::string_view::npos : end - start);
      if (!sharedTransferComponent(component)) return std::nullopt;
      const std::string name(component);
      safe_fs::Descriptor next(safe_fs::openDirectoryAt(current.get(), name, create, last ? flags : O_PATH));
      if (!next) return std::nullopt;
      current = std::move(next);
      path /= name;
      if (last) break;
      start = end + 1;
    }
    return SharedTransferDirectory{std::move(path), std::move(current)};
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::optional<std::filesystem::path> sharedTransferDirectory(const std::filesystem::path& root,
                                                             std::string_view relative, bool create) {
  auto directory = openSharedTransferDirectory(root, relative, create);
  if (!directory) return std::nullopt;
  return std::move(directory->path);
}

}  // namespace velmora
