#include "files/shared_media_reader.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/temp_dir.h"
#include "files/archive_source_file.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::writeFile;

constexpr const char* kSourceFileChanged = "源文件已变化或已停止共享，请刷新共享池";
constexpr const char* kBadRange = "预览范围无效";

class SharedMediaReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content.resize(700000);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
    writeFile(path, content);
    stamp = ArchiveSourceFile::open(path)->stamp();
  }
  SharedMediaReader reader() {
    return SharedMediaReader(path.string(), stamp.size, stamp.mtimeMs, [this] {
      ++sharedChecks;
      return shared;
    });
  }
  std::string failure(SharedMediaReader& r, std::int64_t offset, std::int64_t length) {
    try {
      r.read(offset, length, RemoteFileCancellation());
      return "";
    } catch (const RemoteFileIntegrityFailure& e) {
      return std::string("integrity:") + e.what();
    } catch (const RemoteFilesFailure& e) {
      return e.what();
    }
  }

  testing_support::TempDir dir{"velmora-media"};
  fs::path path = dir.path() / "movie.mkv";
  std::string content;
  FileIdentityStamp stamp;
  bool shared = true;
  int sharedChecks = 0;
};

TEST_F(SharedMediaReaderTest, ReadsExactRangesAndPinsTheStamp) {
  auto r = reader();
  EXPECT_FALSE(r.pinnedStamp());
  r.verify(RemoteFileCancellation());
  ASSERT_TRUE(r.pinnedStamp());
  EXPECT_EQ(*r.pinnedStamp(), stamp);
  const auto bytes = r.read(100000, 524288, RemoteFileCancellation());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content.substr(100000, 524288));
  const auto tail = r.read(stamp.size - 3, 3, RemoteFileCancellation());
  EXPECT_EQ(std::string(tail.begin(), tail.end()), content.substr(content.size() - 3));
  EXPECT_TRUE(r.read(stamp.size, 0, RemoteFileCancellation()).empty());
}

TEST_F(SharedMediaReaderTest, RangesOutsideTheFileOrTooLongAreInvalid) {
  auto r = reader();
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {stamp.size + 1, 0}, {-1, 10}, {0, 524289}, {0, -1}, {stamp.size - 2, 3}};
  for (auto [offset, length] : cases) EXPECT_EQ(failure(r, offset, length), kBadRange) << offset << "+" << length;
}

TEST_F(SharedMediaReaderTest, ChangedFilesAreRefused) {
  {
    auto r = reader();
    struct timespec times[2] = {{0, UTIME_OMIT}, {stamp.modified + 10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);  // saved again, same size
    EXPECT_EQ(failure(r, 0, 10), std::string("integrity:") + kSourceFileChanged);
  }
  {
    struct timespec back[2] = {{0, UTIME_OMIT}, {stamp.modified, stamp.modifiedFraction}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), back, 0), 0);
    stamp = ArchiveSourceFile::open(path)->stamp();
    auto r = reader();
    EXPECT_EQ(failure(r, 0, 10), "");
    // A copy with the same size and write time under the same name is another file.
    writeFile(dir.path() / "copy", content);
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / "copy").c_str(), back, 0), 0);
    fs::rename(dir.path() / "copy", path);
    EXPECT_EQ(ArchiveSourceFile::open(path)->stamp().mtimeMs, stamp.mtimeMs);
    EXPECT_EQ(failure(r, 0, 10), std::string("integrity:") + kSourceFileChanged);
  }
}

TEST_F(SharedMediaReaderTest, UnsafeFilesAreRefusedAsChanged) {
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"second hard link", [&] { fs::create_hard_link(path, dir.path() / "other"); }},
      {"symbolic link",
       [&] {
         fs::rename(path, dir.path() / "real");
         fs::create_symlink(dir.path() / "real", path);
       }},
      {"fifo",
       [&] {
         fs::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       }},
      {"removed", [&] { fs::remove(path); }},
  };
  for (const auto& c : cases) {
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    writeFile(path, content);
    stamp = ArchiveSourceFile::open(path)->stamp();
    auto r = reader();
    c.make();
    try {
      r.verify(RemoteFileCancellation());
      ADD_FAILURE() << c.name;
    } catch (const RemoteFileIntegrityFailure& e) {
      EXPECT_STREQ(e.what(), kSourceFileChanged) << c.name;
    }
  }
}

TEST_F(SharedMediaReaderTest, UnsharedOrCancelledReadsStopBeforeTheFile) {
  auto r = reader();
  shared = false;
  EXPECT_EQ(failure(r, 0, 10), std::string("integrity:") + kSourceFileChanged);
  EXPECT_EQ(sharedChecks, 1);
  EXPECT_FALSE(r.pinnedStamp());
  shared = true;
  RemoteFileCancellation cancelled;
  cancelled.cancel();
  EXPECT_THROW(r.read(0, 10, cancelled), RemoteFileCancelled);
  EXPECT_EQ(sharedChecks, 1);
}

}  // namespace
}  // namespace velmora
