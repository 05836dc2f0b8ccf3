// Media store sync on tmpfs (/dev/shm):
//   first export:  64 played files of 16 MiB, the digest cache emptied before each run / one
//                  `openssl dgst -sha256` over the same 64 files
//   cached export: the same export with the cache filled
//   merge_sync:    a 16384-record document of server items, every record a new row / raw SQLite
//                  running the same 16384 inserts in one transaction on a store file, one row per
//                  statement and 64 rows per statement
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <sqlite3.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "support/store_bench_support.h"
#include "zandrel/shared/store.h"
#include "zandrel/shared/store_sync.h"

extern char** environ;

namespace {

namespace st = zandrel::storage;

constexpr int kFiles = 64;
constexpr size_t kFileBytes = 16u << 20;
constexpr int kRecords = 16384;
const std::string kDevice = "bench-device-0001";

const std::filesystem::path& folder() {
  static const std::filesystem::path p = store_bench::make_folder("/dev/shm/store-sync-bench-XXXXXX");
  return p;
}

std::shared_ptr<st::Store> open_store(const std::string& name) { return store_bench::fresh_store(folder(), name); }

// 64 played files of distinct content, created once.
struct Played {
  std::shared_ptr<st::Store> store = open_store("export.db");
  std::vector<std::string> paths;
  Played() {
    std::string bytes(kFileBytes, '\0');
    for (int f = 0; f < kFiles; ++f) {
      for (size_t i = 0; i < bytes.size(); i += 8) {
        const uint64_t v = (i * 0x9E3779B97F4A7C15ull) ^ static_cast<uint64_t>(f);
        std::memcpy(bytes.data() + i, &v, 8);
      }
      const std::string path = (folder() / "media" / ("e" + std::to_string(f) + ".mkv")).string();
      std::filesystem::create_directories(folder() / "media");
      FILE* out = std::fopen(path.c_str(), "wb");
      std::fwrite(bytes.data(), 1, bytes.size(), out);
      std::fclose(out);
      st::WatchProgress p;
      p.identity_key = st::fingerprint_local_file(path);
      p.path = path;
      p.position_ms = 60000;
      st::record_progress(*store, p);
      paths.push_back(path);
    }
  }
};

Played& played() {
  static Played p;
  return p;
}

void BM_FirstExport64x16MiB(benchmark::State& state) {
  Played& p = played();
  size_t records = 0;
  for (auto _ : state) {
    state.PauseTiming();
    p.store->locked([](st::Connection& c) { c.exec("DELETE FROM sync_file_fingerprint"); });
    state.ResumeTiming();
    records = st::export_sync_snapshot(*p.store, kDevice).progress.size();
  }
  if (records != kFiles) state.SkipWithError("not every file was exported");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFiles * kFileBytes));
}
BENCHMARK(BM_FirstExport64x16MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CachedExport64x16MiB(benchmark::State& state) {
  Played& p = played();
  st::export_sync_snapshot(*p.store, kDevice);
  size_t records = 0;
  for (auto _ : state) records = st::export_sync_snapshot(*p.store, kDevice).progress.size();
  if (records != kFiles) state.SkipWithError("not every file was exported");
}
BENCHMARK(BM_CachedExport64x16MiB)->Unit(benchmark::kMillisecond);

void BM_OpensslDgst64x16MiB(benchmark::State& state) {
  Played& p = played();
  std::vector<std::string> args = {"openssl", "dgst", "-sha256", "-out", "/dev/null"};
  args.insert(args.end(), p.paths.begin(), p.paths.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "openssl", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("openssl did not start");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("openssl failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFiles * kFileBytes));
}
BENCHMARK(BM_OpensslDgst64x16MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// 16384 registered server items with their history files, none with progress yet.
void add_items(sqlite3* db, bool registered) {
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* file = nullptr;
  sqlite3_stmt* reg = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO media_file VALUES(?1,?2)", -1, &file, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO sync_remote_identity VALUES(?1,'jellyfin','srv',?2,NULL,'media:x')", -1, &reg,
                     nullptr);
  for (int i = 0; i < kRecords; ++i) {
    const std::string key = "external:" + std::to_string(i);
    const std::string path = "https://h/" + std::to_string(i);
    sqlite3_bind_text(file, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(file, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(file);
    sqlite3_reset(file);
    if (registered) {
      sqlite3_bind_text(reg, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(reg, 2, ("item" + std::to_string(i)).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(reg);
      sqlite3_reset(reg);
    }
  }
  sqlite3_finalize(file);
  sqlite3_finalize(reg);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

std::string document() {
  st::SyncSnapshot s;
  s.device_id = kDevice;
  s.exported_ms = 1;
  for (int i = 0; i < kRecords; ++i) {
    st::SyncProgress p;
    p.media = st::ServerMedia{"jellyfin", "srv", "item" + std::to_string(i)};
    p.updated_ms = 1700000000000 + i;
    p.position_ms = 1000 * i;
    p.duration_ms = 3600000;
    s.progress.push_back(std::move(p));
  }
  return st::encode_sync_snapshot(s);
}

void BM_MergeSync16384(benchmark::State& state) {
  auto store = open_store("merge.db");
  store->locked([](st::Connection& c) { add_items(c.raw(), true); });
  const std::string payload = document();
  uint64_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    store->locked([](st::Connection& c) { c.exec("DELETE FROM watch_progress"); });
    state.ResumeTiming();
    written = st::merge_sync(*store, payload).progress;
  }
  if (written != kRecords) state.SkipWithError("not every record was written");
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_MergeSync16384)->Unit(benchmark::kMillisecond);

// The same rows through the store's own progress statement (every column bound, as a writer of
// any record binds them), on a connection opened and set up as the store opens its own: without
// SQLite's per-call mutex, foreign keys on, the WAL journal of the store's file. The argument is
// the rows per statement: 1 as a plain client writes them; 64 as the store's apply does.
void BM_RawSqlite16384(benchmark::State& state) {
  const auto rows = static_cast<int>(state.range(0));
  open_store("raw.db");  // the store's schema, WAL and all
  sqlite3* db = nullptr;
  sqlite3_open_v2((folder() / "raw.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA foreign_keys=1", nullptr, nullptr, nullptr);
  add_items(db, false);
  std::string sql =
      "INSERT OR REPLACE INTO watch_progress (identity_key,path,position_ms,duration_ms,finished,audio_track,"
      "subtitle_track,sub_delay_ms,audio_delay_ms,updated_ms) VALUES ";
  for (int r = 0; r < rows; ++r) sql += r == 0 ? "(?,?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?,?)";
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &ins, nullptr);
  std::vector<std::string> keys(rows), paths(rows);
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(db, "DELETE FROM watch_progress", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kRecords; i += rows) {
      for (int r = 0; r < rows; ++r) {
        const int n = i + r, p = 10 * r;
        keys[r] = "external:" + std::to_string(n);
        paths[r] = "https://h/" + std::to_string(n);
        sqlite3_bind_text(ins, p + 1, keys[r].c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, p + 2, paths[r].c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(ins, p + 3, 1000 * n);
        sqlite3_bind_int64(ins, p + 4, 3600000);
        sqlite3_bind_int64(ins, p + 5, 0);
        sqlite3_bind_null(ins, p + 6);
        sqlite3_bind_null(ins, p + 7);
        sqlite3_bind_int64(ins, p + 8, 0);
        sqlite3_bind_int64(ins, p + 9, 0);
        sqlite3_bind_int64(ins, p + 10, 1700000000000 + n);
      }
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError("commit failed");
  }
  sqlite3_finalize(ins);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_RawSqlite16384)->Unit(benchmark::kMillisecond)->Arg(1)->Arg(64);

}  // namespace

int main(int argc, char** argv) { return store_bench::run_and_remove(argc, argv, folder()); }
