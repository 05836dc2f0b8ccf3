// The media store through its C exports, as a host program uses it: statuses and the
// StoreError wire form, records across the boundary, malformed argument buffers, references
// that go while a call runs, and failing writes.
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "store_host.h"

using namespace store_host;
namespace zs = zandrel::store;
namespace pl = zandrel::player;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

int64_t count(const std::filesystem::path& db, const char* sql) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(raw, sql, -1, &s, nullptr);
  int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
  sqlite3_finalize(s);
  sqlite3_close_v2(raw);
  return n;
}

using MediaStoreAbiTest = StoreFixture;

TEST_F(MediaStoreAbiTest, OpenReportsFailuresAsStoreErrorsAndBadTextAsUnexpected) {
  Status missing;
  EXPECT_EQ(api().hostbind_player_fn_constructor_mediastore_open(to_buf((dir_ / "none" / "x.db").string()), &missing),
            0u);
  EXPECT_EQ(missing.store_error(), "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "none"));
  // The wire form itself: variant 1 big-endian, then the length-prefixed message.
  Status version;
  {
    sqlite3* raw = nullptr;
    sqlite3_open((dir_ / "v2.db").c_str(), &raw);
    sqlite3_exec(raw, "PRAGMA user_version=2", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  api().hostbind_player_fn_constructor_mediastore_open(to_buf((dir_ / "v2.db").string()), &version);
  ASSERT_EQ(version.code(), 1);
  const std::string text = "unsupported database schema version 2";
  Bytes wire = {0, 0, 0, 1, 0, 0, 0, static_cast<uint8_t>(text.size())};
  wire.insert(wire.end(), text.begin(), text.end());
  EXPECT_EQ(version.error(), wire);
  Status utf8;
  EXPECT_EQ(api().hostbind_player_fn_constructor_mediastore_open(to_buf(std::string("\xFF.db")), &utf8), 0u);
  EXPECT_EQ(utf8.code(), 2);
  EXPECT_NE(utf8.message().find("'db_path'"), std::string::npos);
  Status null_free;
  api().hostbind_player_fn_free_mediastore(0, &null_free);
  EXPECT_EQ(null_free.code(), 2);
}

TEST_F(MediaStoreAbiTest, RecordsCrossTheBoundaryFieldForField) {
  auto r = record("external:a");
  r.duration_ms = 100000;
  r.audio_track = pl::TrackPreference{"en", "Main", "aac", 1};
  r.subtitle_track = pl::TrackPreference{std::nullopt, "Signs", std::nullopt, std::nullopt};
  r.sub_delay_ms = -40;
  r.audio_delay_ms = 9000;
  Status st;
  api().hostbind_player_fn_method_mediastore_record_progress(call(), value_buf(r), &st);
  ASSERT_EQ(st.code(), 0);
  auto got = take_value<std::optional<zs::WatchProgressRecord>>(
      api().hostbind_player_fn_method_mediastore_get_progress(call(), to_buf(std::string("external:a")), &st));
  r.audio_delay_ms = 2000;
  EXPECT_EQ(got, r);
  auto item = take_value<std::optional<zs::HistoryItem>>(
      api().hostbind_player_fn_method_mediastore_history_item(call(), to_buf(std::string("external:a")), &st));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->progress, r);
  EXPECT_GT(item->updated_ms, 0);
  auto none = take(api().hostbind_player_fn_method_mediastore_get_progress(call(), to_buf(std::string("b")), &st));
  EXPECT_EQ(none, Bytes{0});
  auto list = take_value<std::vector<zs::HistoryItem>>(
      api().hostbind_player_fn_method_mediastore_recent_history(call(), 5, &st));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], *item);
  EXPECT_EQ(st.code(), 0);

  api().hostbind_player_fn_method_mediastore_save_setting(call(), to_buf(std::string("k")),
                                                          to_buf(std::string(" [1] ")), &st);
  EXPECT_EQ(take_value<std::optional<std::string>>(
                api().hostbind_player_fn_method_mediastore_load_setting(call(), to_buf(std::string("k")), &st)),
            " [1] ");
  const std::vector<std::string> paths = {"/x.mkv", "https://h/y"};
  int64_t id = api().hostbind_player_fn_method_mediastore_create_playlist(call(), to_buf(std::string("P")),
                                                                          value_buf(paths), &st);
  EXPECT_EQ(
      take_value<std::vector<std::string>>(api().hostbind_player_fn_method_mediastore_playlist_items(call(), id, &st)),
      paths);
  EXPECT_EQ(api().hostbind_player_fn_method_mediastore_replace_playlist(call(), to_buf(std::string("P")),
                                                                        value_buf(std::vector<std::string>{}), &st),
            id);
  EXPECT_EQ(
      take_value<std::vector<zs::Playlist>>(api().hostbind_player_fn_method_mediastore_list_playlists(call(), &st)),
      (std::vector<zs::Playlist>{{id, "P"}}));
  EXPECT_EQ(st.code(), 0);
  api().hostbind_player_fn_method_mediastore_forget_history(call(), value_buf(std::optional<std::string>{}), &st);
  EXPECT_EQ(count(db_, "SELECT count(*) FROM watch_progress"), 0);
}

