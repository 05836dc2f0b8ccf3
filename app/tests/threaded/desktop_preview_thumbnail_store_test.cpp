// The stored screen pictures on a real temporary tree: the picture rules on real PNG files,
// links, FIFOs and folders where pictures should be, what a clearing deletes and keeps, and a
// clearing of a read-only folder (a child of this program under a read-only bind mount).
#include "data/remote_desktop/desktop_preview_thumbnail_store.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "application/remote_desktop/desktop_preview_controller.h"
#include "common/child_process.h"
#include "common/temp_dir.h"
#include "core/clock.h"
#include "data/storage/user_cache_folder.h"
#include "qt_test_support.h"
#include "tests/support/png_chunks.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

const QString kStoreAccount = QStringLiteral("prod:user-1:device-1");
const QString kStoreOther = QStringLiteral("prod:user-2:device-1");
constexpr const char* kReadOnlyBase = "VELMORA_PREVIEW_READ_ONLY_BASE";

class DesktopPreviewStoreTest : public ::testing::Test {
 protected:
  fs::path base() const { return dir / "cache/OrvaneAssistant/device-previews"; }
  fs::path account(const QString& scope = kStoreAccount) const { return base() / accountFolderName(scope); }
  fs::path file(const std::string& name, const QString& scope = kStoreAccount) const { return account(scope) / name; }
  void put(std::int64_t id, const std::string& bytes, const QString& scope = kStoreAccount) const {
    writeFile(file(std::to_string(id) + ".png", scope), bytes);
  }
  std::optional<QByteArray> read(std::int64_t id, const QString& scope = kStoreAccount) const {
    return awaitTask(store.read(scope, id));
  }
  void clear(std::optional<std::int64_t> id = std::nullopt, const QString& scope = kStoreAccount) const {
    awaitTask(store.clear(scope, id));
  }

  TempDir dir;
  DesktopPreviewThumbnailStore store{dir / "cache/OrvaneAssistant/device-previews"};
};

TEST_F(DesktopPreviewStoreTest, ShowsOnlySingleFramePngsWithinTheLimits) {
  const std::string small = pngPicture(40, 30);
  std::string noEnd = small.substr(0, small.size() - 12);
  std::string broken = small;
  broken[broken.size() - 20] ^= 0x5A;  // inside the image data, CRC no longer matches
  const struct Case {
    const char* what;
    std::string bytes;
    bool shown;
  } cases[] = {
      {"small picture", small, true},
      {"640 x 640", pngPicture(640, 640), true},
      {"641 x 10", pngPicture(641, 10), false},
      {"10 x 641", pngPicture(10, 641), false},
      {"exactly 512 KiB", pngPaddedTo(small, 524'288), true},
      {"one byte more", pngPaddedTo(small, 524'289), false},
      {"two-frame animation", pngAnimated(small, 2), false},
      {"animation control of one frame", pngAnimated(small, 1), true},
      {"animation control of no frames", pngAnimated(small, 0), false},
      {"no IEND", noEnd, false},
      {"broken image data", broken, false},
      {"signature alone", small.substr(0, 32), false},
      {"JPEG bytes", std::string("\xFF\xD8\xFF\xE0") + std::string(60, 'j') + "\xFF\xD9", false},
      {"empty", std::string(), false},
  };
  std::int64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(id, c.bytes);
    const auto got = read(id);
    EXPECT_EQ(got.has_value(), c.shown);
    if (got) {
      EXPECT_EQ(got->toStdString(), c.bytes);
    }
    EXPECT_EQ(DesktopPreviewThumbnailStore::acceptablePicture(QByteArray::fromStdString(c.bytes)), c.shown);
    ++id;
  }
}

TEST_F(DesktopPreviewStoreTest, ReadsOnlyThisAccountsPlainFiles) {
  const std::string picture = pngPicture(20, 20);
  put(1, picture);
  EXPECT_TRUE(read(1));
  EXPECT_FALSE(read(1, kStoreOther));
  EXPECT_FALSE(read(2));
  EXPECT_FALSE(read(1, QString()));
  // Ids below 1 never name a file, even when one is there.
  writeFile(file("0.png"), picture);
  EXPECT_FALSE(read(0));
  EXPECT_FALSE(read(-1));
  // A link to a good picture, a folder and a FIFO (opened without blocking) in the place of one.
  writeFile(dir / "elsewhere.png", picture);
  fs::create_symlink(dir / "elsewhere.png", file("3.png"));
  fs::create_directory(file("4.png"));
  ASSERT_EQ(::mkfifo(file("5.png").c_str(), 0600), 0);
  for (std::int64_t id : {3, 4, 5}) EXPECT_FALSE(read(id)) << id;
}

TEST_F(DesktopPreviewStoreTest, AnAccountFolderThatIsALinkIsIgnoredButTheBaseMayBeReachedByOne) {
  const std::string picture = pngPicture(20, 20);
  writeFile(dir / "real/7.png", picture);
  fs::create_directories(base());
  fs::create_directory_symlink(dir / "real", account());
  EXPECT_FALSE(read(7));
  clear();
  EXPECT_TRUE(fs::exists(dir / "real/7.png"));

  // The base folder is resolved through links first: a linked cache folder still works.
  put(7, picture, kStoreOther);
  fs::create_directory_symlink(dir / "cache", dir / "linked-cache");
  DesktopPreviewThumbnailStore linked(dir / "linked-cache/OrvaneAssistant/device-previews");
  EXPECT_TRUE(awaitTask(linked.read(kStoreOther, 7)));
  awaitTask(linked.clear(kStoreOther, std::nullopt));
  EXPECT_FALSE(fs::exists(file("7.png", kStoreOther)));
}

TEST_F(DesktopPreviewStoreTest, ClearingDeletesOnlyPlainPictureFilesOfTheAccount) {
  const std::string picture = pngPicture(20, 20);
  for (const char* name : {"7.png", "12.png", "notes.txt", "7.jpg", "x7.png", "7.png.bak", "٣.png"})
    writeFile(file(name), picture);
  fs::create_directories(file("8.png") / "inside");
  writeFile(file("8.png") / "1.png", picture);
  writeFile(dir / "target.png", picture);
  fs::create_symlink(dir / "target.png", file("9.png"));
  put(7, picture, kStoreOther);

  clear(13);  // not there: nothing happens
  clear(12);
  EXPECT_FALSE(fs::exists(file("12.png")));
  EXPECT_TRUE(fs::exists(file("7.png")));
  clear();
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(account())) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"notes.txt", "7.jpg", "x7.png", "7.png.bak", "٣.png", "8.png", "9.png"}));
  EXPECT_TRUE(fs::exists(file("8.png") / "1.png"));
  EXPECT_TRUE(fs::exists(dir / "target.png"));
  EXPECT_TRUE(fs::exists(file("7.png", kStoreOther)));
  // Without an account folder, or signed out, there is nothing to clear.
  fs::remove_all(account(kStoreOther));
  clear(std::nullopt, kStoreOther);
  clear(std::nullopt, QString());
}

