// The store's side of sync on real SQLite files and folders: server identities, the identity list
// and its digest cache (FIFOs, devices, growing files), export with the rows a document cannot
// carry left out, the apply's match and newer-record rules in one transaction, and the shared
// folder's reader and writer, with child processes for permissions, file-size limits and two
// devices syncing one folder at once.
#include "zandrel/shared/store_sync.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <openssl/evp.h>
#include <poll.h>
#include <set>
#include <sqlite3.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/temp_dir.h"
#include "store_test_support.h"
#include "zandrel/shared/library_log.h"
#include "zandrel/shared/store.h"
#include "zandrel/shared/store_glossary.h"
#include "zandrel/shared/store_library.h"

namespace fs = std::filesystem;
namespace st = zandrel::storage;
using store_test::failure_of;
using store_test::file_bytes;
using store_test::progress;
using store_test::Raw;

namespace {
namespace store_sync_test {

constexpr const char* kInvalidSnapshot = "Invalid Zandrel sync snapshot";
constexpr const char* kInvalidIdentity = "Invalid sync media identity";
const std::string kDevice = "device-A-0000001";
const std::string kPeer = "device-B-0000001";

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static const char* const digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 0xF]);
  }
  return out;
}

// Bytes that differ along the whole file, so that a change anywhere changes the digest.
std::string content(size_t n, char seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + static_cast<char>(i * 7 + i / 251));
  return out;
}

st::ServerMedia server_item(const std::string& item) { return st::ServerMedia{"jellyfin", "srv1", item}; }

st::SyncGlossary term(st::GlossaryMatch scope, const std::string& source, const std::string& target, int64_t updated_ms,
                      std::optional<int64_t> deleted_ms = std::nullopt) {
  st::SyncGlossary g;
  g.scope = std::move(scope);
  g.source = source;
  g.target = deleted_ms ? "" : target;
  g.enabled = !deleted_ms;
  g.updated_ms = updated_ms;
  g.deleted_ms = deleted_ms;
  return g;
}

st::SyncSnapshot snapshot(std::vector<st::SyncProgress> p, std::vector<st::SyncGlossary> g = {},
                          const std::string& device = kPeer) {
  st::SyncSnapshot s;
  s.device_id = device;
  s.exported_ms = 1000;
  s.progress = std::move(p);
  s.glossary = std::move(g);
  return s;
}

// A child process running `body`; the text it returns comes back through a pipe.
class Child {
 public:
  explicit Child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) {
      text_ = "no pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string out;
      try {
        out = body();
      } catch (const std::exception& e) {
        out = std::string("exception: ") + e.what();
      }
      for (size_t done = 0; done < out.size();) {
        const ssize_t w = ::write(fds[1], out.data() + done, out.size() - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { result(); }

  // Everything the child said, once it ended.
  std::string result() {
    if (out_ >= 0) {
      char buf[4096];
      for (;;) {
        const ssize_t r = ::read(out_, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        text_.append(buf, static_cast<size_t>(r));
      }
      ::close(out_);
      out_ = -1;
      int status = 0;
      ::waitpid(pid_, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text_ += " [child status " + std::to_string(status) + "]";
    }
    return text_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

std::string in_child(const std::function<std::string()>& body) { return Child(body).result(); }

std::vector<std::string> temp_files(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
  }
  return out;
}

class StoreSyncTest : public ::testing::Test {
 protected:
  // A media file with the given bytes, created with its folders.
  std::string file(const std::string& rel, const std::string& bytes) {
    const fs::path p = dir_ / rel;
    testing_support::writeFile(p, bytes);
    return p.string();
  }
  static std::string key_of(const std::string& path) { return st::fingerprint_local_file(path); }

  // A history row with a chosen update time (record_progress takes the clock's).
  void history(const std::string& key, const std::string& path, int64_t position_ms, int64_t updated_ms,
               bool finished = false) {
    store_->locked([&](st::Connection& c) {
      c.prepare("INSERT INTO media_file VALUES(?1,?2) ON CONFLICT(identity_key) DO UPDATE SET path=excluded.path")
          .bind(1, std::string_view(key))
          .bind(2, std::string_view(path))
          .run();
      st::WatchProgress p;
      p.identity_key = key;
      p.path = path;
      p.position_ms = position_ms;
      p.finished = finished;
      st::write_progress_row(c, p, updated_ms);
    });
  }
  // A played file: its history row under its local identity.
  std::string played(const std::string& path, int64_t position_ms = 60000, int64_t updated_ms = 5000) {
    const std::string key = key_of(path);
    history(key, path, position_ms, updated_ms);
    return key;
  }
  void server(const std::string& key, const std::string& item, std::optional<std::string> series = std::nullopt,
              const std::string& scope = "media:show") {
    st::associate_sync_server(*store_, {key, "jellyfin", "srv1", item, std::move(series), scope});
  }
  // A term with a chosen update time, straight into the table.
  void stored_term(const std::string& scope, const std::string& source, const std::string& target, int64_t updated_ms) {
    raw_.exec("INSERT INTO ai_glossary (scope_key,source_key,source,target,enabled,updated_ms) VALUES ('" + scope +
              "','" + st::glossary_source_key(source) + "','" + source + "','" + target + "',1," +
              std::to_string(updated_ms) + ")");
  }

  std::vector<st::SyncIdentity> identities(const st::SyncSnapshot* peer = nullptr) {
    return st::collect_sync_identities(*store_, peer, hooks_);
  }
  st::SyncApplyCounts apply(const st::SyncSnapshot& s) { return st::apply_sync_snapshot(*store_, s, hooks_); }
  std::string row(const std::string& key) {
    return raw_.rows("SELECT path,position_ms,finished,updated_ms FROM watch_progress WHERE identity_key='" + key +
                     "'");
  }
  std::string terms() {
    return raw_.rows("SELECT scope_key,source,target,enabled,updated_ms FROM ai_glossary ORDER BY scope_key,source") +
           "#" + raw_.rows("SELECT scope_key,source,deleted_ms FROM sync_glossary_deleted ORDER BY scope_key,source");
  }

  testing_support::TempDir dir_;
  fs::path db_ = dir_ / "media.db";
  std::shared_ptr<st::Store> store_ = st::Store::open(db_.string());
  Raw raw_{db_};
  std::vector<std::string> hashed_;
  st::SyncHooks hooks_{[this](std::string_view p) { hashed_.emplace_back(p); }};
};

// ---- server identities ---------------------------------------------------------------------------

TEST_F(StoreSyncTest, ServerIdentitiesAreValidatedBeforeAnythingIsStored) {
  struct Case {
    const char* what;
    std::function<void(st::SyncServerRegistration&)> change;
    bool stored;
  };
  const std::string id128(128, 'a');
  const std::vector<Case> cases = {
      {"emby", [](auto& r) { r.kind = "emby"; }, true},
      {"plex", [](auto& r) { r.kind = "plex"; }, true},
      {"capital kind", [](auto& r) { r.kind = "Jellyfin"; }, false},
      {"webdav", [](auto& r) { r.kind = "webdav"; }, false},
      {"empty kind", [](auto& r) { r.kind = ""; }, false},
      {"kind and a space", [](auto& r) { r.kind = "jellyfin "; }, false},
      {"server id of 128", [&](auto& r) { r.server_id = id128; }, true},
      {"server id of 129", [&](auto& r) { r.server_id = id128 + "a"; }, false},
      {"empty server id", [](auto& r) { r.server_id = ""; }, false},
      {"item id with a dot", [](auto& r) { r.item_id = "a.b"; }, false},
      {"item id with a slash", [](auto& r) { r.item_id = "a/b"; }, false},
      {"item id non-ASCII", [](auto& r) { r.item_id = "\xC3\xA9"; }, false},
      {"local identity of 2048", [](auto& r) { r.local_identity = std::string(2048, 'k'); }, true},
      {"local identity of 2049", [](auto& r) { r.local_identity = std::string(2049, 'k'); }, false},
      {"empty local identity", [](auto& r) { r.local_identity = ""; }, false},
      {"local identity with controls", [](auto& r) { r.local_identity = "a\tb\n\x01"; }, true},
      {"scope of the prefix alone", [](auto& r) { r.glossary_scope = "media:"; }, true},
      {"scope of five bytes", [](auto& r) { r.glossary_scope = "media"; }, false},
      {"global scope", [](auto& r) { r.glossary_scope = "global"; }, false},
      {"folder scope", [](auto& r) { r.glossary_scope = "directory:/X"; }, false},
      {"capital prefix", [](auto& r) { r.glossary_scope = "MEDIA:x"; }, false},
      {"scope of 2048", [](auto& r) { r.glossary_scope = "media:" + std::string(2042, 's'); }, true},
      {"scope of 2049", [](auto& r) { r.glossary_scope = "media:" + std::string(2043, 's'); }, false},
      {"scope with a tab", [](auto& r) { r.glossary_scope = "media:a\tb"; }, false},
      {"scope with a line feed", [](auto& r) { r.glossary_scope = "media:a\n"; }, false},
      {"scope with U+0085", [](auto& r) { r.glossary_scope = "media:a\xC2\x85"; }, false},
      {"scope with U+007F", [](auto& r) { r.glossary_scope = "media:a\x7F"; }, false},
      {"scope with U+00A0 and CJK", [](auto& r) { r.glossary_scope = "media:\xC2\xA0\xE6\x97\xA5"; }, true},
      {"series id", [](auto& r) { r.series_id = "series_1"; }, true},
      {"empty series id", [](auto& r) { r.series_id = ""; }, false},
      {"series id with a space", [](auto& r) { r.series_id = "a b"; }, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    st::SyncServerRegistration r{"key" + std::to_string(i), "jellyfin", "srv1", "item1", std::nullopt, "media:show"};
    cases[i].change(r);
    const int64_t before = raw_.number("SELECT count(*) FROM sync_remote_identity");
    const std::string failure = failure_of([&] { st::associate_sync_server(*store_, r); });
    EXPECT_EQ(failure, cases[i].stored ? "no failure" : kInvalidIdentity);
    EXPECT_EQ(raw_.number("SELECT count(*) FROM sync_remote_identity"), before + (cases[i].stored ? 1 : 0));
  }
}

TEST_F(StoreSyncTest, ARegistrationIsReplacedAndListedOnceItsKeyHasAHistoryFile) {
  server("external:a", "item1", "series1", "media:one");
  server("external:a", "item2", std::nullopt, "media:two");
  EXPECT_EQ(raw_.rows("SELECT * FROM sync_remote_identity"), "external:a,jellyfin,srv1,item2,NULL,media:two");
  server("external:b", "item3", "series1", "media:three");
  // Stored, but listed only once media_file knows the key, then with that row's path.
  EXPECT_TRUE(store_->locked([](st::Connection& c) { return st::list_server_sync_identities(c); }).empty());
  history("external:b", "https://h/b", 1, 1);
  history("external:a", "https://h/a", 1, 1);
  const auto listed = store_->locked([](st::Connection& c) { return st::list_server_sync_identities(c); });
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], (st::SyncIdentity{st::EpisodeScope{server_item("item2")}, "external:a", "https://h/a",
                                         "media:two", server_item("item2")}));
  EXPECT_EQ(listed[1], (st::SyncIdentity{st::SeriesScope{"jellyfin", "srv1", "series1"}, "external:b", "https://h/b",
                                         "media:three", server_item("item3")}));
}

// ---- the identity list ---------------------------------------------------------------------------

TEST(StoreSyncScopeTest, TheFolderScopeIsTheUpperCasedParent) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/e.mkv", "directory:/"},
      {"/media/show/e.mkv", "directory:/MEDIA/SHOW"},
      {"/media/Stra\xC3\x9F"
       "e/e.mkv",
       "directory:/MEDIA/STRASSE"},
      {"rel/e.mkv", "directory:REL"},
      {"/a//e.mkv", "directory:/A"},
      {"/a/b/", "directory:/A"},
      {"e.mkv", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"/bad\xFF/e.mkv", std::nullopt},
  };
  for (const auto& [path, scope] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(st::directory_scope(path), scope);
  }
}

TEST_F(StoreSyncTest, PlayedFilesAndScannedFilesWithTermsAreListedWithTheirWholeDigest) {
  EXPECT_TRUE(identities().empty());
  const std::string body = content(200000, 'a');
  const std::string a = file("show/a.mkv", body);
  const std::string key = played(a);
  // The same content scanned at another path: listed only once its folder scope holds a term.
  const std::string copy = file("lib/a-copy.mkv", body);
  const int64_t folder = st::add_library_folder(*store_, (dir_ / "lib").string(), std::nullopt);
  st::scan_library(*store_);
  history(key, a, 60000, 5000);  // the scan moved media_file's path; the history names a
  const st::LocalMedia media{key.substr(6), sha256_hex(body)};
  const st::SyncIdentity entry_a{st::EpisodeScope{media}, key, a, *st::directory_scope(a), media};
  EXPECT_EQ(identities(), std::vector<st::SyncIdentity>{entry_a});
  stored_term(*st::directory_scope(copy), "tokyo", "T", 10);
  const st::SyncIdentity entry_copy{st::EpisodeScope{media}, key, copy, *st::directory_scope(copy), media};
  EXPECT_EQ(identities(), (std::vector<st::SyncIdentity>{entry_a, entry_copy}));
  EXPECT_EQ(hashed_, (std::vector<std::string>{a, copy}));  // each path once; then the cache
  (void)folder;
  // A key in capitals is no local key; a missing file is left out and the next one still listed.
  const std::string b = file("show/b.mkv", "bee");
  const std::string key_b = played(b);
  std::string upper = key_b;
  upper.replace(0, 6, "LOCAL:");
  history(upper, b, 1, 9000);
  history(key_of(file("show/gone.mkv", "gone")), (dir_ / "show/gone.mkv").string(), 1, 9500);
  fs::remove(dir_ / "show/gone.mkv");
  std::vector<std::string> keys;
  for (const auto& id : identities()) keys.push_back(id.identity_key + "@" + id.path);
  // Files with history first, by key, then the scanned ones.
  std::vector<std::string> expected = {key + "@" + a, key_b + "@" + b};
  std::sort(expected.begin(), expected.end());
  expected.push_back(key + "@" + copy);
  EXPECT_EQ(keys, expected);
}

TEST_F(StoreSyncTest, PathsThatAreNoRegularFileAreLeftOutWithoutBlocking) {
  const std::string fifo = (dir_ / "fifo.mkv").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir_ / "folder.mkv");
  const std::string bad_name = (dir_ / "bad\xFF" / "e.mkv").string();
  testing_support::writeFile(bad_name, "x");
  const std::string key = key_of(bad_name);
  for (const std::string& path : {fifo, std::string("/dev/zero"), (dir_ / "folder.mkv").string(), bad_name}) {
    history(key, path, 1, 1);
    EXPECT_TRUE(identities().empty()) << path;
  }
  EXPECT_TRUE(hashed_.empty());
  EXPECT_EQ(raw_.number("SELECT count(*) FROM sync_file_fingerprint"), 0);
}

TEST_F(StoreSyncTest, TheCacheFollowsPathSizeTimeAndIdentity) {
  const std::string body = content(200000, 'c');
  const std::string path = file("show/e.mkv", body);
  const std::string key = played(path);
  const auto verification = [&] {
    auto ids = identities();
    return ids.empty() ? std::string("left out") : std::get<st::LocalMedia>(ids[0].media).verification;
  };
  const auto set_time = [&](int64_t sec) {
    const struct timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const auto change_middle = [&](char c) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, &c, 1, 100000), 1);
    ::close(fd);
  };
  set_time(1000000);
  EXPECT_EQ(verification(), sha256_hex(body));
  EXPECT_EQ(verification(), sha256_hex(body));
  EXPECT_EQ(hashed_.size(), 1u);
  // Middle bytes changed, size and time restored: the cache is trusted.
  change_middle('#');
  set_time(1000000);
  EXPECT_EQ(verification(), sha256_hex(body));
  EXPECT_EQ(hashed_.size(), 1u);
  // With a new time the file is read again and its row replaced.
  set_time(1000001);
  std::string changed = body;
  changed[100000] = '#';
  EXPECT_EQ(verification(), sha256_hex(changed));
  EXPECT_EQ(hashed_.size(), 2u);
  EXPECT_EQ(raw_.rows("SELECT size,modified,fingerprint,verification FROM sync_file_fingerprint"),
            "200000,SystemTime { tv_sec: 1000001, tv_nsec: 0 }," + key.substr(6) + "," + sha256_hex(changed));
  // Touched without a change: read once more, same digest.
  set_time(1000002);
  EXPECT_EQ(verification(), sha256_hex(changed));
  EXPECT_EQ(verification(), sha256_hex(changed));
  EXPECT_EQ(hashed_.size(), 3u);
  // A change of the first bytes changes the identity: left out, the old row stays.
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_EQ(::pwrite(fd, "!", 1, 0), 1);
  ::close(fd);
  set_time(1000003);
  EXPECT_EQ(verification(), "left out");
  EXPECT_EQ(raw_.rows("SELECT verification FROM sync_file_fingerprint"), sha256_hex(changed));
}

