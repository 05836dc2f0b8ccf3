#pragma once
// The media library's database: one SQLite connection behind a lock, its schema and migrations,
// and the store operations (progress and history, settings, playlists). Every failure is a
// StoreFailure whose text is what the host sees.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace zandrel::storage {

class StoreFailure : public std::runtime_error {
 public:
  enum class Kind { Sql, Io, Json, UnsupportedSchemaVersion };
  StoreFailure(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
  static StoreFailure sql(std::string text) { return {Kind::Sql, std::move(text)}; }
  static StoreFailure io(std::string text) { return {Kind::Io, std::move(text)}; }
  static StoreFailure json(std::string text) { return {Kind::Json, std::move(text)}; }
  static StoreFailure unsupported_version(int64_t version) {
    return {Kind::UnsupportedSchemaVersion, "unsupported database schema version " + std::to_string(version)};
  }
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class Connection;

// A prepared statement lent by the connection's cache; reset and returned when destroyed.
class Statement {
 public:
  Statement(Connection& c, sqlite3_stmt* s) : c_(&c), s_(s) {}
  Statement(Statement&& o) noexcept : c_(o.c_), s_(o.s_) { o.s_ = nullptr; }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, int64_t v);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::optional<int64_t> v);
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind_null(int index);
  // Bytes as a BLOB (empty bytes as a zero-length BLOB, never NULL); NULL when absent.
  Statement& bind_blob(int index, std::span<const uint8_t> bytes);
  Statement& bind(int index, const std::optional<std::vector<uint8_t>>& bytes);
  // Binds without copying: the text or bytes must stay unchanged until the next reset.
  Statement& bind_borrowed(int index, std::string_view text);
  Statement& bind_blob_borrowed(int index, std::span<const uint8_t> bytes);
  // Ready to run again with the same bindings.
  void reset();
  // True when a row is ready, false when the statement has finished.
  bool step();
  // Runs the statement to its end.
  void run();

  // Typed column reads; a stored value of another type is an Sql failure naming the column.
  int64_t i64(int column) const;
  std::optional<int64_t> optional_i64(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  // A BLOB column (a value of another type is an Sql failure, NULL included for `blob`).
  std::vector<uint8_t> blob(int column) const;
  std::optional<std::vector<uint8_t>> optional_blob(int column) const;
  // The text as SQLite holds it, valid until the next step or reset.
  std::optional<std::string_view> optional_text_view(int column) const;
  std::string_view text_view(int column) const;
  sqlite3_stmt* raw() const { return s_; }

 private:
  [[noreturn]] void type_failure(int column, const char* expected) const;
  Connection* c_;
  sqlite3_stmt* s_;
};

class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // A statement from the cache (prepared on first use and kept for the connection's life).
  Statement prepare(std::string_view sql);
  // Runs a batch of statements.
  void exec(const char* sql);
  [[noreturn]] void fail() const;
  int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  bool in_transaction() const;
  sqlite3* raw() const { return db_; }
  void give_back(sqlite3_stmt* s);

 private:
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  std::unordered_map<sqlite3_stmt*, std::string> lent_;
};

// One transaction: committed by commit(); rolled back on every other way out.
class Transaction {
 public:
  // A transaction that will write begins Immediate: under WAL a deferred one that has read is
  // refused its first write at once, without the busy wait.
  enum class Kind { Deferred, Immediate };
  Transaction(Connection& c, Kind kind);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Connection& c_;
  bool done_ = false;
};

// The connection and its locks. Every database step runs under the connection lock.
class Store {
 public:
  // Opens (creating the file, never its folder), configures and migrates the database.
  static std::shared_ptr<Store> open(std::string_view db_path);
  explicit Store(std::unique_ptr<Connection> c) : conn_(std::move(c)) {}

  template <class F>
  decltype(auto) locked(F&& f) {
    std::lock_guard<std::mutex> hold(lock_);
    return f(*conn_);
  }
  std::mutex& scan_lock() { return scan_lock_; }

 private:
  std::mutex lock_;
  std::mutex scan_lock_;
  std::unique_ptr<Connection> conn_;
};

// ---- Watch progress and history ----

struct TrackPreference {
  std::optional<std::string> language;
  std::string title;
  std::optional<std::string> codec;
  std::optional<int64_t> stream_index;
  bool operator==(const TrackPreference&) const = default;
};

