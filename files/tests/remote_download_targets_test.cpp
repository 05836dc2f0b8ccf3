// Download names, reserved targets, partial metadata and commits on a real temporary folder.
#include "files/remote_download_targets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/temp_dir.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(RemoteDownloadName, FollowsTheNameRules) {
  struct Case {
    const char* name;
    std::string remote;
    std::string expected;
  } cases[] = {
      {"backslash path", "share\\docs\\report.pdf", "report.pdf"},
      {"reserved characters", "a/b/c:d?.txt", "c_d_.txt"},
      {"controls", std::string("a\x01\x7f.txt"), "a__.txt"},
      {"trailing dots and blanks", "notes. . ", "notes"},
      {"only dots", "...", "下载文件"},
      {"empty", "", "下载文件"},
      {"blanks around", "  \xE3\x80\x80x.txt ", "x.txt"},
      {"device name", "con", "_con"},
      {"device name with extension", "Con.txt", "_Con.txt"},
      {"printer port", "LPT1", "_LPT1"},
      {"superscript port", "com\xC2\xB9.log", "_com\xC2\xB9.log"},
      {"not a device", "console.txt", "console.txt"},
      {"long ascii keeps its extension", repeat("a", 296) + ".mp4", repeat("a", 216) + ".mp4"},
      {"long extension is dropped", repeat("b", 230) + "." + repeat("x", 30), repeat("b", 220)},
      {"CJK never cut mid-character", repeat("文", 100), repeat("文", 73)},
      {"cut part loses trailing dots", repeat("c", 214) + ". ." + repeat("d", 10) + ".bin", repeat("c", 214) + ".bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(remoteDownloadName(c.remote), c.expected) << c.name;
}

TEST(RemoteDownloadName, VariantsNumberBeforeTheLastExtension) {
  EXPECT_EQ(remoteDownloadVariant("/d/report.pdf", 2), fs::path("/d/report (2).pdf"));
  EXPECT_EQ(remoteDownloadVariant("/d/a.tar.gz", 1), fs::path("/d/a.tar (1).gz"));
  EXPECT_EQ(remoteDownloadVariant("/d/.env", 1), fs::path("/d/.env (1)"));
  EXPECT_EQ(transferUuidV4().size(), 36u);
  EXPECT_EQ(transferUuidV4()[14], '4');
}

class RemoteDownloadTargetsTest : public ::testing::Test {
 protected:
  TempDir dir;
  RemoteDownloadTargets targets;
  RemoteFileCancellation live;
};

TEST_F(RemoteDownloadTargetsTest, ReserveSkipsTakenNamesAndForeignPartials) {
  writeFile(dir / "report.pdf", "old");
  writeFile(dir / "report (1).pdf", "old");
  EXPECT_EQ(targets.reserve(dir / "report.pdf", false, "s").file().filename(), "report (2).pdf");
  EXPECT_EQ(targets.reserve(dir / "report.pdf", true, "s").file().filename(), "report.pdf");

  // Case-blind: a second download of the same owner never gets the same name.
  RemoteDownloadTargets other;
  const RemoteDownloadTarget first = other.reserve(dir / "Report.PDF", false, "a");
  EXPECT_EQ(first.file().filename(), "Report.PDF");
  EXPECT_EQ(other.reserve(dir / "report.pdf", false, "b").file().filename(), "report (2).pdf");
  try {
    other.reserve(dir / "REPORT.PDF", true, "c");
    FAIL() << "exact target in use";
  } catch (const RemoteFilesFailure& failure) {
    EXPECT_STREQ(failure.what(), "下载目标正在使用，请选择其他文件名");
  }
  first.release();
  EXPECT_EQ(other.reserve(dir / "REPORT.PDF", true, "c").file().filename(), "REPORT.PDF");

  // A partial without metadata, of another source, or beside over-long metadata is skipped;
  // one of this source is taken over.
  writeFile(dir / "x.bin.partial", "12");
  EXPECT_EQ(targets.reserve(dir / "x.bin", false, "s").file().filename(), "x (1).bin");
  writeFile(dir / "y.bin.partial", "12");
  writeFile(dir / "y.bin.partial.json", R"({"source":"other","size":5,"etag":"\"e\""})");
  EXPECT_EQ(targets.reserve(dir / "y.bin", false, "s").file().filename(), "y (1).bin");
  writeFile(dir / "z.bin.partial.json", R"({"source":"s","pad":")" + std::string(20'000, 'p') + R"("})");
  EXPECT_EQ(targets.reserve(dir / "z.bin", false, "s").file().filename(), "z (1).bin");
  writeFile(dir / "w.bin.partial", "12");
  writeFile(dir / "w.bin.partial.json", R"({"source":"s","size":5,"etag":"\"e\""})");
  const RemoteDownloadTarget resumed = targets.reserve(dir / "w.bin", false, "s");
  EXPECT_EQ(resumed.file().filename(), "w.bin");
  EXPECT_EQ(resumed.partial().resume(5), (RemoteDownloadResume{2, "\"e\""}));

  try {
    targets.reserve(dir / "missing/a.txt", false, "s");
    FAIL() << "missing folder";
  } catch (const RemoteFilesFailure& failure) {
    EXPECT_STREQ(failure.what(), "下载目录不存在，请检查设置或选择其他目录");
  }
}

