// The two ends of an export on real files: which items a share still resolves to, which target
// paths are usable, and the removal of a moved source that refuses whenever the item is not
// exactly what was copied, putting it back when it was already set aside.
#include "application/pool/shared_export_source.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>

#include "common/temp_dir.h"
#include "files/remote_file_cancellation.h"
#include "files/shared_export_snapshot.h"
#include "qt_test_support.h"
#include "tests/support/background_task.h"
#include "tests/support/folder_digests.h"
#include "tests/support/path_text.h"
#include "tests/support/receiving_computer.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test_support::failureOf;
using testing_support::awaitTask;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

using test_support::q;

SharedFolder shareAt(const QString& id, const fs::path& path, SharedEntryKind kind) {
  SharedFolder share;
  share.localId = id;
  share.name = q(path.filename());
  share.path = q(path);
  share.entryKind = kind;
  return share;
}

std::int64_t inodeOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_ino) : -1;
}

std::vector<std::string> movePrefixed(const fs::path& folder) {
  std::vector<std::string> found;
  for (const std::string& name : test_support::names(folder)) {
    if (name.starts_with(SharedExportSource::kMovePrefix)) found.push_back(name);
  }
  return found;
}

class ExportSourceTest : public ::testing::Test {
 public:
  void SetUp() override {
    writeFile(root / "docs/a.txt", "alpha");
    writeFile(root / "docs/sub/b.txt", "beta");
    writeFile(root / "single.txt", "single");
    fs::create_directories(root / "outside");
    writeFile(root / "outside/c.txt", "gamma");
    fs::create_directory_symlink(root / "outside", root / "docs/link");
    folders["docs"] = shareAt("docs", root / "docs", SharedEntryKind::folder);
    folders["single"] = shareAt("single", root / "single.txt", SharedEntryKind::file);
  }

  SharedExportSource source() {
    return SharedExportSource(
        [this](const QString& id) -> std::optional<SharedFolder> {
          const auto found = folders.find(id);
          if (found == folders.end()) return std::nullopt;
          return found->second;
        },
        [this](QString path, bool directory, FileIdentityStamp stamp) -> QCoro::Task<bool> {
          recycled.push_back(path);
          (void)directory;
          (void)stamp;
          co_return recycleAnswer;
        },
        test_receiving::resolver());
  }

  // The stamp an earlier copy of the item recorded.
  QString stampOf(const fs::path& path, bool directory) {
    RemoteFileCancellation never;
    return QString::fromStdString(snapshotSharedExport(path, never, directory).stamp);
  }

  TempDir temp;
  fs::path root = fs::canonical(temp.path());
  std::map<QString, SharedFolder> folders;
  std::vector<QString> recycled;
  bool recycleAnswer = true;
};

TEST_F(ExportSourceTest, ResolvesOnlyWhatTheShareStillHolds) {
  const std::string changed = SharedExportSourceChanged::kMessage;
  struct Case {
    const char* what;
    QString share;
    QString relative;
    bool directory;
    std::function<void(ExportSourceTest&)> before;
    std::string expected;  // a path below root, or the failure
  };
  const std::vector<Case> cases = {
      {"the folder share itself", "docs", "", true, {}, "docs"},
      {"a file inside", "docs", "sub/b.txt", false, {}, "docs/sub/b.txt"},
      {"a folder inside", "docs", "sub", true, {}, "docs/sub"},
      {"the file share itself", "single", "", false, {}, "single.txt"},
      {"a relative path for a file share", "single", "single.txt", false, {}, changed},
      {"a folder share asked for as a file", "docs", "", false, {}, changed},
      {"a file share asked for as a folder", "single", "", true, {}, changed},
      {"a file asked for as a folder", "docs", "a.txt", true, {}, changed},
      {"a path leaving the share", "docs", "../single.txt", false, {}, changed},
      {"a missing file", "docs", "gone.txt", false, {}, changed},
      {"a file behind a link", "docs", "link/c.txt", false, {}, changed},
      {"a folder behind a link", "docs", "link", true, {}, changed},
      {"too deep a path", "docs", QString("d/").repeated(32) + "x", false, {}, changed},
      {"a share no longer shared", "docs", "a.txt", false, [](ExportSourceTest& t) { t.folders.erase("docs"); },
       changed},
      {"a share whose path changed in the catalogue", "docs", "a.txt", false,
       [](ExportSourceTest& t) {
         writeFile(t.root / "docs2/a.txt", "elsewhere");
         t.folders["docs"] = shareAt("docs", t.root / "docs2", SharedEntryKind::folder);
       },
       changed},
      {"a share whose kind changed in the catalogue", "single", "", false,
       [](ExportSourceTest& t) { t.folders["single"].entryKind = SharedEntryKind::folder; }, changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SharedFolder share = folders.at(c.share);
    const auto saved = folders;
    if (c.before) c.before(*this);
    SharedExportSource resolver = source();
    try {
      const fs::path found = awaitTask(resolver.resolve(share, c.relative, c.directory));
      EXPECT_EQ(found, root / c.expected);
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), c.expected);
    }
    folders = saved;
  }
}

