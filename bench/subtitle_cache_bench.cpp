// The subtitle cache through the exports against raw SQLite on a file of the same schema and
// triggers (made by the store itself), 200 cues per list:
//   save: 1,000 calls through the exports / a raw INSERT OR REPLACE of the same JSON text, and
//         the store's statements for a save in one IMMEDIATE transaction
//   load: 1,000 calls through the exports (buffer, and decoded) / a raw SELECT of the text, and
//         a raw SELECT with the recency stamp in one IMMEDIATE transaction, which a load also does
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "player_harness.h"
#include "store_harness.h"
#include "store_types.h"

namespace {

using zandrel::harness::Library;
namespace pl = zandrel::player;

constexpr int kKeys = 100;

std::filesystem::path folder() {
  static std::filesystem::path p = [] {
    char tmpl[] = "/tmp/subtitle-cache-bench-XXXXXX";
    return std::filesystem::path(mkdtemp(tmpl));
  }();
  return p;
}

struct Host {
  Library lib{ZANDREL_MEDIACORE_LIBRARY};
  zandrel::harness::PlayerApi player{lib};
  zandrel::harness::StoreApi store{lib};
  HostbindCallStatus st{0, {0, 0, nullptr}};

  HostbindBuffer buf(const std::vector<uint8_t>& b) {
    return player.ffi_player_hostbind_buffer_from_bytes(HostbindForeignBytes{static_cast<int32_t>(b.size()), b.data()},
                                                        &st);
  }
  HostbindBuffer buf(const std::string& s) { return buf(std::vector<uint8_t>(s.begin(), s.end())); }
  void drop(HostbindBuffer b) { player.ffi_player_hostbind_buffer_free(b, &st); }
  uint64_t open(const std::string& name) {
    std::filesystem::remove(folder() / name);
    return store.hostbind_player_fn_constructor_mediastore_open(buf((folder() / name).string()), &st);
  }
  uint64_t call(uint64_t s) { return store.hostbind_player_fn_clone_mediastore(s, &st); }
};

Host& host() {
  static Host h;
  return h;
}

std::vector<pl::SubtitleCue> cues() {
  std::vector<pl::SubtitleCue> out;
  for (uint64_t i = 0; i < 200; ++i) {
    const auto start = static_cast<int64_t>(i) * 2500;
    out.push_back(
        {i, start, start + 2200, "Recognised line number " + std::to_string(i) + ", with \"quotes\"",
         i % 2 ? std::optional<std::string>("Ligne reconnue num\xC3\xA9ro " + std::to_string(i)) : std::nullopt,
         i < 199});
  }
  return out;
}

// The stored form of the same list, as the raw side writes it.
std::string cues_json() {
  std::string out = "[";
  for (const auto& c : cues()) {
    if (out.size() > 1) out += ",";
    out += "{\"id\":" + std::to_string(c.id) + ",\"start_ms\":" + std::to_string(c.start_ms) +
           ",\"end_ms\":" + std::to_string(c.end_ms) + ",\"text\":\"" + c.text.substr(0, c.text.find('"')) +
           "\\\"quotes\\\"\",\"translated_text\":" + (c.translated_text ? "\"" + *c.translated_text + "\"" : "null") +
           ",\"is_final\":" + (c.is_final ? "true" : "false") + "}";
  }
  return out + "]";
}

std::string key(int i) { return "external:bench-item-" + std::to_string(i % kKeys); }

// unixepoch('subsec') for the triggers on this SQLite, as the store's connection has it.
void wall_clock_seconds(sqlite3_context* ctx, int, sqlite3_value**) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  sqlite3_result_double(ctx, static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec / 1000000) / 1000.0);
}

