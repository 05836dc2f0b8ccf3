#pragma once

#include <filesystem>
#include <string_view>

#include "file_checks.h"

namespace orvane {

namespace fs = std::filesystem;

enum class LogLevel { Info, Warning, Error };

// The updater's diagnostics, one line per message, each written whole in one call. Two readers
// get different lines: the program that started the updater reads standard error (the closing
// "Update failed: ..." line), and the update's record, updater.log in the staging folder, stays
// behind for whoever looks into an update afterwards. The level is not written to either.
class UpdaterLog {
 public:
  // Creates the update's record: a new file (an existing file or a link is refused), 0600,
  // appended to line by line. Throws UpdateError; nothing of the update is changed before it exists.
  void openRecord(const fs::path& path);

  // One line in the update's record; best effort once it is open, since the outcome reaches
  // standard error anyway. Nothing is written while no record is open.
  void record(LogLevel level, std::string_view text);

  // One line on standard error.
  void console(LogLevel level, std::string_view text);

 private:
  UniqueFd record_;
};

}  // namespace orvane
