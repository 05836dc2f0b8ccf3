// Library scans over 10,000 files (8,000 video files) in 200 folders six levels deep, on tmpfs:
//   unchanged rescan:   scan_library over the scanned tree / `find ROOT -printf '%s %T@ %p\n'` run as
//                       a child process over the same tree
//   first scan's write: the write transaction of all 8,000 new files / raw prepared inserts of the
//                       same rows into the same schema in one transaction
//   first scan:         walk, hashing and write together, for scale
// On a shared machine, run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <linux/magic.h>
#include <spawn.h>
#include <sqlite3.h>
#include <string>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "zandrel/shared/store.h"
#include "zandrel/shared/store_library.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace st = zandrel::storage;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 50;
constexpr int kVideoPerFolder = 40;

struct Tree {
  fs::path base;
  fs::path root;
  Tree() {
    struct statfs sf {};
    if (statfs("/dev/shm", &sf) != 0 || sf.f_type != TMPFS_MAGIC) {
      fprintf(stderr, "/dev/shm is not tmpfs\n");
      std::exit(1);
    }
    char tmpl[] = "/dev/shm/library-scan-bench-XXXXXX";
    base = mkdtemp(tmpl);
    root = base / "root";
    // Folder i hangs below folder (i - 1) / 3: six levels of folders below the root.
    std::vector<fs::path> folders(kFolders);
    folders[0] = root / "f0";
    for (int i = 1; i < kFolders; ++i) folders[i] = folders[(i - 1) / 3] / ("f" + std::to_string(i));
    for (int i = 0; i < kFolders; ++i) {
      fs::create_directories(folders[i]);
      for (int k = 0; k < kFilesPerFolder; ++k) {
        const std::string name =
            "Show " + std::to_string(i) + " - " + std::to_string(k) + (k < kVideoPerFolder ? ".mkv" : ".txt");
        const fs::path p = folders[i] / name;
        const std::string body = p.string() + std::string(1000, 'x');
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) std::exit(1);
        ::close(fd);
      }
    }
  }
  ~Tree() { fs::remove_all(base); }
  std::shared_ptr<st::Store> fresh_store(const std::string& name) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(base / (name + suffix));
    auto s = st::Store::open((base / name).string());
    st::add_library_folder(*s, root.string(), std::nullopt);
    return s;
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_UnchangedRescan(benchmark::State& state) {
  auto s = tree().fresh_store("rescan.db");
  st::scan_library(*s);
  for (auto _ : state) st::scan_library(*s);
  state.counters["files"] = static_cast<double>(st::list_library_items(*s, std::nullopt).size());
}
BENCHMARK(BM_UnchangedRescan)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FindPrintf(benchmark::State& state) {
  const std::string root = tree().root.string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("find"), const_cast<char*>(root.c_str()), const_cast<char*>("-printf"),
                  const_cast<char*>("%s %T@ %p\n"), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "find", &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("find could not start");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("find failed");
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_FindPrintf)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

// The rows a first scan writes, read back from one.
std::vector<st::ScannedFile> first_scan_rows() {
  auto s = tree().fresh_store("rows.db");
  st::scan_library(*s);
  sqlite3* db = nullptr;
  sqlite3_open_v2((tree().base / "rows.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT path,size,modified_ns,identity_key FROM library_item", -1, &q, nullptr);
  std::vector<st::ScannedFile> rows;
  while (sqlite3_step(q) == SQLITE_ROW) {
    const auto* mns = sqlite3_column_text(q, 2);
    rows.push_back(st::ScannedFile{reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), sqlite3_column_int64(q, 1),
                                   mns ? std::optional<std::string>(reinterpret_cast<const char*>(mns)) : std::nullopt,
                                   reinterpret_cast<const char*>(sqlite3_column_text(q, 3))});
  }
  sqlite3_finalize(q);
  sqlite3_close_v2(db);
  return rows;
}

const std::vector<st::ScannedFile>& rows() {
  static const std::vector<st::ScannedFile> r = first_scan_rows();
  return r;
}

void BM_FirstScanWrite(benchmark::State& state) {
  const auto& changes = rows();
  for (auto _ : state) {
    state.PauseTiming();
    // Reopened as the raw side is, so that both start from a checkpointed file.
    tree().fresh_store("write.db");
    auto s = st::Store::open((tree().base / "write.db").string());
    const int64_t id = st::library_folders(*s).front().id;
    state.ResumeTiming();
    st::write_folder_changes(*s, id, changes, {});
  }
  state.counters["rows"] = static_cast<double>(changes.size());
}
BENCHMARK(BM_FirstScanWrite)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FirstScanWriteRawSqlite(benchmark::State& state) {
  const auto& changes = rows();
  for (auto _ : state) {
    state.PauseTiming();
    int64_t id = 0;
    {
      auto s = tree().fresh_store("raw.db");  // the store's own schema, then closed
      id = st::library_folders(*s).front().id;
    }
    sqlite3* db = nullptr;
    sqlite3_open_v2((tree().base / "raw.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA foreign_keys=1", nullptr, nullptr, nullptr);
    sqlite3_stmt* media = nullptr;
    sqlite3_stmt* item = nullptr;
    sqlite3_prepare_v3(db, "INSERT INTO media_file (identity_key,path) VALUES (?1,?2)", -1, SQLITE_PREPARE_PERSISTENT,
                       &media, nullptr);
    sqlite3_prepare_v3(db, "INSERT INTO library_item VALUES (?1,?2,?3,?4,?5)", -1, SQLITE_PREPARE_PERSISTENT, &item,
                       nullptr);
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& f : changes) {
      sqlite3_bind_text(media, 1, f.identity_key.data(), static_cast<int>(f.identity_key.size()), SQLITE_STATIC);
      sqlite3_bind_text(media, 2, f.path.data(), static_cast<int>(f.path.size()), SQLITE_STATIC);
      sqlite3_step(media);
      sqlite3_reset(media);
      sqlite3_bind_int64(item, 1, id);
      sqlite3_bind_text(item, 2, f.path.data(), static_cast<int>(f.path.size()), SQLITE_STATIC);
      sqlite3_bind_text(item, 3, f.identity_key.data(), static_cast<int>(f.identity_key.size()), SQLITE_STATIC);
      sqlite3_bind_int64(item, 4, f.size);
      sqlite3_bind_text(item, 5, f.modified_ns->data(), static_cast<int>(f.modified_ns->size()), SQLITE_STATIC);
      sqlite3_step(item);
      sqlite3_reset(item);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError("commit failed");
    state.PauseTiming();
    sqlite3_finalize(media);
    sqlite3_finalize(item);
    sqlite3_close_v2(db);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstScanWriteRawSqlite)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FirstScan(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = tree().fresh_store("first.db");
    state.ResumeTiming();
    st::scan_library(*s);
  }
}
BENCHMARK(BM_FirstScan)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
