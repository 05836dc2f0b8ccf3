// The thumbnail disk cache on a real temporary tree: keys, accounts, links, the byte budget
// (sparse files of exact sizes), leftovers of interrupted writes and the serial order.
#include "data/thumbnails/shared_thumbnail_cache.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/temp_dir.h"
#include "qt_test_support.h"
#include "tests/support/jpeg_segments.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::awaitTask;
using testing_support::TempDir;

const QString kAccount = QStringLiteral("prod:user-1:device-1");
const QString kOther = QStringLiteral("prod:user-2:device-1");
const QByteArray kJpeg = QByteArray::fromStdString(testing_support::jpegBytes({testing_support::jpegFrame(120, 80)}));

QString key(char c) { return QString(64, QChar(c)); }

void setAge(const fs::path& path, int seconds) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

void sparse(const fs::path& path, std::int64_t size, int ageSeconds) {
  fs::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  setAge(path, ageSeconds);
}

class SharedThumbnailCacheTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir / "cache/OrvaneAssistant/shared-file-thumbnails"; }
  fs::path account(const QString& scope) const { return root() / SharedThumbnailCache::accountFolderName(scope); }
  fs::path file(const QString& scope, const QString& k) const { return account(scope) / (k.toStdString() + ".jpg"); }
  std::optional<QByteArray> read(const QString& scope, const QString& k) { return awaitTask(cache.read(scope, k)); }
  void write(const QString& scope, const QString& k, const QByteArray& bytes) {
    awaitTask(cache.write(scope, k, bytes));
  }

  TempDir dir;
  SharedThumbnailCache cache{dir / "cache/OrvaneAssistant/shared-file-thumbnails"};
};

TEST_F(SharedThumbnailCacheTest, StoresPerAccountInPrivateFolders) {
  write(kAccount, key('a'), kJpeg);
  EXPECT_EQ(read(kAccount, key('a')), kJpeg);
  EXPECT_FALSE(read(kOther, key('a')));
  EXPECT_EQ(SharedThumbnailCache::accountFolderName(kAccount).size(), 64u);
  for (const fs::path& folder : {root(), account(kAccount)}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  // Two writes of one key back to back: the second one's bytes.
  const QByteArray second = QByteArray::fromStdString(testing_support::jpegBytes({testing_support::jpegFrame(60, 60)}));
  auto first = cache.write(kAccount, key('b'), kJpeg);
  auto next = cache.write(kAccount, key('b'), second);
  awaitTask(std::move(next));
  awaitTask(std::move(first));
  EXPECT_EQ(read(kAccount, key('b')), second);
  // Nothing but the two thumbnails is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(account(kAccount)), fs::directory_iterator()), 2);
}

TEST_F(SharedThumbnailCacheTest, BadKeysBadBytesAndNoAccount) {
  for (const QString& bad : {QString(63, 'a'), QString(65, 'a'), QString(64, 'A'), QStringLiteral("../x")}) {
    write(kAccount, bad, kJpeg);
    EXPECT_FALSE(read(kAccount, bad)) << bad.toStdString();
  }
  EXPECT_FALSE(fs::exists(account(kAccount)));  // no valid key: the folders are not even made
  write(kAccount, key('a'), QByteArray("not a jpeg at all"));
  EXPECT_FALSE(fs::exists(file(kAccount, key('a'))));
  write(QString(), key('a'), kJpeg);
  EXPECT_FALSE(read(QString(), key('a')));
  awaitTask(cache.clear(QString()));
  EXPECT_FALSE(fs::exists(account(QString())));
}

TEST_F(SharedThumbnailCacheTest, LinksAndFoldersInPlaceOfCacheEntries) {
  // The account folder is a link to another folder: nothing read, nothing written there.
  fs::create_directories(root());
  fs::create_directories(dir / "elsewhere");
  testing_support::writeFile(dir / "elsewhere" / (key('a').toStdString() + ".jpg"), kJpeg.toStdString());
  fs::create_directory_symlink(dir / "elsewhere", account(kAccount));
  EXPECT_FALSE(read(kAccount, key('a')));
  write(kAccount, key('b'), kJpeg);
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / (key('b').toStdString() + ".jpg")));
  awaitTask(cache.clear(kAccount));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / (key('a').toStdString() + ".jpg")));

  // A folder where the thumbnail goes: nothing stored, the folder stays.
  fs::create_directories(file(kOther, key('c')));
  write(kOther, key('c'), kJpeg);
  EXPECT_TRUE(fs::is_directory(file(kOther, key('c'))));
  EXPECT_FALSE(read(kOther, key('c')));

  // A link in place of a cache file is never followed: removed as a bad entry, its target kept.
  testing_support::writeFile(dir / "target.jpg", kJpeg.toStdString());
  fs::create_symlink(dir / "target.jpg", file(kOther, key('d')));
  EXPECT_FALSE(read(kOther, key('d')));
  EXPECT_FALSE(fs::is_symlink(file(kOther, key('d'))));
  EXPECT_TRUE(fs::exists(dir / "target.jpg"));
  fs::create_symlink(dir / "target.jpg", file(kOther, key('e')));
  write(kOther, key('e'), kJpeg);  // replaces the link itself
  EXPECT_FALSE(fs::is_symlink(file(kOther, key('e'))));
  EXPECT_EQ(read(kOther, key('e')), kJpeg);
}