// The cache row belongs to the identity it was made for: the same path, size and time under a new
// identity key is read again.
TEST_F(StoreSyncTest, ACachedDigestServesOnlyTheIdentityItWasMadeFor) {
  const std::string first = content(200000, 'f');
  const std::string path = file("show/e.mkv", first);
  const std::string old_key = played(path);
  const struct timespec times[2] = {{2000000, 0}, {2000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_EQ(identities().size(), 1u);
  // New content of the same size at the same time: another identity, filed anew by the host.
  const std::string second = content(200000, 's');
  testing_support::writeFile(path, second);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  raw_.exec("DELETE FROM watch_progress");
  raw_.exec("DELETE FROM media_file");
  const std::string new_key = played(path);
  ASSERT_NE(new_key, old_key);
  const auto listed = identities();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].identity_key, new_key);
  EXPECT_EQ(std::get<st::LocalMedia>(listed[0].media), (st::LocalMedia{new_key.substr(6), sha256_hex(second)}));
  EXPECT_EQ(hashed_.size(), 2u);
}

// A played file that is also scanned at the same path is one entry; a key whose prefix is in
// capitals is never one, not even once the file's digest is in the cache.
TEST_F(StoreSyncTest, EachKeyAndPathIsListedOnceAndOnlyUnderTheLowerCasePrefix) {
  const std::string body = content(3000, 'o');
  const std::string path = file("lib/e.mkv", body);
  const std::string key = played(path);
  st::add_library_folder(*store_, (dir_ / "lib").string(), std::nullopt);
  st::scan_library(*store_);
  ASSERT_EQ(raw_.number("SELECT count(*) FROM library_item WHERE identity_key='" + key + "'"), 1);
  std::string upper = key;
  upper.replace(0, 6, "LOCAL:");
  history(upper, path, 1, 9000);
  // A term in the folder makes the scanned row qualify on its own too.
  stored_term(*st::directory_scope(path), "term", "T", 1);
  const st::LocalMedia media{key.substr(6), sha256_hex(body)};
  const std::vector<st::SyncIdentity> expected = {
      st::SyncIdentity{st::EpisodeScope{media}, key, path, *st::directory_scope(path), media}};
  EXPECT_EQ(identities(), expected);
  EXPECT_EQ(identities(), expected);
  EXPECT_EQ(hashed_.size(), 1u);
}

