#include "files/shared_transfer_names.h"

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <latch>
#include <stdio.h>
#include <thread>
#include <unistd.h>

#include "common/temp_dir.h"
#include "files/safe_file_system.h"
#include "files/shared_path_policy.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(SharedPathPolicy, AllowsOnlyPlainRelativePaths) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, bool> cases[] = {
      {"a/b.txt", true},
      {"a\\b.txt", true},
      {"Node_Modules/x", true},
      {"", false},
      {"/a", false},
      {"a:b", false},
      {"a//b", false},
      {"a/", false},
      {"a/../b", false},
      {"./a", false},
      {"x/.git/config", false},
      {"node_modules", false},
      {"a/__pycache__", false},
      {"$RECYCLE.BIN", false},
      {"System Volume Information/x", false},
      {"a/b.txt\0.jpg"sv, false},
      {"\0"sv, false},
      {"a\0/b"sv, false},
  };
  for (auto [path, allowed] : cases) EXPECT_EQ(SharedPathPolicy::allows(path), allowed) << path;
}

TEST(TransferNames, ComponentRulesTable) {
  struct Case {
    std::string name;
    bool transfer;
    bool archive;
  } cases[] = {
      {"Photos", true, true},
      {"照片 2024.jpg", true, true},
      {"a<b", false, false},
      {"a|b", false, false},
      {"a\"b", false, false},
      {"a?b", false, false},
      {"a*b", false, false},
      {"a\tb", false, false},
      {std::string("a\0b", 3), false, false},
      {"a\\b", false, false},
      {"a/b", false, false},
      {"trailing.", false, false},
      {"trailing ", false, false},
      {" leading", true, false},
      {"\u3000ideographic", true, false},
      {"bom\ufeff", true, false},
      {"next\u0085line", true, false},
      {"del\u007f", true, false},
      {"con", false, false},
      {"CON.txt", false, false},
      {"con.tar.gz", false, false},
      {"console", true, true},
      {"com1", false, false},
      {"COM\u00b9", false, false},
      {"com\u00b9.txt", false, false},
      {"LPT3.log", false, false},
      {"lpt0", false, false},
      {"aux", false, false},
      {"nul", false, false},
      {"PRN.x", false, false},
      {"com10", true, true},
      {".git", false, false},
      {"node_modules", false, false},
      {"Node_Modules", true, false},
      {"$Recycle.Bin", true, false},
      {"system volume information", true, false},
      {std::string(255, 'a'), true, true},
      {std::string(256, 'a'), true, false},
      {"\xff\xfe", true, false},  // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sharedTransferComponent(c.name), c.transfer) << c.name;
    EXPECT_EQ(archiveComponent(c.name), c.archive) << c.name;
  }
}

TEST(TransferNames, ArchivePathDepthAndLength) {
  EXPECT_TRUE(archivePath("a/b/c", 3));
  EXPECT_FALSE(archivePath("a/b/c", 2));
  for (const char* bad : {"a\\b", "/a", "a//b", "a/", "a/./b", "a/../b", "a/con/b", "a/b."}) {
    EXPECT_FALSE(archivePath(bad, 32)) << bad;
  }
  std::string deep;
  for (int i = 0; i < 32; ++i) deep += (i ? "/" : "") + std::string(255, static_cast<char>('a' + i % 26));
  EXPECT_EQ(deep.size(), 8191u);
  EXPECT_TRUE(archivePath(deep, 32));
  EXPECT_FALSE(archivePath(deep + "x", 32));  // 8192 bytes
  EXPECT_FALSE(archivePath(deep.substr(0, 255 * 5 + 4) + "/x/y", 6));
}

TEST(TransferNames, TransferDirectoryStaysInsideWithoutLinks) {
  testing_support::TempDir dir("velmora-names");
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "a/b");
  testing_support::writeFile(root / "file", "x");
  fs::create_directory_symlink(dir.path(), root / "escape");
  fs::create_directory_symlink(root / "a", dir.path() / "rootlink");

  EXPECT_EQ(sharedTransferDirectory(root, "", false), root);
  EXPECT_EQ(sharedTransferDirectory(root, "a/b", false), root / "a/b");
  EXPECT_EQ(sharedTransferDirectory(root, "x/y/z", false), std::nullopt);
  EXPECT_EQ(sharedTransferDirectory(root, "x/y/z", true), root / "x/y/z");
  EXPECT_TRUE(fs::is_directory(root / "x/y/z"));
  EXPECT_EQ(sharedTransferDirectory(root, "file", false), std::nullopt);
  EXPECT_EQ(sharedTransferDirectory(root, "file/sub", true), std::nullopt);
  EXPECT_EQ(sharedTransferDirectory(root, "escape", false), std::nullopt);
  EXPECT_EQ(sharedTransferDirectory(root, "escape/new", true), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
  EXPECT_EQ(sharedTransferDirectory(root, "../root", false), std::nullopt);
  EXPECT_EQ(sharedTransferDirectory(root, "a/con", true), std::nullopt);
  EXPECT_EQ(sharedTransferDirectory(dir.path() / "rootlink", "", false), std::nullopt);
  EXPECT_EQ(sharedTransferDirectory(root / "file", "", false), std::nullopt);
  EXPECT_EQ(sharedTransferDirectory(dir.path() / "missing", "", false), std::nullopt);
}

// A level of the path keeps being swapped (renameat2 RENAME_EXCHANGE) with a link to a folder
// outside the root while the levels below it are created: whatever the timing, nothing is ever
// made through the link.
TEST(TransferNames, CreatingBelowASwappedLevelNeverLeavesTheRoot) {
  testing_support::TempDir dir("velmora-names");
  const fs::path root = dir.path() / "root";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(root / "level");
  fs::create_directory(outside);
  fs::create_directory_symlink(outside, root / "link");
  const std::string level = (root / "level").string();
  const std::string link = (root / "link").string();

  std::atomic<bool> stop{false};
  std::latch started(1);
  std::thread swapper([&] {
    started.count_down();
    while (!stop.load()) ::renameat2(AT_FDCWD, level.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  });
  started.wait();
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    if (!sharedTransferDirectory(root, "level/n" + std::to_string(i) + "/m", true)) ++refused;
  }
  stop = true;
  swapper.join();
  EXPECT_TRUE(fs::is_empty(outside)) << "created through the link: " << fs::directory_iterator(outside)->path();
  RecordProperty("refused", refused);
}

// Paths as long as an archive may carry (32 components of 255 bytes, 8191 bytes) are twice what
// the kernel takes as one path; they are created and found level by level.
TEST(TransferNames, TransferDirectoryReachesTheLongestArchivePaths) {
  testing_support::TempDir dir("velmora-names");
  const fs::path root = dir.path() / "root";
  fs::create_directory(root);
  std::string deep;
  for (int i = 0; i < 32; ++i) deep += (i ? "/" : "") + std::string(255, static_cast<char>('a' + i % 26));
  ASSERT_EQ(deep.size(), 8191u);
  ASSERT_TRUE(archivePath(deep, 32));

  const auto created = sharedTransferDirectory(root, deep, true);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->native().size(), root.native().size() + 1 + deep.size());
  EXPECT_EQ(sharedTransferDirectory(root, deep, false), created);
  EXPECT_EQ(sharedTransferDirectory(root, deep + "/x", false), std::nullopt);

  safe_fs::Descriptor top(safe_fs::openDirectoryPath(root, O_RDONLY));
  safe_fs::removeTreeAt(top.get(), std::string(255, 'a'), root / std::string(255, 'a'));
  EXPECT_TRUE(fs::is_empty(root));
}

}  // namespace
}  // namespace velmora
