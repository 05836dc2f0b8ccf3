#include "zandrel/shared/store.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>
#include <sqlite3.h>
#include <thread>

namespace zandrel::storage {

namespace {

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

std::string sqlite_text(sqlite3* db, int rc) {
  const char* m = db ? sqlite3_errmsg(db) : nullptr;
  if (m && *m && std::string_view(m) != "not an error") return m;
  return "SQLite error " + std::to_string(rc) + ": " + sqlite3_errstr(rc);
}

// SQLite 3.40 answers unixepoch('subsec') with NULL: the connection gets its own unixepoch for
// the forms the schema uses, with milliseconds for 'subsec'. Other time values are refused
// rather than answered wrongly.
void unixepoch_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  bool subsec = false;
  for (int i = 0; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) {
      sqlite3_result_null(ctx);
      return;
    }
    std::string word;
    if (sqlite3_value_type(argv[i]) == SQLITE_TEXT) {
      const auto* t = sqlite3_value_text(argv[i]);
      for (int k = 0, n = sqlite3_value_bytes(argv[i]); k < n; ++k) {
        word.push_back(static_cast<char>(std::tolower(t[k])));
      }
    }
    if (word == "subsec" || word == "subsecond") {
      subsec = true;
    } else if (word != "now") {
      sqlite3_result_error(ctx, "unixepoch: only 'now' and 'subsec' are available", -1);
      return;
    }
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  if (!subsec) {
    sqlite3_result_int64(ctx, ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
    return;
  }
  // Seconds whose product with 1000 is never below the millisecond (truncation keeps it).
  double s = static_cast<double>(ms) / 1000.0;
  if (s * 1000.0 < static_cast<double>(ms)) s = std::nextafter(s, HUGE_VAL);
  sqlite3_result_double(ctx, s);
}

// A host path is a file name, never a URI: SQLite reads a name beginning "file:" as a URI with
// options (vfs, mode, immutable) when URI names are on, so such a name gets "./" in front.
std::string plain_path(std::string_view p) {
  if (p.substr(0, 5) == "file:") return "./" + std::string(p);
  return std::string(p);
}

const char* const kBaseSchema[] = {
    "CREATE TABLE media_file (identity_key TEXT PRIMARY KEY, path TEXT NOT NULL)",
    "CREATE TABLE watch_progress (identity_key TEXT PRIMARY KEY REFERENCES media_file(identity_key), path TEXT NOT "
    "NULL, position_ms INTEGER NOT NULL, duration_ms INTEGER, finished INTEGER NOT NULL, audio_track TEXT, "
    "subtitle_track TEXT, sub_delay_ms INTEGER NOT NULL, audio_delay_ms INTEGER NOT NULL, updated_ms INTEGER NOT "
    "NULL)",
    "CREATE INDEX watch_progress_recent ON watch_progress(updated_ms DESC)",
    "CREATE TABLE playlist (id INTEGER PRIMARY KEY, title TEXT NOT NULL)",
    "CREATE TABLE playlist_item (playlist_id INTEGER NOT NULL REFERENCES playlist(id) ON DELETE CASCADE, item_order "
    "INTEGER NOT NULL, path TEXT NOT NULL, PRIMARY KEY (playlist_id, item_order))",
    "CREATE TABLE library_folder (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, bookmark BLOB)",
    "CREATE TABLE library_item (folder_id INTEGER NOT NULL REFERENCES library_folder(id) ON DELETE CASCADE, path "
    "TEXT NOT NULL, identity_key TEXT NOT NULL REFERENCES media_file(identity_key), size INTEGER NOT NULL, "
    "modified_ns TEXT, PRIMARY KEY (folder_id, path))",
    "CREATE TABLE setting (key TEXT PRIMARY KEY, value_json TEXT NOT NULL)",
    "CREATE TABLE subtitle_cache (cache_key TEXT NOT NULL, language TEXT NOT NULL, cues TEXT NOT NULL, PRIMARY KEY "
    "(cache_key, language))",
};

const char* const kGlossaryMigration =
    "CREATE TABLE IF NOT EXISTS ai_storage_migration (name TEXT PRIMARY KEY, version INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS ai_glossary (id INTEGER PRIMARY KEY, scope_key TEXT NOT NULL, source_key TEXT NOT "
    "NULL, source TEXT NOT NULL, target TEXT NOT NULL, enabled INTEGER NOT NULL CHECK(enabled IN (0,1)), updated_ms "
    "INTEGER NOT NULL, UNIQUE(scope_key, source_key));"
    "INSERT OR IGNORE INTO ai_storage_migration VALUES ('glossary',1);";

const char* const kSubtitleLruTables =
    "CREATE TABLE subtitle_payload (cache_key TEXT NOT NULL, language TEXT NOT NULL, body BLOB NOT NULL, "
    "PRIMARY KEY(cache_key, language));"
    "CREATE TABLE subtitle_lru (kind INTEGER NOT NULL CHECK(kind IN (0,1)), cache_key TEXT NOT NULL, language TEXT "
    "NOT NULL, size_bytes INTEGER NOT NULL CHECK(size_bytes >= 0), last_accessed_ms INTEGER NOT NULL, "
    "PRIMARY KEY(kind, cache_key, language));"
    "CREATE INDEX subtitle_lru_order ON subtitle_lru(last_accessed_ms ASC, kind, cache_key, language);"
    "CREATE TABLE subtitle_quota (id INTEGER PRIMARY KEY CHECK(id=1), quota_bytes INTEGER NOT NULL, accessed_ms "
    "INTEGER NOT NULL DEFAULT 0);"
    "INSERT INTO subtitle_quota VALUES(1,1073741824,0);"
    "INSERT INTO subtitle_lru (kind,cache_key,language,size_bytes,last_accessed_ms) "
    "SELECT 0,cache_key,language,length(CAST(cues AS BLOB)),0 FROM subtitle_cache;";

std::string lru_trigger(const std::string& table, const std::string& column, int kind, const std::string& event) {
  const std::string k = std::to_string(kind);
  std::string head = "CREATE TRIGGER " + table + "_lru_" + event + " AFTER ";
  if (event == "delete") {
    return head + "DELETE ON " + table + " BEGIN DELETE FROM subtitle_lru WHERE kind=" + k +
           " AND cache_key=OLD.cache_key AND language=OLD.language; END";
  }
  return head + (event == "insert" ? "INSERT" : "UPDATE") + " ON " + table +
         " BEGIN UPDATE subtitle_quota SET accessed_ms=max(accessed_ms+1,CAST(unixepoch('subsec')*1000 AS INTEGER)) "
         "WHERE id=1; INSERT INTO subtitle_lru (kind,cache_key,language,size_bytes,last_accessed_ms) VALUES (" +
         k + ",NEW.cache_key,NEW.language,length(CAST(NEW." + column +
         " AS BLOB)),(SELECT accessed_ms FROM subtitle_quota WHERE id=1)) ON CONFLICT(kind,cache_key,language) DO "
         "UPDATE SET size_bytes=excluded.size_bytes,last_accessed_ms=excluded.last_accessed_ms; END";
}

const char* const kTombstoneUpsert =
    " ON CONFLICT(scope_key,source_key) DO UPDATE SET source=excluded.source,"
    "deleted_ms=max(sync_glossary_deleted.deleted_ms,excluded.deleted_ms); END;";

std::string sync_migration() {
  std::string ins = "INSERT INTO sync_glossary_deleted (scope_key,source_key,source,deleted_ms) VALUES ";
  std::string clear =
      " BEGIN DELETE FROM sync_glossary_deleted WHERE scope_key=NEW.scope_key AND source_key=NEW.source_key AND "
      "deleted_ms<NEW.updated_ms; END;";
  return "CREATE TABLE IF NOT EXISTS sync_file_fingerprint (path TEXT PRIMARY KEY, size INTEGER NOT NULL, modified "
         "TEXT NOT NULL, fingerprint TEXT NOT NULL, verification TEXT NOT NULL);"
         "CREATE TABLE IF NOT EXISTS sync_remote_identity (identity_key TEXT PRIMARY KEY, kind TEXT NOT NULL, "
         "server_id TEXT NOT NULL, item_id TEXT NOT NULL, series_id TEXT, glossary_scope TEXT NOT NULL);"
         "CREATE TABLE IF NOT EXISTS sync_glossary_deleted (scope_key TEXT NOT NULL, source_key TEXT NOT NULL, source "
         "TEXT NOT NULL, deleted_ms INTEGER NOT NULL, PRIMARY KEY(scope_key, source_key));"
         "CREATE TRIGGER IF NOT EXISTS sync_capture_glossary_deletion AFTER DELETE ON ai_glossary BEGIN " +
         ins +
         "(OLD.scope_key,OLD.source_key,OLD.source,max(OLD.updated_ms,CAST(ROUND(unixepoch('subsec')*1000) AS "
         "INTEGER)))" +
         kTombstoneUpsert +
         "CREATE TRIGGER IF NOT EXISTS sync_capture_glossary_rename AFTER UPDATE OF source_key ON ai_glossary WHEN "
         "OLD.source_key != NEW.source_key BEGIN " +
         ins + "(OLD.scope_key,OLD.source_key,OLD.source,NEW.updated_ms)" + kTombstoneUpsert +
         "CREATE TRIGGER IF NOT EXISTS sync_clear_glossary_insert AFTER INSERT ON ai_glossary" + clear +
         "CREATE TRIGGER IF NOT EXISTS sync_clear_glossary_update AFTER UPDATE ON ai_glossary" + clear;
}

int64_t user_version(Connection& c) {
  Statement st = c.prepare("PRAGMA user_version");
  st.step();
  return st.i64(0);
}

bool has_table(Connection& c, const char* name) {
  Statement st = c.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
  st.bind(1, std::string_view(name));
  return st.step();
}

// The version of the subtitle accounting in the registry, when it has a row.
std::optional<int64_t> subtitle_lru_version(Connection& c) {
  Statement st = c.prepare("SELECT version FROM ai_storage_migration WHERE name='subtitle_lru'");
  if (!st.step()) return std::nullopt;
  return st.i64(0);
}

void migrate_glossary_storage(Connection& c) { c.exec(kGlossaryMigration); }

void record_subtitle_lru_migration(Connection& c) {
  c.exec("INSERT INTO ai_storage_migration VALUES ('subtitle_lru',1)");
}

void migrate_subtitle_lru(Connection& c) {
  if (auto v = subtitle_lru_version(c)) {
    if (*v != 1) throw StoreFailure::unsupported_version(*v);
    return;
  }
  c.exec(kSubtitleLruTables);
  for (const auto& [table, column, kind] :
       {std::tuple{"subtitle_cache", "cues", 0}, std::tuple{"subtitle_payload", "body", 1}}) {
    for (const char* event : {"insert", "update", "delete"}) c.exec(lru_trigger(table, column, kind, event).c_str());
  }
  record_subtitle_lru_migration(c);
}

void migrate_sync_storage(Connection& c) { c.exec(sync_migration().c_str()); }

// A file from a newer or foreign schema is refused before anything is written to it, so it
// is not even switched to the WAL journal; the check inside the schema transaction stays the
// authoritative one.
void refuse_unsupported_early(Connection& c) {
  int64_t v = user_version(c);
  if (v != 0 && v != 1) throw StoreFailure::unsupported_version(v);
  if (has_table(c, "ai_storage_migration")) {
    if (auto lru = subtitle_lru_version(c); lru && *lru != 1) throw StoreFailure::unsupported_version(*lru);
  }
}

// The mode reached is not checked. SQLite answers a switch that races another connection's
// switch with SQLITE_BUSY at once, without its busy handler: such a switch is tried again
// within the busy timeout, so two processes opening one old file both succeed.
void switch_to_wal(Connection& c) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int rc = sqlite3_exec(c.raw(), "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return;
    if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) c.fail();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void set_up(Connection& c) {
  Transaction tx(c, Transaction::Kind::Immediate);
  int64_t version = user_version(c);
  if (version == 0) {
    for (const char* sql : kBaseSchema) c.exec(sql);
    c.exec("PRAGMA user_version = 1");
  } else if (version != 1) {
    throw StoreFailure::unsupported_version(version);
  }
  c.exec("CREATE INDEX IF NOT EXISTS library_item_identity ON library_item(identity_key);");
  migrate_glossary_storage(c);
  migrate_subtitle_lru(c);
  migrate_sync_storage(c);
  tx.commit();
}

}  // namespace

// ---- Statement ----

Statement::~Statement() {
  if (s_) c_->give_back(s_);
}

Statement& Statement::bind(int index, int64_t v) {
  if (sqlite3_bind_int64(s_, index, v) != SQLITE_OK) c_->fail();
  return *this;
}
namespace {
// SQLite binds a null pointer as NULL: empty text and bytes are bound from a real address.
const char kEmpty[1] = {0};
const char* nonnull(const char* p) { return p ? p : kEmpty; }
}  // namespace

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT: a cached statement may outlive the caller's text.
  if (sqlite3_bind_text64(s_, index, nonnull(text.data()), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    c_->fail();
  }
  return *this;
}
Statement& Statement::bind_blob(int index, std::span<const uint8_t> bytes) {
  const void* p = bytes.data() ? static_cast<const void*>(bytes.data()) : kEmpty;
  if (sqlite3_bind_blob64(s_, index, p, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) c_->fail();
  return *this;
}
Statement& Statement::bind_blob_borrowed(int index, std::span<const uint8_t> bytes) {
  const void* p = bytes.data() ? static_cast<const void*>(bytes.data()) : kEmpty;
  if (sqlite3_bind_blob64(s_, index, p, bytes.size(), SQLITE_STATIC) != SQLITE_OK) c_->fail();
  return *this;
}
Statement& Statement::bind(int index, const std::optional<std::vector<uint8_t>>& bytes) {
  return bytes ? bind_blob(index, *bytes) : bind_null(index);
}
Statement& Statement::bind(int index, std::optional<int64_t> v) { return v ? bind(index, *v) : bind_null(index); }
Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}
Statement& Statement::bind_borrowed(int index, std::string_view text) {
  if (sqlite3_bind_text64(s_, index, nonnull(text.data()), text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) {
    c_->fail();
  }
  return *this;
}
void Statement::reset() { sqlite3_reset(s_); }
Statement& Statement::bind_null(int index) {
  if (sqlite3_bind_null(s_, index) != SQLITE_OK) c_->fail();
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  c_->fail();
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::type_failure(int column, const char* expected) const {
  throw StoreFailure::sql("Invalid column type " + std::string(type_name(sqlite3_column_type(s_, column))) +
                          " at index: " + std::to_string(column) + ", name: " + sqlite3_column_name(s_, column) +
                          " (expected " + expected + ")");
}

// Each typed read takes the column's value once: the connection has no mutex of its own (the
// store's lock serialises it), so the value may be read as SQLite holds it, with one call into
// the statement per column instead of one per property.
int64_t Statement::i64(int column) const {
  sqlite3_value* v = sqlite3_column_value(s_, column);
  if (sqlite3_value_type(v) != SQLITE_INTEGER) type_failure(column, "Integer");
  return sqlite3_value_int64(v);
}
std::optional<int64_t> Statement::optional_i64(int column) const {
  sqlite3_value* v = sqlite3_column_value(s_, column);
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_INTEGER) type_failure(column, "Integer");
  return sqlite3_value_int64(v);
}
std::string Statement::text(int column) const { return std::string(text_view(column)); }
std::optional<std::string> Statement::optional_text(int column) const {
  if (auto view = optional_text_view(column)) return std::string(*view);
  return std::nullopt;
}
std::optional<std::string_view> Statement::optional_text_view(int column) const {
  sqlite3_value* v = sqlite3_column_value(s_, column);
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) type_failure(column, "Text");
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)));
}
std::string_view Statement::text_view(int column) const {
  if (auto view = optional_text_view(column)) return *view;
  type_failure(column, "Text");
}