// A write into the middle while the file is read keeps its length but not its time: left out,
// and no digest is kept for it.
TEST_F(StoreSyncTest, AFileChangedWhileItIsReadIsLeftOut) {
  const std::string path = file("show/e.mkv", content(300000, 'm'));
  played(path);
  hooks_.before_hash = [&](std::string_view) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "#", 1, 150000), 1);
    ::close(fd);
    const struct timespec times[2] = {{3000000, 0}, {3000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  EXPECT_TRUE(identities().empty());
  EXPECT_EQ(raw_.number("SELECT count(*) FROM sync_file_fingerprint"), 0);
}

// One run looks at no more candidates than its limit: files with history come first (bare names
// here, left out cheaply), so the scanned file after them is cut once they fill it.
TEST_F(StoreSyncTest, ARunLooksAtABoundedNumberOfCandidates) {
  const std::string scanned = file("lib/e.mkv", content(2000, 'l'));
  st::add_library_folder(*store_, (dir_ / "lib").string(), std::nullopt);
  st::scan_library(*store_);
  stored_term(*st::directory_scope(scanned), "term", "T", 1);
  const auto fill = [&](int n) {
    raw_.exec("DELETE FROM watch_progress");
    raw_.exec("DELETE FROM media_file WHERE path LIKE 'gone-%'");
    raw_.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(n) +
              ") INSERT INTO media_file SELECT 'local:'||i,'gone-'||i FROM n");
    raw_.exec(
        "INSERT INTO watch_progress (identity_key,path,position_ms,finished,sub_delay_ms,audio_delay_ms,updated_ms)"
        " SELECT identity_key,path,1,0,0,0,1 FROM media_file");
  };
  fill(32767);
  EXPECT_EQ(identities().size(), 1u);
  fill(32768);
  EXPECT_TRUE(identities().empty());
}

// A child appends to the file from the moment its whole content is about to be read, and keeps
// on: reading stops past the length first seen, the file is left out and no digest is kept.
TEST_F(StoreSyncTest, AFileThatGrowsWhileItIsReadIsLeftOut) {
  const std::string path = file("show/growing.mkv", content(300000, 'g'));
  played(path);
  int go[2], ack[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ack), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    ::close(ack[0]);
    char c = 0;
    if (::read(go[0], &c, 1) != 1) ::_exit(0);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    const std::string chunk(65536, 'z');
    for (int i = 0; i < 256; ++i) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
      if (i == 0 && ::write(ack[1], "a", 1) != 1) break;
      struct pollfd p {
        go[0], POLLIN, 0
      };
      if (::poll(&p, 1, 0) > 0) break;  // the parent closed its end: done
    }
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(ack[1]);
  bool grown = false;
  hooks_.before_hash = [&](std::string_view) {
    char c = 'g';
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    grown = ::read(ack[0], &c, 1) == 1;
  };
  EXPECT_TRUE(identities().empty());
  EXPECT_TRUE(grown);
  ::close(go[1]);
  ::close(ack[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(raw_.number("SELECT count(*) FROM sync_file_fingerprint"), 0);
}

// ---- export --------------------------------------------------------------------------------------

TEST_F(StoreSyncTest, AnExportCarriesNamedRowsAndTheTermsOfTheirScopes) {
  const int64_t before = st::wall_clock_ms();
  st::SyncSnapshot empty = st::export_sync_snapshot(*store_, kDevice);
  EXPECT_EQ(empty.device_id, kDevice);
  EXPECT_GE(empty.exported_ms, before);
  EXPECT_TRUE(empty.progress.empty() && empty.glossary.empty());

  // Global terms and tombstones travel under the global scope.
  stored_term("global", "kyoto", "K", 100);
  stored_term("global", "osaka", "O", 200);
  st::remove_glossary_entry(*store_, "global", raw_.number("SELECT id FROM ai_glossary WHERE source='osaka'"));
  const int64_t deleted = raw_.number("SELECT deleted_ms FROM sync_glossary_deleted");
  // A key without a server identity is not named to other devices.
  history("external:unnamed", "https://h/u", 1, 1);
  // Two keys of one server item export the newer row.
  history("external:old", "https://h/old", 100, 3000);
  history("external:new", "https://h/new", 200, 4000);
  server("external:old", "item1", "series1", "media:old");
  server("external:new", "item1", "series1", "media:new");
  stored_term("media:new", "hero", "H", 300);
  // A file at two paths: the row goes out through the entry of its own path.
  const std::string body = content(1000, 'x');
  const std::string a = file("one/a.mkv", body);
  const std::string key = played(a, 70000, 6000);
  const std::string b = file("two/a.mkv", body);
  st::add_library_folder(*store_, (dir_ / "two").string(), std::nullopt);
  st::scan_library(*store_);
  history(key, a, 70000, 6000);
  stored_term(*st::directory_scope(b), "term", "T", 400);

  const st::SyncSnapshot s = st::export_sync_snapshot(*store_, kDevice);
  const st::LocalMedia local{key.substr(6), sha256_hex(body)};
  st::SyncProgress from_a = progress(local, 6000, 70000);
  EXPECT_EQ(s.progress, (std::vector<st::SyncProgress>{from_a, progress(server_item("item1"), 4000, 200)}));
  EXPECT_EQ(s.glossary, (std::vector<st::SyncGlossary>{
                            term(st::GlobalScope{}, "kyoto", "K", 100),
                            term(st::GlobalScope{}, "osaka", "", deleted, deleted),
                            term(st::EpisodeScope{local}, "term", "T", 400),
                            term(st::SeriesScope{"jellyfin", "srv1", "series1"}, "hero", "H", 300),
                        }));
}

// A listed file whose history row names another path exports no progress through that entry.
TEST_F(StoreSyncTest, AHistoryRowGoesOutOnlyThroughTheEntryOfItsOwnPath) {
  const std::string path = file("show/e.mkv", content(3000, 'r'));
  played(path, 70000, 6000);
  ASSERT_EQ(st::export_sync_snapshot(*store_, kDevice).progress.size(), 1u);
  raw_.exec("UPDATE watch_progress SET path='" + (dir_ / "moved/e.mkv").string() + "'");
  ASSERT_EQ(identities().size(), 1u);
  EXPECT_TRUE(st::export_sync_snapshot(*store_, kDevice).progress.empty());
}

TEST_F(StoreSyncTest, RowsTheDocumentCannotCarryAreLeftOutAndTheRestPublished) {
  const std::string long_title = "{\"language\":null,\"title\":\"" + std::string(301, 't') + "\"}";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"301-byte title", "audio_track='" + long_title + "'"},
      {"title with a tab", "subtitle_track='{\"language\":null,\"title\":\"a\\tb\"}'"},
      {"33-byte language", "audio_track='{\"language\":\"" + std::string(33, 'l') + "\",\"title\":\"x\"}'"},
      {"sub delay 60001", "sub_delay_ms=60001"},
      {"duration 0", "duration_ms=0"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    testing_support::TempDir here;
    auto store = st::Store::open((here / "m.db").string());
    Raw raw(here / "m.db");
    for (const char* key : {"external:good1", "external:bad", "external:good2"}) {
      st::WatchProgress p;
      p.identity_key = key;
      p.path = std::string("https://h/") + key;
      p.position_ms = 1000;
      st::record_progress(*store, p);
      st::associate_sync_server(*store, {key, "plex", "srv", std::string(key).substr(9), std::nullopt, "media:x"});
    }
    raw.exec("UPDATE watch_progress SET " + cases[i].second + " WHERE identity_key='external:bad'");
    fs::create_directories(here / "sync");
    const st::SyncRunCounts counts = st::sync_folder(*store, (here / "sync").string(), kDevice);
    EXPECT_EQ(counts, (st::SyncRunCounts{0, 0, 2, 0}));
    const st::SyncSnapshot published = st::parse_sync_snapshot(file_bytes(here / "sync" / st::sync_file_name(kDevice)));
    ASSERT_EQ(published.progress.size(), 2u);
    EXPECT_EQ(std::get<st::ServerMedia>(published.progress[0].media).item_id, "good1");
    EXPECT_EQ(std::get<st::ServerMedia>(published.progress[1].media).item_id, "good2");
    EXPECT_EQ(raw.number("SELECT count(*) FROM watch_progress"), 3);
  }
}

TEST_F(StoreSyncTest, AnExportFailsForABadDeviceIdBeforeRowsAreReadAndForTooManyRecords) {
  history("external:a", "https://h/a", 1, 1);
  server("external:a", "item1");
  raw_.exec("UPDATE watch_progress SET audio_track='not json'");
  EXPECT_NE(failure_of([&] { st::export_sync_snapshot(*store_, kDevice); }).find("invalid track preference"),
            std::string::npos);
  EXPECT_EQ(failure_of([&] { st::export_sync_snapshot(*store_, "short-id"); }), kInvalidSnapshot);
  EXPECT_EQ(failure_of([&] { st::export_sync_snapshot(*store_, std::string(16, 'a') + "."); }), kInvalidSnapshot);
  raw_.exec("DELETE FROM watch_progress");
  raw_.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<16384) INSERT INTO ai_glossary "
      "(scope_key,source_key,source,target,enabled,updated_ms) SELECT 'global','t'||i,'t'||i,'x',1,1+i FROM n");
  EXPECT_EQ(st::export_sync_snapshot(*store_, kDevice).glossary.size(), 16384u);
  // One record past the limit: the oldest term is left out of the document, never out of the store.
  stored_term("global", "one-more", "x", 1);
  const st::SyncSnapshot published = st::export_sync_snapshot(*store_, kDevice);
  EXPECT_EQ(published.glossary.size(), 16384u);
  EXPECT_TRUE(std::none_of(published.glossary.begin(), published.glossary.end(),
                           [](const st::SyncGlossary& g) { return g.source == "one-more"; }));
  EXPECT_EQ(raw_.number("SELECT count(*) FROM ai_glossary"), 16385);
}

