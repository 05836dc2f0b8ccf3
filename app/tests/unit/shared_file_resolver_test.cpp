// The share path rules on real files: the refused places and the files a share may name.
#include "data/sharing/shared_file_resolver.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::writeFile;

class SharedFileResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "home/user/.ssh");
    fs::create_directories(dir / "home/user/Documents/sub");
    fs::create_directories(dir / "home/user/.local/share/OrvaneAssistant");
    fs::create_directories(dir / "home/user/.mozilla/firefox");
    fs::create_directories(dir / "plain/.git");
    writeFile(dir / "home/user/Documents/sub/report.pdf", "pdf");
    writeFile(dir / "home/user/Documents/a.txt", "a");
    fs::create_symlink(dir / "home/user/Documents", dir / "docs-link");
    fs::create_symlink(dir / "home/user/Documents/sub", dir / "home/user/Documents/inner-link");
    fs::create_symlink(dir / "nowhere", dir / "broken-link");
    ::mkfifo((dir / "fifo").c_str(), 0600);
    SensitiveLocations s;
    s.home = dir / "home/user";
    s.appData = dir / "home/user/.local/share/OrvaneAssistant";
    resolver = SharedFileResolver(s);
  }
  std::string p(const std::string& name) const { return (dir / name).string(); }

  TempDir dir;
  SharedFileResolver resolver;
};

TEST_F(SharedFileResolverTest, RefusedPlaces) {
  struct Case {
    std::string path;
    SharedEntryKind kind;
  };
  const std::vector<Case> refused = {
      {"/", SharedEntryKind::folder},
      {"/etc", SharedEntryKind::folder},
      {"/etc/ssl", SharedEntryKind::folder},
      {"/usr/share", SharedEntryKind::folder},
      {"/proc", SharedEntryKind::folder},
      {"/sys/class", SharedEntryKind::folder},
      {"/dev", SharedEntryKind::folder},
      {"/run", SharedEntryKind::folder},
      {"/boot", SharedEntryKind::folder},
      {"/var/tmp", SharedEntryKind::folder},
      {"/bin", SharedEntryKind::folder},
      {"/sbin", SharedEntryKind::folder},
      {"/lib", SharedEntryKind::folder},
      {"/etc/hostname", SharedEntryKind::file},
      {p("home/user"), SharedEntryKind::folder},
      {p("home/user/.ssh"), SharedEntryKind::folder},
      {p("home/user/.mozilla/firefox"), SharedEntryKind::folder},
      {p("home/user/.local/share/OrvaneAssistant"), SharedEntryKind::folder},
      {"relative/path", SharedEntryKind::folder},
      {"", SharedEntryKind::folder},
      {std::string("/tmp/a\0b", 8), SharedEntryKind::folder},
      {p("docs-link"), SharedEntryKind::folder},
      {p("docs-link/a.txt"), SharedEntryKind::file},
      {p("broken-link"), SharedEntryKind::file},
      {p("fifo"), SharedEntryKind::file},
      {p("missing"), SharedEntryKind::folder},
      {p("home/user/Documents"), SharedEntryKind::file},
      {p("home/user/Documents/a.txt"), SharedEntryKind::folder},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(resolver.canonicalShare(c.path, c.kind)) << c.path;
  }
}

TEST_F(SharedFileResolverTest, AcceptedPlacesAreCanonical) {
  EXPECT_EQ(resolver.canonicalShare(p("home/user/Documents"), SharedEntryKind::folder), p("home/user/Documents"));
  EXPECT_EQ(resolver.canonicalShare(p("home/user/Documents/sub/../a.txt"), SharedEntryKind::file),
            p("home/user/Documents/a.txt"));
  EXPECT_EQ(resolver.canonicalShare(p("home/user/Documents/"), SharedEntryKind::folder), p("home/user/Documents"));
  // A name that merely begins like a secret store is fine.
  fs::create_directories(dir / "home/user/.sshx");
  EXPECT_TRUE(resolver.canonicalShare(p("home/user/.sshx"), SharedEntryKind::folder));
}

TEST_F(SharedFileResolverTest, ResolvesFilesInsideAFolderShareOnly) {
  const std::string share = p("home/user/Documents");
  EXPECT_EQ(resolver.resolveFile("sub/report.pdf", share), dir / "home/user/Documents/sub/report.pdf");
  EXPECT_EQ(resolver.resolveFile("sub\\report.pdf", share), dir / "home/user/Documents/sub/report.pdf");
  for (const char* bad : {"../Documents/a.txt", "sub/../../x", "inner-link/report.pdf", "sub", "", "/etc/passwd",
                          ".hidden", "sub//report.pdf", "missing.txt"}) {
    EXPECT_FALSE(resolver.resolveFile(bad, share)) << bad;
  }
  // The file system would stop at the NUL and find sub/report.pdf.
  EXPECT_FALSE(resolver.resolveFile(std::string("sub/report.pdf\0.jpg", 19), share));
}

TEST_F(SharedFileResolverTest, FileShareNamesOnlyItself) {
  const std::string share = p("home/user/Documents/a.txt");
  EXPECT_EQ(resolver.resolveFile("a.txt", share, SharedEntryKind::file), dir / "home/user/Documents/a.txt");
  EXPECT_FALSE(resolver.resolveFile("A.txt", share, SharedEntryKind::file));
  EXPECT_FALSE(resolver.resolveFile("b.txt", share, SharedEntryKind::file));
  EXPECT_FALSE(resolver.resolveFile("sub/a.txt", share, SharedEntryKind::file));
}

}  // namespace
}  // namespace velmora
