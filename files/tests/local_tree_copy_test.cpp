// Local tree copies from descriptor to descriptor: what is copied, what is skipped, the depth
// bound, the cancellation between chunks, and the walk up by identity.
#include "files/local_tree_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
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

safe_fs::Descriptor openRead(const fs::path& path) {
  return safe_fs::Descriptor(safe_fs::openDirectoryPath(path, O_RDONLY));
}

TEST(LocalTreeCopy, CopiesFilesAndFoldersAndSkipsLinksOtherKindsAndRefusedNames) {
  TempDir dir;
  const std::string big(20u << 20, 'z');  // more than one chunk
  writeFile(dir / "src/a.txt", "a");
  writeFile(dir / "src/sub/big.bin", big);
  fs::create_directories(dir / "src/empty");
  fs::create_symlink(dir / "src/a.txt", dir / "src/link.txt");
  fs::create_symlink(dir / "src/sub", dir / "src/folder-link");
  ::mkfifo((dir / "src/pipe").c_str(), 0600);
  writeFile(dir / "src/aux", "a device name elsewhere");
  fs::create_directories(dir / "dst");
  RemoteFileCancellation cancellation;
  local_copy::copyTree(openRead(dir / "src").get(), openRead(dir / "dst").get(), cancellation);
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "dst"))
    names.insert(fs::relative(entry.path(), dir / "dst").string());
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "sub", "sub/big.bin", "empty"}));
  EXPECT_EQ(readFile(dir / "dst/sub/big.bin"), big);
}

TEST(LocalTreeCopy, ThirtyTwoLevelsAreEnteredAndNoMore) {
  TempDir dir;
  fs::path deep = dir / "src";
  for (int level = 0; level < 32; ++level) deep /= "d";
  writeFile(deep / "f", "f");
  fs::create_directories(dir / "ok");
  RemoteFileCancellation cancellation;
  local_copy::copyTree(openRead(dir / "src").get(), openRead(dir / "ok").get(), cancellation);
  fs::create_directories(deep / "d");
  fs::create_directories(dir / "refused");
  try {
    local_copy::copyTree(openRead(dir / "src").get(), openRead(dir / "refused").get(), cancellation);
    ADD_FAILURE() << "no failure";
  } catch (const RemoteFilesFailure& failure) {
    EXPECT_STREQ(failure.what(), local_copy::kTooDeepMessage);
  }
}

TEST(LocalTreeCopy, ACancelledCopyStopsBeforeTheNextChunk) {
  TempDir dir;
  writeFile(dir / "big", std::string(20u << 20, 'b'));
  safe_fs::Descriptor from(::open((dir / "big").c_str(), O_RDONLY | O_CLOEXEC));
  safe_fs::Descriptor to(::open((dir / "copy").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  RemoteFileCancellation cancellation;
  cancellation.cancel();
  EXPECT_THROW(local_copy::copyBytes(from.get(), to.get(), cancellation), RemoteFileCancelled);
  EXPECT_EQ(fs::file_size(dir / "copy"), 0u);
}

TEST(LocalTreeCopy, AFolderLiesWithinItselfAndItsAncestorsOnly) {
  TempDir dir;
  fs::create_directories(dir / "a/b/c");
  fs::create_directories(dir / "other");
  fs::create_directory_symlink(dir / "a", dir / "other/to-a");
  const safe_fs::Descriptor c(safe_fs::openDirectoryPath(dir / "a/b/c", O_PATH));
  const safe_fs::Descriptor a(safe_fs::openDirectoryPath(dir / "a", O_PATH));
  const safe_fs::Descriptor other(safe_fs::openDirectoryPath(dir / "other", O_PATH));
  EXPECT_TRUE(local_copy::directoryWithin(c.get(), *safe_fs::identityOf(a.get())));
  EXPECT_TRUE(local_copy::directoryWithin(a.get(), *safe_fs::identityOf(a.get())));
  EXPECT_FALSE(local_copy::directoryWithin(a.get(), *safe_fs::identityOf(c.get())));
  EXPECT_FALSE(local_copy::directoryWithin(c.get(), *safe_fs::identityOf(other.get())));
}

}  // namespace
}  // namespace velmora
