#include "files/shared_archive_destination.h"

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <latch>
#include <stdio.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "common/temp_dir.h"
#include "files/archive_chunk_source.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "files/safe_file_system.h"
#include "files/shared_archive_codec.h"
#include "raw_archive.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Policy = RemoteTransferConflictPolicy;
using testing_support::readFile;
using testing_support::writeFile;

class SharedArchiveDestinationTest : public ::testing::Test {
 protected:
  // A destination whose staging folder holds one received file.
  SharedArchiveDestination received(const std::string& content = "new") {
    auto destination = SharedArchiveDestination::create(target);
    writeFile(destination.stagingDirectory() / "file.txt", content);
    return destination;
  }
  std::string commitFailure(SharedArchiveDestination& destination, const std::string& name, Policy policy) {
    try {
      destination.commit(name, policy, RemoteFileCancellation());
      return "";
    } catch (const RemoteFilesFailure& e) {
      return e.what();
    }
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(target)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing_support::TempDir dir{"velmora-destination"};
  fs::path target = dir.path() / "target";
  fs::path outside = dir.path() / "outside";
  const std::string conflict = "目标已有同名文件或文件夹";
  void SetUp() override {
    fs::create_directory(target);
    writeFile(outside / "keep.txt", "keep");
    writeFile(outside / "inner/keep.txt", "keep");
  }
  // Everything below the outside folder.
  std::vector<std::string> outsideEntries() {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(outside))
      found.push_back(e.path().lexically_relative(outside));
    std::sort(found.begin(), found.end());
    return found;
  }
  const std::vector<std::string> outsideAtStart{"inner", "inner/keep.txt", "keep.txt"};
};

// Swaps two entries (renameat2 RENAME_EXCHANGE) over and over on its own thread until destroyed.
class Swapper {
 public:
  Swapper(fs::path a, fs::path b) : a_(std::move(a)), b_(std::move(b)) {
    thread_ = std::thread([this] {
      started_.count_down();
      while (!stop_.load()) ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
    });
    started_.wait();
  }
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }

 private:
  fs::path a_;
  fs::path b_;
  std::atomic<bool> stop_{false};
  std::latch started_{1};
  std::thread thread_;
};

TEST_F(SharedArchiveDestinationTest, StagingIsHiddenAndCommitsVisibly) {
  auto destination = SharedArchiveDestination::create(target, 42);
  EXPECT_EQ(destination.stagingDirectory().parent_path(), target);
  EXPECT_EQ(destination.stagingDirectory().filename().string().rfind(".shared-archive-42-", 0), 0u);
  writeFile(destination.stagingDirectory() / "a/b.txt", "b");
  const auto committed = destination.commit("Photos", Policy::ask, RemoteFileCancellation());
  EXPECT_EQ(committed, target / "Photos");
  EXPECT_TRUE(destination.isCommitted());
  EXPECT_EQ(readFile(target / "Photos/a/b.txt"), "b");
  destination.clean();  // deletes nothing after a commit
  EXPECT_EQ(names(), std::vector<std::string>{"Photos"});
}

TEST_F(SharedArchiveDestinationTest, RenamePolicyNumbersTheNameUpToAThousand) {
  fs::create_directory(target / "Photos");
  auto first = received();
  EXPECT_EQ(first.commit("Photos", Policy::rename, RemoteFileCancellation()), target / "Photos (1)");
  for (int i = 2; i <= 1000; ++i) fs::create_directory(target / ("Photos (" + std::to_string(i) + ")"));
  auto second = received();
  EXPECT_EQ(commitFailure(second, "Photos", Policy::rename), conflict);
  EXPECT_TRUE(fs::exists(second.stagingDirectory()));  // still complete after a failed commit
  second.clean();
  EXPECT_FALSE(fs::exists(second.stagingDirectory()));
}

TEST_F(SharedArchiveDestinationTest, AskNeverPlacesOverAnythingIgnoringCase) {
  fs::create_directory(target / "PHOTOS");
  auto destination = received();
  try {
    destination.commit("Photos", Policy::ask, RemoteFileCancellation());
    FAIL() << "placed over PHOTOS";
  } catch (const SharedArchiveConflict&) {
  }
  destination.clean();
  EXPECT_EQ(names(), std::vector<std::string>{"PHOTOS"});
}

