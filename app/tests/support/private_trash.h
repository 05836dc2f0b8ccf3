#pragma once

// The freedesktop trash in the test's own folder, for the export tests that move this computer's
// items there: the environment pointed at a data folder of the test, what the trash holds, and
// the export source's trash callback over the real platform trash.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

#include "files/file_identity_stamp.h"
#include "platform/trash.h"

namespace velmora::test_support {

// The window host's trash as the runtime has it: only the very item that was seen goes.
inline QCoro::Task<bool> recycleIfUnchanged(QString path, bool directory, FileIdentityStamp stamp) {
  ::platform::RecycleIdentity seen;
  seen.volume = stamp.volume;
  seen.inode = stamp.inode;
  seen.size = stamp.size;
  seen.modified = stamp.modified;
  seen.modifiedFraction = stamp.modifiedFraction;
  seen.directory = directory;
  co_return ::platform::recycleIfUnchanged(path.toStdString(), seen);
}

// HOME and XDG_DATA_HOME (or only the latter) pointed into the test's folder until restore(),
// which puts back what they were before.
class PrivateTrash {
 public:
  PrivateTrash() = default;
  PrivateTrash(const PrivateTrash&) = delete;
  PrivateTrash& operator=(const PrivateTrash&) = delete;
  ~PrivateTrash() { restore(); }

  // HOME at `home`, made here, and XDG_DATA_HOME at its "data", left for the trash to make.
  void enterHome(const std::filesystem::path& home) {
    std::filesystem::create_directories(home);
    set("HOME", home);
    set("XDG_DATA_HOME", home / "data");
  }
  // Only XDG_DATA_HOME, at `data`, made here.
  void enterDataFolder(const std::filesystem::path& data) {
    std::filesystem::create_directories(data);
    set("XDG_DATA_HOME", data);
  }
  void restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      const auto& [name, value] = *it;
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    saved_.clear();
  }

  // Where the trash keeps the items it took.
  std::filesystem::path files() const { return data_ / "Trash/files"; }
  // The names of those items, sorted; none while the trash was never used.
  std::vector<std::string> trashed() const {
    std::vector<std::string> names;
    if (std::filesystem::exists(files()))
      for (const auto& entry : std::filesystem::directory_iterator(files()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  void set(const std::string& name, const std::filesystem::path& value) {
    const char* before = std::getenv(name.c_str());
    saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
    if (name == "XDG_DATA_HOME") data_ = value;
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::filesystem::path data_;
};

}  // namespace velmora::test_support
