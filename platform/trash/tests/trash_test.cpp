// Moving an item to the freedesktop trash only while it is still the item that was seen, in a
// private HOME: the trash's own layout and .trashinfo rules, every identity refusal, links on
// the way, a second file system (a tmpfs mounted here when that is allowed).
#include "platform/trash.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/temp_dir.h"
#include "platform/text.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// The identity in the numbers the files layer's stamp uses (statx of the entry itself).
RecycleIdentity identityOf(const fs::path& path, bool directory) {
  struct statx info {};
  EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &info), 0) << path;
  RecycleIdentity id;
  id.volume = static_cast<std::int64_t>(makedev(info.stx_dev_major, info.stx_dev_minor));
  id.inode = static_cast<std::int64_t>(info.stx_ino);
  id.size = static_cast<std::int64_t>(info.stx_size);
  id.modified = info.stx_mtime.tv_sec;
  id.modifiedFraction = info.stx_mtime.tv_nsec;
  id.directory = directory;
  return id;
}

std::int64_t inodeOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_ino) : -1;
}

std::size_t entries(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// The freedesktop rules for one .trashinfo: the header, a percent-encoded Path= and a local
// DeletionDate in YYYY-MM-DDThh:mm:ss no earlier than `since`.
void expectTrashInfo(const fs::path& info, const std::string& originalPath, std::time_t since) {
  const std::string bytes = readFile(info);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(bytes, m,
                               std::regex("\\[Trash Info\\]\nPath=([A-Za-z0-9%/._~-]+)\nDeletionDate="
                                          "(\\d{4})-(\\d\\d)-(\\d\\d)T(\\d\\d):(\\d\\d):(\\d\\d)\n")))
      << bytes;
  EXPECT_EQ(text::percentDecode(m[1].str()), originalPath);
  struct tm local {};
  local.tm_year = std::stoi(m[2]) - 1900;
  local.tm_mon = std::stoi(m[3]) - 1;
  local.tm_mday = std::stoi(m[4]);
  local.tm_hour = std::stoi(m[5]);
  local.tm_min = std::stoi(m[6]);
  local.tm_sec = std::stoi(m[7]);
  local.tm_isdst = -1;
  const std::time_t when = std::mktime(&local);
  EXPECT_GE(when + 1, since);  // +1: a DST fold read back an hour late is still not "earlier"
  EXPECT_LE(when, std::time(nullptr) + 3600);
}

class TrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
    fs::create_directories(dir_ / "home");
    fs::create_directories(work_);
  }

  fs::path file(const std::string& name, const std::string& bytes = "payload") {
    writeFile(work_ / name, bytes);
    return work_ / name;
  }

  void expectInPlace(const fs::path& path, std::int64_t inode) {
    EXPECT_EQ(inodeOf(path), inode) << path;
    EXPECT_EQ(entries(data_ / "Trash" / "files"), 0u);
    EXPECT_EQ(entries(data_ / "Trash" / "info"), 0u);
  }

  TempDir dir_{"velmora-trash"};
  fs::path data_ = dir_ / "home" / "data";
  fs::path work_ = dir_ / "work";
};

TEST_F(TrashTest, TheSeenFileMovesToTheHomeTrashWithItsTrashInfo) {
  // A missing data folder is made (0700), not mistaken for a trash that is there.
  const fs::path item = file("a b%ç.txt", "hello");
  const std::int64_t inode = inodeOf(item);
  const std::time_t since = std::time(nullptr);
  ASSERT_TRUE(recycleIfUnchanged(item, identityOf(item, false)));

  EXPECT_FALSE(fs::exists(fs::symlink_status(item)));
  const fs::path trash = data_ / "Trash";
  EXPECT_EQ(inodeOf(trash / "files" / "a b%ç.txt"), inode);
  EXPECT_EQ(readFile(trash / "files" / "a b%ç.txt"), "hello");
  expectTrashInfo(trash / "info" / "a b%ç.txt.trashinfo", item.string(), since);
  EXPECT_NE(readFile(trash / "info" / "a b%ç.txt.trashinfo").find("Path=" + work_.string() + "/a%20b%25%C3%A7.txt\n"),
            std::string::npos);
  for (const fs::path& p : {trash, trash / "files", trash / "info"}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  }
}

