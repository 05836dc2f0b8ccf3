#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace platform {

// What the app saw of an item, in the numbers of the files layer's identity stamp (statx):
// `volume` the device (makedev of major and minor), `inode`, `size` in bytes, `modified` the
// modification time in whole seconds and `modifiedFraction` its nanoseconds.
struct RecycleIdentity {
  std::int64_t volume = 0;
  std::int64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified = 0;
  std::int64_t modifiedFraction = 0;
  // Nanoseconds per unit the sender kept of the fraction: 1 is exact, 100 for 100-ns ticks.
  std::int64_t modifiedResolution = 1;
  bool directory = false;

  // The channel's form: `ticks` counts 100 ns since 1601-01-01 UTC, so the time is compared to
  // 100 ns.
  static RecycleIdentity fromFileTime(std::int64_t volume, std::int64_t inode, std::int64_t size, std::int64_t ticks,
                                      bool directory);
};

// Moves the item at the absolute `path` to the freedesktop trash (its entry in files/ and its
// .trashinfo in info/) when it is still `expected`: same device, inode, size, modification time
// and kind (a regular file with one link, or a folder), no link anywhere on the way, and `path`
// is exactly its real path. True only when it was moved; otherwise it stays where it was. Never
// copies across file systems. Synchronous, no shared state: safe on any thread.
bool recycleIfUnchanged(const std::string& path, const RecycleIdentity& expected);

enum class TrashKind {
  home,       // $XDG_DATA_HOME/Trash
  shared,     // $topdir/.Trash/$uid
  ownTopdir,  // $topdir/.Trash-$uid
};

struct TrashLocation {
  TrashKind kind = TrashKind::home;
  std::string directory;  // holds files/ and info/
};

// The trash for an item on `device` whose file system is mounted at `topdir`: the home trash
// when it is on that device (created 0700 when missing), else `$topdir/.Trash/$uid` when
// `.Trash` is a sticky folder and not a link (the user's folder created when missing), else an
// existing `$topdir/.Trash-$uid` of this user; nothing when there is none.
std::optional<TrashLocation> findTrash(dev_t device, const std::string& topdir);

}  // namespace platform
