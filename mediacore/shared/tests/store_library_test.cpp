// Library folders and scans over real folders and a real SQLite file: what is indexed and what is
// not, rescans that write nothing, touched, moved and deleted files, failing folders that keep
// their rows (also as an unprivileged user), names that are no UTF-8, and scans beside other
// store work.
#include "zandrel/shared/store_library.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <grp.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/temp_dir.h"
#include "store_test_support.h"
#include "zandrel/shared/store.h"

namespace st = zandrel::storage;
using store_test::failure_of;
namespace fs = std::filesystem;
using store_test::Raw;

namespace {

constexpr const char* kFffd = "\xEF\xBF\xBD";

void set_mtime(const fs::path& p, int64_t sec, long nsec) {
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Runs `f` in a child process; as root, the child first becomes the unprivileged "nobody"
// (the folder must belong to it), so that modes are enforced. Returns what `f` returned.
std::string in_child_without_privileges(const fs::path& owned, const std::function<std::string()>& f) {
  const bool root = geteuid() == 0;
  if (root) {
    for (const auto& e : fs::recursive_directory_iterator(owned)) {
      EXPECT_EQ(lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
    }
    EXPECT_EQ(lchown(owned.c_str(), 65534, 65534), 0);
  }
  int pipefd[2];
  if (pipe(pipefd) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    std::string out;
    if (root &&
        (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
      out = "could not drop privileges";
    } else {
      try {
        out = f();
      } catch (const std::exception& e) {
        out = std::string("exception: ") + e.what();
      }
    }
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = write(pipefd[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(pipefd[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return got;
}

class StoreLibraryTest : public ::testing::Test {
 protected:
  // A file with its own name as content, so that every file has its own identity.
  fs::path put(const std::string& rel, const std::string& content = {}) {
    const fs::path p = root_ / rel;
    testing_support::writeFile(p, content.empty() ? rel : content);
    return p;
  }
  int64_t add(const fs::path& p) { return st::add_library_folder(*store_, p.string(), std::nullopt); }
  std::set<std::string> paths(std::optional<int64_t> folder = std::nullopt) {
    std::set<std::string> out;
    for (const auto& i : st::list_library_items(*store_, folder)) out.insert(i.path);
    return out;
  }
  std::string key_of(const std::string& path_text) {
    for (const auto& i : st::list_library_items(*store_, std::nullopt)) {
      if (i.path == path_text) return i.identity_key;
    }
    return "no item";
  }
  int64_t data_version() { return raw_.number("PRAGMA data_version"); }
  std::string column(const std::string& sql) { return raw_.rows(sql); }

  testing_support::TempDir dir_;
  fs::path db_ = dir_ / "media.db";
  fs::path root_ = dir_ / "lib";
  std::shared_ptr<st::Store> store_ = st::Store::open(db_.string());
  Raw raw_{db_};
};

TEST_F(StoreLibraryTest, FoldersKeepTheirIdAndBookmarkByPathText) {
  const int64_t a = st::add_library_folder(*store_, "/m", std::vector<uint8_t>{1, 2});
  EXPECT_EQ(st::add_library_folder(*store_, "/m", std::nullopt), a);
  const int64_t b = st::add_library_folder(*store_, "/m/", std::nullopt);
  EXPECT_NE(a, b);
  EXPECT_EQ(st::library_folders(*store_),
            (std::vector<st::LibraryFolderRow>{{a, "/m", std::vector<uint8_t>{1, 2}}, {b, "/m/", std::nullopt}}));
  EXPECT_EQ(st::add_library_folder(*store_, "/m", std::vector<uint8_t>{}), a);
  EXPECT_EQ(column("SELECT typeof(bookmark),length(bookmark) FROM library_folder WHERE path='/m'"), "blob,0");
  EXPECT_EQ(st::library_folders(*store_).front().bookmark, std::vector<uint8_t>{});
  st::remove_library_folder(*store_, 999);
  st::remove_library_folder(*store_, b);
  EXPECT_EQ(st::library_folders(*store_).size(), 1u);
}

TEST_F(StoreLibraryTest, ScanIndexesVideoFilesOnlyAndFollowsNoLinks) {
  struct Entry {
    std::string rel;
    bool indexed;
  };
  const Entry files[] = {
      {"a.mkv", true},         {"b.MKV", true},           {"c.Mkv", true},
      {".hidden/h.mkv", true}, {"d.mkv/inner.avi", true}, {"n1/n2/n3/n4/n5/deep.webm", true},
      {"a.mkv.part", false},   {".mkv", false},           {"notes.txt", false},
      {"e.mkv.", false},
  };
  for (const Entry& e : files) put(e.rel);
  put("../outside/o.mkv");
  fs::create_symlink(root_ / "a.mkv", root_ / "link-file.mkv");
  fs::create_symlink(dir_ / "outside", root_ / "link-dir");
  fs::create_symlink(dir_ / "outside", root_ / "link-dir.mkv");
  ASSERT_EQ(mkfifo((root_ / "fifo.mkv").c_str(), 0600), 0);  // opening it would hang the scan
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (root_ / "sock.mkv").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const int64_t id = add(root_);
  st::scan_library(*store_);
  close(sock);
  std::set<std::string> expected;
  for (const Entry& e : files) {
    if (e.indexed) expected.insert((root_ / e.rel).string());
  }
  EXPECT_EQ(paths(id), expected);
  for (const auto& i : st::list_library_items(*store_, id)) {
    EXPECT_EQ(i.identity_key, st::fingerprint_local_file(i.path)) << i.path;
    EXPECT_EQ(i.folder_id, id);
    EXPECT_EQ(column("SELECT path FROM media_file WHERE identity_key='" + i.identity_key + "'"), i.path);
  }
  EXPECT_EQ(column("SELECT size FROM library_item WHERE path='" + (root_ / "b.MKV").string() + "'"), "5");
}

TEST_F(StoreLibraryTest, UnchangedRescanWritesNothingAndNoFolderScansNothing) {
  const int64_t before_any = data_version();
  st::scan_library(*store_);
  EXPECT_EQ(data_version(), before_any);
  for (int i = 0; i < 20; ++i) put("s" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".mkv");
  add(root_);
  st::scan_library(*store_);
  const int64_t scanned = data_version();
  EXPECT_NE(scanned, before_any);
  st::scan_library(*store_);
  st::scan_library(*store_);
  EXPECT_EQ(data_version(), scanned);
  EXPECT_EQ(paths().size(), 20u);
}

TEST_F(StoreLibraryTest, TouchedMovedAndDeletedFilesKeepTheirIdentityWhileReferenced) {
  const fs::path a = put("a.mkv"), b = put("b.mkv"), c = put("c.mkv");
  set_mtime(a, 1700000000, 123456789);
  const int64_t id = add(root_);
  st::scan_library(*store_);
  const std::string key_a = key_of(a.string()), key_b = key_of(b.string()), key_c = key_of(c.string());
  EXPECT_EQ(column("SELECT modified_ns FROM library_item WHERE path='" + a.string() + "'"), "1700000000123456789");
  st::WatchProgress progress;
  progress.identity_key = key_a;
  progress.path = a.string();
  progress.position_ms = 60000;
  st::record_progress(*store_, progress);
  progress.identity_key = key_b;
  progress.path = b.string();
  st::record_progress(*store_, progress);

  // Touched: a new time, the same identity.
  set_mtime(a, 1800000000, 0);
  st::scan_library(*store_);
  EXPECT_EQ(key_of(a.string()), key_a);
  EXPECT_EQ(column("SELECT modified_ns FROM library_item WHERE path='" + a.string() + "'"), "1800000000000000000");

  // Moved below the folder: the key, the history and the latest path follow.
  const fs::path moved = root_ / "sub" / "a2.mkv";
  fs::create_directories(moved.parent_path());
  fs::rename(a, moved);
  st::scan_library(*store_);
  EXPECT_EQ(key_of(moved.string()), key_a);
  EXPECT_EQ(paths(id).count(a.string()), 0u);
  EXPECT_EQ(column("SELECT path FROM media_file WHERE identity_key='" + key_a + "'"), moved.string());
  ASSERT_TRUE(st::get_progress(*store_, key_a));

  // Deleted: the row goes; the identity stays only while progress refers to it.
  fs::remove(b);
  fs::remove(c);
  st::scan_library(*store_);
  EXPECT_EQ(paths(id), std::set<std::string>{moved.string()});
  EXPECT_EQ(column("SELECT count(*) FROM media_file WHERE identity_key='" + key_b + "'"), "1");
  EXPECT_EQ(column("SELECT count(*) FROM media_file WHERE identity_key='" + key_c + "'"), "0");
}

TEST_F(StoreLibraryTest, FileBefore1970HasNoTimeAndIsHashedOnEveryScan) {
  const fs::path old = put("old.mkv");
  set_mtime(old, -100, 500);
  const fs::path epoch = put("epoch.mkv");
  set_mtime(epoch, 0, 0);
  add(root_);
  st::scan_library(*store_);
  EXPECT_EQ(column("SELECT modified_ns FROM library_item WHERE path='" + old.string() + "'"), "NULL");
  EXPECT_EQ(column("SELECT modified_ns FROM library_item WHERE path='" + epoch.string() + "'"), "0");
  const std::string key = key_of(old.string());
  const int64_t v = data_version();
  st::scan_library(*store_);
  EXPECT_NE(data_version(), v);  // rewritten
  EXPECT_EQ(key_of(old.string()), key);
  EXPECT_EQ(column("SELECT modified_ns FROM library_item WHERE path='" + old.string() + "'"), "NULL");
}

TEST_F(StoreLibraryTest, MissingFolderFailsAloneAndKeepsItsRows) {
  const fs::path gone = dir_ / "gone";
  testing_support::writeFile(gone / "g.mkv", "g");
  const int64_t first = add(gone);
  const int64_t missing = add(dir_ / "never");
  put("x.mkv");
  EXPECT_EQ(failure_of([&] { st::scan_library(*store_); }), "No such file or directory (os error 2)");
  EXPECT_EQ(paths(first).size(), 1u);
  // Registered last, scanned after the missing one.
  const int64_t later = add(root_);
  fs::rename(gone, dir_ / "elsewhere");
  EXPECT_EQ(failure_of([&] { st::scan_library(*store_); }), "No such file or directory (os error 2)");
  EXPECT_EQ(paths(first), std::set<std::string>{(gone / "g.mkv").string()});
  EXPECT_TRUE(paths(missing).empty());
  EXPECT_EQ(paths(later), std::set<std::string>{(root_ / "x.mkv").string()});
  // A file where a folder should be.
  st::remove_library_folder(*store_, missing);
  st::add_library_folder(*store_, (root_ / "x.mkv").string(), std::nullopt);
  fs::rename(dir_ / "elsewhere", gone);
  EXPECT_EQ(failure_of([&] { st::scan_library(*store_); }), "Not a directory (os error 20)");
}

TEST_F(StoreLibraryTest, UnreadableSubfolderOrFileLeavesTheFolderUntouched) {
  put("a.mkv");
  put("sub/b.mkv");
  put("c.mkv");
  const int64_t id = add(root_);
  st::scan_library(*store_);
  const auto before = st::list_library_items(*store_, id);
  ASSERT_EQ(before.size(), 3u);
  put("new.mkv");
  fs::remove(root_ / "c.mkv");
  store_.reset();
  const std::string sub = (root_ / "sub").string();
  const std::string file = (root_ / "new.mkv").string();
  const std::string db = db_.string();
  const std::string got = in_child_without_privileges(dir_.path(), [&] {
    auto s = st::Store::open(db);
    std::string out;
    if (chmod(sub.c_str(), 0) != 0) return std::string("chmod failed");
    out += failure_of([&] { st::scan_library(*s); }) + "\n";
    chmod(sub.c_str(), 0755);
    chmod(file.c_str(), 0);
    out += failure_of([&] { st::scan_library(*s); });
    chmod(file.c_str(), 0644);
    return out;
  });
  EXPECT_EQ(got, "Permission denied (os error 13)\nPermission denied (os error 13)");
  store_ = st::Store::open(db_.string());
  EXPECT_EQ(st::list_library_items(*store_, id), before);
  st::scan_library(*store_);
  EXPECT_EQ(paths(id), (std::set<std::string>{(root_ / "a.mkv").string(), (root_ / "new.mkv").string(),
                                              (root_ / "sub/b.mkv").string()}));
}

TEST_F(StoreLibraryTest, NamesThatAreNoUtf8BecomeTextWithReplacementsAndKeepTheRealFilesKey) {
  const std::string nfc = "caf\xC3\xA9.mkv", nfd = "cafe\xCC\x81.mkv";
  const std::string latin1 = "caf\xE9.mkv";
  const std::string sjis = "\x83\x65\x83\x58\x83\x67.mkv";  // テスト
  for (const auto& n : {nfc, nfd, latin1, sjis}) put(n, "content of " + n);
  add(root_);
  st::scan_library(*store_);
  const std::string base = root_.string() + "/";
  EXPECT_EQ(paths(), (std::set<std::string>{base + nfc, base + nfd, base + "caf" + kFffd + ".mkv",
                                            base + kFffd + "e" + kFffd + "X" + kFffd + "g.mkv"}));
  EXPECT_EQ(key_of(base + "caf" + kFffd + ".mkv"), st::fingerprint_local_file(base + latin1));
  EXPECT_EQ(key_of(base + kFffd + "e" + kFffd + "X" + kFffd + "g.mkv"), st::fingerprint_local_file(base + sjis));
  EXPECT_NE(key_of(base + nfc), key_of(base + nfd));
}

TEST_F(StoreLibraryTest, NamesSharingOnePathTextKeepTheFirstListedAndRescanWritesNothing) {
  put("a\xFF.mkv", "first bytes");
  put("a\xFE.mkv", "other bytes");
  put("d\xFF/x.mkv", "in one folder");
  put("d\xFE/x.mkv", "in the other folder");
  // The order the walk meets them decides which file keeps the text: files in listing order,
  // subfolders last listed first (they wait on a stack).
  std::string first_file, first_dir;
  {
    DIR* d = opendir(root_.c_str());
    ASSERT_NE(d, nullptr);
    while (const dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (first_file.empty() && n.rfind("a", 0) == 0) first_file = n;
      if (n.rfind("d", 0) == 0) first_dir = n;
    }
    closedir(d);
  }
  add(root_);
  st::scan_library(*store_);
  const std::string text = root_.string() + "/a" + kFffd + ".mkv";
  const std::string dir_text = root_.string() + "/d" + kFffd + "/x.mkv";
  EXPECT_EQ(paths(), (std::set<std::string>{text, dir_text}));
  EXPECT_EQ(key_of(text), st::fingerprint_local_file((root_ / first_file).string()));
  EXPECT_EQ(key_of(dir_text), st::fingerprint_local_file((root_ / first_dir / "x.mkv").string()));
  const int64_t v = data_version();
  st::scan_library(*store_);
  st::scan_library(*store_);
  EXPECT_EQ(data_version(), v);
  EXPECT_EQ(key_of(text), st::fingerprint_local_file((root_ / first_file).string()));
}

TEST_F(StoreLibraryTest, NestedAndTwiceWrittenFoldersEachHaveTheirRows) {
  put("sub/x.mkv");
  const int64_t outer = add(root_);
  const int64_t inner = add(root_ / "sub");
  const int64_t slash = st::add_library_folder(*store_, root_.string() + "/", std::nullopt);
  st::scan_library(*store_);
  EXPECT_EQ(paths(outer), std::set<std::string>{(root_ / "sub/x.mkv").string()});
  EXPECT_EQ(paths(inner), std::set<std::string>{(root_ / "sub/x.mkv").string()});
  EXPECT_EQ(paths(slash), std::set<std::string>{(root_ / "sub/x.mkv").string()});  // no second "/"
  st::remove_library_folder(*store_, outer);
  EXPECT_TRUE(paths(outer).empty());
  EXPECT_EQ(paths(inner).size(), 1u);
}

// A first scan of many files, paused inside its walk by its own hook: the other store work
// must go on meanwhile, and a removal must wait for the scan.
class StoreLibraryConcurrencyTest : public StoreLibraryTest {
 protected:
  void SetUp() override {
    for (int i = 0; i < 10000; ++i) {
      const std::string rel = "d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".mkv";
      const fs::path p = root_ / rel;
      if (i < 50) fs::create_directories(p.parent_path());
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, rel.data(), rel.size()), static_cast<ssize_t>(rel.size()));
      ::close(fd);
    }
    folder_ = add(root_);
  }
  int64_t folder_ = 0;
};

TEST_F(StoreLibraryConcurrencyTest, ProgressIsRecordedWhileAFirstScanRuns) {
  std::promise<void> paused, recorded;
  std::shared_future<void> recorded_f = recorded.get_future().share();
  std::atomic<bool> waited_out{false};
  std::atomic<int> hashed{0};
  st::ScanHooks hooks;
  hooks.before_hash = [&](std::string_view) {
    if (hashed++ != 0) return;
    paused.set_value();
    // Released once the progress is recorded; a scan that blocked it would never get here.
    if (recorded_f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) waited_out = true;
  };
  std::string scan_failure;
  std::thread scan([&] { scan_failure = failure_of([&] { st::scan_library(*store_, hooks); }); });
  paused.get_future().wait();
  st::WatchProgress p;
  p.identity_key = "external:during-scan";
  p.path = "/elsewhere.mkv";
  p.position_ms = 31000;
  st::record_progress(*store_, p);
  EXPECT_TRUE(st::get_progress(*store_, p.identity_key));
  EXPECT_TRUE(st::list_library_items(*store_, folder_).empty());  // the scan has written nothing yet
  recorded.set_value();
  scan.join();
  EXPECT_FALSE(waited_out);
  EXPECT_EQ(scan_failure, "no failure");
  EXPECT_EQ(hashed.load(), 10000);
  EXPECT_EQ(st::list_library_items(*store_, folder_).size(), 10000u);
  EXPECT_TRUE(st::get_progress(*store_, p.identity_key));
}

TEST_F(StoreLibraryConcurrencyTest, RemovalWaitsForARunningScan) {
  std::promise<void> removing;
  std::atomic<bool> removed{false};
  std::atomic<bool> removed_before_write{true};
  std::thread remover;
  bool first = true;
  st::ScanHooks hooks;
  hooks.before_hash = [&](std::string_view) {
    if (!first) return;
    first = false;
    remover = std::thread([&] {
      removing.set_value();
      st::remove_library_folder(*store_, folder_);
      removed = true;
    });
    removing.get_future().wait();
  };
  hooks.before_write = [&](int64_t) { removed_before_write = removed.load(); };
  const std::string failure = failure_of([&] { st::scan_library(*store_, hooks); });
  remover.join();
  EXPECT_EQ(failure, "no failure");
  EXPECT_FALSE(removed_before_write);
  EXPECT_TRUE(st::library_folders(*store_).empty());
  EXPECT_TRUE(st::list_library_items(*store_, std::nullopt).empty());
  // The identities only the removed folder held go with the next scan.
  EXPECT_EQ(column("SELECT count(*) FROM media_file"), "10000");
  st::add_library_folder(*store_, (dir_ / "empty").string(), std::nullopt);
  fs::create_directories(dir_ / "empty");
  testing_support::writeFile(dir_ / "empty" / "one.mkv", "1");
  st::scan_library(*store_);
  EXPECT_EQ(column("SELECT count(*) FROM media_file"), "1");
}

}  // namespace