TEST_F(MediaStoreAbiTest, ResumePositionAppliesTheThreshold) {
  struct Case {
    int64_t position;
    std::optional<int64_t> duration;
    bool finished;
    int64_t resume;
  };
  for (const auto& c : std::vector<Case>{{30000, std::nullopt, false, 0},
                                         {30001, std::nullopt, false, 30001},
                                         {60000, std::nullopt, true, 0},
                                         {-5, std::nullopt, false, 0},
                                         {95000, 100000, false, 0},
                                         {94999, 100000, false, 94999},
                                         {94999, 0, false, 94999},
                                         {94999, -100000, false, 94999},
                                         {kMax, kMax, false, 0},
                                         {kMax - 1000, kMax, false, 0},
                                         {kMax / 100 * 94, kMax, false, kMax / 100 * 94}}) {
    SCOPED_TRACE(c.position);
    auto r = record("k", c.position);
    r.duration_ms = c.duration;
    r.finished = c.finished;
    Status st;
    EXPECT_EQ(api().hostbind_player_fn_method_mediastore_resume_position(call(), value_buf(r), &st), c.resume);
    EXPECT_EQ(st.code(), 0);
  }
}

TEST_F(MediaStoreAbiTest, MediaIdentityPrefersTheKeyAndFingerprintsOtherwise) {
  Status st;
  const std::string missing = (dir_ / "missing.mkv").string();
  EXPECT_EQ(take_text(api().hostbind_player_fn_method_mediastore_media_identity(
                call(), to_buf(missing), value_buf(std::optional<std::string>("")), &st)),
            "external:");
  EXPECT_EQ(take_text(api().hostbind_player_fn_func_external_media_identity(to_buf(std::string(" K ")), &st)),
            "external: K ");
  EXPECT_EQ(st.code(), 0);
  Status absent;
  api().hostbind_player_fn_method_mediastore_media_identity(call(), to_buf(missing),
                                                            value_buf(std::optional<std::string>()), &absent);
  EXPECT_EQ(absent.store_error(), "No such file or directory (os error 2)");
  testing_support::writeFile(dir_ / "empty.mkv", "");
  // SHA-256 of eight zero bytes: the size of an empty file and nothing else.
  EXPECT_EQ(take_text(api().hostbind_player_fn_method_mediastore_media_identity(
                call(), to_buf((dir_ / "empty.mkv").string()), value_buf(std::optional<std::string>()), &st)),
            "local:af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");
}