TEST_F(TrashTest, AFolderMovesWholeAndATakenNameGetsANumber) {
  fs::create_directories(work_ / "one" / "photo.jpg" / "inner");
  writeFile(work_ / "one" / "photo.jpg" / "inner" / "x", "x");
  const fs::path first = work_ / "one" / "photo.jpg";
  const fs::path second = file("photo.jpg");
  const fs::path third = work_ / "two" / "photo.jpg";
  writeFile(third, "third");
  ASSERT_TRUE(recycleIfUnchanged(first, identityOf(first, true)));
  ASSERT_TRUE(recycleIfUnchanged(second, identityOf(second, false)));
  ASSERT_TRUE(recycleIfUnchanged(third, identityOf(third, false)));

  const fs::path trash = data_ / "Trash";
  EXPECT_EQ(readFile(trash / "files" / "photo.jpg" / "inner" / "x"), "x");
  EXPECT_EQ(readFile(trash / "files" / "photo.2.jpg"), "payload");
  EXPECT_EQ(readFile(trash / "files" / "photo.3.jpg"), "third");
  expectTrashInfo(trash / "info" / "photo.jpg.trashinfo", first.string(), 0);
  expectTrashInfo(trash / "info" / "photo.2.jpg.trashinfo", second.string(), 0);
  expectTrashInfo(trash / "info" / "photo.3.jpg.trashinfo", third.string(), 0);
}

TEST_F(TrashTest, WithoutXdgDataHomeTheTrashIsUnderHome) {
  ::unsetenv("XDG_DATA_HOME");
  const fs::path item = file("plain");
  ASSERT_TRUE(recycleIfUnchanged(item, identityOf(item, false)));
  EXPECT_EQ(readFile(dir_ / "home" / ".local" / "share" / "Trash" / "files" / "plain"), "payload");
  EXPECT_TRUE(fs::exists(dir_ / "home" / ".local" / "share" / "Trash" / "info" / "plain.trashinfo"));
}

TEST_F(TrashTest, TheChannelsTickTimeMatchesTo100Nanoseconds) {
  const fs::path item = file("ticks");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, item.c_str(), times, 0), 0);
  const RecycleIdentity seen = identityOf(item, false);
  // The app's form: 100-ns ticks since 1601, the last two digits of the nanoseconds dropped.
  const std::int64_t ticks = (seen.modified + 11'644'473'600LL) * 10'000'000LL + seen.modifiedFraction / 100;
  auto fromTicks = [&](std::int64_t t) {
    return RecycleIdentity::fromFileTime(seen.volume, seen.inode, seen.size, t, false);
  };
  EXPECT_FALSE(recycleIfUnchanged(item, fromTicks(ticks + 1)));
  EXPECT_FALSE(recycleIfUnchanged(item, fromTicks(ticks - 1)));
  expectInPlace(item, seen.inode);
  EXPECT_TRUE(recycleIfUnchanged(item, fromTicks(ticks)));
}