struct WatchProgress {
  std::string identity_key;
  std::string path;
  int64_t position_ms = 0;
  std::optional<int64_t> duration_ms;
  bool finished = false;
  std::optional<TrackPreference> audio_track;
  std::optional<TrackPreference> subtitle_track;
  int64_t sub_delay_ms = 0;
  int64_t audio_delay_ms = 0;
  bool operator==(const WatchProgress&) const = default;
};

struct HistoryEntry {
  WatchProgress progress;
  int64_t updated_ms = 0;
};

inline constexpr const char* kProgressColumns =
    "identity_key,path,position_ms,duration_ms,finished,audio_track,subtitle_track,sub_delay_ms,audio_delay_ms,"
    "updated_ms";

// position × 100 ≥ duration × 95, exactly, for a positive duration.
bool reaches_finish(int64_t position_ms, std::optional<int64_t> duration_ms);
// Whole milliseconds of the wall clock since 1970 (0 before it).
int64_t wall_clock_ms();

std::string write_track_preference_json(const TrackPreference& t);
// A track preference in the form the writer stores it, as views into its text.
struct StoredTrackView {
  std::optional<std::string_view> language;
  std::string_view title;
  std::optional<std::string_view> codec;
  std::optional<int64_t> stream_index;
};
// True when `text` is in the form the writer stores (`out` then views into it); false for every
// other text, which read_track_preference_json reads or refuses.
bool read_stored_track(std::string_view text, StoredTrackView& out);
// Throws json::JsonError.
TrackPreference read_track_preference_json(std::string_view text);

void write_progress_row(Connection& c, const WatchProgress& p, int64_t updated_ms);
HistoryEntry read_progress_row(const Statement& row);
// One track column: none for NULL, else its JSON form (a bad one is an Sql failure).
std::optional<TrackPreference> read_track_column(const Statement& row, int column);

// Fills a record of the progress fields (the store's own or another layer's of the same names)
// from a row of the progress columns and returns the row's updated_ms: records are filled where
// they are kept, with no copy in between.
template <class Record>
int64_t read_progress_row_into(const Statement& row, Record& p) {
  const auto track = [&](int column, auto& to) {
    std::optional<TrackPreference> t = read_track_column(row, column);
    if (!t) {
      to.reset();
    } else if constexpr (std::is_same_v<std::decay_t<decltype(*to)>, TrackPreference>) {
      to = std::move(t);
    } else {
      to.emplace();
      to->language = std::move(t->language);
      to->title = std::move(t->title);
      to->codec = std::move(t->codec);
      to->stream_index = t->stream_index;
    }
  };
  p.identity_key = row.text(0);
  p.path = row.text(1);
  p.position_ms = row.i64(2);
  p.duration_ms = row.optional_i64(3);
  p.finished = row.i64(4) != 0;
  track(5, p.audio_track);
  track(6, p.subtitle_track);
  p.sub_delay_ms = row.i64(7);
  p.audio_delay_ms = row.i64(8);
  return row.i64(9);
}

void record_progress(Store& s, WatchProgress entry);
std::optional<HistoryEntry> history_item(Store& s, std::string_view identity_key);
std::optional<WatchProgress> get_progress(Store& s, std::string_view identity_key);
std::vector<HistoryEntry> recent_history(Store& s, uint32_t limit);
// The same rows handed over one at a time as rows of the progress columns, newest first (a
// failing row ends the walk).
void for_each_recent(Store& s, uint32_t limit, const std::function<void(const Statement&)>& row);
void forget_history(Store& s, const std::optional<std::string>& identity_key);

// ---- Settings ----

void save_setting(Store& s, std::string_view key, std::string_view value_json);
std::optional<std::string> load_setting(Store& s, std::string_view key);

// ---- Playlists ----

struct PlaylistRow {
  int64_t id = 0;
  std::string title;
};

std::vector<PlaylistRow> list_playlists(Store& s);
std::vector<std::string> playlist_items(Store& s, int64_t id);
int64_t create_playlist(Store& s, std::string_view title, const std::vector<std::string>& paths);
int64_t replace_playlist(Store& s, std::string_view title, const std::vector<std::string>& paths);

// ---- Local files ----

// "local:" and the SHA-256 over the size (8 bytes, little-endian), the first min(size, 64 KiB)
// bytes and the last min(size, 64 KiB) bytes. Only regular files; Io failure otherwise.
std::string fingerprint_local_file(const std::string& path);

}  // namespace zandrel::storage
