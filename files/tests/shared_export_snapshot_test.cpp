#include "files/shared_export_snapshot.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "files/lan_sha256.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "tree_snapshot.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::writeFile;

constexpr const char* kExportItemChanged = "源项目已变化或包含无法安全移动的内容";

std::string sha(const std::string& text) {
  LanSha256 h(text.size());
  h.add(text);
  return h.finish();
}

class SharedExportSnapshotTest : public ::testing::Test {
 protected:
  SharedExportSnapshot snap(const fs::path& path, bool directory = true, std::optional<fs::path> copy = std::nullopt,
                            bool portable = false) {
    return snapshotSharedExport(path, RemoteFileCancellation(), directory, copy, portable);
  }
  std::string failure(const fs::path& path, bool directory = true, std::optional<fs::path> copy = std::nullopt,
                      bool portable = false) {
    try {
      snap(path, directory, copy, portable);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  testing_support::TempDir dir{"velmora-export"};
  fs::path item = dir.path() / "item";
};

TEST_F(SharedExportSnapshotTest, DigestIsTheHashOfTheCompactContentList) {
  writeFile(dir.path() / "a.txt", "hi");
  const auto result = snap(dir.path() / "a.txt", false);
  EXPECT_EQ(result.digest, sha("[[\"\",false,2,\"" + sha("hi") + "\"]]"));
  const auto& s = result.root;
  EXPECT_EQ(result.stamp,
            sha("[[\"\",false," + std::to_string(s.volume) + "," + std::to_string(s.inode) + ",2," +
                std::to_string(s.modified) + "," + std::to_string(s.modifiedFraction) + ",\"" + sha("hi") + "\"]]"));
  EXPECT_EQ(result.root, sharedExportStamp(dir.path() / "a.txt", false));

  fs::create_directory(item);
  writeFile(item / "q\"uote\n.txt", "");
  EXPECT_EQ(snap(item).digest, sha("[[\"\",true,0,\"\"],[\"q\\\"uote\\n.txt\",false,0,\"" + sha("") + "\"]]"));
}

TEST_F(SharedExportSnapshotTest, CopyKeepsTheDigestButNotTheStamp) {
  writeFile(item / "b/2.bin", std::string(200000, 'z'));
  writeFile(item / "a.txt", "aaa");
  writeFile(item / "B.txt", "case differs");
  fs::create_directories(item / "empty");
  const auto original = snap(item, true, dir.path() / "copy");
  EXPECT_EQ(test::snapshotTree(dir.path() / "copy"), test::snapshotTree(item));
  const auto copied = snap(dir.path() / "copy");
  EXPECT_EQ(copied.digest, original.digest);
  EXPECT_NE(copied.stamp, original.stamp);
  // Unchanged, the same values again.
  const auto again = snap(item);
  EXPECT_EQ(again.digest, original.digest);
  EXPECT_EQ(again.stamp, original.stamp);
}

TEST_F(SharedExportSnapshotTest, RenamingTheItemKeepsTheStampReplacingAFileChangesIt) {
  writeFile(item / "f.txt", "same");
  const auto before = snap(item);
  fs::rename(item, dir.path() / "renamed");
  const auto renamed = snap(dir.path() / "renamed");
  EXPECT_EQ(renamed.stamp, before.stamp);
  writeFile(dir.path() / "renamed/f.new", "same");
  fs::rename(dir.path() / "renamed/f.new", dir.path() / "renamed/f.txt");
  const auto replaced = snap(dir.path() / "renamed");
  EXPECT_EQ(replaced.digest, before.digest);
  EXPECT_NE(replaced.stamp, before.stamp);
}

TEST_F(SharedExportSnapshotTest, EntryLimitCountsTheItemItself) {
  fs::create_directory(item);
  for (int i = 0; i < 20000; ++i) writeFile(item / std::to_string(i), "");
  EXPECT_EQ(failure(item), "");  // 20,001 entries
  writeFile(item / "one more", "");
  EXPECT_EQ(failure(item), SharedArchiveLimit::kMessage);
}

TEST_F(SharedExportSnapshotTest, RefusalsTable) {
  struct Case {
    const char* name;
    std::function<void()> make;
    bool portable;
    std::string message;
  } cases[] = {
      {"case twins, portable", [&] { writeFile(item / "Doc", "1"), writeFile(item / "doc", "2"); }, true,
       kExportItemChanged},
      {"case twins", [&] { writeFile(item / "Doc", "1"), writeFile(item / "doc", "2"); }, false, ""},
      {"device name, portable", [&] { writeFile(item / "aux.txt", "1"); }, true, kExportItemChanged},
      {"link inside", [&] { fs::create_directory(item), fs::create_symlink("/etc/hostname", item / "l"); }, false,
       kExportItemChanged},
      {"fifo inside", [&] { fs::create_directory(item), ::mkfifo((item / "p").c_str(), 0600); }, false,
       kUnsafePathMessage},
      {"hard link inside", [&] { writeFile(item / "h", "1"), fs::create_hard_link(item / "h", item / "h2"); }, false,
       kUnsafePathMessage},
      {"33 levels",
       [&] {
         writeFile(item / "1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/21/22/23/24/25/26/27/28/29/30/31/32/33",
                   "x");
       },
       false, SharedArchiveLimit::kMessage},
      {"32 levels",
       [&] {
         writeFile(item / "1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/21/22/23/24/25/26/27/28/29/30/31/32",
                   "x");
       },
       false, ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(item);
    c.make();
    EXPECT_EQ(failure(item, true, std::nullopt, c.portable), c.message) << c.name;
  }
  fs::create_directory_symlink(dir.path(), dir.path() / "itemlink");
  EXPECT_EQ(failure(dir.path() / "itemlink"), kUnsafePathMessage);
  EXPECT_EQ(failure(item, false), kUnsafePathMessage);  // a folder is not a file
}

TEST_F(SharedExportSnapshotTest, ExistingCopyTargetFailsBeforeAnyByteIsWritten) {
  writeFile(item, std::string(100000, 'n'));
  writeFile(dir.path() / "taken", "mine");
  EXPECT_THROW(snap(item, false, dir.path() / "taken"), fs::filesystem_error);
  EXPECT_EQ(testing_support::readFile(dir.path() / "taken"), "mine");
}

TEST_F(SharedExportSnapshotTest, CancelledSnapshotStops) {
  writeFile(item / "f", "x");
  RemoteFileCancellation cancelled;
  cancelled.cancel();
  EXPECT_THROW(snapshotSharedExport(item, cancelled, true), RemoteFileCancelled);
}

}  // namespace
}  // namespace velmora
