// The operation reader against nlohmann::json::parse of the same bytes: a resolve whose entry
// has 5,000 siblings, each with all 25 fields written (a third of the optional ones null), as
// a media-server listing gives them. The reader builds the whole Operation and applies every
// rule; the reference builds its tree only.
#include <benchmark/benchmark.h>
#include <string>

#include "support/nlohmann_reference.h"
#include "zandrel/remote_sources/records.h"

namespace {

namespace rs = zandrel::remote;

constexpr int kSiblings = 5000;

rs::RemoteMediaEntry episode(int i) {
  rs::RemoteMediaEntry e;
  const std::string n = std::to_string(i);
  e.id = "7f3c2a9e4b1d" + n;
  e.name = "The Long Voyage S02E" + n + " \xE2\x80\x93 \"Departure\".mkv";
  e.path = "/Shows/The Long Voyage/Season 02/The Long Voyage S02E" + n + ".mkv";
  e.mediaKind = rs::RemoteMediaKind::video;
  e.stableCacheKey = "jellyfin:server-1:" + e.id;
  e.serverItemId = e.id;
  e.itemKind = rs::RemoteItemKind::episode;
  e.serverSeriesId = "a1b2c3d4e5f6";
  e.serverSeasonId = "b2c3d4e5f6a7";
  e.overview = "The crew leaves port at dawn; a storm follows them for three days.\nEpisode " + n + ".";
  e.year = 2021;
  e.rating = i % 3 ? std::optional<double>(7.5 + (i % 20) / 10.0) : std::nullopt;
  e.seasonNumber = 2;
  e.episodeNumber = i;
  e.durationMs = 2712000 + i;
  e.played = i % 2 == 0;
  if (i % 3 == 0) {
    e.sizeBytes = 1453219840 + static_cast<int64_t>(i);
    e.modifiedAt = 1700000000000 + i;
    e.resumePositionMs = 600000;
    e.progressUpdatedAt = 1700000500000 + i;
  }
  e.primaryImagePath = "/Items/" + e.id + "/Images/Primary";
  if (i % 2) e.backdropImagePath = "/Items/" + e.id + "/Images/Backdrop";
  return e;
}

const std::string& document() {
  static const std::string doc = [] {
    std::string out = R"({"operation":"resolve","entry":)";
    rs::serialize_remote_media_entry(out, episode(0));
    out += R"(,"siblings":[)";
    for (int i = 1; i <= kSiblings; ++i) {
      if (i > 1) out.push_back(',');
      rs::serialize_remote_media_entry(out, episode(i));
    }
    out += "]}";
    return out;
  }();
  return doc;
}

void BM_DeserializeOperation(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    rs::Operation op = rs::deserialize_operation(doc);
    benchmark::DoNotOptimize(std::get<rs::op::Resolve>(op).siblings.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_DeserializeOperation)->Unit(benchmark::kMillisecond);

const auto* const kReference = nlohmann_reference::parse_benchmark(document);

}  // namespace

BENCHMARK_MAIN();