// A progress record as long as a watched episode's: both track preferences, the titles players give.
st::SyncProgress watched(int i, int64_t updated_ms) {
  std::string n = std::to_string(i);
  st::SyncProgress p = progress(server_item("k" + std::string(5 - n.size(), '0') + n), updated_ms, 61234);
  p.duration_ms = 1441000;
  p.audio_track =
      st::TrackPreference{"jpn", "Japanese 5.1 (Dolby Digital Plus, original broadcast, commentary-free)", "eac3", 1};
  p.subtitle_track = st::TrackPreference{"eng", "English [Full Subtitles] (SDH, styled, songs and signs)", "ass", 3};
  p.sub_delay_ms = -250;
  return p;
}

// Items k<first> .. k<first+count-1> registered as server items; with `history`, each played at
// watched(i, 100000 + i).
void server_items(Raw& raw, int first, int count, bool history) {
  const std::string n = "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) +
                        " UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(first + count - 1) + ") ";
  raw.exec("BEGIN");
  raw.exec("INSERT INTO media_file " + n + "SELECT printf('external:k%05d',i),printf('https://h/k%05d',i) FROM n");
  raw.exec("INSERT INTO sync_remote_identity " + n +
           "SELECT printf('external:k%05d',i),'jellyfin','srv1',printf('k%05d',i),NULL,printf('media:k%05d',i) FROM n");
  if (history) {
    const st::SyncProgress p = watched(0, 0);
    raw.exec("INSERT INTO watch_progress (" + std::string(st::kProgressColumns) + ") " + n +
             "SELECT printf('external:k%05d',i),printf('https://h/k%05d',i),61234,1441000,0,'" +
             st::write_track_preference_json(*p.audio_track) + "','" +
             st::write_track_preference_json(*p.subtitle_track) + "',-250,0,100000+i FROM n");
  }
  raw.exec("COMMIT");
}

// ---- apply ---------------------------------------------------------------------------------------

TEST_F(StoreSyncTest, ProgressIsAppliedOnlyWhereItIsNewerAndUnambiguous) {
  EXPECT_EQ(apply(snapshot({})), (st::SyncApplyCounts{0, 0}));
  EXPECT_EQ(apply(snapshot({progress(server_item("nobody"), 1, 1)})), (st::SyncApplyCounts{0, 0}));

  history("external:a", "https://h/a", 1000, 5000);
  server("external:a", "a");
  struct Case {
    int64_t updated;
    bool finished;
    int64_t position;
    uint64_t written;
  };
  for (const Case& c : std::vector<Case>{{4000, true, 9000, 0},
                                         {5000, false, 1000, 0},
                                         {5000, true, 10, 1},
                                         {5000, true, 10, 0},
                                         {6000, false, 77, 1}}) {
    SCOPED_TRACE(c.updated);
    EXPECT_EQ(apply(snapshot({progress(server_item("a"), c.updated, c.position, c.finished)})).progress, c.written);
  }
  EXPECT_EQ(row("external:a"), "https://h/a,77,0,6000");

  // Two keys of one item, each with history: never overwritten by one record.
  history("external:b1", "https://h/b1", 1, 1);
  history("external:b2", "https://h/b2", 1, 1);
  server("external:b1", "b");
  server("external:b2", "b");
  EXPECT_EQ(apply(snapshot({progress(server_item("b"), 9000, 5)})).progress, 0u);
  // The only identity of an item whose history names another path.
  history("external:c", "https://h/c", 1, 1);
  server("external:c", "c");
  raw_.exec("UPDATE watch_progress SET path='https://elsewhere/c' WHERE identity_key='external:c'");
  EXPECT_EQ(apply(snapshot({progress(server_item("c"), 9000, 5)})).progress, 0u);
  EXPECT_EQ(row("external:c"), "https://elsewhere/c,1,0,1");
}

TEST_F(StoreSyncTest, ALocalFileGetsItsRowByContentAndOnlyFromItsOwnPath) {
  const std::string body = content(5000, 'p');
  const std::string a = file("one/a.mkv", body);
  const std::string b = file("two/b.mkv", body);
  st::add_library_folder(*store_, (dir_ / "one").string(), std::nullopt);
  st::scan_library(*store_);
  const std::string key = key_of(a);
  const st::LocalMedia local{key.substr(6), sha256_hex(body)};
  // Listed at one path without history: the record is written there with its own time.
  EXPECT_EQ(apply(snapshot({progress(local, 4242, 30000)})), (st::SyncApplyCounts{1, 0}));
  EXPECT_EQ(row(key), a + ",30000,0,4242");
  // Listed at two paths with history at one: that row takes a newer record.
  st::add_library_folder(*store_, (dir_ / "two").string(), std::nullopt);
  st::scan_library(*store_);
  EXPECT_EQ(apply(snapshot({progress(local, 5000, 40000)})).progress, 1u);
  EXPECT_EQ(row(key), a + ",40000,0,5000");
  // Two paths and no history at all: no candidate to pick.
  raw_.exec("DELETE FROM watch_progress");
  EXPECT_EQ(apply(snapshot({progress(local, 6000, 50000)})).progress, 0u);
  EXPECT_EQ(row(key), "");
  (void)b;
}

TEST_F(StoreSyncTest, AnApplyNamingOneLocalFileHashesOnlyIt) {
  const std::string a = file("show/a.mkv", content(3000, 'a'));
  const std::string b = file("show/b.mkv", content(3000, 'b'));
  const std::string key_a = played(a, 1, 1);
  played(b, 1, 1);
  const st::LocalMedia local{key_a.substr(6), sha256_hex(content(3000, 'a'))};
  EXPECT_EQ(apply(snapshot({progress(local, 9000, 100)})).progress, 1u);
  EXPECT_EQ(hashed_, std::vector<std::string>{a});
  EXPECT_EQ(apply(snapshot({progress(local, 9001, 200)})).progress, 1u);
  EXPECT_EQ(hashed_.size(), 1u);  // the cache the first run filled
  // A peer without local records costs no file access.
  EXPECT_EQ(apply(snapshot({progress(server_item("x"), 1, 1)}, {term(st::GlobalScope{}, "a", "b", 1)})).glossary, 1u);
  EXPECT_EQ(hashed_.size(), 1u);
}

TEST_F(StoreSyncTest, TermsAndTombstonesFollowTheNewerRecordRule) {
  const st::GlossaryMatch global = st::GlobalScope{};
  stored_term("global", "tokyo", "T", 1000);
  // An older tombstone changes nothing; one as old as the term removes it.
  EXPECT_EQ(apply(snapshot({}, {term(global, "tokyo", "", 500, 999)})).glossary, 0u);
  EXPECT_EQ(apply(snapshot({}, {term(global, " Tokyo ", "", 1000, 1000)})).glossary, 1u);
  EXPECT_EQ(terms(), "#global,Tokyo,1000");
  // A live term as new as the tombstone loses; one millisecond newer it wins and the tombstone goes.
  EXPECT_EQ(apply(snapshot({}, {term(global, "tokyo", "again", 1000)})).glossary, 0u);
  EXPECT_EQ(apply(snapshot({}, {term(global, "tokyo", " again ", 1001)})).glossary, 1u);
  EXPECT_EQ(terms(), "global,tokyo, again ,1,1001#");
  // A newer term differing in case and spaces updates in place, its source stored trimmed.
  const int64_t new_id = raw_.number("SELECT id FROM ai_glossary");
  EXPECT_EQ(apply(snapshot({}, {term(global, "  TOKYO\xE3\x80\x80", "T2", 2000)})).glossary, 1u);
  EXPECT_EQ(raw_.rows("SELECT id,source,target FROM ai_glossary"), std::to_string(new_id) + ",TOKYO,T2");
  // A newer tombstone leaves the incoming deletion time.
  EXPECT_EQ(apply(snapshot({}, {term(global, "tokyo", "", 2000, 2500)})).glossary, 1u);
  EXPECT_EQ(terms(), "#global,tokyo,2500");
  // One term twice, the second newer: both count, the second stays.
  EXPECT_EQ(apply(snapshot({}, {term(global, "kyoto", "K1", 10), term(global, "kyoto", "K2", 20)})).glossary, 2u);
  EXPECT_EQ(raw_.rows("SELECT target FROM ai_glossary"), "K2");
}

TEST_F(StoreSyncTest, ScopesAreResolvedThroughTheIdentitiesAndLocalEpisodesMustBeUnambiguous) {
  history("external:e1", "https://h/1", 1, 1);
  history("external:e2", "https://h/2", 1, 1);
  server("external:e1", "ep1", "series1", "media:first");
  server("external:e2", "ep2", "series1", "media:second");
  const st::SeriesScope series{"jellyfin", "srv1", "series1"};
  EXPECT_EQ(apply(snapshot({}, {term(series, "hero", "H", 10)})).glossary, 2u);
  EXPECT_EQ(raw_.rows("SELECT scope_key FROM ai_glossary ORDER BY 1"), "media:first|media:second");
  EXPECT_EQ(apply(snapshot({}, {term(st::SeriesScope{"jellyfin", "srv1", "other"}, "x", "y", 10)})).glossary, 0u);
  // One file's content in two folders: its episode scope names two local scopes.
  const std::string body = content(4000, 'e');
  const std::string a = file("one/a.mkv", body);
  file("two/a.mkv", body);
  played(a);
  st::add_library_folder(*store_, (dir_ / "two").string(), std::nullopt);
  st::scan_library(*store_);
  history(key_of(a), a, 1, 1);
  const st::LocalMedia local{key_of(a).substr(6), sha256_hex(body)};
  EXPECT_EQ(apply(snapshot({}, {term(st::EpisodeScope{local}, "ep", "E", 10)})).glossary, 0u);
  fs::remove_all(dir_ / "two");
  EXPECT_EQ(apply(snapshot({}, {term(st::EpisodeScope{local}, "ep", "E", 10)})).glossary, 1u);
  EXPECT_EQ(raw_.rows("SELECT scope_key FROM ai_glossary WHERE source='ep'"), *st::directory_scope(a));
}