TEST_F(ExportSourceTest, OnlyAbsoluteNormalisedTargetsWithAFolderAboveInspect) {
  fs::create_directories(root / "out");
  fs::create_directory_symlink(root / "out", root / "out-link");
  const std::string base = root.string();
  const std::vector<std::string> none = {
      "",
      "out/x.txt",
      base + "/out/../out/x.txt",
      base + "/out/./x.txt",
      base + "//out/x.txt",
      base + "/out/x.txt/",
      base + "/out/",
      base + "/missing/x.txt",
      base + "/single.txt/x.txt",
      "/",
  };
  for (const std::string& path : none) {
    EXPECT_FALSE(SharedExportTarget::inspect(QString::fromStdString(path))) << path;
  }

  // A link above the name is resolved: the target lives in the real folder, pinned by its stamp.
  const std::optional<SharedExportTarget> linked = SharedExportTarget::inspect(q(root / "out-link/x.txt"));
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->parent(), root / "out");
  EXPECT_EQ(linked->name(), "x.txt");
  EXPECT_EQ(linked->path(), root / "out/x.txt");
  EXPECT_EQ(linked->parentStamp(), sharedExportStamp(root / "out", true));

  EXPECT_NO_THROW(linked->validateName("x.txt"));
  for (const char* other : {"y.txt", "X.txt", "x.txt/", "sub/x.txt"}) {
    try {
      linked->validateName(other);
      ADD_FAILURE() << other << " passed";
    } catch (const SharedArchiveConflict& conflict) {
      EXPECT_STREQ(conflict.what(), "目标已有同名文件或文件夹");
    }
  }
}

TEST_F(ExportSourceTest, PublishNeverReplacesAndRefusesAReplacedFolder) {
  fs::create_directories(root / "out");
  const auto target = SharedExportTarget::inspect(q(root / "out/x.txt"));
  ASSERT_TRUE(target);
  writeFile(root / "staged/x.txt", "new");
  const RemoteFileToken cancel = std::make_shared<RemoteFileCancellation>();

  writeFile(root / "out/x.txt", "theirs");
  EXPECT_EQ(failureOf(target->publish(root / "staged/x.txt", cancel, false, std::nullopt)), "目标已有同名文件或文件夹");
  EXPECT_EQ(readFile(root / "out/x.txt"), "theirs");
  fs::remove(root / "out/x.txt");

  // Made again under the same name after it was chosen (while the old one still existed, so
  // that the file system cannot hand out its inode again).
  fs::create_directories(root / "out-new");
  fs::remove_all(root / "out");
  fs::rename(root / "out-new", root / "out");
  EXPECT_EQ(failureOf(target->publish(root / "staged/x.txt", cancel, false, std::nullopt)), "目标文件夹已变化");
  EXPECT_FALSE(fs::exists(root / "out/x.txt"));

  const auto fresh = SharedExportTarget::inspect(q(root / "out/x.txt"));
  ASSERT_TRUE(fresh);
  cancel->cancel();
  EXPECT_EQ(failureOf(fresh->publish(root / "staged/x.txt", cancel, false, std::nullopt)), "cancelled");
  EXPECT_EQ(
      awaitTask(fresh->publish(root / "staged/x.txt", std::make_shared<RemoteFileCancellation>(), false, std::nullopt)),
      root / "out/x.txt");
  EXPECT_EQ(readFile(root / "out/x.txt"), "new");
  EXPECT_FALSE(fs::exists(root / "staged/x.txt"));
}

