#include "files/linux_archive_file.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/temp_dir.h"
#include "files/remote_files_failure.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::writeFile;

void expectRefused(const fs::path& path, bool directory) {
  try {
    ArchiveSourceFile::open(path, directory);
    ADD_FAILURE() << "opened " << path << (directory ? " as a directory" : " as a file");
  } catch (const RemoteFilesFailure& e) {
    EXPECT_STREQ(e.what(), kUnsafePathMessage) << path;
  }
}

std::string readAll(ArchiveSourceFile& file) {
  std::string out;
  std::vector<std::uint8_t> buffer(200000);
  for (;;) {
    std::size_t n = file.read(buffer);
    EXPECT_LE(n, ArchiveSourceFile::kBlockSize);
    if (n == 0) return out;
    out.append(reinterpret_cast<char*>(buffer.data()), n);
  }
}

class LinuxArchiveFileTest : public ::testing::Test {
 protected:
  TempDir dir{"velmora-files"};
  fs::path root = dir.path();
};

TEST_F(LinuxArchiveFileTest, ReadsARegularFileWithAStableStamp) {
  writeFile(root / "a.bin", std::string(70000, 'a') + "end");
  auto file = ArchiveSourceFile::open(root / "a.bin");
  const auto stamp = file->stamp();
  EXPECT_EQ(stamp.size, 70003);
  EXPECT_EQ(readAll(*file), std::string(70000, 'a') + "end");
  std::vector<std::uint8_t> spare(10);
  EXPECT_EQ(file->read(spare), 0u);  // end of file is no failure
  file->seek(70000);
  std::vector<std::uint8_t> tail(10);
  ASSERT_EQ(file->read(tail), 3u);
  EXPECT_EQ(ArchiveSourceFile::open(root / "a.bin")->stamp(), stamp);
  EXPECT_EQ(file->stamp(), stamp);
  struct stat st {};
  ASSERT_EQ(::stat((root / "a.bin").c_str(), &st), 0);
  EXPECT_EQ(stamp.inode, static_cast<std::int64_t>(st.st_ino));
  EXPECT_EQ(stamp.mtimeMs, st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000);
  EXPECT_EQ(stamp.modifiedFraction, st.st_mtim.tv_nsec);
}

TEST_F(LinuxArchiveFileTest, StampChangesWithContentSizeOrReplacement) {
  writeFile(root / "f", "one");
  const auto original = ArchiveSourceFile::open(root / "f")->stamp();

  struct timespec times[2] = {{0, UTIME_OMIT}, {original.modified + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "f").c_str(), times, 0), 0);
  EXPECT_NE(ArchiveSourceFile::open(root / "f")->stamp(), original);

  writeFile(root / "g", "one");
  auto before = ArchiveSourceFile::open(root / "g")->stamp();
  ASSERT_EQ(::truncate((root / "g").c_str(), 2), 0);
  EXPECT_NE(ArchiveSourceFile::open(root / "g")->stamp().size, before.size);

  // Same bytes and times under the same name, but another file.
  writeFile(root / "h", "same");
  auto replacedBefore = ArchiveSourceFile::open(root / "h")->stamp();
  writeFile(root / "h.new", "same");
  struct timespec same[2] = {{0, UTIME_OMIT}, {replacedBefore.modified, replacedBefore.modifiedFraction}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "h.new").c_str(), same, 0), 0);
  fs::rename(root / "h.new", root / "h");
  auto replacedAfter = ArchiveSourceFile::open(root / "h")->stamp();
  EXPECT_EQ(replacedAfter.mtimeMs, replacedBefore.mtimeMs);
  EXPECT_NE(replacedAfter, replacedBefore);
}

TEST_F(LinuxArchiveFileTest, RefusesLinksSpecialFilesAndWrongKinds) {
  writeFile(root / "real/file.txt", "x");
  fs::create_symlink(root / "real/file.txt", root / "link.txt");
  fs::create_directory_symlink(root / "real", root / "linkdir");
  writeFile(root / "hard.txt", "h");
  fs::create_hard_link(root / "hard.txt", root / "hard2.txt");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);  // would block a plain open for reading

  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (root / "sock").string();
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    fs::path path;
    bool directory;
  } cases[] = {
      {root / "link.txt", false},     {root / "linkdir/file.txt", false},
      {root / "linkdir", true},       {root / "hard.txt", false},
      {root / "fifo", false},         {root / "sock", false},
      {"/dev/null", false},           {root / "real", false},
      {root / "real/file.txt", true}, {root / "missing", false},
      {"relative/file.txt", false},   {fs::path(std::string((root / "real/file.txt").string() + '\0' + "x")), false},
  };
  for (const auto& c : cases) expectRefused(c.path, c.directory);
  ::close(sock);

  EXPECT_TRUE(ArchiveSourceFile::open(root / "real", true)->isDirectory());
  EXPECT_NO_THROW(ArchiveSourceFile::open(root / "real/file.txt"));
}

TEST_F(LinuxArchiveFileTest, AFileThatGainsASecondLinkIsRefusedByItsOpenHandle) {
  writeFile(root / "f", "x");
  auto file = ArchiveSourceFile::open(root / "f");
  EXPECT_NO_THROW(file->stamp());
  fs::create_hard_link(root / "f", root / "f2");
  EXPECT_THROW(file->stamp(), RemoteFilesFailure);
}

TEST_F(LinuxArchiveFileTest, OpensBeneathADirectoryOnly) {
  writeFile(root / "share/a/b.txt", "b");
  writeFile(root / "outside.txt", "o");
  auto share = ArchiveSourceFile::open(root / "share", true);
  EXPECT_NO_THROW(LinuxArchiveFile::openBeneath(share->descriptor(), "a/b.txt", false));
  EXPECT_THROW(LinuxArchiveFile::openBeneath(share->descriptor(), "../outside.txt", false), RemoteFilesFailure);
  EXPECT_THROW(LinuxArchiveFile::openBeneath(share->descriptor(), (root / "outside.txt").string(), false),
               RemoteFilesFailure);
}

TEST(FileIdentityStamp, TextFormNamesEveryFieldInOrder) {
  FileIdentityStamp s{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(s.toString(),
            "(changed: 1, changedFraction: 2, inode: 3, modified: 4, modifiedFraction: 5, mtimeMs: 6, size: 7, "
            "volume: 8)");
}

}  // namespace
}  // namespace velmora