std::vector<uint8_t> Statement::blob(int column) const {
  if (auto b = optional_blob(column)) return std::move(*b);
  type_failure(column, "Blob");
}
std::optional<std::vector<uint8_t>> Statement::optional_blob(int column) const {
  // Read by the column's own type: a text value is not taken for bytes.
  const int type = sqlite3_column_type(s_, column);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_BLOB) type_failure(column, "Blob");
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, column));
  const auto n = static_cast<size_t>(sqlite3_column_bytes(s_, column));
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

// ---- Connection ----

Connection::~Connection() {
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  for (auto& [s, sql] : lent_) sqlite3_finalize(s);
  sqlite3_close_v2(db_);  // a failure while closing is not reported
}

Statement Connection::prepare(std::string_view sql) {
  std::string key(sql);
  sqlite3_stmt* s = nullptr;
  if (auto it = cache_.find(key); it != cache_.end()) {
    s = it->second;
    cache_.erase(it);
  } else {
    if (sqlite3_prepare_v3(db_, key.c_str(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
        SQLITE_OK) {
      fail();
    }
    if (!s) throw StoreFailure::sql("empty statement");
  }
  lent_.emplace(s, std::move(key));
  return Statement(*this, s);
}

void Connection::give_back(sqlite3_stmt* s) {
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  auto it = lent_.find(s);
  if (it == lent_.end()) {
    sqlite3_finalize(s);
    return;
  }
  // A statement lent twice at once (nested use) keeps one copy in the cache.
  if (!cache_.emplace(std::move(it->second), s).second) sqlite3_finalize(s);
  lent_.erase(it);
}

void Connection::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
}

void Connection::fail() const { throw StoreFailure::sql(sqlite_text(db_, sqlite3_errcode(db_))); }

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction ----

Transaction::Transaction(Connection& c, Kind kind) : c_(c) {
  c_.exec(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
  if (!done_ && c_.in_transaction()) sqlite3_exec(c_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  done_ = true;
  int rc = sqlite3_exec(c_.raw(), "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = sqlite_text(c_.raw(), rc);
    if (c_.in_transaction()) sqlite3_exec(c_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw StoreFailure::sql(text);
  }
  if (c_.in_transaction()) sqlite3_exec(c_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

// ---- Opening ----

std::shared_ptr<Store> Store::open(std::string_view db_path) {
  if (db_path.find('\0') != std::string_view::npos) {
    throw StoreFailure::sql("the database path contains a NUL character");
  }
  const std::string path = plain_path(db_path);
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = sqlite_text(db, rc);
    sqlite3_close_v2(db);
    throw StoreFailure::sql(text);
  }
  auto conn = std::make_unique<Connection>(db);  // closes on every failure below
  if (sqlite3_create_function_v2(db, "unixepoch", -1, SQLITE_UTF8 | SQLITE_INNOCUOUS, nullptr, unixepoch_function,
                                 nullptr, nullptr, nullptr) != SQLITE_OK) {
    conn->fail();
  }
  if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK) conn->fail();
  conn->exec("PRAGMA foreign_keys = 1");
  refuse_unsupported_early(*conn);
  switch_to_wal(*conn);
  set_up(*conn);
  return std::make_shared<Store>(std::move(conn));
}

}  // namespace zandrel::storage
