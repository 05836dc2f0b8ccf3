// Opening a store file: the schema a new file gets, migrations of older files, refusal of newer
// ones without touching them, the triggers on this SQLite, and two processes at once.
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "common/child_process.h"
#include "common/temp_dir.h"
#include "store_test_support.h"
#include "zandrel/shared/store.h"

namespace st = zandrel::storage;
using store_test::file_bytes;
using store_test::Raw;
using store_test::schema_of;

namespace {

std::string open_failure(const std::filesystem::path& p) {
  try {
    st::Store::open(p.string());
  } catch (const st::StoreFailure& e) {
    return e.what();
  }
  return "opened";
}

// A version-1 file as the first release wrote it: the base tables only.
void write_version_one(const std::filesystem::path& p, const std::string& extra = "") {
  Raw r(p);
  r.exec(
      "CREATE TABLE media_file (identity_key TEXT PRIMARY KEY, path TEXT NOT NULL);"
      "CREATE TABLE subtitle_cache (cache_key TEXT NOT NULL, language TEXT NOT NULL, cues TEXT NOT NULL, "
      "PRIMARY KEY (cache_key, language));"
      "CREATE TABLE library_item (folder_id INTEGER NOT NULL, path TEXT NOT NULL, identity_key TEXT NOT NULL, size "
      "INTEGER NOT NULL, modified_ns TEXT, PRIMARY KEY (folder_id, path));"
      "PRAGMA user_version = 1;" +
      extra);
}

TEST(StoreOpenTest, ANewFileGetsTheWholeSchemaAndASecondOpenChangesNothing) {
  testing_support::TempDir dir;
  const auto db = dir / "media.db";
  st::Store::open(db.string());
  {
    Raw r(db);
    EXPECT_EQ(r.number("PRAGMA user_version"), 1);
    EXPECT_EQ(r.rows("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(r.rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
              "ai_glossary|ai_storage_migration|library_folder|library_item|media_file|playlist|playlist_item|"
              "setting|subtitle_cache|subtitle_lru|subtitle_payload|subtitle_quota|sync_file_fingerprint|"
              "sync_glossary_deleted|sync_remote_identity|watch_progress");
    EXPECT_EQ(r.rows("SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
              "library_item_identity|subtitle_lru_order|watch_progress_recent");
    EXPECT_EQ(r.rows("SELECT name FROM sqlite_master WHERE type='trigger' ORDER BY name"),
              "subtitle_cache_lru_delete|subtitle_cache_lru_insert|subtitle_cache_lru_update|"
              "subtitle_payload_lru_delete|subtitle_payload_lru_insert|subtitle_payload_lru_update|"
              "sync_capture_glossary_deletion|sync_capture_glossary_rename|sync_clear_glossary_insert|"
              "sync_clear_glossary_update");
    EXPECT_EQ(r.rows("SELECT name,version FROM ai_storage_migration ORDER BY name"), "glossary,1|subtitle_lru,1");
    EXPECT_EQ(r.rows("SELECT * FROM subtitle_quota"), "1,1073741824,0");
  }
  const std::string schema = schema_of(db);
  const std::string bytes = file_bytes(db);
  st::Store::open(db.string());
  EXPECT_EQ(schema_of(db), schema);
  EXPECT_EQ(file_bytes(db), bytes);
  EXPECT_EQ(Raw(db).number("SELECT count(*) FROM ai_storage_migration"), 2);
}

TEST(StoreOpenTest, PathsThatCannotBeOpenedFailAndCreateNothing) {
  testing_support::TempDir dir;
  const auto missing = dir / "no-such-folder" / "media.db";
  EXPECT_EQ(open_failure(missing), "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
  EXPECT_EQ(open_failure(std::string("a\0b", 3)), "the database path contains a NUL character");
  testing_support::writeFile(dir / "text.db", std::string(4096, 'x'));
  EXPECT_EQ(open_failure(dir / "text.db"), "file is not a database");
  EXPECT_EQ(file_bytes(dir / "text.db"), std::string(4096, 'x'));
}

// A name in SQLite's URI form is a file of that name, never a URI with options.
TEST(StoreOpenTest, AHostPathIsAPlainFileNameEvenInUriForm) {
  testing_support::TempDir dir;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::string failure;
  try {
    st::Store::open("file:media.db?mode=ro&vfs=unix-none");
  } catch (const st::StoreFailure& e) {
    failure = e.what();
  }
  std::filesystem::current_path(cwd);
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "file:media.db?mode=ro&vfs=unix-none"));
  EXPECT_FALSE(std::filesystem::exists(dir / "media.db"));
}

// A newer or foreign file is refused and stays byte for byte as it was (not even switched to WAL).
TEST(StoreOpenTest, UnsupportedVersionsAreRefusedAndTheFileIsUntouched) {
  testing_support::TempDir dir;
  const auto newer = dir / "newer.db";
  Raw(newer).exec("CREATE TABLE t (x); PRAGMA user_version = 2;");
  const auto registry = dir / "registry.db";
  write_version_one(registry,
                    "CREATE TABLE ai_storage_migration (name TEXT PRIMARY KEY, version INTEGER NOT NULL);"
                    "INSERT INTO ai_storage_migration VALUES ('subtitle_lru',2);");
  const auto negative = dir / "negative.db";
  Raw(negative).exec("CREATE TABLE t (x); PRAGMA user_version = -7;");
  for (const auto& [path, text] : {std::pair{newer, "unsupported database schema version 2"},
                                   std::pair{registry, "unsupported database schema version 2"},
                                   std::pair{negative, "unsupported database schema version -7"}}) {
    SCOPED_TRACE(path.filename().string());
    const std::string before = file_bytes(path);
    EXPECT_EQ(open_failure(path), text);
    EXPECT_EQ(file_bytes(path), before);
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
  }
}

TEST(StoreOpenTest, AVersionOneFileGainsTheFeaturesAndItsCuesAreAccounted) {
  testing_support::TempDir dir;
  const auto db = dir / "old.db";
  write_version_one(db,
                    "INSERT INTO subtitle_cache VALUES ('k1','en','[]');"
                    "INSERT INTO subtitle_cache VALUES ('k2','ja','[\"字幕\"]');");
  st::Store::open(db.string());
  Raw r(db);
  EXPECT_EQ(r.rows("SELECT kind,cache_key,language,size_bytes,last_accessed_ms FROM subtitle_lru ORDER BY cache_key"),
            "0,k1,en,2,0|0,k2,ja,10,0");
  EXPECT_EQ(r.number("SELECT count(*) FROM sqlite_master WHERE type='table'"), 11);  // 3 base + 8 features
  EXPECT_EQ(r.rows("SELECT name FROM ai_storage_migration ORDER BY name"), "glossary|subtitle_lru");
}

// The accounting migration fails at a table that already exists: the whole schema step goes.
TEST(StoreOpenTest, AMigrationFailingHalfwayLeavesNothing) {
  testing_support::TempDir dir;
  const auto db = dir / "half.db";
  write_version_one(db, "CREATE TABLE subtitle_payload (x);");
  const std::string before = schema_of(db);
  EXPECT_EQ(open_failure(db), "table subtitle_payload already exists");
  EXPECT_EQ(schema_of(db), before);
  EXPECT_EQ(Raw(db).number("SELECT count(*) FROM sqlite_master WHERE name='ai_storage_migration'"), 0);
}

TEST(StoreOpenTest, TriggersStampAccountAndKeepTombstonesOnThisSqlite) {
  testing_support::TempDir dir;
  const auto db = dir / "t.db";
  auto store = st::Store::open(db.string());
  // The connection's own unixepoch answers 'subsec' (3.40's built-in gives NULL).
  auto now = store->locked([](st::Connection& c) {
    st::Statement s = c.prepare("SELECT CAST(unixepoch('subsec')*1000 AS INTEGER), unixepoch()");
    s.step();
    return std::pair{s.i64(0), s.i64(1)};
  });
  EXPECT_NEAR(static_cast<double>(now.first), static_cast<double>(st::wall_clock_ms()), 5000.0);
  EXPECT_NEAR(static_cast<double>(now.second), static_cast<double>(st::wall_clock_ms() / 1000), 5.0);
  auto run = [&](const char* sql) { store->locked([&](st::Connection& c) { c.exec(sql); }); };
  Raw r(db);
  auto stamp = [&](const std::string& key) {
    return r.number("SELECT last_accessed_ms FROM subtitle_lru WHERE cache_key='" + key + "'");
  };
  // Two rows in one statement: within one millisecond, yet strictly growing stamps.
  run("INSERT INTO subtitle_cache VALUES ('a','en','Ã©'),('b','en','xy');");
  EXPECT_GE(stamp("a"), now.first);
  EXPECT_GE(stamp("b") - stamp("a"), 1);
  EXPECT_EQ(r.number("SELECT accessed_ms FROM subtitle_quota"), stamp("b"));
  run("INSERT INTO subtitle_payload VALUES ('p','en',x'0102');");
  run("UPDATE subtitle_cache SET cues='longer' WHERE cache_key='a';");
  EXPECT_GE(stamp("a") - stamp("p"), 1);
  run("DELETE FROM subtitle_cache WHERE cache_key='b';");
  EXPECT_EQ(r.rows("SELECT kind,cache_key,size_bytes FROM subtitle_lru ORDER BY kind,cache_key"), "0,a,6|1,p,2");
  run("INSERT INTO ai_glossary VALUES (1,'s','k','K','T',1,100);"
      "DELETE FROM ai_glossary WHERE id=1;"
      "INSERT INTO ai_glossary VALUES (2,'s','old','Old','T',1,100);"
      "UPDATE ai_glossary SET source_key='new', source='New', updated_ms=200 WHERE id=2;");
  EXPECT_GE(r.number("SELECT deleted_ms FROM sync_glossary_deleted WHERE source_key='k'"), now.first);
  EXPECT_EQ(r.rows("SELECT source,deleted_ms FROM sync_glossary_deleted WHERE source_key='old'"), "Old,200");
  // A later write of a deleted term clears its tombstone; an earlier one keeps it.
  run("INSERT INTO ai_glossary VALUES (3,'s','old','Old','T',1,150);");
  EXPECT_EQ(r.number("SELECT count(*) FROM sync_glossary_deleted WHERE source_key='old'"), 1);
  run("UPDATE ai_glossary SET updated_ms=250 WHERE id=3;");
  EXPECT_EQ(r.number("SELECT count(*) FROM sync_glossary_deleted WHERE source_key='old'"), 0);
}

TEST(StoreOpenTest, TwoProcessesOpeningOneOldFileAtOnceBothSucceed) {
  testing_support::TempDir dir;
  const auto db = dir / "shared.db";
  write_version_one(db, "INSERT INTO subtitle_cache VALUES ('k','en','[]');");
  testing_support::ChildProcess a({ZANDREL_STORE_OPEN_CHILD, db.string()});
  testing_support::ChildProcess b({ZANDREL_STORE_OPEN_CHILD, db.string()});
  ASSERT_TRUE(a.waitForLine("ready", std::chrono::seconds(30)));
  ASSERT_TRUE(b.waitForLine("ready", std::chrono::seconds(30)));
  a.write("go\n");
  b.write("go\n");
  EXPECT_EQ(a.readLine(std::chrono::seconds(30)).value_or("none"), "opened");
  EXPECT_EQ(b.readLine(std::chrono::seconds(30)).value_or("none"), "opened");
  EXPECT_EQ(a.wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(b.wait(std::chrono::seconds(30)), 0);
  Raw r(db);
  EXPECT_EQ(r.rows("SELECT cache_key,size_bytes FROM subtitle_lru"), "k,2");
  EXPECT_EQ(r.number("SELECT count(*) FROM ai_storage_migration"), 2);
}

}  // namespace