// A raw connection to a file whose schema the store made; the store's object is gone by then.
struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const std::string& name) {
    Host& h = host();
    h.store.hostbind_player_fn_free_mediastore(h.open(name), &h.st);
    sqlite3_open((folder() / name).c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_create_function_v2(db, "unixepoch", 1, SQLITE_UTF8, nullptr, wall_clock_seconds, nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA foreign_keys=1; PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
  }
  ~Raw() { sqlite3_close_v2(db); }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    return s;
  }
  void save(sqlite3_stmt* insert, const std::string& k, const std::string& json) {
    sqlite3_bind_text(insert, 1, k.c_str(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, "en", 2, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, json.c_str(), static_cast<int>(json.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
};

void fill(Host& h, uint64_t s) {
  const auto encoded = zandrel::ffi::encode(cues());
  for (int i = 0; i < kKeys; ++i) {
    h.store.hostbind_player_fn_method_mediastore_save_cached_subtitles(h.call(s), h.buf(key(i)),
                                                                       h.buf(std::string("en")), h.buf(encoded), &h.st);
  }
}

void BM_SaveCues200Exported(benchmark::State& state) {
  Host& h = host();
  uint64_t s = h.open("abi-save.db");
  const auto encoded = zandrel::ffi::encode(cues());
  int i = 0;
  for (auto _ : state) {
    h.store.hostbind_player_fn_method_mediastore_save_cached_subtitles(h.call(s), h.buf(key(i++)),
                                                                       h.buf(std::string("en")), h.buf(encoded), &h.st);
  }
  if (h.st.code != 0) state.SkipWithError("call failed");
  h.store.hostbind_player_fn_free_mediastore(s, &h.st);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveCues200Exported)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_SaveCues200RawSqlite(benchmark::State& state) {
  Raw raw("raw-save.db");
  const std::string json = cues_json();
  sqlite3_stmt* insert = raw.prepare("INSERT OR REPLACE INTO subtitle_cache VALUES (?1,?2,?3)");
  int i = 0;
  for (auto _ : state) raw.save(insert, key(i++), json);
  sqlite3_finalize(insert);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveCues200RawSqlite)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// The store's own sequence of statements for a save, without the store: quota read, write,
// usage read, in one IMMEDIATE transaction.
void BM_SaveCues200RawSqliteStatementsOfTheStore(benchmark::State& state) {
  Raw raw("raw-save-sequence.db");
  const std::string json = cues_json();
  sqlite3_stmt* insert = raw.prepare("INSERT OR REPLACE INTO subtitle_cache VALUES (?1,?2,?3)");
  sqlite3_stmt* quota = raw.prepare("SELECT quota_bytes FROM subtitle_quota WHERE id=1");
  sqlite3_stmt* usage = raw.prepare("SELECT coalesce(sum(size_bytes),0),count(*) FROM subtitle_lru");
  int i = 0;
  for (auto _ : state) {
    sqlite3_exec(raw.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_step(quota);
    sqlite3_reset(quota);
    raw.save(insert, key(i++), json);
    sqlite3_step(usage);
    sqlite3_reset(usage);
    sqlite3_step(quota);
    sqlite3_reset(quota);
    sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(quota);
  sqlite3_finalize(usage);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveCues200RawSqliteStatementsOfTheStore)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_LoadCues200ExportedBufferOnly(benchmark::State& state) {
  Host& h = host();
  uint64_t s = h.open("abi-load-buffer.db");
  fill(h, s);
  int i = 0;
  for (auto _ : state) {
    HostbindBuffer out = h.store.hostbind_player_fn_method_mediastore_load_cached_subtitles(
        h.call(s), h.buf(key(i++)), h.buf(std::string("en")), &h.st);
    benchmark::DoNotOptimize(out.data);
    h.drop(out);
  }
  if (h.st.code != 0) state.SkipWithError("call failed");
  h.store.hostbind_player_fn_free_mediastore(s, &h.st);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadCues200ExportedBufferOnly)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_LoadCues200ExportedDecoded(benchmark::State& state) {
  Host& h = host();
  uint64_t s = h.open("abi-load.db");
  fill(h, s);
  int i = 0;
  size_t n = 0;
  for (auto _ : state) {
    HostbindBuffer out = h.store.hostbind_player_fn_method_mediastore_load_cached_subtitles(
        h.call(s), h.buf(key(i++)), h.buf(std::string("en")), &h.st);
    n = zandrel::ffi::decode<std::vector<pl::SubtitleCue>>(out.data, out.len).size();
    h.drop(out);
  }
  if (h.st.code != 0 || n != 200) state.SkipWithError("call failed");
  h.store.hostbind_player_fn_free_mediastore(s, &h.st);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadCues200ExportedDecoded)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_LoadCues200RawSqlite(benchmark::State& state) {
  Raw raw("raw-load.db");
  const std::string json = cues_json();
  sqlite3_stmt* insert = raw.prepare("INSERT OR REPLACE INTO subtitle_cache VALUES (?1,?2,?3)");
  for (int i = 0; i < kKeys; ++i) raw.save(insert, key(i), json);
  sqlite3_finalize(insert);
  sqlite3_stmt* q = raw.prepare("SELECT cues FROM subtitle_cache WHERE cache_key=?1 AND language=?2");
  int i = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string k = key(i++);
    sqlite3_bind_text(q, 1, k.c_str(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(q, 2, "en", 2, SQLITE_STATIC);
    if (sqlite3_step(q) == SQLITE_ROW) {
      std::string text(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)),
                       static_cast<size_t>(sqlite3_column_bytes(q, 0)));
      bytes = text.size();
    }
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  if (bytes != json.size()) state.SkipWithError("read failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadCues200RawSqlite)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_LoadCues200RawSqliteWithStamp(benchmark::State& state) {
  Raw raw("raw-load-stamp.db");
  const std::string json = cues_json();
  sqlite3_stmt* insert = raw.prepare("INSERT OR REPLACE INTO subtitle_cache VALUES (?1,?2,?3)");
  for (int i = 0; i < kKeys; ++i) raw.save(insert, key(i), json);
  sqlite3_finalize(insert);
  sqlite3_stmt* q = raw.prepare("SELECT cues FROM subtitle_cache WHERE cache_key=?1 AND language=?2");
  sqlite3_stmt* clock = raw.prepare(
      "UPDATE subtitle_quota SET accessed_ms=max(accessed_ms+1,CAST(unixepoch('subsec')*1000 AS INTEGER)) WHERE id=1");
  sqlite3_stmt* stamp = raw.prepare(
      "UPDATE subtitle_lru SET last_accessed_ms=(SELECT accessed_ms FROM subtitle_quota WHERE id=1) WHERE kind=0 AND "
      "cache_key=?1 AND language=?2");
  int i = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string k = key(i++);
    sqlite3_exec(raw.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(q, 1, k.c_str(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(q, 2, "en", 2, SQLITE_STATIC);
    if (sqlite3_step(q) == SQLITE_ROW) {
      std::string text(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)),
                       static_cast<size_t>(sqlite3_column_bytes(q, 0)));
      bytes = text.size();
    }
    sqlite3_reset(q);
    sqlite3_step(clock);
    sqlite3_reset(clock);
    sqlite3_bind_text(stamp, 1, k.c_str(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stamp, 2, "en", 2, SQLITE_STATIC);
    sqlite3_step(stamp);
    sqlite3_reset(stamp);
    sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(q);
  sqlite3_finalize(clock);
  sqlite3_finalize(stamp);
  if (bytes != json.size()) state.SkipWithError("read failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadCues200RawSqliteWithStamp)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