// Every refusal leaves the item where it was and the trash empty.
TEST_F(TrashTest, AnythingOtherThanTheSeenItemStaysInPlace) {
  struct Case {
    std::string name;
    std::function<std::pair<fs::path, RecycleIdentity>()> make;
  };
  auto changed = [this](std::function<void(RecycleIdentity&)> edit) {
    return [this, edit] {
      const fs::path item = file("item");
      RecycleIdentity id = identityOf(item, false);
      edit(id);
      return std::pair{item, id};
    };
  };
  const std::vector<Case> cases = {
      {"size +1", changed([](RecycleIdentity& id) { ++id.size; })},
      {"size -1", changed([](RecycleIdentity& id) { --id.size; })},
      {"mtime second", changed([](RecycleIdentity& id) { ++id.modified; })},
      {"mtime nanosecond", changed([](RecycleIdentity& id) { id.modifiedFraction ^= 1; })},
      {"inode", changed([](RecycleIdentity& id) { ++id.inode; })},
      {"device", changed([](RecycleIdentity& id) { ++id.volume; })},
      {"file said to be a folder", changed([](RecycleIdentity& id) { id.directory = true; })},
      {"folder said to be a file",
       [this] {
         fs::create_directories(work_ / "folder");
         return std::pair{work_ / "folder", identityOf(work_ / "folder", false)};
       }},
      {"second hard link",
       [this] {
         const fs::path item = file("item");
         fs::create_hard_link(item, work_ / "other-name");
         return std::pair{item, identityOf(item, false)};
       }},
      {"symbolic link itself",
       [this] {
         file("target");
         fs::create_symlink(work_ / "target", work_ / "link");
         return std::pair{work_ / "link", identityOf(work_ / "link", false)};
       }},
      {"symbolic link's target",
       [this] {
         const fs::path target = file("target");
         fs::create_symlink(target, work_ / "link");
         return std::pair{work_ / "link", identityOf(target, false)};
       }},
      {"linked parent folder",
       [this] {
         const fs::path item = file("item");
         fs::create_directory_symlink(work_, dir_ / "linked");
         return std::pair{dir_ / "linked" / "item", identityOf(item, false)};
       }},
      {"FIFO",
       [this] {
         EXPECT_EQ(::mkfifo((work_ / "fifo").c_str(), 0600), 0);
         return std::pair{work_ / "fifo", identityOf(work_ / "fifo", false)};
       }},
      {"relative path",
       [this] {
         const fs::path item = file("item");
         EXPECT_EQ(::chdir(work_.c_str()), 0);
         return std::pair{fs::path("item"), identityOf(item, false)};
       }},
      {"dot step",
       [this] {
         return std::pair{work_ / "." / "item", identityOf(file("item"), false)};
       }},
      {"doubled slash",
       [this] {
         return std::pair{fs::path(work_.string() + "//item"), identityOf(file("item"), false)};
       }},
      {"trailing slash",
       [this] {
         fs::create_directories(work_ / "folder");
         return std::pair{fs::path((work_ / "folder").string() + "/"), identityOf(work_ / "folder", true)};
       }},
      {"other letter case",
       [this] {
         return std::pair{work_ / "ITEM", identityOf(file("item"), false)};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_);
    fs::remove_all(dir_ / "linked");
    fs::remove_all(data_ / "Trash");
    fs::create_directories(work_);
    const auto [path, id] = c.make();
    const fs::path real = path.is_absolute() ? path : work_ / path;
    const std::int64_t before = inodeOf(fs::path(real).lexically_normal());
    EXPECT_FALSE(recycleIfUnchanged(path.string(), id));
    expectInPlace(fs::path(real).lexically_normal(), before);
  }
  EXPECT_FALSE(recycleIfUnchanged("", {}));
  EXPECT_FALSE(recycleIfUnchanged("/", identityOf("/", true)));
}

TEST_F(TrashTest, ParallelRecyclesOfOneNameEachGetTheirOwnEntry) {
  constexpr int kThreads = 4;
  constexpr int kEach = 8;
  std::vector<std::pair<fs::path, RecycleIdentity>> items;
  for (int i = 0; i < kThreads * kEach; ++i) {
    const fs::path item = work_ / std::to_string(i) / "same.txt";
    writeFile(item, std::to_string(i));
    items.emplace_back(item, identityOf(item, false));
  }
  std::atomic<int> moved{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t * kEach; i < (t + 1) * kEach; ++i) moved += recycleIfUnchanged(items[i].first, items[i].second);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(moved.load(), kThreads * kEach);
  // Every entry's .trashinfo names the folder whose content it holds.
  const fs::path trash = data_ / "Trash";
  ASSERT_EQ(entries(trash / "info"), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& entry : fs::directory_iterator(trash / "files")) {
    const std::string name = entry.path().filename();
    const std::string content = readFile(entry.path());
    expectTrashInfo(trash / "info" / (name + ".trashinfo"), (work_ / content / "same.txt").string(), 0);
  }
}

TEST_F(TrashTest, AnotherDeviceNeverUsesTheHomeTrash) {
  // A device the home trash is not on, with a topdir that has no trash: none, nothing made.
  fs::create_directories(work_ / "top");
  const dev_t elsewhere = static_cast<dev_t>(identityOf(work_, true).volume) + 1;
  EXPECT_FALSE(findTrash(elsewhere, (work_ / "top").string()));
  EXPECT_FALSE(fs::exists(data_ / "Trash"));
  EXPECT_EQ(entries(work_ / "top"), 0u);
  // A topdir trash on a different device than the item's is not the item's trash either.
  fs::create_directories(work_ / "top" / (".Trash-" + std::to_string(::getuid())));
  EXPECT_FALSE(findTrash(elsewhere, (work_ / "top").string()));
  // The item's own device: the home trash, made on the way.
  const auto home = findTrash(static_cast<dev_t>(identityOf(work_, true).volume), (work_ / "top").string());
  ASSERT_TRUE(home);
  EXPECT_EQ(home->kind, TrashKind::home);
  EXPECT_EQ(home->directory, (data_ / "Trash").string());
}

// A second file system: a small tmpfs in a mount namespace of this test process alone.
class OtherFileSystemTest : public TrashTest {
 protected:
  void SetUp() override {
    TrashTest::SetUp();
    fs::create_directories(mount_);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                   << "): the other-file-system cases need CAP_SYS_ADMIN; the device logic is covered by "
                      "AnotherDeviceNeverUsesTheHomeTrash";
    }
    mounted_ = true;
    writeFile(mount_ / "sub" / "a b.txt", "far");
  }
  void TearDown() override {
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }

  fs::path item() const { return mount_ / "sub" / "a b.txt"; }
  std::string uid() const { return std::to_string(::getuid()); }

  fs::path mount_ = dir_ / "mnt";
  bool mounted_ = false;
};

