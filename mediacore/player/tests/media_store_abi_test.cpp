// The media store through its C exports, as a host program uses it: statuses and the
// StoreError wire form, records across the boundary, malformed argument buffers, references
// that go while a call runs, failing writes, and two stores syncing through one folder.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "store_host.h"
#include "zandrel/shared/store.h"
#include "zandrel/shared/sync_document.h"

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

// Recent history is written into the host's buffer straight from the rows: each item must be
// the very bytes the record of that row encodes to, whatever form its track columns were stored
// in (this version's, or another writer's that the general reader takes), and a row that cannot
// be read fails the call as it fails the single item.
TEST_F(MediaStoreAbiTest, RecentHistoryIsTheWireFormOfEachRowsRecord) {
  using T = pl::TrackPreference;
  const auto stored = [](const T& t) {
    return zandrel::storage::write_track_preference_json(
        zandrel::storage::TrackPreference{t.language, t.title, t.codec, t.stream_index});
  };
  struct Row {
    std::optional<std::string> audio, subtitle;  // the stored texts (none: NULL)
    std::optional<T> want_audio, want_subtitle;
  };
  const T main{"en", "Main", "aac", 1}, signs{std::nullopt, "Signs", std::nullopt, std::nullopt};
  const T wide{"zh", "主音轨 \xF0\x9F\x8E\xAC", "", -123456789012345678}, edge{"", "", "opus", kMax};
  const T escaped{"de", "Main \"mix\" \\ \n\x01", "ac3", 0};
  const std::vector<Row> rows = {
      {stored(main), stored(signs), main, signs},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {stored(wide), std::nullopt, wide, std::nullopt},
      {std::nullopt, stored(edge), std::nullopt, edge},
      {stored(escaped), stored(escaped), escaped, escaped},
      {R"(["en","t","ac3",2])", R"(["en","t"])", T{"en", "t", "ac3", 2}, T{"en", "t", std::nullopt, std::nullopt}},
      {R"( {"stream_index":3,"x":[1],"title":"t","language":"e\u006e"})", R"({"title":"t","codec":null})",
       T{"en", "t", std::nullopt, 3}, T{std::nullopt, "t", std::nullopt, std::nullopt}},
  };
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* file = nullptr;
    sqlite3_stmt* row = nullptr;
    sqlite3_prepare_v2(raw, "INSERT INTO media_file (identity_key,path) VALUES (?1,?2)", -1, &file, nullptr);
    sqlite3_prepare_v2(raw,
                       "INSERT INTO watch_progress (identity_key,path,position_ms,duration_ms,finished,audio_track,"
                       "subtitle_track,sub_delay_ms,audio_delay_ms,updated_ms) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
                       -1, &row, nullptr);
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::string key = "external:r" + std::to_string(i), path = "/media/r" + std::to_string(i) + ".mkv";
      sqlite3_bind_text(file, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(file, 2, path.c_str(), -1, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(file), SQLITE_DONE);
      sqlite3_reset(file);
      sqlite3_bind_text(row, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(row, 2, path.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(row, 3, 1000 * static_cast<int64_t>(i));
      if (i % 2) {
        sqlite3_bind_null(row, 4);
      } else {
        sqlite3_bind_int64(row, 4, kMax);
      }
      sqlite3_bind_int64(row, 5, static_cast<int64_t>(i % 2));
      for (int c : {6, 7}) {
        const auto& text = c == 6 ? rows[i].audio : rows[i].subtitle;
        if (text) {
          sqlite3_bind_text(row, c, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
        } else {
          sqlite3_bind_null(row, c);
        }
      }
      sqlite3_bind_int64(row, 8, -40 * static_cast<int64_t>(i));
      sqlite3_bind_int64(row, 9, 2000);
      sqlite3_bind_int64(row, 10, 1700000000000 + static_cast<int64_t>(i));
      ASSERT_EQ(sqlite3_step(row), SQLITE_DONE) << sqlite3_errmsg(raw);
      sqlite3_reset(row);
    }
    sqlite3_finalize(file);
    sqlite3_finalize(row);
    sqlite3_close_v2(raw);
  }
  const auto item = [&](size_t i) {
    Status st;
    auto h = take_value<std::optional<zs::HistoryItem>>(
        api().hostbind_player_fn_method_mediastore_history_item(call(), to_buf("external:r" + std::to_string(i)), &st));
    EXPECT_EQ(st.code(), 0) << st.message();
    return h.value_or(zs::HistoryItem{});
  };
  std::vector<zs::HistoryItem> newest_first;
  for (size_t i = rows.size(); i-- > 0;) {
    SCOPED_TRACE(i);
    newest_first.push_back(item(i));
    EXPECT_EQ(newest_first.back().progress.audio_track, rows[i].want_audio);
    EXPECT_EQ(newest_first.back().progress.subtitle_track, rows[i].want_subtitle);
  }
  for (uint32_t limit : {0u, 1u, 3u, 1000u}) {
    SCOPED_TRACE(limit);
    Status st;
    const Bytes got = take(api().hostbind_player_fn_method_mediastore_recent_history(call(), limit, &st));
    ASSERT_EQ(st.code(), 0) << st.message();
    const std::vector<zs::HistoryItem> want(newest_first.begin(),
                                            newest_first.begin() + std::min<size_t>(limit, newest_first.size()));
    EXPECT_EQ(got, zandrel::ffi::encode(want));
  }

  // A row that cannot be read: the call fails as the item does, with nothing handed over; put
  // right, the row reads again.
  const auto exec = [&](const std::string& sql) {
    sqlite3* raw = nullptr;
    sqlite3_open(db_.c_str(), &raw);
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close_v2(raw);
  };
  const std::string where = " WHERE identity_key='external:r3'";
  const std::vector<std::pair<std::string, std::string>> faults = {
      {"audio_track='{\"title\":7}'", "audio_track=NULL"},
      {"audio_track='{\"language\":\"en\",\"title\":\"t\",\"stream_index\":01}'", "audio_track=NULL"},
      {"position_ms='soon'", "position_ms=3000"},
      {"subtitle_track=x'00'", "subtitle_track='" + stored(edge) + "'"},
      {"identity_key=NULL", "identity_key='external:r3'"},
  };
  for (const auto& [fault, repair] : faults) {
    SCOPED_TRACE(fault);
    exec("UPDATE watch_progress SET " + fault + where);
    Status one, all;
    EXPECT_EQ(take(api().hostbind_player_fn_method_mediastore_recent_history(call(), 1, &one)),
              zandrel::ffi::encode(std::vector<zs::HistoryItem>{newest_first[0]}));  // the newest row reads
    EXPECT_EQ(take(api().hostbind_player_fn_method_mediastore_recent_history(call(), 1000, &all)), Bytes{});
    const std::string message = all.store_error();
    EXPECT_FALSE(message.empty());
    if (fault.rfind("identity_key", 0) != 0) {
      Status single;
      take(
          api().hostbind_player_fn_method_mediastore_history_item(call(), to_buf(std::string("external:r3")), &single));
      EXPECT_EQ(single.store_error(), message);
    }
    exec("UPDATE watch_progress SET " + repair + (fault.rfind("identity_key", 0) == 0 ? " WHERE rowid=4" : where));
    Status st;
    EXPECT_EQ(take(api().hostbind_player_fn_method_mediastore_recent_history(call(), 1000, &st)),
              zandrel::ffi::encode(newest_first));
  }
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

// Two devices' stores: a file A plays, the same content scanned on B at another path.
class MediaStoreSyncAbiTest : public StoreFixture {
 protected:
  const std::string a_id_ = "device-A-0000001";
  const std::string b_id_ = "device-B-0000001";

  void SetUp() override {
    StoreFixture::SetUp();
    b_ = open_store(dir_ / "b.db");
    std::string body(300000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + i / 509);
    path_a_ = (dir_ / "a" / "show" / "e01.mkv").string();
    path_b_ = (dir_ / "b" / "lib" / "e01.mkv").string();
    testing_support::writeFile(path_a_, body);
    testing_support::writeFile(path_b_, body);
    std::filesystem::create_directories(sync_);
    Status st;
    key_ = take_text(api().hostbind_player_fn_method_mediastore_media_identity(
        call(), to_buf(path_a_), value_buf(std::optional<std::string>()), &st));
    auto r = record(key_, 120000);
    r.path = path_a_;
    api().hostbind_player_fn_method_mediastore_record_progress(call(), value_buf(r), &st);
    api().hostbind_player_fn_method_mediastore_add_library_folder(clone(b_), to_buf((dir_ / "b" / "lib").string()),
                                                                  value_buf(std::optional<Bytes>()), &st);
    api().hostbind_player_fn_method_mediastore_scan_library(clone(b_), &st);
    ASSERT_EQ(st.code(), 0) << st.message();
    // B's term in the folder scope of its copy.
    api().hostbind_player_fn_method_mediastore_save_glossary_entry(
        clone(b_), value_buf(zs::GlossaryEntry{0, scope_b(), "Tokyo", "T", true, 0}), &st);
    ASSERT_EQ(st.code(), 0) << st.message();
  }
  void TearDown() override {
    if (b_) release(b_);
    StoreFixture::TearDown();
  }
  static std::string folder_scope(const std::string& file) {
    std::string parent = std::filesystem::path(file).parent_path().string();
    for (char& c : parent) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "directory:" + parent;
  }
  std::string scope_a() const { return folder_scope(path_a_); }
  std::string scope_b() const { return folder_scope(path_b_); }

  zs::SyncChanges sync(uint64_t store, const std::string& device) {
    Status st;
    auto c = take_value<zs::SyncChanges>(api().hostbind_player_fn_method_mediastore_sync_folder(
        clone(store), to_buf(sync_.string()), to_buf(device), &st));
    EXPECT_EQ(st.code(), 0) << st.message();
    return c;
  }
  std::optional<zs::HistoryItem> item(uint64_t store) {
    Status st;
    return take_value<std::optional<zs::HistoryItem>>(
        api().hostbind_player_fn_method_mediastore_history_item(clone(store), to_buf(key_), &st));
  }
  std::vector<zs::GlossaryEntry> entries(uint64_t store, const std::string& scope) {
    Status st;
    return take_value<std::vector<zs::GlossaryEntry>>(
        api().hostbind_player_fn_method_mediastore_glossary_entries(clone(store), to_buf(scope), &st));
  }
  Bytes exported(uint64_t store, const std::string& device) {
    Status st;
    Bytes out =
        take_value<Bytes>(api().hostbind_player_fn_method_mediastore_export_sync(clone(store), to_buf(device), &st));
    EXPECT_EQ(st.code(), 0) << st.message();
    return out;
  }

  uint64_t b_ = 0;
  std::string path_a_, path_b_, key_;
  std::filesystem::path sync_ = dir_ / "sync";
};

TEST_F(MediaStoreSyncAbiTest, AFolderCarriesPositionsTermsAndRemovalsBetweenTwoStores) {
  const int64_t played_at = item(store_)->updated_ms;
  EXPECT_EQ(sync(store_, a_id_), (zs::SyncChanges{0, 0, 1, 0}));
  EXPECT_EQ(sync(b_, b_id_), (zs::SyncChanges{1, 0, 0, 1}));
  // B resumes its own copy where A stopped, at A's time.
  auto on_b = item(b_);
  ASSERT_TRUE(on_b);
  EXPECT_EQ(on_b->progress.path, path_b_);
  EXPECT_EQ(on_b->progress.position_ms, 120000);
  EXPECT_EQ(on_b->updated_ms, played_at);
  // B's term reaches the folder scope of A's copy.
  EXPECT_EQ(sync(store_, a_id_), (zs::SyncChanges{0, 1, 1, 0}));
  auto on_a = entries(store_, scope_a());
  ASSERT_EQ(on_a.size(), 1u);
  EXPECT_EQ(on_a[0].source, "Tokyo");
  // Removed on A, gone on B.
  Status st;
  api().hostbind_player_fn_method_mediastore_remove_glossary_entry(call(), to_buf(scope_a()), on_a[0].id, &st);
  EXPECT_EQ(sync(store_, a_id_), (zs::SyncChanges{0, 0, 1, 1}));
  EXPECT_EQ(sync(b_, b_id_), (zs::SyncChanges{0, 1, 1, 1}));
  EXPECT_TRUE(entries(b_, scope_b()).empty());
  // Nothing is left to learn.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(sync(store_, a_id_), (zs::SyncChanges{0, 0, 1, 1}));
    EXPECT_EQ(sync(b_, b_id_), (zs::SyncChanges{0, 0, 1, 1}));
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(sync_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"zandrel-" + a_id_ + ".json", "zandrel-" + b_id_ + ".json"}));
}

// The exchange elsewhere merges both exports; completing it leaves the state a folder round does.
TEST_F(MediaStoreSyncAbiTest, CompletingAnExchangeAppliesItsMergeAndCountsWhatWasSent) {
  namespace zst = zandrel::storage;
  const Bytes from_a = exported(store_, a_id_);
  const Bytes from_b = exported(b_, b_id_);
  const auto parse = [](const Bytes& b) {
    return zst::parse_sync_snapshot(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  };
  std::vector<zst::SyncSnapshot> both;
  both.push_back(parse(from_a));
  both.push_back(parse(from_b));
  const std::string merged = zst::encode_sync_snapshot(zst::merge_sync_snapshots(b_id_, std::move(both)));
  const Bytes merged_bytes(merged.begin(), merged.end());
  Status bad;
  api().hostbind_player_fn_method_mediastore_complete_sync(clone(b_), value_buf(merged_bytes),
                                                           value_buf(Bytes{'{', '}'}), &bad);
  EXPECT_EQ(bad.store_error().find("missing field"), 0u);
  EXPECT_FALSE(item(b_));
  Status st;
  auto done = take_value<zs::SyncChanges>(api().hostbind_player_fn_method_mediastore_complete_sync(
      clone(b_), value_buf(merged_bytes), value_buf(merged_bytes), &st));
  EXPECT_EQ(done, (zs::SyncChanges{1, 0, 1, 1}));
  EXPECT_EQ(item(b_)->updated_ms, item(store_)->updated_ms);
  EXPECT_EQ(item(b_)->progress.path, path_b_);
  auto on_a = take_value<zs::SyncChanges>(api().hostbind_player_fn_method_mediastore_complete_sync(
      call(), value_buf(merged_bytes), value_buf(from_a), &st));
  EXPECT_EQ(on_a, (zs::SyncChanges{0, 1, 1, 0}));
  EXPECT_EQ(entries(store_, scope_a()).size(), 1u);
  // merge_sync publishes nothing; its counts are four big-endian 64-bit values.
  const Bytes wire = take(api().hostbind_player_fn_method_mediastore_merge_sync(call(), value_buf(merged_bytes), &st));
  EXPECT_EQ(wire, Bytes(32, 0));
  EXPECT_EQ(st.code(), 0);
}

TEST_F(MediaStoreAbiTest, ServerIdentitiesCrossTheBoundaryAndBadOnesAreRefused) {
  const zs::SyncServerIdentity good{"external:a", "plex", "srv", "item", std::string("series"), "media:show"};
  Status st;
  api().hostbind_player_fn_method_mediastore_associate_sync_server(call(), value_buf(good), &st);
  EXPECT_EQ(st.code(), 0) << st.message();
  EXPECT_EQ(count(db_, "SELECT count(*) FROM sync_remote_identity WHERE series_id='series'"), 1);
  Status invalid;
  auto bad = good;
  bad.kind = "webdav";
  api().hostbind_player_fn_method_mediastore_associate_sync_server(call(), value_buf(bad), &invalid);
  EXPECT_EQ(invalid.store_error(), "Invalid sync media identity");
  // The optional series id's tag byte 2: refused by the binding, naming the argument.
  Bytes wire = zandrel::ffi::encode(good);
  const size_t tag_at = 4 + 10 + 4 + 4 + 4 + 3 + 4 + 4;
  ASSERT_EQ(wire[tag_at], 1);
  wire[tag_at] = 2;
  Status tag;
  api().hostbind_player_fn_method_mediastore_associate_sync_server(call(), to_buf(wire), &tag);
  EXPECT_EQ(tag.code(), 2);
  EXPECT_NE(tag.message().find("'server'"), std::string::npos);
  EXPECT_EQ(count(db_, "SELECT count(*) FROM sync_remote_identity"), 1);
  // Bad documents and a missing folder are store errors.
  Status json;
  api().hostbind_player_fn_method_mediastore_merge_sync(call(), value_buf(Bytes{'['}), &json);
  EXPECT_NE(json.store_error().find(" at line 1 column "), std::string::npos);
  Status folder;
  api().hostbind_player_fn_method_mediastore_sync_folder(call(), to_buf((dir_ / "none").string()),
                                                         to_buf(std::string("device-A-0000001")), &folder);
  EXPECT_EQ(folder.store_error(), "No such file or directory (os error 2)");
  Status device;
  api().hostbind_player_fn_method_mediastore_export_sync(call(), to_buf(std::string("short")), &device);
  EXPECT_EQ(device.store_error(), "Invalid Zandrel sync snapshot");
}

}  // namespace
