// A 5 MB page of items as a Jellyfin server sends it (keys in the server's mixed case, the
// members the models read and the many they skip: provider ids, genres, studios, blur hashes,
// chapters, media sources) through parse_items_reply (parse, lower-cased keys, the models)
// against nlohmann::json::parse of the same bytes, which builds its tree only.
#include <benchmark/benchmark.h>
#include <string>

#include "support/nlohmann_reference.h"
#include "zandrel/remote_sources/models.h"

namespace {

namespace rs = zandrel::remote;

constexpr size_t kTargetBytes = 5 * 1024 * 1024;

std::string hex_id(unsigned i, unsigned salt) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  unsigned x = i * 2654435761u ^ salt;
  for (int n = 0; n < 32; ++n) {
    out.push_back(kHex[x & 0xF]);
    x = x * 1103515245u + 12345u;
  }
  return out;
}

std::string episode(unsigned i) {
  const std::string id = hex_id(i, 1);
  const std::string n = std::to_string(i);
  std::string e;
  e += R"({"Name":"The Long Voyage \u2013 Part )" + n + R"(","ServerId":"4b1d7f3c2a9e4b1d7f3c2a9e4b1d7f3c",)";
  e += R"("Id":")" + id + R"(","Etag":")" + hex_id(i, 2) + R"(","DateCreated":"2023-11-14T22:13:20.0000000Z",)";
  e += R"("CanDelete":false,"CanDownload":true,"HasSubtitles":true,"Container":"mkv",)";
  e += R"("SortName":"0002 - 00)" + n + R"( - The Long Voyage","PremiereDate":"2021-03-0)" + std::to_string(i % 9 + 1) +
       R"(T00:00:00.0000000Z",)";
  e += R"("ExternalUrls":[{"Name":"IMDb","Url":"https://www.imdb.com/title/tt)" + n + R"("},)";
  e += R"({"Name":"TheTVDB","Url":"https://thetvdb.com/?tab=episode&id=)" + n + R"("}],)";
  e += R"("Path":"/media/Shows/The Long Voyage/Season 02/The Long Voyage S02E)" + n + R"(.mkv",)";
  e += R"("OfficialRating":"TV-14","Overview":"The crew leaves port at dawn; a storm follows them for three )";
  e += R"(days and the navigator's charts go missing.\nEpisode )" + n + R"(.","Taglines":[],)";
  e += R"("Genres":["Drama","Adventure"],"CommunityRating":)" + std::to_string(7 + i % 3) + "." +
       std::to_string(i % 10) + ",";
  e += R"("RunTimeTicks":)" + std::to_string(27120000000ull + i) + R"(,"ProductionYear":2021,)";
  e += R"("IndexNumber":)" + n + R"(,"ParentIndexNumber":2,)";
  e += R"("ProviderIds":{"Tvdb":")" + n + R"(","Imdb":"tt0)" + n + R"(","Tmdb":"1)" + n + R"("},)";
  e += R"("IsHD":true,"IsFolder":false,"ParentId":")" + hex_id(7, 3) + R"(","Type":"Episode",)";
  e += R"("Studios":[{"Name":"Harbour Pictures","Id":")" + hex_id(11, 4) + R"("}],)";
  e += R"("GenreItems":[{"Name":"Drama","Id":")" + hex_id(12, 5) + R"("},{"Name":"Adventure","Id":")" + hex_id(13, 5) +
       R"("}],)";
  e += R"("ParentBackdropItemId":")" + hex_id(7, 6) + R"(","ParentBackdropImageTags":[")" + hex_id(7, 7) + R"("],)";
  e += R"("LocalTrailerCount":0,"UserData":{"PlaybackPositionTicks":)" + std::to_string(i % 4 ? 0 : 6000000000ull);
  e += R"(,"PlayCount":)" + std::to_string(i % 3) + R"(,"IsFavorite":false,)";
  if (i % 3) e += R"("LastPlayedDate":"2024-01-02T03:04:05.0000000Z",)";
  e += R"("Played":)" + std::string(i % 2 ? "true" : "false") + R"(,"Key":")" + id + R"("},)";
  e += R"("SeriesName":"The Long Voyage","SeriesId":")" + hex_id(5, 8) + R"(","SeasonId":")" + hex_id(7, 3) + R"(",)";
  e += R"("SpecialFeatureCount":0,"PrimaryImageAspectRatio":1.7777777777777777,)";
  e += R"("SeriesPrimaryImageTag":")" + hex_id(5, 9) + R"(","SeasonName":"Season 2","VideoType":"VideoFile",)";
  e += R"("ImageTags":{"Primary":")" + hex_id(i, 10) + R"(","Thumb":")" + hex_id(i, 11) + R"("},)";
  e += R"("BackdropImageTags":[")" + hex_id(i, 12) + R"("],)";
  e += R"("ImageBlurHashes":{"Primary":{")" + hex_id(i, 10) + R"(":"WJF5?:M{%MofWBj[_4t7RjofWBayxuofofayWBj["},)";
  e += R"("Backdrop":{")" + hex_id(i, 12) + R"(":"W88;B]ofRjayWBWB00ayayWBj[ayt7ofWBayWBj["}},)";
  e += R"("Chapters":[{"StartPositionTicks":0,"Name":"Chapter 1","ImageDateModified":"0001-01-01T00:00:00.0000000Z"},)";
  e += R"({"StartPositionTicks":6000000000,"Name":"Chapter 2","MarkerType":"IntroEnd",)";
  e += R"("ImageDateModified":"0001-01-01T00:00:00.0000000Z"}],)";
  e += R"("LocationType":"FileSystem","MediaType":"Video","ChildCount":0,"RecursiveItemCount":0})";
  return e;
}

const std::string& document() {
  static const std::string doc = [] {
    std::string out = R"({"Items":[)";
    unsigned i = 0;
    while (out.size() < kTargetBytes) {
      if (i) out.push_back(',');
      out += episode(++i);
    }
    out += R"(],"TotalRecordCount":)" + std::to_string(i) + R"(,"StartIndex":0})";
    return out;
  }();
  return doc;
}

// The same page with its dash written as it is rather than as a \u escape: the form most
// servers send, which the reader takes straight from the text.
const std::string& plain_document() {
  static const std::string doc = [] {
    std::string out = document();
    for (size_t at = 0; (at = out.find("\\u2013", at)) != std::string::npos;) out.replace(at, 6, "\u2013");
    return out;
  }();
  return doc;
}

void parse_items(benchmark::State& state, const std::string& doc) {
  size_t items = 0;
  for (auto _ : state) {
    rs::Outcome<rs::MediaServerItems> page = rs::parse_items_reply(doc);
    if (!page) {
      state.SkipWithError("the page did not read");
      return;
    }
    items = page->items.size();
    benchmark::DoNotOptimize(page->items.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["bytes"] = static_cast<double>(doc.size());
  state.counters["items"] = static_cast<double>(items);
}
void BM_ParseItemsReply(benchmark::State& state) { parse_items(state, document()); }
BENCHMARK(BM_ParseItemsReply)->Unit(benchmark::kMillisecond);
void BM_ParseItemsReplyUnescaped(benchmark::State& state) { parse_items(state, plain_document()); }
BENCHMARK(BM_ParseItemsReplyUnescaped)->Unit(benchmark::kMillisecond);

const auto* const kReference = nlohmann_reference::parse_benchmark(document);

}  // namespace

BENCHMARK_MAIN();
