// The one real wait of the store's tests: a write blocked by another connection's lock gives
// up after the 5 s busy timeout, with nothing changed.
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/temp_dir.h"
#include "store_host.h"

using namespace store_host;

TEST(MediaStoreBusyTest, AWriteBlockedByAnotherConnectionFailsAfterFiveSeconds) {
  testing_support::TempDir dir;
  const auto db = dir / "media.db";
  uint64_t store = open_store(db);
  sqlite3* raw = nullptr;
  sqlite3_open(db.c_str(), &raw);
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto start = std::chrono::steady_clock::now();
  Status st;
  api().hostbind_player_fn_method_mediastore_record_progress(clone(store), value_buf(record("k")), &st);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(st.store_error(), "database is locked");
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  ASSERT_EQ(sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(raw, "SELECT (SELECT count(*) FROM media_file) + (SELECT count(*) FROM watch_progress)", -1, &s,
                     nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(s, 0), 0);
  sqlite3_finalize(s);
  sqlite3_close(raw);
  // The store works again once the lock is gone.
  Status again;
  api().hostbind_player_fn_method_mediastore_record_progress(clone(store), value_buf(record("k")), &again);
  EXPECT_EQ(again.code(), 0);
  release(store);
}

// Loads of the subtitle cache write the recency stamp, so they wait for the write lock as saves do.
TEST(MediaStoreBusyTest, SubtitleSavesAndLoadsBlockedByAnotherConnectionFailAndChangeNothing) {
  testing_support::TempDir dir;
  const auto db = dir / "media.db";
  uint64_t store = open_store(db);
  const auto key = [] { return to_buf(std::string("k")); };
  const auto format = [] { return to_buf(std::string("srt")); };
  Status saved;
  api().hostbind_player_fn_method_mediastore_save_downloaded_subtitle(clone(store), key(), format(),
                                                                      value_buf(Bytes{1, 2, 3}), &saved);
  ASSERT_EQ(saved.code(), 0);
  sqlite3* raw = nullptr;
  sqlite3_open(db.c_str(), &raw);
  const auto snapshot = [&] {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw,
                       "SELECT group_concat(hex(body)) || (SELECT group_concat(size_bytes||':'||last_accessed_ms) FROM "
                       "subtitle_lru) || (SELECT accessed_ms FROM subtitle_quota) FROM subtitle_payload",
                       -1, &s, nullptr);
    std::string out = sqlite3_step(s) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) : "";
    sqlite3_finalize(s);
    return out;
  };
  const std::string before = snapshot();
  ASSERT_NE(before.find("010203"), std::string::npos);
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto start = std::chrono::steady_clock::now();
  Status save;
  api().hostbind_player_fn_method_mediastore_save_downloaded_subtitle(clone(store), key(), format(),
                                                                      value_buf(Bytes{9}), &save);
  EXPECT_EQ(save.store_error(), "database is locked");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
  const auto second = std::chrono::steady_clock::now();
  Status load;
  take(api().hostbind_player_fn_method_mediastore_load_downloaded_subtitle(clone(store), key(), format(), &load));
  EXPECT_EQ(load.store_error(), "database is locked");
  EXPECT_GE(std::chrono::steady_clock::now() - second, std::chrono::milliseconds(4900));
  ASSERT_EQ(sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(snapshot(), before);
  sqlite3_close(raw);
  Status again;
  auto body = take_value<std::optional<Bytes>>(
      api().hostbind_player_fn_method_mediastore_load_downloaded_subtitle(clone(store), key(), format(), &again));
  EXPECT_EQ(body, (Bytes{1, 2, 3}));
  release(store);
}
