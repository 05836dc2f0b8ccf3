#include "data/sharing/shared_file_resolver.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sys/stat.h>
#include <system_error>

#include "files/safe_file_system.h"
#include "files/shared_path_policy.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

fs::path lexical(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  std::string text = normal.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

bool startsWithTree(const fs::path& path, const fs::path& tree) { return isWithin(tree, path); }

}  // namespace

SensitiveLocations SensitiveLocations::fromEnvironment() {
  SensitiveLocations locations;
  if (const char* home = std::getenv("HOME"); home && *home) locations.home = lexical(home);
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data && data[0] == '/') {
    locations.appData = lexical(fs::path(data) / "OrvaneAssistant");
  } else if (!locations.home.empty()) {
    locations.appData = locations.home / ".local/share/OrvaneAssistant";
  }
  return locations;
}

bool SensitiveLocations::contains(const fs::path& path) const {
  static const char* const kSystemTrees[] = {"/proc", "/sys", "/dev", "/run", "/boot",
                                             "/etc",  "/usr", "/var", "/bin", "/sbin"};
  if (path == "/") return true;
  for (const char* tree : kSystemTrees) {
    if (startsWithTree(path, tree)) return true;
  }
  // /lib, /lib32, /lib64, /libx32 and whatever else the distribution names so.
  auto it = path.begin();
  if (it != path.end() && ++it != path.end() && it->string().rfind("lib", 0) == 0) return true;
  if (!home.empty()) {
    if (path == home) return true;
    static const char* const kSecretStores[] = {".ssh",
                                                ".gnupg",
                                                ".local/share/keyrings",
                                                ".pki",
                                                ".mozilla",
                                                ".thunderbird",
                                                ".config/google-chrome",
                                                ".config/chromium",
                                                ".config/BraveSoftware",
                                                ".config/microsoft-edge",
                                                ".config/vivaldi",
                                                ".config/opera",
                                                ".var/app"};
    for (const char* store : kSecretStores) {
      if (startsWithTree(path, home / store)) return true;
    }
  }
  if (!appData.empty() && startsWithTree(path, appData)) return true;
  return false;
}

bool isWithin(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

bool containsSymlink(const fs::path& root, const fs::path& path) {
  fs::path relative = path.lexically_relative(root);
  if (relative.empty()) return false;
  fs::path current = root;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    current /= part;
    auto kind = safe_fs::kindOf(current);
    if (!kind || *kind == safe_fs::EntryKind::link) return true;
  }
  return false;
}

std::optional<std::string> SharedFileResolver::canonicalDirectory(const std::string& raw) {
  std::string text = raw;
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
  text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
  if (text.empty()) return std::nullopt;
  std::error_code error;
  fs::path absolute = lexical(fs::absolute(text, error));
  if (error || !fs::is_directory(absolute, error) || error) return std::nullopt;
  fs::path resolved = fs::canonical(absolute, error);
  if (error) return std::nullopt;
  return lexical(resolved).string();
}

std::optional<std::string> SharedFileResolver::canonicalShare(const std::string& path, SharedEntryKind kind) const {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  const fs::path normal = lexical(path);
  if (normal == "/" || normal.empty()) return std::nullopt;
  if (sensitive_.contains(normal)) return std::nullopt;
  if (containsSymlink("/", normal)) return std::nullopt;
  struct stat info {};
  if (::stat(normal.c_str(), &info) != 0) return std::nullopt;
  const bool typeMatches = kind == SharedEntryKind::folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
  if (!typeMatches) return std::nullopt;
  std::optional<std::string> resolved;
  if (kind == SharedEntryKind::folder) {
    resolved = canonicalDirectory(normal.string());
  } else {
    std::error_code error;
    fs::path canonical = fs::canonical(normal, error);
    if (!error) resolved = lexical(canonical).string();
  }
  if (!resolved || *resolved != normal.string()) return std::nullopt;
  return resolved;
}

std::optional<fs::path> SharedFileResolver::resolveFile(const std::string& relativePath, const std::string& sharePath,
                                                        SharedEntryKind entryKind) const {
  if (entryKind == SharedEntryKind::file) {
    const std::string ownName = lexical(sharePath).filename().string();
    if (relativePath != ownName || !SharedPathPolicy::allows(relativePath) ||
        relativePath.find_first_of("/\\") != std::string::npos) {
      return std::nullopt;
    }
    auto file = canonicalShare(sharePath, SharedEntryKind::file);
    if (!file) return std::nullopt;
    return fs::path(*file);
  }
  auto root = canonicalShare(sharePath, SharedEntryKind::folder);
  if (!root) return std::nullopt;
  std::string relative = relativePath;
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  if (!SharedPathPolicy::allows(relative)) return std::nullopt;
  const fs::path rootPath(*root);
  const fs::path candidate = lexical(rootPath / relative);
  if (!isWithin(rootPath, candidate)) return std::nullopt;
  if (containsSymlink(rootPath, candidate)) return std::nullopt;
  struct stat info {};
  if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::error_code error;
  fs::path resolved = fs::canonical(candidate, error);
  if (error) return std::nullopt;
  resolved = lexical(resolved);
  if (!isWithin(rootPath, resolved)) return std::nullopt;
  return resolved;
}

}  // namespace velmora