TEST(DesktopPreviewBaseTest, FollowsTheUsersCacheFolder) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"XDG_CACHE_HOME", "HOME"}) {
    const char* value = std::getenv(name);
    saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
  }
  const struct Case {
    const char* cache;
    const char* home;
    const char* base;
  } cases[] = {
      {"/c", "/h", "/c/OrvaneAssistant/device-previews"},
      {"c", "/h", "/h/.cache/OrvaneAssistant/device-previews"},
      {nullptr, "/h", "/h/.cache/OrvaneAssistant/device-previews"},
      {nullptr, "h", ""},
      {nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    c.cache ? ::setenv("XDG_CACHE_HOME", c.cache, 1) : ::unsetenv("XDG_CACHE_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    EXPECT_EQ(DesktopPreviewThumbnailStore::defaultBase(), fs::path(c.base)) << (c.cache ? c.cache : "-");
  }
  for (const Saved& s : saved) s.value ? ::setenv(s.name, s.value->c_str(), 1) : ::unsetenv(s.name);
}

// Run by the test below inside a user and mount namespace where the base folder is mounted
// read-only: the store's clearing fails, and the controller shows the failure.
void clearReadOnlyBase(const fs::path& base) {
  struct statvfs info {};
  ASSERT_EQ(::statvfs(base.c_str(), &info), 0);
  ASSERT_TRUE(info.f_flag & ST_RDONLY) << "the base folder is not mounted read-only";
  auto store = std::make_shared<DesktopPreviewThumbnailStore>(base);
  EXPECT_THROW(awaitTask(store->clear(kStoreAccount, std::nullopt)), std::system_error);
  ManualClock clock;
  DesktopPreviewController controller(store, clock);
  controller.bind(kStoreAccount);
  awaitTask(controller.clear());
  EXPECT_EQ(controller.message().toStdString(), DesktopPreviewController::kClearFailedMessage);
}

TEST(DesktopPreviewReadOnlyTest, ClearingAReadOnlyFolderFailsAndKeepsThePictures) {
  if (const char* base = std::getenv(kReadOnlyBase)) {
    clearReadOnlyBase(base);
    return;
  }
  // Root deletes from a mode-0555 folder, so only a read-only mount stops a deletion for sure.
  const char* unshare = "/usr/bin/unshare";
  if (!fs::exists(unshare)) GTEST_SKIP() << "no " << unshare << " here";
  ChildProcess::Options quiet;
  quiet.pipeStdin = false;
  quiet.captureStderr = true;
  ChildProcess probe({unshare, "-rm", "true"}, quiet);
  if (probe.wait(std::chrono::milliseconds(kWaitBoundMs)) != 0) {
    GTEST_SKIP() << "no user and mount namespaces here (unshare -rm): " << probe.stderrText();
  }
  TempDir dir;
  const fs::path base = dir / "OrvaneAssistant/device-previews";
  const fs::path picture = base / accountFolderName(kStoreAccount) / "7.png";
  writeFile(picture, pngPicture(20, 20));
  const fs::path self = fs::read_symlink("/proc/self/exe");
  ChildProcess::Options childOptions;
  childOptions.env = {{kReadOnlyBase, base.string()}};
  childOptions.pipeStdin = false;
  const std::string script = "mount --bind -o ro \"$1\" \"$1\" && exec \"$2\" --gtest_filter=$3";
  ChildProcess child({unshare, "-rm", "sh", "-c", script, "sh", base.string(), self.string(),
                      "DesktopPreviewReadOnlyTest.ClearingAReadOnlyFolderFailsAndKeepsThePictures"},
                     childOptions);
  const std::string output = child.readAll(std::chrono::milliseconds(kWaitBoundMs));
  EXPECT_EQ(child.wait(std::chrono::milliseconds(kWaitBoundMs)), 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  EXPECT_TRUE(fs::exists(picture));
}

}  // namespace
}  // namespace velmora
