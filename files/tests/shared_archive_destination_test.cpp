#include "files/shared_archive_destination.h"

#include <filesystem>
#include <gtest/gtest.h>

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
  const std::string conflict = "目标已有同名文件或文件夹";
  void SetUp() override { fs::create_directory(target); }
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

}  // namespace
}  // namespace velmora
