// Glossaries on a real file in a private temporary folder:
//   import:    a 512-term TSV document into one scope (every run after the first updates the
//              same terms) / raw SQLite running the two reads and the upsert per term and the
//              count in one BEGIN IMMEDIATE, with the keys already lower-cased
//   effective: two full scopes (512 global terms, 512 scoped, half of them overriding)
//   json:      writing and reading the 512-entry export
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "support/store_bench_support.h"
#include "zandrel/shared/store.h"
#include "zandrel/shared/store_glossary.h"

namespace {

namespace st = zandrel::storage;

const std::filesystem::path& folder() {
  static const std::filesystem::path p = store_bench::make_folder("/tmp/glossary-bench-XXXXXX");
  return p;
}

std::shared_ptr<st::Store> open_store(const std::string& name) { return store_bench::fresh_store(folder(), name); }

std::string tsv(int n, const std::string& prefix) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += prefix + " Term " + std::to_string(i) + "\tTranslation " + std::to_string(i) + "\n";
  return out;
}

void BM_ImportTsv512Store(benchmark::State& state) {
  auto store = open_store("import.db");
  const std::string doc = tsv(512, "Source");
  for (auto _ : state) st::import_glossary(*store, "bench", doc, false);
  state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_ImportTsv512Store)->Unit(benchmark::kMillisecond);

void BM_Upsert512RawSqlite(benchmark::State& state) {
  auto store = open_store("raw.db");
  sqlite3* db = nullptr;
  sqlite3_open((folder() / "raw.db").c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  auto prepare = [&](const char* sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    return s;
  };
  sqlite3_stmt* tomb =
      prepare("SELECT MAX(deleted_ms) FROM sync_glossary_deleted WHERE scope_key=?1 AND source_key=?2");
  sqlite3_stmt* prev =
      prepare("SELECT MAX(updated_ms) FROM ai_glossary WHERE scope_key=?1 AND (id=?2 OR source_key=?3)");
  sqlite3_stmt* ins = prepare(
      "INSERT INTO ai_glossary (scope_key,source_key,source,target,enabled,updated_ms) VALUES (?1,?2,?3,?4,1,?5) "
      "ON CONFLICT(scope_key,source_key) DO UPDATE SET "
      "source=excluded.source,target=excluded.target,enabled=excluded.enabled,updated_ms=excluded.updated_ms");
  sqlite3_stmt* count = prepare("SELECT count(*) FROM ai_glossary WHERE scope_key=?1");
  std::vector<std::string> keys, sources, targets;
  for (int i = 0; i < 512; ++i) {
    sources.push_back("Source Term " + std::to_string(i));
    keys.push_back("source term " + std::to_string(i));
    targets.push_back("Translation " + std::to_string(i));
  }
  int64_t t = 1700000000000;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (size_t i = 0; i < keys.size(); ++i) {
      sqlite3_bind_text(tomb, 1, "raw", 3, SQLITE_STATIC);
      sqlite3_bind_text(tomb, 2, keys[i].c_str(), static_cast<int>(keys[i].size()), SQLITE_STATIC);
      sqlite3_step(tomb);
      sqlite3_reset(tomb);
      sqlite3_bind_text(prev, 1, "raw", 3, SQLITE_STATIC);
      sqlite3_bind_int64(prev, 2, 0);
      sqlite3_bind_text(prev, 3, keys[i].c_str(), static_cast<int>(keys[i].size()), SQLITE_STATIC);
      sqlite3_step(prev);
      sqlite3_reset(prev);
      sqlite3_bind_text(ins, 1, "raw", 3, SQLITE_STATIC);
      sqlite3_bind_text(ins, 2, keys[i].c_str(), static_cast<int>(keys[i].size()), SQLITE_STATIC);
      sqlite3_bind_text(ins, 3, sources[i].c_str(), static_cast<int>(sources[i].size()), SQLITE_STATIC);
      sqlite3_bind_text(ins, 4, targets[i].c_str(), static_cast<int>(targets[i].size()), SQLITE_STATIC);
      sqlite3_bind_int64(ins, 5, ++t);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_bind_text(count, 1, "raw", 3, SQLITE_STATIC);
    sqlite3_step(count);
    sqlite3_reset(count);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  for (sqlite3_stmt* s : {tomb, prev, ins, count}) sqlite3_finalize(s);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_Upsert512RawSqlite)->Unit(benchmark::kMillisecond);

void BM_EffectiveGlossary1024Store(benchmark::State& state) {
  auto store = open_store("effective.db");
  st::import_glossary(*store, "global", tsv(512, "Source"), false);
  std::string scoped = tsv(256, "SOURCE") + tsv(256, "Other");
  st::import_glossary(*store, "show", scoped, false);
  size_t entries = 0;
  for (auto _ : state) entries = st::effective_glossary(*store, "show").entries.size();
  if (entries != 768) state.SkipWithError("unexpected entry count");
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_EffectiveGlossary1024Store)->Unit(benchmark::kMicrosecond);

void BM_JsonExportAndParse512(benchmark::State& state) {
  auto store = open_store("json.db");
  st::import_glossary(*store, "bench", tsv(512, "Source"), false);
  for (auto _ : state) {
    std::string doc = st::export_glossary(*store, "bench", true);
    benchmark::DoNotOptimize(st::parse_glossary_json(doc).size());
  }
  state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_JsonExportAndParse512)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return store_bench::run_and_remove(argc, argv, folder()); }