TEST_F(SharedArchiveDestinationTest, OverwriteReplacesOnlyAPlainFolder) {
  writeFile(target / "PHOTOS/old.txt", "old");
  auto destination = received("fresh");
  EXPECT_EQ(destination.commit("Photos", Policy::overwrite, RemoteFileCancellation()), target / "PHOTOS");
  EXPECT_EQ(names(), std::vector<std::string>{"PHOTOS"});  // no recovery folder left
  EXPECT_EQ(readFile(target / "PHOTOS/file.txt"), "fresh");
  EXPECT_FALSE(fs::exists(target / "PHOTOS/old.txt"));

  writeFile(target / "photos.txt", "a file");
  auto overFile = received();
  EXPECT_EQ(commitFailure(overFile, "Photos.txt", Policy::overwrite), conflict);
  EXPECT_EQ(readFile(target / "photos.txt"), "a file");
  overFile.clean();

  fs::create_directory(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", target / "Linked");
  auto overLink = received();
  EXPECT_EQ(commitFailure(overLink, "Linked", Policy::overwrite), conflict);
  EXPECT_TRUE(fs::is_symlink(target / "Linked"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
  overLink.clean();
}

TEST_F(SharedArchiveDestinationTest, RefusesBadNamesChangedTargetsAndCancellation) {
  auto destination = received();
  for (const char* bad : {"", ".hidden", "a/b", "con", "x.", "..", "node_modules"}) {
    EXPECT_EQ(commitFailure(destination, bad, Policy::rename), "目标文件夹已改变或路径无效") << bad;
  }
  RemoteFileCancellation cancelled;
  cancelled.cancel();
  EXPECT_THROW(destination.commit("ok", Policy::rename, cancelled), RemoteFileCancelled);

  fs::rename(target, dir.path() / "moved");
  fs::create_directory_symlink(dir.path() / "moved", target);
  EXPECT_EQ(commitFailure(destination, "ok", Policy::rename), "目标文件夹已改变或路径无效");
  EXPECT_FALSE(fs::exists(dir.path() / "moved/ok"));
}

TEST_F(SharedArchiveDestinationTest, FailedRenamesKeepTheOldFolder) {
  writeFile(target / "Photos/old.txt", "old");
  struct Case {
    const char* name;
    int failFrom;  // renames numbered from 1 fail from this one on
    int failUntil;
    std::string message;
    bool recoveryKept;
  } cases[] = {
      {"move aside", 1, 1, "无法移动目标目录，原目录已保留", false},
      {"move into place, restored", 2, 2, "无法提交新目录，原目录已恢复", false},
      {"move into place, not restorable", 2, 3,
       "目标在替换时被占用，原目录已保存在同目录的 .shared-archive-recovery 备份中", true},
  };
  for (const auto& c : cases) {
    auto destination = received();
    int calls = 0;
    destination.useRename([&](const fs::path& from, const fs::path& to) {
      ++calls;
      if (calls >= c.failFrom && calls <= c.failUntil) return false;
      return safe_fs::renameSharedPathExclusive(from, to);
    });
    EXPECT_EQ(commitFailure(destination, "Photos", Policy::overwrite), c.message) << c.name;
    destination.clean();
    bool recovery = false;
    for (const auto& name : names()) recovery |= name.rfind(".shared-archive-recovery-", 0) == 0;
    EXPECT_EQ(recovery, c.recoveryKept) << c.name;
    if (c.recoveryKept) {
      for (const auto& e : fs::directory_iterator(target)) {
        if (e.path().filename().string().rfind(".shared-archive-recovery-", 0) == 0) {
          EXPECT_EQ(readFile(e.path() / "original/old.txt"), "old");
          fs::rename(e.path() / "original", target / "Photos");
          fs::remove(e.path());
        }
      }
    }
    EXPECT_EQ(readFile(target / "Photos/old.txt"), "old") << c.name;
  }
}

TEST_F(SharedArchiveDestinationTest, NameTakenDuringTheRenameCountsAsTaken) {
  auto destination = received();
  destination.useRename([&](const fs::path& from, const fs::path& to) {
    if (to == target / "Photos") fs::create_directory(to);  // another program was faster
    return safe_fs::renameSharedPathExclusive(from, to);
  });
  EXPECT_EQ(destination.commit("Photos", Policy::rename, RemoteFileCancellation()), target / "Photos (1)");

  auto refused = received();
  refused.useRename([](const fs::path&, const fs::path&) { return false; });
  EXPECT_EQ(commitFailure(refused, "Other", Policy::rename), "无法提交目录，请检查目标权限或磁盘空间");
}

TEST_F(SharedArchiveDestinationTest, FailedReceiveLeavesNoTrace) {
  auto destination = SharedArchiveDestination::create(target);
  test::RawArchive archive;
  archive.dir("d").file("d/a", std::string(100000, 'a')).file("d/b", "b", 0, std::nullopt, true).end();
  MemoryChunkSource source(archive.bytes);
  EXPECT_THROW(SharedArchiveCodec().decode(source, destination.stagingDirectory(), SharedArchiveLimits::standard(),
                                           RemoteFileCancellation()),
               SharedArchiveFailure);
  destination.clean();
  EXPECT_TRUE(names().empty());
}

// While a stream is received, the folder its entries go into keeps being swapped with a link to
// a folder outside. Folders and files are only ever made relative to descriptors of the
// directories the receive itself created: nothing appears outside, whatever the timing.
TEST_F(SharedArchiveDestinationTest, ReceivingUnderASwappedFolderNeverWritesOutside) {
  test::RawArchive archive;
  archive.dir("d");
  for (int i = 0; i < 20; ++i) {
    archive.dir("d/s" + std::to_string(i)).file("d/s" + std::to_string(i) + "/f", "x");
  }
  archive.end();
  int refused = 0;
  for (int round = 0; round < 400; ++round) {
    auto destination = SharedArchiveDestination::create(target);
    const fs::path staging = destination.stagingDirectory();
    fs::create_directory_symlink(outside, staging / "link");
    {
      Swapper swapper(staging / "d", staging / "link");
      MemoryChunkSource source(archive.bytes);
      try {
        SharedArchiveCodec().decode(source, staging, SharedArchiveLimits::standard(), RemoteFileCancellation());
      } catch (const SharedArchiveFailure& e) {
        EXPECT_EQ(std::string(e.what()), "目录数据不完整或完整性校验失败");
        ++refused;
      }
    }
    destination.clean();
    ASSERT_EQ(outsideEntries(), outsideAtStart) << "round " << round;
  }
  EXPECT_TRUE(names().empty());
  RecordProperty("refused", refused);
}

// A tree at the longest paths the format carries (8191 bytes below the staging folder, twice
// what the kernel takes as one path) is received in full, and cleaned away in full.
TEST_F(SharedArchiveDestinationTest, LongestPathsOfTheFormatAreReceivedAndCleaned) {
  auto destination = SharedArchiveDestination::create(target);
  test::RawArchive archive;
  std::string path;
  std::vector<std::string> levels;
  for (int i = 0; i < 31; ++i) {
    levels.push_back(std::string(255, static_cast<char>('a' + i % 26)));
    path += (i ? "/" : "") + levels.back();
    archive.dir(path);
  }
  path += "/" + std::string(255, 'z');
  ASSERT_EQ(path.size(), 8191u);
  archive.file(path, "deep").end();
  MemoryChunkSource source(archive.bytes);
  const auto summary = SharedArchiveCodec().decode(source, destination.stagingDirectory(),
                                                   SharedArchiveLimits::standard(), RemoteFileCancellation());
  EXPECT_EQ(summary.files, 1);
  EXPECT_EQ(summary.directories, 31);

  // Read back level by level.
  safe_fs::Descriptor level(safe_fs::openDirectoryPath(destination.stagingDirectory(), O_RDONLY));
  for (const auto& name : levels) {
    level = safe_fs::Descriptor(safe_fs::openDirectoryAt(level.get(), name, false, O_RDONLY));
    ASSERT_TRUE(level) << name.substr(0, 1);
  }
  safe_fs::Descriptor file(::openat(level.get(), std::string(255, 'z').c_str(), O_RDONLY));
  ASSERT_TRUE(file);
  char bytes[8] = {};
  EXPECT_EQ(::read(file.get(), bytes, sizeof bytes), 4);
  EXPECT_EQ(std::string(bytes), "deep");

  destination.clean();
  EXPECT_TRUE(names().empty());
}

// The removal follows the folder the destination made, not its path: with the target folder
// moved away and a link to an outside folder put in its place, holding a folder of the very
// staging name, the outside folder keeps everything and the real staging folder goes.
TEST_F(SharedArchiveDestinationTest, CleanRemovesTheFolderItMadeNotWhatItsPathNowReaches) {
  auto destination = SharedArchiveDestination::create(target);
  const std::string name = destination.stagingDirectory().filename();
  writeFile(destination.stagingDirectory() / "sub/f", "received");
  fs::rename(target, dir.path() / "moved");
  fs::create_directory_symlink(outside, target);
  writeFile(outside / name / "mine.txt", "mine");

  destination.clean();
  EXPECT_EQ(readFile(outside / name / "mine.txt"), "mine");
  fs::remove_all(outside / name);
  EXPECT_EQ(outsideEntries(), outsideAtStart);
  EXPECT_TRUE(fs::is_empty(dir.path() / "moved"));

  // A link swapped in for the staging folder itself is left alone, and so is where it points.
  fs::remove(target);
  fs::rename(dir.path() / "moved", target);
  auto second = SharedArchiveDestination::create(target);
  fs::rename(second.stagingDirectory(), target / "elsewhere");
  fs::create_directory_symlink(outside, second.stagingDirectory());
  second.clean();
  EXPECT_TRUE(fs::is_symlink(second.stagingDirectory()));
  EXPECT_EQ(outsideEntries(), outsideAtStart);
}

// A receiver killed mid-stream leaves its staging folder; the kernel drops its lock with the
// process. The next destination made in that folder removes such leftovers of the exact naming,
// never one a live destination holds, never anything else, never through a link.
TEST_F(SharedArchiveDestinationTest, StagingLeftByADeadReceiverIsSweptWhenTheFolderIsNextUsed) {
  auto live = SharedArchiveDestination::create(target, 7);
  writeFile(live.stagingDirectory() / "part.bin", "partial");
  {
    // Left by a receiver that went away without cleaning (its descriptors closed as at death).
    auto abandoned = SharedArchiveDestination::create(target, 8);
    writeFile(abandoned.stagingDirectory() / "a/b.txt", "stale");
    fs::create_directory_symlink(outside, abandoned.stagingDirectory() / "a/link");
  }
  writeFile(target / ".shared-archive-abcdefghij12/c.txt", "stale");
  fs::create_directory_symlink(outside, target / ".shared-archive-abcdefghij12/link");
  writeFile(target / ".shared-archive--3-0123456789ab/c.txt", "stale");
  // Held by a receiver of another process: its lock is all this process sees.
  fs::create_directory(target / ".shared-archive-heldheldheld");
  safe_fs::Descriptor held(::open((target / ".shared-archive-heldheldheld").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  // Not staging folders of this naming.
  const std::vector<std::string> kept = {
      ".shared-archive-heldheldheld",       ".shared-archive-recovery-abcdefghij12",
      ".shared-archive-abcdefghij1",        ".shared-archive-ABCDEFGHIJ12",
      ".shared-archive-x-abcdefghij12",     "shared-archive-abcdefghij12",
      ".shared-archive-abcdefghij12-extra", ".shared-archive-fileabcdefgh",
      ".shared-archive-linkabcdefgh",       "Photos",
  };
  for (const auto& name : kept) {
    if (name == ".shared-archive-fileabcdefgh") {
      writeFile(target / name, "a file");
    } else if (name == ".shared-archive-linkabcdefgh") {
      fs::create_directory_symlink(outside, target / name);
    } else if (name != ".shared-archive-heldheldheld") {
      writeFile(target / name / "x", "x");
    }
  }

  auto next = SharedArchiveDestination::create(target);
  std::vector<std::string> expected = kept;
  expected.push_back(live.stagingDirectory().filename());
  expected.push_back(next.stagingDirectory().filename());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
  EXPECT_EQ(readFile(live.stagingDirectory() / "part.bin"), "partial");
  EXPECT_EQ(outsideEntries(), outsideAtStart);
  EXPECT_TRUE(fs::is_symlink(target / ".shared-archive-linkabcdefgh"));

  for (const char* name : {".shared-archive-7-abcdefghij12", ".shared-archive-abcdefghij12", ".shared-archive-1-x"}) {
    EXPECT_EQ(isSharedArchiveStagingName(name), std::string(name) != ".shared-archive-1-x") << name;
  }
}

}  // namespace
}  // namespace velmora
