#pragma once
// A library folder's children as the Jellyfin fake lists them, for the listing benchmarks: the
// same 10,000 items whether they are listed through the backend or through the exports.
#include <string>

#include "fake_media_servers/fake_media_servers.h"
#include "hex_ids.h"

namespace jellyfin_library {

using testing_support::JellyfinItem;

using bench_ids::hex_id;

// A library folder's child as a server lists it: movies mostly, some folders and series, names
// in mixed scripts (the sort folds their case), user data, image tags and the members the
// models skip.
inline JellyfinItem child(const std::string& folder, unsigned i) {
  static const char* const kTitles[] = {"The Long Voyage", "Été à Paris", "zebra Crossing", "Ärger im Paradies",
                                        "Night Train",     "ökologie",    "Águas de Março", "Ночной дозор",
                                        "a Quiet Place",   "東京物語"};
  JellyfinItem it;
  it.id = hex_id(i, 1);
  it.parent_id = folder;
  it.name = std::string(kTitles[i % 10]) + " " + std::to_string(i);
  const unsigned kind = i % 20;
  it.type = kind == 0 ? "Folder" : kind == 1 ? "Series" : "Movie";
  it.is_folder = kind < 2;
  it.overview = "A crew leaves port at dawn; a storm follows them for three days and the charts go missing. No. " +
                std::to_string(i) + ".";
  it.production_year = 1950 + i % 75;
  it.community_rating = 5.0 + (i % 50) / 10.0;
  if (kind >= 2) it.run_time_ticks = 54000000000ll + i;
  if (kind < 2) {
    it.child_count = i % 30;
    it.recursive_item_count = i % 300;
  }
  it.playback_position_ticks = i % 4 ? 0 : 6000000000ll;
  it.played = i % 3 == 0;
  if (i % 3) it.last_played_date = "2024-01-02T03:04:05.0000000Z";
  if (kind < 2) it.unplayed_item_count = i % 7;
  it.primary_image_tag = hex_id(i, 10);
  it.backdrop_image_tags = {hex_id(i, 12)};
  it.extra = {{"Etag", hex_id(i, 2)},
              {"DateCreated", "2023-11-14T22:13:20.0000000Z"},
              {"SortName", *it.name},
              {"PremiereDate", "2021-03-04T00:00:00.0000000Z"},
              {"OfficialRating", "PG-13"},
              {"Genres", {"Drama", "Adventure"}},
              {"ProviderIds", {{"Tmdb", std::to_string(1000 + i)}, {"Imdb", "tt0" + std::to_string(i)}}},
              {"ImageBlurHashes", {{"Primary", {{hex_id(i, 10), "WJF5?:M{%MofWBj[_4t7RjofWBayxuofofayWBj["}}}}},
              {"LocationType", "FileSystem"},
              {"MediaType", kind < 2 ? "Unknown" : "Video"},
              {"PrimaryImageAspectRatio", 0.6666666666666666}};
  return it;
}

}  // namespace jellyfin_library