// Each malformed argument: status 2 naming it, no store operation, the file as it was.
TEST_F(MediaStoreAbiTest, MalformedArgumentsAreRefusedAndTouchNothing) {
  Status st;
  api().hostbind_player_fn_method_mediastore_record_progress(call(), value_buf(record("kept")), &st);
  ASSERT_EQ(st.code(), 0);
  const Bytes good = zandrel::ffi::encode(record("new"));
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes boolean = good;
  const size_t finished_at = 4 + 3 + 4 + 14 + 8 + 1;  // key "new", path "/media/new.mkv", position, absent duration
  ASSERT_EQ(boolean[finished_at], 0);
  boolean[finished_at] = 2;
  Bytes negative = good;
  negative[0] = 0xFF;
  Bytes utf8 = good;
  utf8[4] = 0xC0;
  Bytes tag = good;
  tag[finished_at - 1] = 2;
  Bytes cut(good.begin(), good.end() - 1);
  struct Case {
    Bytes bytes;
    std::string reason;
  };
  for (const auto& [bytes, reason] : std::vector<Case>{{trailing, "junk data left in buffer"},
                                                       {boolean, "unexpected byte for Boolean"},
                                                       {negative, "negative length"},
                                                       {utf8, "invalid utf-8"},
                                                       {tag, "unexpected tag byte for Option"},
                                                       {cut, "not enough bytes"}}) {
    SCOPED_TRACE(reason);
    Status bad;
    api().hostbind_player_fn_method_mediastore_record_progress(call(), to_buf(bytes), &bad);
    ASSERT_EQ(bad.code(), 2);
    std::string message = bad.message();
    EXPECT_NE(message.find("Failed to convert arg 'entry'"), std::string::npos) << message;
    EXPECT_NE(message.find(reason), std::string::npos) << message;
    Status resume;
    EXPECT_EQ(api().hostbind_player_fn_method_mediastore_resume_position(call(), to_buf(bytes), &resume), 0);
    EXPECT_EQ(resume.code(), 2);
  }
  Status text;
  api().hostbind_player_fn_method_mediastore_save_setting(call(), to_buf(std::string("k")),
                                                          to_buf(std::string("\"\xFF\"")), &text);
  EXPECT_EQ(text.code(), 2);
  EXPECT_NE(text.message().find("'value_json'"), std::string::npos);
  Status option;
  api().hostbind_player_fn_method_mediastore_forget_history(call(), to_buf(Bytes{2}), &option);
  EXPECT_EQ(option.code(), 2);
  EXPECT_NE(option.message().find("'identity_key'"), std::string::npos);
  Status list;
  api().hostbind_player_fn_method_mediastore_create_playlist(call(), to_buf(std::string("t")),
                                                             to_buf(Bytes{0, 0, 0, 1, 0, 0, 0, 5, 'a'}), &list);
  EXPECT_EQ(list.code(), 2);
  EXPECT_NE(list.message().find("'paths'"), std::string::npos);
  EXPECT_EQ(count(db_, "SELECT count(*) FROM watch_progress"), 1);
  EXPECT_EQ(count(db_, "SELECT count(*) FROM media_file"), 1);
  EXPECT_EQ(count(db_, "SELECT count(*) FROM setting"), 0);
  EXPECT_EQ(count(db_, "SELECT count(*) FROM playlist"), 0);
}

TEST_F(MediaStoreAbiTest, InvalidJsonAndFailingWritesAreStoreErrorsThatChangeNothing) {
  Status json;
  api().hostbind_player_fn_method_mediastore_save_setting(call(), to_buf(std::string("k")), to_buf(std::string("[1,]")),
                                                          &json);
  EXPECT_EQ(json.store_error(), "trailing comma at line 1 column 4");
  sqlite3* raw = nullptr;
  sqlite3_open(db_.c_str(), &raw);
  sqlite3_exec(
      raw, "CREATE TRIGGER refuse BEFORE INSERT ON watch_progress BEGIN SELECT RAISE(ABORT,'refused by test'); END;",
      nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  Status write;
  api().hostbind_player_fn_method_mediastore_record_progress(call(), value_buf(record("z")), &write);
  EXPECT_EQ(write.store_error(), "refused by test");
  EXPECT_EQ(count(db_, "SELECT count(*) FROM media_file"), 0);
  EXPECT_EQ(count(db_, "SELECT count(*) FROM setting"), 0);
}

// The host drops its last reference while another thread's call holds the one it was given:
// the call completes, and the connection closes when it returns.
TEST_F(MediaStoreAbiTest, TheLastReferenceMayGoWhileACallRuns) {
  sqlite3* raw = nullptr;
  sqlite3_open(db_.c_str(), &raw);
  sqlite3_busy_timeout(raw, 5000);
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  uint64_t for_call = call();
  int code = -1;
  std::thread writer([&] {
    Status st;
    api().hostbind_player_fn_method_mediastore_record_progress(for_call, value_buf(record("late")), &st);
    code = st.code();
  });
  release(store_);  // the host's own reference goes while the call waits for the lock
  store_ = 0;
  ASSERT_EQ(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  writer.join();
  EXPECT_EQ(code, 0);
  sqlite3_close(raw);
  // The last connection closed checkpoints and removes the journal.
  EXPECT_FALSE(std::filesystem::exists(db_.string() + "-wal"));
  EXPECT_EQ(count(db_, "SELECT count(*) FROM watch_progress"), 1);
}

}  // namespace
