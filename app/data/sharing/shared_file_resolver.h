#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "domain/sharing/shared_folder.h"

namespace velmora {

// The places that must never be shared: system trees, the home folder itself and the secret
// stores inside it, and the app's own data folder.
struct SensitiveLocations {
  std::filesystem::path home;
  std::filesystem::path appData;
  // From $HOME and $XDG_DATA_HOME (or ~/.local/share) + "/OrvaneAssistant".
  static SensitiveLocations fromEnvironment();
  bool contains(const std::filesystem::path& normalisedPath) const;
};

// Turns user-chosen paths into canonical shares and share-relative paths into real files.
// Every refusal is "none"; links are never followed anywhere on the way.
class SharedFileResolver {
 public:
  explicit SharedFileResolver(SensitiveLocations sensitive = SensitiveLocations::fromEnvironment())
      : sensitive_(std::move(sensitive)) {}

  std::optional<std::string> canonicalShare(const std::string& path, SharedEntryKind kind) const;
  std::optional<std::filesystem::path> resolveFile(const std::string& relativePath, const std::string& sharePath,
                                                   SharedEntryKind entryKind = SharedEntryKind::folder) const;
  // The directory a path names, all links resolved; none when it is not one.
  static std::optional<std::string> canonicalDirectory(const std::string& path);

  const SensitiveLocations& sensitive() const { return sensitive_; }

 private:
  SensitiveLocations sensitive_;
};

// A link (or an unreadable entry) on the way from `root` down to `path`, the last one included.
bool containsSymlink(const std::filesystem::path& root, const std::filesystem::path& path);
// `path` equals `root` or lies inside it (both normalised).
bool isWithin(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace velmora