TEST_F(SharedThumbnailCacheTest, TheRootBehindALinkIsRefused) {
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "cache/OrvaneAssistant");
  fs::create_directory_symlink(dir / "real", root());
  write(kAccount, key('a'), kJpeg);
  EXPECT_TRUE(fs::is_empty(dir / "real"));
}

TEST_F(SharedThumbnailCacheTest, ReadRemovesWhatIsNotAThumbnailAndTouchesHits) {
  write(kAccount, key('a'), kJpeg);
  testing_support::writeFile(file(kAccount, key('b')), std::string(65537, 'x'));
  testing_support::writeFile(file(kAccount, key('c')), testing_support::jpegBytes({testing_support::jpegFrame(120, 80)},
                                                                                  65537));  // a JPEG, one byte too long
  testing_support::writeFile(file(kAccount, key('d')), "plain text");
  for (char k : {'b', 'c', 'd'}) {
    EXPECT_FALSE(read(kAccount, key(k))) << k;
    EXPECT_FALSE(fs::exists(file(kAccount, key(k)))) << k;
  }
  setAge(file(kAccount, key('a')), 86400);
  const auto before = fs::last_write_time(file(kAccount, key('a')));
  EXPECT_EQ(read(kAccount, key('a')), kJpeg);
  EXPECT_GT(fs::last_write_time(file(kAccount, key('a'))) - before, std::chrono::hours(23));
}

TEST_F(SharedThumbnailCacheTest, EvictsOldestAcrossAccountsDownToTheBudget) {
  const std::int64_t size = kJpeg.size();
  // The other account's old files, the budget's remainder taken by this account's new write.
  sparse(file(kOther, key('1')), 100'000'000, 3000);
  sparse(file(kOther, key('2')), 100'000'000 - size - 10, 2000);
  sparse(file(kAccount, key('3')), 10, 1000);
  // Neither counted nor deleted: other names, and a folder that is no account.
  sparse(account(kOther) / "notes.txt", 300'000'000, 9000);
  sparse(account(kOther) / (QString(64, 'A').toStdString() + ".jpg"), 300'000'000, 9000);
  sparse(root() / "not-an-account" / (key('9').toStdString() + ".jpg"), 300'000'000, 9000);
  // Interrupted writes: 59 minutes old stays, 61 minutes old goes.
  sparse(account(kAccount) / ".young.partial", 5, 59 * 60);
  sparse(account(kAccount) / ".old.partial", 5, 61 * 60);

  write(kAccount, key('4'), kJpeg);  // exactly 200,000,000 bytes: nothing evicted
  for (char k : {'1', '2', '3', '4'}) EXPECT_TRUE(fs::exists(file(k < '3' ? kOther : kAccount, key(k)))) << k;
  EXPECT_TRUE(fs::exists(account(kAccount) / ".young.partial"));
  EXPECT_FALSE(fs::exists(account(kAccount) / ".old.partial"));

  // One byte more (the same thumbnail written again): the oldest file goes, nothing else.
  sparse(file(kAccount, key('3')), 11, 1000);
  write(kAccount, key('4'), kJpeg);
  EXPECT_FALSE(fs::exists(file(kOther, key('1'))));
  for (char k : {'2', '3', '4'}) EXPECT_TRUE(fs::exists(file(k < '3' ? kOther : kAccount, key(k)))) << k;
  EXPECT_TRUE(fs::exists(account(kOther) / "notes.txt"));
  EXPECT_TRUE(fs::exists(account(kOther) / (QString(64, 'A').toStdString() + ".jpg")));
  EXPECT_TRUE(fs::exists(root() / "not-an-account" / (key('9').toStdString() + ".jpg")));
}

TEST_F(SharedThumbnailCacheTest, ClearTakesOneAccountAndOrdersLaterReads) {
  write(kAccount, key('a'), kJpeg);
  write(kOther, key('a'), kJpeg);
  auto clearing = cache.clear(kAccount);
  auto reading = cache.read(kAccount, key('a'));  // queued behind the clear
  EXPECT_FALSE(awaitTask(std::move(reading)));
  awaitTask(std::move(clearing));
  EXPECT_FALSE(fs::exists(account(kAccount)));
  EXPECT_EQ(read(kOther, key('a')), kJpeg);
}

TEST(SharedThumbnailCacheTeardownTest, OperationsQueuedWhenTheCacheGoesStillEnd) {
  TempDir dir;
  auto cache = std::make_unique<SharedThumbnailCache>(dir / "cache");
  auto write = cache->write(kAccount, key('a'), kJpeg);
  auto read = cache->read(kAccount, key('a'));
  cache.reset();
  awaitTask(std::move(write));
  EXPECT_EQ(awaitTask(std::move(read)), kJpeg);
}

TEST_F(SharedThumbnailCacheTest, DefaultRootIsTheUsersCacheFolder) {
  const char* saved = std::getenv("XDG_CACHE_HOME");
  const std::string keep = saved ? saved : "";
  ::setenv("XDG_CACHE_HOME", "/home/u/.cache-x", 1);
  EXPECT_EQ(SharedThumbnailCache::defaultRoot(), fs::path("/home/u/.cache-x/OrvaneAssistant/shared-file-thumbnails"));
  ::unsetenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (home) {
    EXPECT_EQ(SharedThumbnailCache::defaultRoot(), fs::path(home) / ".cache/OrvaneAssistant/shared-file-thumbnails");
  }
  if (saved) ::setenv("XDG_CACHE_HOME", keep.c_str(), 1);
}

}  // namespace
}  // namespace velmora