TEST_F(ExportSourceTest, RemovalRefusesAnythingButTheCopiedItem) {
  const SharedFolder docs = folders.at("docs");
  struct Case {
    const char* what;
    MoveDisposition disposition;
    std::function<void(ExportSourceTest&)> before;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a file changed after the copy", MoveDisposition::permanent,
       [](ExportSourceTest& t) { writeFile(t.root / "docs/a.txt", "alpha, edited"); }, "原文件已变化或已停止共享"},
      {"a file replaced by the same bytes", MoveDisposition::permanent,
       [](ExportSourceTest& t) {
         writeFile(t.root / "docs/a.txt.new", "alpha");
         fs::rename(t.root / "docs/a.txt.new", t.root / "docs/a.txt");
       },
       "原文件已变化或已停止共享"},
      {"a share no longer shared", MoveDisposition::trash, [](ExportSourceTest& t) { t.folders.clear(); },
       "原文件已变化或已停止共享"},
      {"a recycle the host refuses", MoveDisposition::trash, [](ExportSourceTest& t) { t.recycleAnswer = false; },
       "无法将原文件移入系统回收站"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(root / "docs/a.txt", "alpha");
    const QString expected = stampOf(root / "docs/a.txt", false);
    const auto saved = folders;
    recycleAnswer = true;
    if (c.before) c.before(*this);
    const std::string content = readFile(root / "docs/a.txt");
    const std::int64_t inode = inodeOf(root / "docs/a.txt");
    SharedExportSource remover = source();
    EXPECT_EQ(failureOf(remover.remove(std::make_shared<RemoteFileCancellation>(), false, c.disposition, expected, docs,
                                       "a.txt", [] {})),
              c.expected);
    EXPECT_EQ(readFile(root / "docs/a.txt"), content);
    EXPECT_EQ(inodeOf(root / "docs/a.txt"), inode);
    EXPECT_TRUE(movePrefixed(root / "docs").empty());
    folders = saved;
  }
}

TEST_F(ExportSourceTest, RemovalDeletesForGoodOrHandsTheItemToTheTrash) {
  const SharedFolder docs = folders.at("docs");
  SharedExportSource remover = source();

  const QString folderStamp = stampOf(root / "docs/sub", true);
  std::vector<std::string> steps;
  const SharedExportSource::Check check = [&steps] { steps.push_back("check"); };
  const SharedExportSource::Claim claim = [&steps]() -> QCoro::Task<void> {
    steps.push_back("claim");
    co_return;
  };
  awaitTask(remover.remove(std::make_shared<RemoteFileCancellation>(), true, MoveDisposition::permanent, folderStamp,
                           docs, "sub", check, claim));
  EXPECT_FALSE(fs::exists(root / "docs/sub"));
  EXPECT_TRUE(movePrefixed(root / "docs").empty());
  // The claim comes after the first checkpoint and before anything is touched.
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 3),
            (std::vector<std::string>{"check", "claim", "check"}));
  EXPECT_TRUE(recycled.empty());

  const QString fileStamp = stampOf(root / "single.txt", false);
  awaitTask(remover.remove(std::make_shared<RemoteFileCancellation>(), false, MoveDisposition::trash, fileStamp,
                           folders.at("single"), "", [] {}));
  EXPECT_EQ(recycled, std::vector<QString>{q(root / "single.txt")});
}

TEST_F(ExportSourceTest, AnItemSetAsideGoesBackUnlessItsPlaceWasTaken) {
  const SharedFolder docs = folders.at("docs");
  struct Case {
    const char* what;
    bool occupy;
  };
  for (const Case c : {Case{"its place is free", false}, Case{"its place was taken", true}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / "docs/sub");
    writeFile(root / "docs/sub/b.txt", "beta");
    const std::int64_t inode = inodeOf(root / "docs/sub");
    const QString expected = stampOf(root / "docs/sub", true);
    // The checks run before the claim's checkpoint, before the isolation and after the isolated
    // snapshot: the last one signs out.
    int checks = 0;
    const SharedExportSource::Check check = [&] {
      if (++checks < 3) return;
      if (c.occupy) writeFile(root / "docs/sub", "someone else's");
      throw RemoteFileCancelled();
    };
    SharedExportSource remover = source();
    const std::string failure = failureOf(remover.remove(std::make_shared<RemoteFileCancellation>(), true,
                                                         MoveDisposition::permanent, expected, docs, "sub", check));
    EXPECT_EQ(checks, 3);
    const std::vector<std::string> aside = movePrefixed(root / "docs");
    if (c.occupy) {
      ASSERT_EQ(aside.size(), 1u);
      const fs::path folder = root / "docs" / aside.front();
      EXPECT_EQ(failure, "原路径已被占用，原文件保留在 " + folder.string());
      EXPECT_EQ(inodeOf(folder / "sub"), inode);
      EXPECT_EQ(readFile(folder / "sub/b.txt"), "beta");
      EXPECT_EQ(readFile(root / "docs/sub"), "someone else's");
      fs::remove(root / "docs/sub");
      fs::remove_all(folder);
    } else {
      EXPECT_EQ(failure, "cancelled");
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(inodeOf(root / "docs/sub"), inode);
      EXPECT_EQ(readFile(root / "docs/sub/b.txt"), "beta");
    }
  }
}

}  // namespace
}  // namespace velmora