TEST_F(RemoteDownloadTargetsTest, ResumeNeedsSizeTagAndAShortPartial) {
  const RemoteDownloadPartial partial(dir / "f.bin", "src");
  partial.prepare(10, std::string("\"t\""));
  EXPECT_EQ(readFile(partial.metadata()), R"({"source":"src","size":10,"etag":"\"t\""})");
  EXPECT_EQ(partial.resume(10), RemoteDownloadResume{}) << "empty partial";
  writeFile(partial.file(), "12345");
  EXPECT_EQ(partial.resume(10), (RemoteDownloadResume{5, "\"t\""}));
  EXPECT_EQ(partial.resume(11), RemoteDownloadResume{}) << "other size";
  writeFile(partial.file(), "1234567890");
  EXPECT_EQ(partial.resume(10), RemoteDownloadResume{}) << "already whole";
  partial.prepare(10, std::nullopt);
  writeFile(partial.file(), "123");
  EXPECT_EQ(partial.resume(10), RemoteDownloadResume{}) << "no tag";

  // Another source's partial is neither resumed nor cleared.
  const RemoteDownloadPartial foreign(dir / "f.bin", "else");
  EXPECT_FALSE(foreign.available());
  foreign.clear();
  EXPECT_TRUE(fs::exists(partial.file()));
  partial.clear();
  EXPECT_FALSE(fs::exists(partial.file()));
  EXPECT_FALSE(fs::exists(partial.metadata()));
  partial.clear();  // gone already: no failure
}

TEST_F(RemoteDownloadTargetsTest, PartialFilesAreNeverOpenedThroughLinks) {
  const RemoteDownloadPartial partial(dir / "l.bin", "src");
  writeFile(dir / "elsewhere", "keep");
  fs::create_symlink(dir / "elsewhere", partial.metadata());
  EXPECT_FALSE(partial.metadataBelongs());
  EXPECT_THROW(partial.prepare(4, std::nullopt), std::system_error);
  fs::remove(partial.metadata());
  fs::create_symlink(dir / "elsewhere", partial.file());
  EXPECT_THROW(partial.openForWriting(true), std::system_error);
  EXPECT_EQ(readFile(dir / "elsewhere"), "keep");
}

TEST_F(RemoteDownloadTargetsTest, LongFinalNamesGetAHashedPartial) {
  const std::string name = repeat("n", 231);
  const RemoteDownloadPartial partial(dir / name, "s");
  const std::string file = partial.file().filename().string();
  EXPECT_EQ(file.rfind(".download-", 0), 0u);
  EXPECT_EQ(file.size(), std::string(".download-").size() + 64 + std::string(".partial").size());
  EXPECT_EQ(RemoteDownloadPartial(dir / repeat("n", 230), "s").file().filename(), repeat("n", 230) + ".partial");
}

TEST_F(RemoteDownloadTargetsTest, CommitNeverReplacesANameTakenMeanwhile) {
  const RemoteDownloadTarget target = targets.reserve(dir / "c.txt", false, "s");
  const fs::path staging = target.createStaging("p2p");
  EXPECT_EQ(staging.filename().string().rfind(".download-p2p-", 0), 0u);
  writeFile(staging, "new");
  writeFile(dir / "c.txt", "taken by another program");
  EXPECT_EQ(target.commit(staging, live).filename(), "c (1).txt");
  EXPECT_EQ(readFile(dir / "c.txt"), "taken by another program");
  EXPECT_EQ(readFile(dir / "c (1).txt"), "new");
  EXPECT_FALSE(fs::exists(staging));

  target.release();
  const RemoteDownloadTarget exact = targets.reserve(dir / "c.txt", true, "s");
  const fs::path replacement = exact.createStaging("cloud");
  writeFile(replacement, "replaced");
  EXPECT_EQ(exact.commit(replacement, live), dir.path() / "c.txt");
  EXPECT_EQ(readFile(dir / "c.txt"), "replaced");

  RemoteFileCancellation cancelled;
  cancelled.cancel();
  const fs::path kept = exact.createStaging("cloud");
  EXPECT_THROW(target.commit(kept, cancelled), RemoteFileCancelled);
  EXPECT_TRUE(fs::exists(kept));
}

}  // namespace
}  // namespace velmora
