#include "files/shared_archive_plan.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/temp_dir.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::writeFile;

class SharedArchivePlanTest : public ::testing::Test {
 protected:
  SharedArchivePlan scan(SharedArchiveLimits limits = SharedArchiveLimits::standard()) {
    return SharedArchivePlan::scan(root.string(), limits, RemoteFileCancellation());
  }
  std::string failure(SharedArchiveLimits limits = SharedArchiveLimits::standard()) {
    try {
      scan(limits);
      return "";
    } catch (const RemoteFilesFailure& e) {
      return e.what();
    }
  }

  TempDir dir{"velmora-plan"};
  fs::path root = dir.path() / "root";
  void SetUp() override { fs::create_directory(root); }
};

TEST_F(SharedArchivePlanTest, WalksDepthFirstWithStampsAndCounts) {
  writeFile(root / "a/b/c.txt", "ccc");
  writeFile(root / "a/d.txt", "dd");
  fs::create_directories(root / "empty");
  const auto plan = scan();
  EXPECT_EQ(plan.rootPath, root.string());
  EXPECT_EQ(plan.fileCount, 2);
  EXPECT_EQ(plan.dirCount, 3);
  EXPECT_EQ(plan.byteCount, 5);
  ASSERT_EQ(plan.entries.size(), 5u);
  // Every entry's parent comes before it.
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const auto& path = plan.entries[i].path;
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) continue;
    bool declared = false;
    for (std::size_t j = 0; j < i; ++j)
      declared |= plan.entries[j].path == path.substr(0, slash) && !plan.entries[j].file;
    EXPECT_TRUE(declared) << path;
  }
  for (const auto& entry : plan.entries) {
    if (entry.path == "a/b/c.txt") {
      ASSERT_TRUE(entry.file);
      EXPECT_EQ(entry.file->size, 3);
    }
  }
}

TEST_F(SharedArchivePlanTest, HiddenAndExcludedFoldersAreLeftOut) {
  writeFile(root / ".git/config", "x");
  writeFile(root / "node_modules/m/index.js", "x");
  writeFile(root / "Node_Modules/n.js", "x");
  writeFile(root / "__pycache__/c.pyc", "x");
  writeFile(root / "name:with-colon", "x");
  writeFile(root / "kept.txt", "k");
  const auto plan = scan();
  ASSERT_EQ(plan.entries.size(), 1u);
  EXPECT_EQ(plan.entries[0].path, "kept.txt");
  EXPECT_EQ(scan().dirCount, 0);
}

TEST_F(SharedArchivePlanTest, RefusedTreesTable) {
  const std::string incompatible = "目录包含不兼容的名称或大小写重名";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string message;
  } cases[] = {
      {"case duplicates", [&] { writeFile(root / "README", "1"), writeFile(root / "readme", "2"); }, incompatible},
      {"device name", [&] { writeFile(root / "con.txt", "1"); }, incompatible},
      {"device superscript", [&] { writeFile(root / "sub/com\u00b9", "1"); }, incompatible},
      {"aux", [&] { fs::create_directory(root / "aux"); }, incompatible},
      {"LPT3.log", [&] { writeFile(root / "LPT3.log", "1"); }, incompatible},
      {"trailing dot", [&] { writeFile(root / "a.", "1"); }, incompatible},
      {"trailing space", [&] { writeFile(root / "a ", "1"); }, incompatible},
      {"leading space", [&] { writeFile(root / " a", "1"); }, incompatible},
      {"255 bytes with a trailing blank", [&] { writeFile(root / (std::string(254, 'a') + " "), "1"); }, incompatible},
      {"U+0085", [&] { writeFile(root / "a\u0085b", "1"); }, incompatible},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::create_directory(root);
    c.make();
    EXPECT_EQ(failure(), c.message) << c.name;
  }
}

// The file layer would refuse to read these, and the manifest never lists them: the archive
// leaves them out and still carries the rest of the folder.
TEST_F(SharedArchivePlanTest, EntriesTheFileLayerRefusesAreLeftOut) {
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"symlink to a folder", [&] { fs::create_symlink("/etc", root / "sub/etc"); }},
      {"symlink to a file", [&] { fs::create_symlink(root / "kept.txt", root / "sub/kept-link.txt"); }},
      {"dangling symlink", [&] { fs::create_symlink("nowhere", root / "sub/l"); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo((root / "sub/pipe").c_str(), 0600), 0); }},
      {"hard link pair inside",
       [&] { writeFile(root / "sub/h1", "1"), fs::create_hard_link(root / "sub/h1", root / "h2"); }},
      {"second name outside the folder",
       [&] { writeFile(root / "sub/h.txt", "12"), fs::create_hard_link(root / "sub/h.txt", dir.path() / "h.txt"); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::remove(dir.path() / "h.txt");
    writeFile(root / "kept.txt", "kept");
    writeFile(root / "sub/also.txt", "also");
    c.make();
    SharedArchivePlan plan;
    ASSERT_NO_THROW(plan = scan()) << c.name;
    std::vector<std::string> paths;
    for (const auto& entry : plan.entries) paths.push_back(entry.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"kept.txt", "sub", "sub/also.txt"})) << c.name;
    EXPECT_EQ(plan.fileCount, 2) << c.name;
    EXPECT_EQ(plan.byteCount, 8) << c.name;
  }
}

