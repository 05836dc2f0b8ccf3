// The exported media store against raw SQLite doing the same statements on the same folder
// with the store's pragmas, and the strict JSON check against nlohmann::json::accept.
//   record_progress: 10,000 calls through the exports / two statements per raw transaction
//   create_playlist: one 10,000-path call / a raw prepared-insert loop in one transaction
//   recent_history:  1,000 items through the exports (decoded) / a raw SELECT of the columns,
//                    with an audio preference on every row, or an audio and a subtitle one;
//                    apart, and both in each iteration (their ratio printed beside)
//   setting check:   a 1 MiB document
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "player_harness.h"
#include "store_harness.h"
#include "store_types.h"
#include "zandrel/shared/json.h"

namespace {

using zandrel::harness::Library;
namespace zs = zandrel::store;

// The stores' folder, removed when the program ends so that runs leave nothing behind.
std::filesystem::path folder() {
  static const struct Folder {
    std::filesystem::path p;
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } f{[] {
    char tmpl[] = "/tmp/media-store-bench-XXXXXX";
    return std::filesystem::path(mkdtemp(tmpl));
  }()};
  return f.p;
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
};

Host& host() {
  static Host h;
  return h;
}

struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const std::string& name) {
    std::filesystem::remove(folder() / name);
    sqlite3_open((folder() / name).c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db,
                 "PRAGMA foreign_keys=1; PRAGMA journal_mode=WAL;"
                 "CREATE TABLE media_file (identity_key TEXT PRIMARY KEY, path TEXT NOT NULL);"
                 "CREATE TABLE watch_progress (identity_key TEXT PRIMARY KEY REFERENCES media_file(identity_key), "
                 "path TEXT NOT NULL, position_ms INTEGER NOT NULL, duration_ms INTEGER, finished INTEGER NOT NULL, "
                 "audio_track TEXT, subtitle_track TEXT, sub_delay_ms INTEGER NOT NULL, audio_delay_ms INTEGER NOT "
                 "NULL, updated_ms INTEGER NOT NULL);"
                 "CREATE INDEX watch_progress_recent ON watch_progress(updated_ms DESC);"
                 "CREATE TABLE playlist (id INTEGER PRIMARY KEY, title TEXT NOT NULL);"
                 "CREATE TABLE playlist_item (playlist_id INTEGER NOT NULL REFERENCES playlist(id) ON DELETE CASCADE, "
                 "item_order INTEGER NOT NULL, path TEXT NOT NULL, PRIMARY KEY (playlist_id, item_order));",
                 nullptr, nullptr, nullptr);
  }
  ~Raw() { sqlite3_close_v2(db); }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    return s;
  }
};

zs::WatchProgressRecord sample(int64_t i) {
  zs::WatchProgressRecord r;
  r.identity_key = "external:item-" + std::to_string(i % 500);
  r.path = "/media/library/item-" + std::to_string(i % 500) + ".mkv";
  r.position_ms = 60000 + i;
  r.duration_ms = 3600000;
  r.audio_track = zandrel::player::TrackPreference{"en", "Main", "aac", 1};
  return r;
}

void BM_RecordProgressExported(benchmark::State& state) {
  Host& h = host();
  uint64_t s = h.open("abi-progress.db");
  int64_t i = 0;
  for (auto _ : state) {
    uint64_t call = h.store.hostbind_player_fn_clone_mediastore(s, &h.st);
    h.store.hostbind_player_fn_method_mediastore_record_progress(call, h.buf(zandrel::ffi::encode(sample(i++))), &h.st);
  }
  if (h.st.code != 0) state.SkipWithError("call failed");
  h.store.hostbind_player_fn_free_mediastore(s, &h.st);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordProgressExported)->Iterations(10000)->Unit(benchmark::kMicrosecond);