// A full scope takes no new term, and loses none of its own to make room; everything else applies.
TEST_F(StoreSyncTest, AFullScopeTakesUpdatesAndTombstonesButNoNewTerm) {
  history("external:a", "https://h/a", 1, 1);
  server("external:a", "a");
  raw_.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<512) INSERT INTO ai_glossary "
      "(scope_key,source_key,source,target,enabled,updated_ms) SELECT 'global','t'||i,'t'||i,'x',1,1 FROM n");
  const st::GlossaryMatch global = st::GlobalScope{};
  // In document order: the new term meets the full scope, the tombstone after it makes room.
  EXPECT_EQ(apply(snapshot({progress(server_item("a"), 9000, 5)},
                           {term(global, "new", "N", 5), term(global, "t1", "updated", 5), term(global, "t2", "", 5, 5),
                            term(global, "never-held", "", 5, 5)})),
            (st::SyncApplyCounts{1, 3}));
  EXPECT_EQ(row("external:a"), "https://h/a,5,0,9000");
  EXPECT_EQ(raw_.number("SELECT count(*) FROM ai_glossary"), 511);
  EXPECT_EQ(raw_.rows("SELECT target FROM ai_glossary WHERE source IN ('t1','new')"), "updated");
  EXPECT_EQ(raw_.rows("SELECT source FROM sync_glossary_deleted ORDER BY 1"), "never-held|t2");
  // With room again, the same term is written.
  EXPECT_EQ(apply(snapshot({}, {term(global, "new", "N", 5)})), (st::SyncApplyCounts{0, 1}));
  EXPECT_EQ(raw_.number("SELECT count(*) FROM ai_glossary"), 512);
}

// Another connection's write transaction: the apply waits for it, as every write of the store
// does, instead of failing at once.
// SQLite's default file system with its sleep reported: a connection's busy wait for a lock
// sleeps through it, so a test sees the moment a writer waits. Connections opened while it is
// installed use it.
class BusyWaitWatch {
 public:
  BusyWaitWatch() {
    real_ = sqlite3_vfs_find(nullptr);
    watched_ = *real_;
    watched_.zName = "busy-wait-watch";
    watched_.xSleep = &BusyWaitWatch::sleep;
    watch_ = this;
    sqlite3_vfs_register(&watched_, 1);
  }
  ~BusyWaitWatch() {
    sqlite3_vfs_register(real_, 1);
    sqlite3_vfs_unregister(&watched_);
  }
  // Until a connection waits for a lock, or `over` says there is nothing left to wait for.
  void wait_for_a_wait(const std::function<bool()>& over) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waits_ > 0 || over(); });
  }
  // Wakes `wait_for_a_wait` to look at its `over` again.
  void poke() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
  }

 private:
  static int sleep(sqlite3_vfs*, int microseconds) {
    {
      std::lock_guard lock(watch_->mutex_);
      ++watch_->waits_;
    }
    watch_->changed_.notify_all();
    return watch_->real_->xSleep(watch_->real_, microseconds);
  }

  static inline BusyWaitWatch* watch_ = nullptr;
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs watched_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  int waits_ = 0;
};

TEST_F(StoreSyncTest, AnApplyWaitsForAnotherWritersTransaction) {
  history("external:a", "https://h/a", 1, 1);
  server("external:a", "a");
  BusyWaitWatch watch;
  const std::shared_ptr<st::Store> store = st::Store::open(db_.string());
  Raw other(db_);
  other.exec("BEGIN IMMEDIATE");
  other.exec(
      "INSERT INTO ai_glossary (scope_key,source_key,source,target,enabled,updated_ms) VALUES "
      "('global','other','other','o',1,1)");
  // The apply (a server item's record: no file to read first) reads and writes while this
  // transaction still holds the lock; it commits once the apply waits for it, or once the apply
  // has ended without waiting.
  std::atomic<bool> applied{false};
  std::thread committer([&] {
    watch.wait_for_a_wait([&] { return applied.load(); });
    other.exec("COMMIT");
  });
  const std::string failure = failure_of([&] {
    EXPECT_EQ(st::apply_sync_snapshot(*store, snapshot({progress(server_item("a"), 9000, 100)})).progress, 1u);
  });
  applied = true;
  watch.poke();
  committer.join();
  EXPECT_EQ(failure, "no failure");
  EXPECT_EQ(row("external:a"), "https://h/a,100,0,9000");
  EXPECT_EQ(raw_.rows("SELECT source FROM ai_glossary"), "other");
}

// Two processes writing one store, each applying peers' records and recording progress.
TEST_F(StoreSyncTest, TwoWriterProcessesNeverFindTheStoreLocked) {
  history("external:a", "https://h/a", 1, 1);
  server("external:a", "a");
  const auto writer = [&](int which) {
    return [&, which] {
      auto store = st::Store::open(db_.string());
      for (int round = 0; round < 150; ++round) {
        const std::string doc =
            st::encode_sync_snapshot(snapshot({progress(server_item("a"), 10000 + 2 * round + which, round)}));
        std::string failure = failure_of([&] { st::merge_sync(*store, doc); });
        if (failure == "no failure") {
          st::WatchProgress p;
          p.identity_key = "external:w" + std::to_string(which);
          p.path = "https://h/w";
          p.position_ms = round;
          failure = failure_of([&] { st::record_progress(*store, p); });
        }
        if (failure != "no failure") return "round " + std::to_string(round) + ": " + failure;
      }
      return std::string("ok");
    };
  };
  Child first(writer(0));
  Child second(writer(1));
  EXPECT_EQ(first.result(), "ok");
  EXPECT_EQ(second.result(), "ok");
  EXPECT_EQ(row("external:a"), "https://h/a,149,0,10299");
}

TEST_F(StoreSyncTest, AFailingApplyLeavesNothingOfItsRun) {
  history("external:a", "https://h/a", 1, 1);
  server("external:a", "a");
  stored_term("global", "old", "O", 1);
  // The glossary's write fails after the progress row was written.
  raw_.exec("CREATE TRIGGER refuse BEFORE INSERT ON ai_glossary BEGIN SELECT RAISE(ABORT,'refused here'); END");
  const std::string before = terms() + row("external:a");
  EXPECT_NE(failure_of([&] {
              apply(snapshot({progress(server_item("a"), 9000, 5)}, {term(st::GlobalScope{}, "new", "N", 5)}));
            }).find("refused here"),
            std::string::npos);
  EXPECT_EQ(terms() + row("external:a"), before);
  raw_.exec("DROP TRIGGER refuse");
  // A record the document refuses fails before anything is looked at.
  st::SyncSnapshot bad = snapshot({progress(server_item("a"), 9000, 5)});
  bad.progress[0].sub_delay_ms = 60001;
  EXPECT_EQ(failure_of([&] { apply(bad); }), kInvalidSnapshot);
  EXPECT_EQ(row("external:a"), "https://h/a,1,0,1");
}

// ---- the shared folder ---------------------------------------------------------------------------

class StoreSyncFolderTest : public StoreSyncTest {
 protected:
  fs::path folder_ = dir_ / "sync";
  void SetUp() override { fs::create_directories(folder_); }
  // A peer's file holding a valid document for `device`, padded with spaces to `size` bytes.
  void peer_file(const std::string& device, size_t size = 0, const std::string& name = "") {
    std::string bytes = st::encode_sync_snapshot(snapshot({}, {term(st::GlobalScope{}, "t", "x", 1)}, device));
    if (size > bytes.size()) bytes.append(size - bytes.size(), ' ');
    testing_support::writeFile(folder_ / (name.empty() ? st::sync_file_name(device) : name), bytes);
  }
  std::string peers() {
    return failure_of([&] { peers_read_ = st::read_peer_snapshots(folder_.string(), kDevice).size(); });
  }
  size_t peers_read_ = 0;
};

TEST_F(StoreSyncFolderTest, OnlyRegularFilesWithAPeersNameAreRead) {
  const std::string id = "0123456789abcdef";
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> entries = {
      {"a 15-byte id", [](const fs::path& f) { testing_support::writeFile(f / "zandrel-0123456789abcde.json", "x"); }},
      {"capital suffix", [&](const fs::path& f) { testing_support::writeFile(f / ("zandrel-" + id + ".JSON"), "x"); }},
      {"capital prefix", [&](const fs::path& f) { testing_support::writeFile(f / ("Zandrel-" + id + ".json"), "x"); }},
      {"dot in the id",
       [](const fs::path& f) { testing_support::writeFile(f / "zandrel-0123456.89abcdef.json", "x"); }},
      {"invalid UTF-8",
       [](const fs::path& f) { testing_support::writeFile(f / "zandrel-0123456789abcde\xFF.json", "x"); }},
      {"own file", [](const fs::path& f) { testing_support::writeFile(f / st::sync_file_name(kDevice), "x"); }},
      {"temporary file",
       [&](const fs::path& f) { testing_support::writeFile(f / ("zandrel-" + id + ".json.1-2.tmp"), "x"); }},
      {"a directory", [&](const fs::path& f) { fs::create_directories(f / ("zandrel-" + id + ".json")); }},
      {"a symbolic link",
       [&](const fs::path& f) {
         testing_support::writeFile(f / "target", "not json");
         fs::create_symlink(f / "target", f / ("zandrel-" + id + ".json"));
       }},
      {"a FIFO", [&](const fs::path& f) { ::mkfifo((f / ("zandrel-" + id + ".json")).c_str(), 0600); }},
  };
  for (const auto& [what, make] : entries) {
    SCOPED_TRACE(what);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    make(folder_);
    EXPECT_EQ(peers(), "no failure");
    EXPECT_EQ(peers_read_, 0u);
  }
}

