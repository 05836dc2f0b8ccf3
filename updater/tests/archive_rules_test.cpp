#include "archive_rules.h"

#include <atomic>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

#include "file_checks.h"
#include "fixture_maker.h"
#include "service_verifier.h"
#include "updater_error.h"

// A folder listing that breaks off with an error cannot be made on a healthy file system, so
// this program's readdir can be told to fail (with EIO) after a number of entries.
namespace {
std::atomic<int> g_readdirEntriesBeforeFailure{-1};
}
extern "C" struct dirent* readdir(DIR* dir) {
  using Real = struct dirent* (*)(DIR*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "readdir"));
  int left = g_readdirEntriesBeforeFailure.load();
  if (left == 0) {
    errno = EIO;
    return nullptr;
  }
  if (left > 0) g_readdirEntriesBeforeFailure.store(left - 1);
  return real(dir);
}

namespace orvane {
namespace {

using namespace fixtures;

TEST(ArchivePathRule, RefusesReservedAndMalformedNames) {
  for (std::string name : {"con.txt",
                           "Aux",
                           "lpt3.log",
                           "COM\xC2\xB9",
                           "a/./b",
                           "a//b",
                           "/abs",
                           "readme.",
                           "name ",
                           "a/../b",
                           "..",
                           "",
                           "a\\b",
                           "x:y",
                           "q?",
                           "star*",
                           "p|q",
                           "l<t",
                           "g>t",
                           "quo\"te",
                           "ctl\x01",
                           "del\x7F",
                           "c1\xC2\x85",
                           "bad\xFF"
                           "utf8",
                           "nul.tar.gz",
                           "dir/CON/x"})
    EXPECT_THROW(CheckArchivePath(name), UpdateError) << name;
}

// UTF-8 that only a lenient decoder reads: an overlong "/", a surrogate, past U+10FFFF.
TEST(ArchivePathRule, RefusesNamesThatAreNotStrictUtf8) {
  for (std::string name : {"a\xE0\x80\xAF\x62", "sur\xED\xA0\x80", "big\xF4\x90\x80\x80"})
    EXPECT_THROW(CheckArchivePath(name), UpdateError) << name;
}

TEST(ArchivePathRule, AcceptsOrdinaryNames) {
  EXPECT_EQ(CheckArchivePath("COM10"), "COM10");
  EXPECT_EQ(CheckArchivePath("console"), "console");
  EXPECT_EQ(CheckArchivePath("LPT"), "LPT");
  EXPECT_EQ(CheckArchivePath("folder/"), "folder");
  EXPECT_EQ(CheckArchivePath("data/app.so"), "data/app.so");
  EXPECT_EQ(CheckArchivePath("\xE4\xB8\xAD\xE6\x96\x87.txt"), "\xE4\xB8\xAD\xE6\x96\x87.txt");
}

class FullPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("updater-archive-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "installed");
    writeFile(root_ / "installed/orvane_updater", textBytes("updater"), 0755);
    writeFile(root_ / "installed/velmora_desktop_assistant", textBytes("old"), 0755);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Extracts the archive and returns the failure text ("" on success).
  std::string extract(const Bytes& zip) {
    writeFile(root_ / "update.zip", zip);
    UniqueFd fd(::open((root_ / "update.zip").c_str(), O_RDONLY));
    fs::remove_all(root_ / "new");
    try {
      ExtractFullPackage(fd.get(), root_ / "new", root_ / "installed");
    } catch (const UpdateError& e) {
      return e.what();
    }
    return "";
  }

  static std::vector<ZipMember> runtime() {
    return {{"velmora_desktop_assistant", textBytes("new"), true, 0100644, {}},
            {"data/app.so", textBytes("data"), false, 0100644, {}},
            {"libquilt_windows.so", textBytes("lib"), false, 0100644, {}}};
  }
  // A member whose name is not flagged UTF-8, so the reader takes it for code page 437.
  static ZipMember codePageNamed(const std::string& name) {
    ZipMember m{name, textBytes("x")};
    m.utf8Name = false;
    return m;
  }
  static std::vector<ZipMember> plus(std::vector<ZipMember> m, const ZipMember& extra) {
    m.push_back(extra);
    return m;
  }

  fs::path root_;
};

TEST_F(FullPackage, ExtractsRuntimeCopiesMissingUpdaterAndKeepsProgramsExecutable) {
  // 0x81 is a letter in code page 437, so a name not flagged UTF-8 may hold it.
  ASSERT_EQ(extract(makeZip(plus(plus(runtime(), {"folder/", {}, false, 040755, {}}), codePageNamed("data/gr\x81n")))),
            "");
  EXPECT_EQ(readFile(root_ / "new/data/gr\xC3\xBCn"), textBytes("x"));
  EXPECT_EQ(readFile(root_ / "new/velmora_desktop_assistant"), textBytes("new"));
  EXPECT_EQ(readFile(root_ / "new/orvane_updater"), textBytes("updater"));
  EXPECT_TRUE(fs::is_directory(root_ / "new/folder"));
  auto perms = fs::status(root_ / "new/velmora_desktop_assistant").permissions();
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  EXPECT_NE(fs::status(root_ / "new/orvane_updater").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(FullPackage, RefusesHostilePackagesWithTheirTexts) {
  std::vector<ZipMember> many;
  for (int i = 0; i < 10001; ++i) many.push_back({"f" + std::to_string(i), {}, false, 0100644, {}});
  Bytes zeros(64 << 20, 0);
  struct Case {
    const char* what;
    Bytes zip;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"dot-dot member", makeZip(plus(runtime(), {"../evil", textBytes("x")})), "unsafe Windows archive path"},
      {"absolute member", makeZip(plus(runtime(), {"/etc/evil", textBytes("x")})), "unsafe Windows archive path"},
      {"reserved name", makeZip(plus(runtime(), {"aux.txt", textBytes("x")})), "unsafe Windows archive path"},
      // Code page 437 shows C0 control bytes as symbols; the raw byte is what is refused.
      {"control byte, name not flagged UTF-8", makeZip(plus(runtime(), codePageNamed("data/a\x01b"))),
       "unsafe Windows archive path"},
      {"escape byte, name not flagged UTF-8", makeZip(plus(runtime(), codePageNamed("data/e\033f"))),
       "unsafe Windows archive path"},
      {"delete byte, name not flagged UTF-8", makeZip(plus(runtime(), codePageNamed("data/d\x7F"))),
       "unsafe Windows archive path"},
      {"symbolic link", makeZip(plus(runtime(), {"link", textBytes("/etc/passwd"), false, 0120777, {}})),
       "duplicate or redirected archive path"},
      // The ZIP reader refuses two identical names itself.
      {"duplicate name", makeZip(plus(runtime(), {"data/app.so", textBytes("again")})), "File already exists"},
      {"case-colliding names", makeZip(plus(plus(runtime(), {"App.bin", textBytes("a")}), {"app.bin", textBytes("b")})),
       "duplicate or redirected archive path"},
      {"too many members", makeZip(many), "too many archive entries"},
      {"declared size over the limit", makeZip(plus(runtime(), {"big", textBytes("x"), false, 0100644, kOneGiB + 1})),
       "invalid extracted size"},
      {"zip bomb: a small declared size, a large stream",
       makeZip(plus(runtime(), {"bomb", zeros, true, 0100644, 1024})), "invalid extracted size"},
      // A stored member whose sizes disagree: the reader's consistency check speaks first.
      {"data shorter than declared", makeZip(plus(runtime(), {"short", textBytes("abc"), false, 0100644, 10})),
       "Zip archive inconsistent"},
      {"missing data/app.so", makeZip({runtime()[0], runtime()[2]}), "No such file or directory"},
  };
  for (const auto& c : cases) {
    std::string text = extract(c.zip);
    EXPECT_EQ(text, c.text) << c.what;
  }
  // Garbage is not a ZIP archive.
  EXPECT_FALSE(extract(textBytes("not a zip archive at all")).empty());
}

// Only stored and deflate members are read, by the full-package extraction and by the service
// package check alike; every other method is refused with the ZIP reader's text.
TEST_F(FullPackage, RefusesCompressionMethodsOtherThanStoredAndDeflate) {
  struct Method {
    const char* what;
    std::int32_t method;
  };
  const std::vector<Method> methods = {{"bzip2", ZIP_CM_BZIP2}, {"xz", ZIP_CM_XZ}, {"lzma", ZIP_CM_LZMA}};
  const std::string refused = "Compression method not supported";
  std::size_t tried = 0;
  for (const auto& m : methods) {
    SCOPED_TRACE(m.what);
    // Without a compressor the archive cannot be made here (and the reader could not read it).
    if (!zip_compression_method_supported(m.method, 1)) continue;
    ++tried;
    EXPECT_EQ(extract(makeZipWithMethod(runtime(), m.method)), refused);
    Bytes service = makeZipWithMethod({{"bin/orvane_remote_service", textBytes("svc")}}, m.method);
    writeFile(root_ / "service.zip", service);
    std::ostringstream lines;
    try {
      VerifyServicePackage(sha256Hex(service), (root_ / "service.zip").string(), lines);
      ADD_FAILURE() << "accepted";
    } catch (const UpdateError& e) {
      EXPECT_EQ(std::string(e.what()), refused);
    }
    EXPECT_EQ(lines.str(), "");
  }
  // The plain methods written by the same library still pass.
  EXPECT_EQ(extract(makeZipWithMethod(runtime(), ZIP_CM_STORE)), "");
  EXPECT_EQ(extract(makeZipWithMethod(runtime(), ZIP_CM_DEFLATE)), "");
  EXPECT_GT(tried, 0u) << "the ZIP library here writes none of the other methods";
}

// A listing that breaks off is an error, not a shorter folder: otherwise a user's file behind
// the failure would slip past the check.
TEST_F(FullPackage, AListingErrorFailsTheInstalledTreeCheck) {
  ASSERT_EQ(extract(makeZip(runtime())), "");
  writeFile(root_ / "installed/user-notes.txt", textBytes("mine"));
  for (int before : {0, 1, 2}) {
    SCOPED_TRACE(before);
    std::string text;
    g_readdirEntriesBeforeFailure = before;
    try {
      CheckInstalledTree(root_ / "installed", root_ / "new");
    } catch (const UpdateError& e) {
      text = e.what();
    }
    g_readdirEntriesBeforeFailure = -1;
    EXPECT_EQ(text, "Input/output error");
  }
}

TEST_F(FullPackage, InstalledTreeMayHoldNothingOutsideTheNewRuntime) {
  writeFile(root_ / "installed/user-notes.txt", textBytes("mine"));
  EXPECT_EQ(extract(makeZip(runtime())), "installation directory contains entries outside the verified runtime");
  fs::remove(root_ / "installed/user-notes.txt");
  writeFile(root_ / "installed/data/cache/anything", textBytes("free"));
  EXPECT_EQ(extract(makeZip(runtime())), "");
  fs::create_symlink("/etc", root_ / "installed/data/link");
  EXPECT_EQ(extract(makeZip(runtime())), "reparse point");
}

}  // namespace
}  // namespace orvane