void BM_RecordProgressRawSqlite(benchmark::State& state) {
  Raw raw("raw-progress.db");
  sqlite3_stmt* file = raw.prepare(
      "INSERT INTO media_file (identity_key,path) VALUES (?1,?2) ON CONFLICT(identity_key) DO UPDATE SET "
      "path=excluded.path");
  sqlite3_stmt* row = raw.prepare(
      "INSERT OR REPLACE INTO watch_progress (identity_key,path,position_ms,duration_ms,finished,audio_track,"
      "subtitle_track,sub_delay_ms,audio_delay_ms,updated_ms) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
  const std::string track = "{\"language\":\"en\",\"title\":\"Main\",\"codec\":\"aac\",\"stream_index\":1}";
  int64_t i = 0;
  for (auto _ : state) {
    auto r = sample(i++);
    sqlite3_exec(raw.db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_text(file, 1, r.identity_key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(file, 2, r.path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(file);
    sqlite3_reset(file);
    sqlite3_bind_text(row, 1, r.identity_key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(row, 2, r.path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(row, 3, r.position_ms);
    sqlite3_bind_int64(row, 4, *r.duration_ms);
    sqlite3_bind_int64(row, 5, 0);
    sqlite3_bind_text(row, 6, track.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_null(row, 7);
    sqlite3_bind_int64(row, 8, 0);
    sqlite3_bind_int64(row, 9, 0);
    sqlite3_bind_int64(row, 10, 1700000000000 + i);
    sqlite3_step(row);
    sqlite3_reset(row);
    sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(file);
  sqlite3_finalize(row);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordProgressRawSqlite)->Iterations(10000)->Unit(benchmark::kMicrosecond);

std::vector<std::string> paths(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("/media/library/season-1/episode-" + std::to_string(i) + ".mkv");
  return out;
}

void BM_CreatePlaylist10kExported(benchmark::State& state) {
  Host& h = host();
  uint64_t s = h.open("abi-playlist.db");
  const auto encoded = zandrel::ffi::encode(paths(10000));
  for (auto _ : state) {
    uint64_t call = h.store.hostbind_player_fn_clone_mediastore(s, &h.st);
    h.store.hostbind_player_fn_method_mediastore_create_playlist(call, h.buf(std::string("bench")), h.buf(encoded),
                                                                 &h.st);
  }
  if (h.st.code != 0) state.SkipWithError("call failed");
  h.store.hostbind_player_fn_free_mediastore(s, &h.st);
}
BENCHMARK(BM_CreatePlaylist10kExported)->Unit(benchmark::kMillisecond);

void BM_CreatePlaylist10kRawSqlite(benchmark::State& state) {
  Raw raw("raw-playlist.db");
  const auto list = paths(10000);
  sqlite3_stmt* head = raw.prepare("INSERT INTO playlist (title) VALUES (?1)");
  sqlite3_stmt* item = raw.prepare("INSERT INTO playlist_item VALUES (?1,?2,?3)");
  for (auto _ : state) {
    sqlite3_exec(raw.db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_text(head, 1, "bench", -1, SQLITE_STATIC);
    sqlite3_step(head);
    sqlite3_reset(head);
    int64_t id = sqlite3_last_insert_rowid(raw.db);
    for (size_t i = 0; i < list.size(); ++i) {
      sqlite3_bind_int64(item, 1, id);
      sqlite3_bind_int64(item, 2, static_cast<int64_t>(i));
      sqlite3_bind_text(item, 3, list[i].c_str(), static_cast<int>(list[i].size()), SQLITE_STATIC);
      sqlite3_step(item);
      sqlite3_reset(item);
    }
    sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(head);
  sqlite3_finalize(item);
}
BENCHMARK(BM_CreatePlaylist10kRawSqlite)->Unit(benchmark::kMillisecond);

// A subtitle preference as players name it, beside the sample's audio one.
const zandrel::player::TrackPreference kSubtitleTrack{"en", "English (SDH)", "subrip", 3};
const std::string kSubtitleJson =
    "{\"language\":\"en\",\"title\":\"English (SDH)\",\"codec\":\"subrip\",\"stream_index\":3}";

// The history of 1,000 items through the exports, as a host reads it: the call, the decoding of
// the returned list, the buffer given back. `tracks`: the track preferences on every row (1:
// audio, 2: audio and subtitle).
class ExportedHistory {
 public:
  ExportedHistory(const std::string& name, int tracks) : h_(host()), s_(h_.open(name)) {
    for (int64_t i = 0; i < 1000; ++i) {
      auto r = sample(i);
      r.identity_key = "external:h" + std::to_string(i);
      if (tracks == 2) r.subtitle_track = kSubtitleTrack;
      uint64_t call = h_.store.hostbind_player_fn_clone_mediastore(s_, &h_.st);
      h_.store.hostbind_player_fn_method_mediastore_record_progress(call, h_.buf(zandrel::ffi::encode(r)), &h_.st);
    }
  }
  ~ExportedHistory() { h_.store.hostbind_player_fn_free_mediastore(s_, &h_.st); }
  // The items read (0 when a call failed).
  size_t read(bool decode = true) {
    uint64_t call = h_.store.hostbind_player_fn_clone_mediastore(s_, &h_.st);
    HostbindBuffer out = h_.store.hostbind_player_fn_method_mediastore_recent_history(call, 1000, &h_.st);
    size_t items = 1000;
    if (decode) {
      items = zandrel::ffi::decode<std::vector<zs::HistoryItem>>(out.data, out.len).size();
    } else {
      benchmark::DoNotOptimize(out.data);
    }
    h_.drop(out);
    return h_.st.code == 0 ? items : 0;
  }

 private:
  Host& h_;
  uint64_t s_;
};

// The same rows in raw SQLite: the store's SELECT, with the text columns copied out.
class RawHistory {
 public:
  RawHistory(const std::string& name, int tracks) : raw_(name) {
    const std::string subtitle = tracks == 2 ? "'" + kSubtitleJson + "'" : std::string("NULL");
    const std::string track = "{\"language\":\"en\",\"title\":\"Main\",\"codec\":\"aac\",\"stream_index\":1}";
    sqlite3_exec(raw_.db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < 1000; ++i) {
      std::string sql = "INSERT INTO media_file VALUES ('external:h" + std::to_string(i) +
                        "','/p');INSERT INTO watch_progress VALUES ('external:h" + std::to_string(i) +
                        "','/media/library/item.mkv'," + std::to_string(60000 + i) + ",3600000,0,'" + track + "'," +
                        subtitle + ",0,0," + std::to_string(1700000000000 + i) + ")";
      sqlite3_exec(raw_.db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(raw_.db, "COMMIT", nullptr, nullptr, nullptr);
    q_ = raw_.prepare(
        "SELECT identity_key,path,position_ms,duration_ms,finished,audio_track,subtitle_track,sub_delay_ms,"
        "audio_delay_ms,updated_ms FROM watch_progress ORDER BY updated_ms DESC, rowid DESC LIMIT ?1");
  }
  ~RawHistory() { sqlite3_finalize(q_); }
  size_t read() {
    sqlite3_bind_int64(q_, 1, 1000);
    size_t items = 0;
    int64_t sum = 0;
    while (sqlite3_step(q_) == SQLITE_ROW) {
      std::string key(reinterpret_cast<const char*>(sqlite3_column_text(q_, 0)));
      std::string path(reinterpret_cast<const char*>(sqlite3_column_text(q_, 1)));
      std::string audio(reinterpret_cast<const char*>(sqlite3_column_text(q_, 5)));
      const auto* sub = reinterpret_cast<const char*>(sqlite3_column_text(q_, 6));
      std::string subtitle_text(sub ? sub : "");
      for (int c : {2, 3, 4, 7, 8, 9}) sum += sqlite3_column_int64(q_, c);
      benchmark::DoNotOptimize(key.data());
      benchmark::DoNotOptimize(path.data());
      benchmark::DoNotOptimize(audio.data());
      benchmark::DoNotOptimize(subtitle_text.data());
      ++items;
    }
    benchmark::DoNotOptimize(sum);
    sqlite3_reset(q_);
    return items;
  }

 private:
  Raw raw_;
  sqlite3_stmt* q_ = nullptr;
};

void BM_RecentHistory1000Exported(benchmark::State& state) {
  const int tracks = static_cast<int>(state.range(0));
  ExportedHistory history("abi-history-" + std::to_string(tracks) + ".db", tracks);
  size_t items = 0;
  for (auto _ : state) items = history.read();
  if (items != 1000) state.SkipWithError("call failed");
}
BENCHMARK(BM_RecentHistory1000Exported)->ArgName("tracks")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The same call when the host keeps the returned buffer as it is (no decoding on its side).
void BM_RecentHistory1000ExportedBufferOnly(benchmark::State& state) {
  ExportedHistory history("abi-history-buffer.db", 1);
  size_t items = 0;
  for (auto _ : state) items = history.read(false);
  if (items != 1000) state.SkipWithError("call failed");
}
BENCHMARK(BM_RecentHistory1000ExportedBufferOnly)->Unit(benchmark::kMicrosecond);

void BM_RecentHistory1000RawSqlite(benchmark::State& state) {
  const int tracks = static_cast<int>(state.range(0));
  RawHistory history("raw-history-" + std::to_string(tracks) + ".db", tracks);
  size_t items = 0;
  for (auto _ : state) items = history.read();
  if (items != 1000) state.SkipWithError("query failed");
}
BENCHMARK(BM_RecentHistory1000RawSqlite)->ArgName("tracks")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Both reads in every iteration, in turn first, so that a loaded machine slows both alike: the
// time is the exported read's, `raw_us` the raw read's, `raw_over_exported` the ratio of their
// totals.
void BM_RecentHistory1000ExportedBesideRaw(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const int tracks = static_cast<int>(state.range(0));
  ExportedHistory exported("abi-history-paired-" + std::to_string(tracks) + ".db", tracks);
  RawHistory raw("raw-history-paired-" + std::to_string(tracks) + ".db", tracks);
  Clock::duration exported_total{}, raw_total{};
  bool ok = true;
  bool exported_first = true;
  for (auto _ : state) {
    const auto timed = [](auto&& read, Clock::duration& total) {
      const auto from = Clock::now();
      const size_t items = read();
      const auto took = Clock::now() - from;
      total += took;
      return std::pair{items == 1000, took};
    };
    const auto e = [&] { return exported.read(); };
    const auto r = [&] { return raw.read(); };
    std::pair<bool, Clock::duration> mine;
    if (exported_first) {
      mine = timed(e, exported_total);
      ok = timed(r, raw_total).first && ok;
    } else {
      ok = timed(r, raw_total).first && ok;
      mine = timed(e, exported_total);
    }
    ok = mine.first && ok;
    exported_first = !exported_first;
    state.SetIterationTime(std::chrono::duration<double>(mine.second).count());
  }
  if (!ok) state.SkipWithError("call failed");
  const double n = static_cast<double>(state.iterations());
  state.counters["raw_us"] = std::chrono::duration<double, std::micro>(raw_total).count() / n;
  state.counters["raw_over_exported"] =
      std::chrono::duration<double>(raw_total).count() / std::chrono::duration<double>(exported_total).count();
}
BENCHMARK(BM_RecentHistory1000ExportedBesideRaw)
    ->ArgName("tracks")
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// About 1 MiB of settings-like JSON: objects, arrays, strings with escapes, numbers.
const std::string& document() {
  static const std::string doc = [] {
    std::string s = "{\"entries\":[";
    for (int i = 0; s.size() < (1u << 20); ++i) {
      if (i) s += ",";
      s += "{\"name\":\"entry \\\"" + std::to_string(i) + "\\\" caf\xC3\xA9\",\"value\":" + std::to_string(i * 37) +
           ".25,\"flags\":[true,false,null],\"nested\":{\"k\":\"v\\n\",\"n\":-1e-3}}";
    }
    return s + "]}";
  }();
  return doc;
}

void BM_SettingCheck1MiBStrict(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) zandrel::json::check(doc);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_SettingCheck1MiBStrict)->Unit(benchmark::kMillisecond);

void BM_SettingCheck1MiBNlohmannAccept(benchmark::State& state) {
  const std::string& doc = document();
  bool ok = true;
  for (auto _ : state) ok = nlohmann::json::accept(doc) && ok;
  if (!ok) state.SkipWithError("refused");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_SettingCheck1MiBNlohmannAccept)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