TEST_F(OtherFileSystemTest, WithoutATrashThereTheItemStays) {
  const std::int64_t inode = inodeOf(item());
  EXPECT_FALSE(recycleIfUnchanged(item(), identityOf(item(), false)));
  expectInPlace(item(), inode);
  EXPECT_EQ(entries(mount_), 1u) << "no trash folder made on the other file system";
  // A .Trash that is not sticky, or is a link, is not a trash.
  fs::create_directories(mount_ / "plain");
  fs::permissions(mount_ / "plain", fs::perms::all);
  fs::create_directory_symlink(mount_ / "plain", mount_ / ".Trash");
  EXPECT_FALSE(recycleIfUnchanged(item(), identityOf(item(), false)));
  fs::remove(mount_ / ".Trash");
  fs::create_directories(mount_ / ".Trash");
  fs::permissions(mount_ / ".Trash", fs::perms::all);
  EXPECT_FALSE(recycleIfUnchanged(item(), identityOf(item(), false)));
  expectInPlace(item(), inode);
  EXPECT_EQ(entries(mount_ / ".Trash"), 0u);
  EXPECT_EQ(entries(mount_ / "plain"), 0u);
}

TEST_F(OtherFileSystemTest, TheUsersOwnTopdirTrashTakesItWithARelativePath) {
  fs::create_directories(mount_ / (".Trash-" + uid()));
  const std::int64_t inode = inodeOf(item());
  ASSERT_TRUE(recycleIfUnchanged(item(), identityOf(item(), false)));
  const fs::path trash = mount_ / (".Trash-" + uid());
  EXPECT_EQ(inodeOf(trash / "files" / "a b.txt"), inode);
  expectTrashInfo(trash / "info" / "a b.txt.trashinfo", "sub/a b.txt", 0);
  EXPECT_FALSE(fs::exists(data_ / "Trash" / "files" / "a b.txt"));
}

TEST_F(OtherFileSystemTest, AStickySharedTrashComesFirst) {
  fs::create_directories(mount_ / ".Trash");
  fs::permissions(mount_ / ".Trash", fs::perms::all | fs::perms::sticky_bit);
  fs::create_directories(mount_ / (".Trash-" + uid()));
  ASSERT_TRUE(recycleIfUnchanged(item(), identityOf(item(), false)));
  const fs::path trash = mount_ / ".Trash" / uid();
  EXPECT_EQ(readFile(trash / "files" / "a b.txt"), "far");
  expectTrashInfo(trash / "info" / "a b.txt.trashinfo", "sub/a b.txt", 0);
  EXPECT_EQ(fs::status(trash).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(entries(mount_ / (".Trash-" + uid())), 0u);
  const auto found = findTrash(static_cast<dev_t>(identityOf(mount_, true).volume), mount_.string());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, TrashKind::shared);
  EXPECT_EQ(found->directory, trash.string());
}

}  // namespace
}  // namespace platform