TEST_F(SharedArchivePlanTest, RootMustBeARealFolder) {
  fs::create_directory_symlink(root, dir.path() / "link");
  EXPECT_THROW(SharedArchivePlan::scan((dir.path() / "link").string(), SharedArchiveLimits::standard(),
                                       RemoteFileCancellation()),
               SharedArchiveFailure);
  EXPECT_THROW(SharedArchivePlan::scan((dir.path() / "gone").string(), SharedArchiveLimits::standard(),
                                       RemoteFileCancellation()),
               SharedArchiveFailure);
  EXPECT_EQ(scan().entries.size(), 0u);  // an empty root is an empty plan
}

TEST_F(SharedArchivePlanTest, LimitsOnDepthCountsAndBytes) {
  fs::path deep = root;
  for (int i = 0; i < 31; ++i) deep /= "d";
  writeFile(deep / "f", "x");  // 32 components
  EXPECT_EQ(failure(), "");
  fs::create_directory(deep / "e");  // 32 components, fine
  writeFile(deep / "e/f", "x");      // 33
  EXPECT_EQ(failure(), SharedArchiveLimit::kMessage);

  fs::remove_all(root);
  fs::create_directory(root);
  writeFile(root / "a", "12345");
  writeFile(root / "b", "12345");
  EXPECT_EQ(failure({2, 32, 10}), "");
  EXPECT_EQ(failure({1, 32, 10}), SharedArchiveLimit::kMessage);
  EXPECT_EQ(failure({2, 32, 9}), SharedArchiveLimit::kMessage);
  fs::create_directory(root / "c");
  fs::create_directory(root / "d");
  EXPECT_EQ(failure({2, 32, 10}), "");
  fs::create_directory(root / "e");
  EXPECT_EQ(failure({2, 32, 10}), SharedArchiveLimit::kMessage);
}

// The top-level folders are walked side by side: the plan is still one walk's, in listing order
// with each folder's content right after it, the limits count every folder's files together, and
// a failure deep in any one of them refuses the whole tree.
TEST_F(SharedArchivePlanTest, ManyTopLevelFoldersGiveOneWalksPlanAndSharedLimits) {
  for (int i = 0; i < 40; ++i) {
    writeFile(root / ("folder " + std::to_string(i)) / "sub/a.txt", "aa");
    writeFile(root / ("folder " + std::to_string(i)) / "b.txt", "b");
  }
  writeFile(root / "top.txt", "top");
  const auto plan = scan();
  EXPECT_EQ(plan.fileCount, 81);
  EXPECT_EQ(plan.dirCount, 80);
  EXPECT_EQ(plan.byteCount, 40 * 3 + 3);
  ASSERT_EQ(plan.entries.size(), 161u);
  // Each folder's entries follow it at once, before the next name of the level above.
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const std::string& path = plan.entries[i].path;
    if (path.find('/') != std::string::npos || plan.entries[i].file) continue;
    ASSERT_LE(i + 4, plan.entries.size()) << path;
    std::vector<std::string> inside;
    for (std::size_t j = i + 1; j < i + 4; ++j) inside.push_back(plan.entries[j].path);
    std::sort(inside.begin(), inside.end());
    EXPECT_EQ(inside, (std::vector<std::string>{path + "/b.txt", path + "/sub", path + "/sub/a.txt"}));
  }
  EXPECT_EQ(failure({81, 32, 1000}), "");
  EXPECT_EQ(failure({80, 32, 1000}), SharedArchiveLimit::kMessage) << "files of all folders together";
  EXPECT_EQ(failure({81, 32, 122}), SharedArchiveLimit::kMessage) << "bytes of all folders together";
  writeFile(root / "folder 29/sub/README", "1");
  writeFile(root / "folder 29/sub/readme", "2");
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(failure(), "目录包含不兼容的名称或大小写重名") << round;
  }
}

TEST_F(SharedArchivePlanTest, CancelledScanStops) {
  writeFile(root / "a", "1");
  RemoteFileCancellation cancellation;
  cancellation.cancel();
  EXPECT_THROW(SharedArchivePlan::scan(root.string(), SharedArchiveLimits::standard(), cancellation),
               RemoteFileCancelled);
}

}  // namespace
}  // namespace velmora
