// The checked open of a program file against the ways another user could change what runs.
#include "platform/path_security.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUid = 65534;

// A root-owned 0755 folder "opt/bin" with a root-owned 0755 file "prog" under a fresh folder.
struct Tree {
  Tree() {
    ::chmod(root.path().c_str(), 0755);
    fs::create_directories(folder());
    for (const auto& f : {root.path() / "opt", folder()}) ::chmod(f.c_str(), 0755);
    testing_support::writeFile(file(), "#!\n");
    ::chmod(file().c_str(), 0755);
  }
  fs::path folder() const { return root.path() / "opt" / "bin"; }
  fs::path file() const { return folder() / "prog"; }
  testing_support::TempDir root{"velmora-path-security"};
};

TEST(OpenProtectedFile, RefusesEveryStepAnotherUserCouldChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (root-owned files, chown to another uid)";
  struct Case {
    const char* what;
    std::function<void(const Tree&)> change;
    int error;  // 0: opens
  };
  const std::vector<Case> cases = {
      {"root's file in root's folders", [](const Tree&) {}, 0},
      {"a root-owned sticky folder further up, as /tmp",
       [](const Tree& t) { ::chmod((t.root.path() / "opt").c_str(), 01777); }, 0},
      {"the file writable by all", [](const Tree& t) { ::chmod(t.file().c_str(), 0777); }, EACCES},
      {"the file writable by its group", [](const Tree& t) { ::chmod(t.file().c_str(), 0775); }, EACCES},
      {"the file another user's", [](const Tree& t) { ::chown(t.file().c_str(), kOtherUid, 0); }, EACCES},
      {"its own folder sticky but writable by all", [](const Tree& t) { ::chmod(t.folder().c_str(), 01777); }, EACCES},
      {"a folder further up writable by its group",
       [](const Tree& t) { ::chmod((t.root.path() / "opt").c_str(), 0775); }, EACCES},
      {"a folder further up another user's",
       [](const Tree& t) { ::chown((t.root.path() / "opt").c_str(), kOtherUid, 0); }, EACCES},
      {"an ACL that lets another user write",
       [](const Tree& t) { ASSERT_EQ(std::system(("setfacl -m u:65534:rwx " + t.file().string()).c_str()), 0); },
       EACCES},
      {"the file a link to a good one",
       [](const Tree& t) {
         fs::rename(t.file(), t.folder() / "real");
         fs::create_symlink(t.folder() / "real", t.file());
       },
       ELOOP},
      {"its folder a link to a good one",
       [](const Tree& t) {
         fs::rename(t.folder(), t.root.path() / "opt" / "real");
         fs::create_directory_symlink(t.root.path() / "opt" / "real", t.folder());
       },
       ENOTDIR},
      {"no file", [](const Tree& t) { fs::remove(t.file()); }, ENOENT},
      {"a folder in its place",
       [](const Tree& t) {
         fs::remove(t.file());
         fs::create_directory(t.file());
         ::chmod(t.file().c_str(), 0755);
       },
       EACCES},
  };
  for (const auto& c : cases) {
    Tree tree;
    c.change(tree);
    errno = 0;
    int fd = openProtectedFile(tree.file());
    if (c.error == 0) {
      EXPECT_GE(fd, 0) << c.what << ": " << std::strerror(errno);
      struct stat opened {
      }, named{};
      ASSERT_EQ(::fstat(fd, &opened), 0);
      ASSERT_EQ(::stat(tree.file().c_str(), &named), 0);
      EXPECT_EQ(opened.st_ino, named.st_ino) << c.what;
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.what;
      ::close(fd);
    } else {
      EXPECT_EQ(fd, -1) << c.what;
      if (c.error == ENOTDIR)
        EXPECT_TRUE(errno == ENOTDIR || errno == ELOOP) << c.what << ": " << std::strerror(errno);
      else
        EXPECT_EQ(errno, c.error) << c.what << ": " << std::strerror(errno);
      if (fd >= 0) ::close(fd);
    }
  }
  EXPECT_EQ(openProtectedFile("relative/prog"), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace velmora::platform
