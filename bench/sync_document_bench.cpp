// The sync snapshot reader against nlohmann::json::parse of the same bytes: a document of 16384
// records (half progress with tracks, an eighth of them on local files, half glossary terms), its track titles
// grown until it stands just under the 4 MiB limit. The reader builds the records and applies
// every rule; the reference builds its tree. The writer (which reads its own bytes back) too.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <string>
#include <vector>

#include "support/nlohmann_reference.h"
#include "zandrel/shared/sync_document.h"

namespace {

namespace st = zandrel::storage;

constexpr size_t kProgress = 8192;
constexpr size_t kGlossary = st::kMaxSyncRecords - kProgress;

std::string hex(size_t i, char fill) {
  std::string s(64, fill);
  const std::string n = std::to_string(i);
  s.replace(0, n.size(), n);
  return s;
}

st::SyncSnapshot records(size_t title_bytes) {
  st::SyncSnapshot s;
  s.device_id = "bench-device-0123456789";
  s.exported_ms = 1700000000000;
  for (size_t i = 0; i < kProgress; ++i) {
    st::SyncProgress p;
    if (i % 8 == 0) {
      p.media = st::LocalMedia{hex(i, 'a'), hex(i, 'f')};
    } else {
      p.media = st::ServerMedia{"jellyfin", "server-1", "item_" + std::to_string(i)};
    }
    p.updated_ms = 1700000000000 + static_cast<int64_t>(i);
    p.position_ms = 600000 + static_cast<int64_t>(i);
    p.duration_ms = 3600000;
    p.audio_track = st::TrackPreference{"en", std::string(title_bytes, 'A'), "aac", 1};
    if (i % 4 == 0) p.subtitle_track = st::TrackPreference{"ja", "\xE5\xAD\x97\xE5\xB9\x95 full", std::nullopt, 3};
    p.sub_delay_ms = -250;
    s.progress.push_back(std::move(p));
  }
  for (size_t i = 0; i < kGlossary; ++i) {
    st::SyncGlossary g;
    g.scope = i % 4 ? st::GlossaryMatch{st::GlobalScope{}} : st::GlossaryMatch{st::SeriesScope{"plex", "s1", "x7"}};
    g.source = "Term \"" + std::to_string(i) + "\" source";
    g.target = "\xE6\x9D\xB1\xE4\xBA\xAC " + std::to_string(i);
    g.updated_ms = 1700000000000;
    if (i % 5 == 0) g.deleted_ms = 1700000000001;
    s.glossary.push_back(std::move(g));
  }
  return s;
}

const std::string& document() {
  static const std::string doc = [] {
    const st::SyncSnapshot bare = records(0);
    size_t base = 128;
    std::string out;
    for (const auto& p : bare.progress) st::write_sync_progress(out, p);
    for (const auto& g : bare.glossary) st::write_sync_glossary(out, g);
    base += out.size() + st::kMaxSyncRecords;
    const size_t title = std::min<size_t>(300, (st::kMaxSyncDocumentBytes - base) / kProgress);
    return st::encode_sync_snapshot(records(title));
  }();
  return doc;
}

void BM_ParseSyncSnapshot(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    st::SyncSnapshot s = st::parse_sync_snapshot(doc);
    benchmark::DoNotOptimize(s.progress.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["bytes"] = static_cast<double>(doc.size());
  state.counters["records"] = static_cast<double>(st::kMaxSyncRecords);
}
BENCHMARK(BM_ParseSyncSnapshot)->Unit(benchmark::kMillisecond);

const auto* const kReference = nlohmann_reference::parse_benchmark(document);

void BM_EncodeSyncSnapshot(benchmark::State& state) {
  const st::SyncSnapshot s = st::parse_sync_snapshot(document());
  for (auto _ : state) {
    std::string out = st::encode_sync_snapshot(s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_EncodeSyncSnapshot)->Unit(benchmark::kMillisecond);

// Two devices' copies of the same records, every other one newer on the second device and the
// rest full ties, as an exchange merges the server's file with the local snapshot.
void BM_MergeSyncSnapshots(benchmark::State& state) {
  const st::SyncSnapshot a = st::parse_sync_snapshot(document());
  st::SyncSnapshot b = a;
  for (size_t i = 0; i < b.progress.size(); i += 2) b.progress[i].updated_ms += 1;
  for (size_t i = 0; i < b.glossary.size(); i += 2) b.glossary[i].updated_ms -= 1;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<st::SyncSnapshot> inputs{a, b};
    state.ResumeTiming();
    st::SyncSnapshot merged = st::merge_sync_snapshots("bench-device-0123456789", std::move(inputs));
    benchmark::DoNotOptimize(merged.progress.data());
  }
  state.counters["records"] = static_cast<double>(2 * st::kMaxSyncRecords);
}
BENCHMARK(BM_MergeSyncSnapshots)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