TEST_F(StoreSyncFolderTest, PeerFilesAreBoundedInNumberAndSizeAndMustNameTheirWriter) {
  for (int i = 0; i < 32; ++i) peer_file("peer-device-" + std::to_string(1000 + i));
  EXPECT_EQ(peers(), "no failure");
  EXPECT_EQ(peers_read_, 32u);
  peer_file("peer-device-2000");
  EXPECT_EQ(peers(), "no failure");
  EXPECT_EQ(peers_read_, 32u);

  fs::remove_all(folder_);
  fs::create_directories(folder_);
  peer_file(kPeer, st::kMaxSyncDocumentBytes);
  EXPECT_EQ(peers(), "no failure");
  EXPECT_EQ(peers_read_, 1u);
  peer_file(kPeer, st::kMaxSyncDocumentBytes + 1);
  EXPECT_EQ(peers(), kInvalidSnapshot);
  // Another device's document under this peer's name.
  peer_file("peer-device-9999", 0, st::sync_file_name(kPeer));
  EXPECT_EQ(peers(), kInvalidSnapshot);
  // Bad JSON fails the run before this device's file is written.
  testing_support::writeFile(folder_ / st::sync_file_name(kPeer), "{\"schema_version\":1,");
  EXPECT_NE(failure_of([&] { st::sync_folder(*store_, folder_.string(), kDevice); }).find(" at line 1 column "),
            std::string::npos);
  EXPECT_FALSE(fs::exists(folder_ / st::sync_file_name(kDevice)));
}

// Sets a file's modification time to `seconds_ago` before now, with microseconds.
void modified_ago(const fs::path& p, int64_t seconds_ago, int64_t micros) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const struct timespec times[2] = {now, {now.tv_sec - seconds_ago, micros * 1000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// The library log's records of the store's sync, kept while the fixture lives.
class SyncLog : public zandrel::library_log::Subscriber {
 public:
  SyncLog() = default;
  zandrel::library_log::Level max_level() const override { return zandrel::library_log::Level::Trace; }
  void on_record(const zandrel::library_log::Record& r) override {
    if (r.target != "zandrel::store::sync") return;
    std::lock_guard lock(m_);
    for (const auto& f : r.fields) fields_.push_back(f.name + "=" + f.value);
  }
  std::vector<std::string> fields() {
    std::lock_guard lock(m_);
    return fields_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> fields_;
};

// Nothing removes a device's file: past the limit, the files modified last are read and the run
// goes on.
TEST_F(StoreSyncFolderTest, OfManyDeviceFilesTheNewestAreRead) {
  const auto log = std::make_shared<SyncLog>();
  const auto previous = zandrel::library_log::set_subscriber(log);
  for (int i = 0; i < 40; ++i) {
    const std::string id = "peer-device-" + std::to_string(1000 + i);
    const fs::path p = folder_ / st::sync_file_name(id);
    // Listed in no particular order: the names run against the times. The oldest hold no
    // document at all, so a run that opened one would fail.
    const int age = (i * 7) % 40;
    testing_support::writeFile(p, age < 8 ? std::string("{")
                                          : st::encode_sync_snapshot(snapshot(
                                                {}, {term(st::GlobalScope{}, "t" + std::to_string(i), "x", 1)}, id)));
    modified_ago(p, 5000 - 100 * age, 123456 + i);
  }
  EXPECT_EQ(st::sync_folder(*store_, folder_.string(), kDevice), (st::SyncRunCounts{0, 32, 0, 0}));
  std::string want;
  for (int i = 0; i < 40; ++i) {
    if ((i * 7) % 40 >= 8) want += std::string(want.empty() ? "" : "|") + "t" + std::to_string(i);
  }
  EXPECT_EQ(raw_.rows("SELECT source FROM ai_glossary ORDER BY CAST(substr(source,2) AS INTEGER)"), want);
  EXPECT_EQ(log->fields(), std::vector<std::string>{"skipped=8"});
  zandrel::library_log::set_subscriber(previous);
}

// Interrupted runs leave their temporary files; this device removes its own once they are old.
TEST_F(StoreSyncFolderTest, ADeviceRemovesItsOwnOldTemporaryFilesOnly) {
  const std::string own = st::sync_file_name(kDevice);
  const std::string peer = st::sync_file_name(kPeer);
  struct Leftover {
    std::string name;
    int64_t seconds_ago;
    bool removed;
  };
  const std::vector<Leftover> leftovers = {
      {own + ".4242-1700000000123.tmp", 7200, true},
      {own + ".1-2.tmp", 3601, true},
      {own + ".77--5.tmp", 90000, true},              // a clock before 1970
      {own + ".4243-1700000000124.tmp", 600, false},  // a run that may be under way
      {peer + ".4242-1700000000123.tmp", 7200, false},
      {own + ".x-1.tmp", 7200, false},
      {own + ".12.tmp", 7200, false},
      {own + ".1-2.tmp.bak", 7200, false},
  };
  for (const Leftover& l : leftovers) {
    testing_support::writeFile(folder_ / l.name, "{");
    modified_ago(folder_ / l.name, l.seconds_ago, 654321);
  }
  EXPECT_EQ(st::sync_folder(*store_, folder_.string(), kDevice), (st::SyncRunCounts{0, 0, 0, 0}));
  for (const Leftover& l : leftovers) EXPECT_EQ(fs::exists(folder_ / l.name), !l.removed) << l.name;
  EXPECT_TRUE(fs::exists(folder_ / own));
}

TEST_F(StoreSyncFolderTest, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  const st::SyncSnapshot own = snapshot({}, {term(st::GlobalScope{}, "t", "x", 1)}, kDevice);
  EXPECT_EQ(failure_of([&] { st::write_own_snapshot((dir_ / "missing").string(), own); }),
            "No such file or directory (os error 2)");
  st::write_own_snapshot(folder_.string(), snapshot({}, {}, kDevice));
  const fs::path mine = folder_ / st::sync_file_name(kDevice);
  const std::string old = file_bytes(mine);
  EXPECT_EQ(old, st::encode_sync_snapshot(snapshot({}, {}, kDevice)));
  EXPECT_EQ(fs::status(mine).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A folder this user may not write to.
  if (::geteuid() == 0) {
    fs::permissions(dir_.path(), fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(in_child([&] {
                if (::setgid(65534) != 0 || ::setuid(65534) != 0) return std::string("no uid 65534");
                return failure_of([&] { st::write_own_snapshot(folder_.string(), own); });
              }),
              "Permission denied (os error 13)");
  }
  // A file-size limit below the document: the write fails, the temporary file goes.
  EXPECT_EQ(in_child([&] {
              ::signal(SIGXFSZ, SIG_IGN);
              const struct rlimit limit { 16, 16 };
              ::setrlimit(RLIMIT_FSIZE, &limit);
              return failure_of([&] { st::write_own_snapshot(folder_.string(), own); });
            }),
            "File too large (os error 27)");
  EXPECT_EQ(file_bytes(mine), old);
  EXPECT_TRUE(temp_files(folder_).empty());
  // The name held by a directory: the rename fails.
  const std::string other = "device-C-0000001";
  fs::create_directories(folder_ / st::sync_file_name(other) / "inner");
  EXPECT_EQ(failure_of([&] { st::write_own_snapshot(folder_.string(), snapshot({}, {}, other)); }),
            "Is a directory (os error 21)");
  EXPECT_TRUE(temp_files(folder_).empty());
  EXPECT_EQ(file_bytes(mine), old);
  // A snapshot that cannot be encoded creates nothing.
  st::SyncSnapshot bad = own;
  bad.glossary[0].source = "";
  EXPECT_EQ(failure_of([&] { st::write_own_snapshot(folder_.string(), bad); }), kInvalidSnapshot);
  EXPECT_EQ(file_bytes(mine), old);
}

TEST_F(StoreSyncFolderTest, ARunPublishesTheStoreAsItWasAndAppliesThePeers) {
  stored_term("global", "mine", "M", 10);
  peer_file(kPeer);
  EXPECT_EQ(st::sync_folder(*store_, folder_.string(), kDevice), (st::SyncRunCounts{0, 1, 0, 1}));
  const st::SyncSnapshot published = st::parse_sync_snapshot(file_bytes(folder_ / st::sync_file_name(kDevice)));
  EXPECT_EQ(published.glossary, std::vector<st::SyncGlossary>{term(st::GlobalScope{}, "mine", "M", 10)});
  EXPECT_EQ(st::sync_folder(*store_, folder_.string(), kDevice), (st::SyncRunCounts{0, 0, 0, 2}));
  EXPECT_TRUE(temp_files(folder_).empty());
  // A bad device id is reported by the merge, after the peers were read, before anything is written.
  EXPECT_EQ(failure_of([&] { st::sync_folder(*store_, folder_.string(), "bad"); }), kInvalidSnapshot);
}

// The published file was written before the apply; an apply that fails leaves it in place.
TEST_F(StoreSyncFolderTest, AFailingApplyKeepsThePublishedFile) {
  stored_term("global", "mine", "M", 10);
  raw_.exec("CREATE TRIGGER refuse BEFORE INSERT ON ai_glossary BEGIN SELECT RAISE(ABORT,'refused here'); END");
  peer_file(kPeer);
  EXPECT_NE(failure_of([&] { st::sync_folder(*store_, folder_.string(), kDevice); }).find("refused here"),
            std::string::npos);
  const st::SyncSnapshot published = st::parse_sync_snapshot(file_bytes(folder_ / st::sync_file_name(kDevice)));
  EXPECT_EQ(published.glossary.size(), 1u);
  EXPECT_EQ(raw_.number("SELECT count(*) FROM ai_glossary"), 1);
  EXPECT_TRUE(temp_files(folder_).empty());
}

// Two devices sync one folder at once, each from its own process and store.
TEST_F(StoreSyncFolderTest, TwoProcessesSyncingOneFolderNeverFail) {
  const auto device = [&](const std::string& id, const std::string& db, const std::string& source) {
    return [&, id, db, source] {
      auto store = st::Store::open((dir_ / db).string());
      st::save_glossary_entry(*store, st::GlossaryRow{0, "global", source, "x", true, 0});
      for (int round = 0; round < 200; ++round) {
        const std::string failure = failure_of([&] { st::sync_folder(*store, folder_.string(), id); });
        if (failure != "no failure") return "round " + std::to_string(round) + ": " + failure;
      }
      return std::string("ok");
    };
  };
  Child a(device(kDevice, "a.db", "from-a"));
  Child b(device(kPeer, "b.db", "from-b"));
  EXPECT_EQ(a.result(), "ok");
  EXPECT_EQ(b.result(), "ok");
  EXPECT_TRUE(temp_files(folder_).empty());
  for (const std::string& id : {kDevice, kPeer}) {
    EXPECT_EQ(st::parse_sync_snapshot(file_bytes(folder_ / st::sync_file_name(id))).device_id, id);
  }
}

// A history past what one document holds: what is published is the newest records that fit,
// with the glossary whole; the store keeps everything.
TEST_F(StoreSyncFolderTest, AHistoryPastOneDocumentPublishesItsNewestRecords) {
  constexpr int kRows = 9000;
  server_items(raw_, 0, kRows, true);
  for (const char* source : {"a", "b", "c"}) stored_term("global", source, "x", 1);
  {
    // The fixture is past the limit: every row, encoded, does not fit one document.
    st::SyncSnapshot all = snapshot({}, {}, kDevice);
    for (int i = 0; i < kRows; ++i) all.progress.push_back(watched(i, 100000 + i));
    EXPECT_EQ(failure_of([&] { st::encode_sync_snapshot(all); }), kInvalidSnapshot);
  }
  const auto newest_published = [&](const st::SyncSnapshot& own) {
    SCOPED_TRACE("published");
    const std::string bytes = st::encode_sync_snapshot(own);
    EXPECT_LE(bytes.size(), st::kMaxSyncDocumentBytes);
    EXPECT_GT(bytes.size(), st::kMaxSyncDocumentBytes - 1000) << "as many as fit";
    EXPECT_EQ(own.glossary.size(), 3u);
    const size_t n = own.progress.size();
    EXPECT_GT(n, 7000u);
    EXPECT_LT(n, static_cast<size_t>(kRows));
    std::set<int64_t> times;
    for (const st::SyncProgress& p : own.progress) times.insert(p.updated_ms);
    EXPECT_EQ(times.size(), n);
    EXPECT_EQ(*times.begin(), 100000 + kRows - static_cast<int64_t>(n));
    EXPECT_EQ(*times.rbegin(), 100000 + kRows - 1);
    EXPECT_TRUE(std::is_sorted(own.progress.begin(), own.progress.end(),
                               [](const st::SyncProgress& a, const st::SyncProgress& b) { return a.media < b.media; }));
    return n;
  };
  const size_t exported = newest_published(st::export_sync_snapshot(*store_, kDevice));
  const st::SyncRunCounts counts = st::sync_folder(*store_, folder_.string(), kDevice);
  EXPECT_EQ(counts, (st::SyncRunCounts{0, 0, exported, 3}));
  EXPECT_EQ(newest_published(st::parse_sync_snapshot(file_bytes(folder_ / st::sync_file_name(kDevice)))), exported);
  EXPECT_EQ(raw_.number("SELECT count(*) FROM watch_progress"), kRows);
}

// The peers' merge is applied whole: two full documents hold more than one document can.
TEST_F(StoreSyncFolderTest, TwoPeersPastOneDocumentTogetherSyncOnAThirdDevice) {
  constexpr int kEach = 6000;
  server_items(raw_, 0, 2 * kEach, false);
  for (int peer = 0; peer < 2; ++peer) {
    st::SyncSnapshot s = snapshot({}, {}, "peer-device-" + std::to_string(1000 + peer));
    for (int i = peer * kEach; i < (peer + 1) * kEach; ++i) s.progress.push_back(watched(i, 5000 + i));
    const std::string bytes = st::encode_sync_snapshot(s);
    EXPECT_GT(bytes.size(), st::kMaxSyncDocumentBytes / 2);
    testing_support::writeFile(folder_ / st::sync_file_name(s.device_id), bytes);
  }
  EXPECT_EQ(st::sync_folder(*store_, folder_.string(), kDevice), (st::SyncRunCounts{2 * kEach, 0, 0, 0}));
  EXPECT_EQ(raw_.number("SELECT count(*) FROM watch_progress WHERE audio_track IS NOT NULL AND sub_delay_ms=-250"),
            2 * kEach);
  EXPECT_EQ(raw_.rows("SELECT updated_ms FROM watch_progress WHERE identity_key='external:k11999'"), "16999");
}

TEST_F(StoreSyncTest, CompletionCountsThePublishedDocumentAndValidatesItFirst) {
  history("external:a", "https://h/a", 1, 1);
  server("external:a", "a");
  const std::string peers = st::encode_sync_snapshot(snapshot({progress(server_item("a"), 9000, 5)}));
  const std::string published = st::encode_sync_snapshot(
      snapshot({progress(server_item("z"), 1, 1)},
               {term(st::GlobalScope{}, "a", "b", 1), term(st::GlobalScope{}, "c", "d", 1)}, kDevice));
  EXPECT_EQ(failure_of([&] { st::complete_sync(*store_, peers, "[]"); }).find("invalid length 0"), 0u);
  EXPECT_EQ(row("external:a"), "https://h/a,1,0,1");
  EXPECT_EQ(st::complete_sync(*store_, peers, published), (st::SyncRunCounts{1, 0, 1, 2}));
  EXPECT_EQ(st::merge_sync(*store_, peers), (st::SyncRunCounts{0, 0, 0, 0}));
  EXPECT_EQ(row("external:a"), "https://h/a,5,0,9000");
}

// ---- batched writes, many registrations and the size limit ---------------------------------------

// What the apply of `records` must leave, by the rule for a single identity per item: a row at
// another path blocks it, no row takes the record, a row takes only a newer one. Rows as row_text
// prints them.
struct ExpectedRows {
  std::map<std::string, std::string> rows;
  std::set<std::string> elsewhere;  // keys whose row names another path
  size_t written = 0;
};

std::string row_text(const std::string& key, const std::string& path, const st::SyncProgress& p) {
  const auto track = [](const std::optional<st::TrackPreference>& t) {
    return t ? st::write_track_preference_json(*t) : std::string("NULL");
  };
  return key + "," + path + "," + std::to_string(p.position_ms) + "," +
         (p.duration_ms ? std::to_string(*p.duration_ms) : "NULL") + "," + (p.finished ? "1" : "0") + "," +
         track(p.audio_track) + "," + track(p.subtitle_track) + "," + std::to_string(p.sub_delay_ms) + "," +
         std::to_string(p.audio_delay_ms) + "," + std::to_string(p.updated_ms);
}

TEST_F(StoreSyncTest, BatchedProgressWritesKeepDocumentOrderAndAreReadBackByLaterRecords) {
  const auto key = [](const std::string& item) { return "external:" + item; };
  const auto path = [](const std::string& item) { return "https://h/" + item; };
  std::vector<std::string> items;
  std::map<std::string, int64_t> held;  // items with a row before the run: its update time
  for (int i = 0; i < 210; ++i) items.push_back("n" + std::to_string(1000 + i));
  for (int i = 0; i < 40; ++i) {
    items.push_back("e" + std::to_string(1000 + i));
    held[items.back()] = 5000;
  }
  for (int i = 0; i < 70; ++i) items.push_back("m" + std::to_string(1000 + i));
  ExpectedRows expected;
  raw_.exec("BEGIN");
  for (const std::string& item : items) {
    raw_.exec("INSERT INTO media_file VALUES('" + key(item) + "','" + path(item) + "')");
    raw_.exec("INSERT INTO sync_remote_identity VALUES('" + key(item) + "','jellyfin','srv1','" + item +
              "',NULL,'media:" + item + "')");
  }
  for (const auto& [item, updated] : held) {
    // Every fifth held row was written for another path: it blocks the item.
    const bool moved = (item.back() - '0') % 5 == 0;
    const std::string at = moved ? "https://h/elsewhere" : path(item);
    raw_.exec("INSERT INTO watch_progress (" + std::string(st::kProgressColumns) + ") VALUES('" + key(item) + "','" +
              at + "',1,NULL,0,NULL,NULL,0,0," + std::to_string(updated) + ")");
    st::SyncProgress p = progress(server_item(item), updated, 1);
    expected.rows[key(item)] = row_text(key(item), at, p);
    if (moved) expected.elsewhere.insert(key(item));
  }
  raw_.exec("COMMIT");

  std::vector<st::SyncProgress> records;
  int64_t clock = 6000;
  const auto record = [&](const std::string& item, int64_t updated_ms) {
    st::SyncProgress p =
        progress(server_item(item), updated_ms, 100 + static_cast<int64_t>(records.size()), records.size() % 2 == 0);
    // Every column differs from record to record, so a row bound from the wrong place shows.
    const auto n = static_cast<int64_t>(records.size());
    p.duration_ms = 1000000 + n;
    p.sub_delay_ms = n - 150;
    p.audio_delay_ms = n % 2000;
    if (n % 3 == 0) p.audio_track = st::TrackPreference{"en", "Track " + std::to_string(n), "aac", n};
    if (n % 4 == 0) p.subtitle_track = st::TrackPreference{std::nullopt, "Sub " + std::to_string(n), std::nullopt, {}};
    records.push_back(p);
    const std::string k = key(item);
    if (expected.elsewhere.count(k)) return;
    const auto it = expected.rows.find(k);
    if (it != expected.rows.end()) {
      const std::string updated = it->second.substr(it->second.rfind(',') + 1);
      if (std::stoll(updated) >= updated_ms) return;
    }
    expected.rows[k] = row_text(k, path(item), p);
    ++expected.written;
  };
  // 200 new rows with no read between them: three full statements and eight waiting rows.
  for (int i = 0; i < 200; ++i) record(items[static_cast<size_t>(i)], ++clock);
  record(items[195], 6100);    // reads a waiting row: older, left
  record(items[10], ++clock);  // reads a row of the first statement: newer, written
  record(items[100], 6050);    // older than what the second statement wrote
  record(items[10], 6300);     // older than the record just before it
  // Held rows: each record reads one; newer ones taken, older ones and moved rows left.
  for (int i = 0; i < 40; ++i) record(items[210 + static_cast<size_t>(i)], i % 2 == 0 ? ++clock : 4000 + i);
  record(items[210], 4500);  // read back what this run wrote over the held row
  record(items[211], ++clock);
  // New rows again: one full statement, then rows that wait and are read back before the end.
  for (int i = 0; i < 70; ++i) record(items[250 + static_cast<size_t>(i)], ++clock);
  record(items[250 + 65], ++clock);                                                // waiting: newer, written
  record(items[250 + 66], 6001);                                                   // waiting: older, left
  record(items[250 + 1], 6002);                                                    // in the full statement: older, left
  for (int i = 200; i < 206; ++i) record(items[static_cast<size_t>(i)], ++clock);  // waiting at the end
  ASSERT_GT(records.size(), 300u);

  EXPECT_EQ(apply(snapshot(records)).progress, expected.written);
  std::string want;
  for (const auto& [k, text] : expected.rows) want += (want.empty() ? "" : "|") + text;
  EXPECT_EQ(raw_.rows("SELECT " + std::string(st::kProgressColumns) + " FROM watch_progress ORDER BY identity_key"),
            want);
  EXPECT_EQ(raw_.number("SELECT count(*) FROM watch_progress"), static_cast<int64_t>(expected.rows.size()));
  // A second run of the same document finds every row as new as its record.
  EXPECT_EQ(apply(snapshot(records)).progress, 0u);
}

// The list of server identities stops at 16384 by key; the apply sees exactly that list, however
// many registrations there are.
TEST_F(StoreSyncTest, TheApplySeesTheServerIdentitiesTheListHoldsAtAnyNumberOfRegistrations) {
  const auto item = [](int i) {
    std::string n = std::to_string(i);
    return "k" + std::string(5 - n.size(), '0') + n;
  };
  struct Case {
    const char* what;
    std::vector<int> registered;  // empty: 0 .. count-1
    int count;
    size_t applied;  // of the four records below
  };
  const std::vector<Case> cases = {
      {"few", {0, 8000, 16383, 16384}, 0, 4},
      {"exactly the limit", {}, 16384, 3},
      {"one past the limit", {}, 16385, 3},
  };
  const std::vector<int> named = {0, 8000, 16383, 16384};
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.what);
    const fs::path db = dir_ / ("many" + std::to_string(n) + ".db");
    auto store = st::Store::open(db.string());
    Raw raw(db);
    // Inserted against key order: a list read in the table's order would show.
    raw.exec("CREATE TEMP TABLE n(i INTEGER)");
    if (c.registered.empty()) {
      raw.exec("WITH RECURSIVE r(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM r WHERE i<" + std::to_string(c.count - 1) +
               ") INSERT INTO n SELECT i FROM r");
    } else {
      for (int i : c.registered) raw.exec("INSERT INTO n VALUES(" + std::to_string(i) + ")");
    }
    raw.exec(
        "BEGIN;"
        "INSERT INTO media_file SELECT printf('external:k%05d',i),printf('https://h/k%05d',i) FROM n ORDER BY i DESC;"
        "INSERT INTO sync_remote_identity SELECT printf('external:k%05d',i),'jellyfin','srv1',printf('k%05d',i),"
        "NULL,printf('media:k%05d',i) FROM n ORDER BY i DESC;"
        "COMMIT");
    const auto listed = store->locked([](st::Connection& conn) { return st::list_server_sync_identities(conn); });
    std::set<std::string> listed_items;
    for (const st::SyncIdentity& id : listed) listed_items.insert(std::get<st::ServerMedia>(id.media).item_id);
    std::vector<st::SyncProgress> records;
    std::vector<st::SyncGlossary> terms_in;
    for (int i : named) {
      records.push_back(progress(server_item(item(i)), 9000 + i, 7));
      terms_in.push_back(term(st::EpisodeScope{server_item(item(i))}, "hero", "H", 10));
    }
    const st::SyncApplyCounts counts = st::apply_sync_snapshot(*store, snapshot(records, terms_in), {});
    EXPECT_EQ(counts.progress, c.applied);
    EXPECT_EQ(counts.glossary, c.applied);
    std::string want_rows, want_scopes;
    for (int i : named) {
      if (!listed_items.count(item(i))) continue;
      want_rows += (want_rows.empty() ? "" : "|") + ("external:" + item(i)) + ",7," + std::to_string(9000 + i);
      want_scopes += (want_scopes.empty() ? "" : "|") + ("media:" + item(i));
    }
    EXPECT_EQ(raw.rows("SELECT identity_key,position_ms,updated_ms FROM watch_progress ORDER BY 1"), want_rows);
    EXPECT_EQ(raw.rows("SELECT scope_key FROM ai_glossary ORDER BY 1"), want_scopes);
    EXPECT_EQ(listed_items.count(item(0)), 1u);
    EXPECT_EQ(listed_items.count(item(16384)), c.registered.empty() ? 0u : 1u);
  }
}

// A document read back is re-encoded only near the limit; the answer is always the encoder's.
// Inputs leave out what may be left out, so the document read is smaller than its encoding.
TEST_F(StoreSyncTest, AReadDocumentNearTheSizeLimitIsJudgedByItsEncoding) {
  history("external:a", "https://h/a", 1, 1);
  server("external:a", "a");
  const std::string head = R"({"schema_version":1,"device_id":")" + kPeer + R"(","exported_ms":1000,"progress":[)";
  const std::string middle = R"(],"glossary":[)";
  const std::string tail = "]}";
  const auto id = [](size_t i) { return std::to_string(100000 + i); };
  // A record with `pad` bytes more than the smallest one, written as the encoder writes it.
  const auto progress_record = [&](size_t i, size_t pad) {
    const size_t a = std::min<size_t>(pad, 121);
    st::SyncProgress p =
        progress(st::ServerMedia{"plex", "srv" + std::string(pad - a, 'y'), "p" + id(i) + std::string(a, 'x')}, 1, 1);
    std::string out;
    st::write_sync_progress(out, p);
    return out;
  };
  const auto glossary_record = [&](size_t i, size_t pad) {
    const size_t a = std::min<size_t>(pad, 185);
    std::string out;
    st::write_sync_glossary(out, term(st::SeriesScope{"plex", "srv", "nobody"}, "s" + id(i) + std::string(a, 's'),
                                      "t" + std::string(pad - a, 't'), 1));
    return out;
  };
  std::string applied;
  st::write_sync_progress(applied, progress(server_item("a"), 9000, 5));
  struct Case {
    const char* what;
    bool glossary;
    size_t full_pad, max_pad;
    size_t encoded;
  };
  const std::vector<Case> cases = {
      {"progress at the limit", false, 120, 246, st::kMaxSyncDocumentBytes},
      {"progress one byte over", false, 120, 246, st::kMaxSyncDocumentBytes + 1},
      {"glossary at the limit", true, 190, 376, st::kMaxSyncDocumentBytes},
      {"glossary one byte over", true, 190, 376, st::kMaxSyncDocumentBytes + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto make = [&](size_t i, size_t pad) {
      return c.glossary ? glossary_record(i, pad) : progress_record(i, pad);
    };
    // Full records while they leave room for two, then two that make the size exact.
    std::string list = c.glossary ? "" : applied;
    const size_t fixed = head.size() + middle.size() + tail.size() + (c.glossary ? applied.size() : 0);
    const size_t last_two = 2 * (1 + make(0, 0).size());
    size_t i = 0;
    while (list.empty() || fixed + list.size() + last_two + 2 * c.max_pad < c.encoded) {
      list += (list.empty() ? "" : ",") + make(i++, c.full_pad);
    }
    const size_t pad = c.encoded - fixed - list.size() - last_two;
    ASSERT_LE(pad, 2 * c.max_pad);
    list += "," + make(i, std::min(pad, c.max_pad)) + "," + make(i + 1, pad - std::min(pad, c.max_pad));
    const std::string encoded = c.glossary ? head + applied + middle + list + tail : head + list + middle + tail;
    ASSERT_EQ(encoded.size(), c.encoded);
    std::string input = encoded;
    for (const std::string cut :
         {R"(,"deleted_ms":null)", R"(,"duration_ms":null)", R"(,"audio_track":null)", R"(,"subtitle_track":null)"}) {
      std::string out;
      out.reserve(input.size());
      for (size_t at = 0, next; at < input.size(); at = next + cut.size()) {
        next = input.find(cut, at);
        if (next == std::string::npos) next = input.size();
        out.append(input, at, next - at);
      }
      input = std::move(out);
    }
    ASSERT_LT(input.size(), st::kMaxSyncDocumentBytes - 100000);

    const std::string decision = failure_of([&] {
      if (st::encode_sync_snapshot(st::parse_sync_snapshot(input)) != encoded) ADD_FAILURE() << "another encoding";
    });
    EXPECT_EQ(decision, c.encoded > st::kMaxSyncDocumentBytes ? kInvalidSnapshot : "no failure");
    const std::string before = row("external:a");
    std::string result = failure_of([&] {
      EXPECT_EQ(st::merge_sync(*store_, input), (st::SyncRunCounts{1, 0, 0, 0}));
    });
    EXPECT_EQ(result, decision);
    EXPECT_EQ(row("external:a"), decision == "no failure" ? "https://h/a,5,0,9000" : before);
    history("external:a", "https://h/a", 1, 1);
  }
}

}  // namespace store_sync_test
}  // namespace
