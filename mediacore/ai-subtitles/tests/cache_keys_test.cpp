// Cache keys: the content digest of a text track and the language pair of a result.
#include "zandrel/ai_subtitles/cache_keys.h"

#include <gtest/gtest.h>
#include <vector>

namespace zandrel {
namespace {

TEST(VariantKeyTest, NormalisesLanguageTags) {
  struct Case {
    std::optional<std::string> source, target;
    const char* key;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "zh_cn", "auto->zh-CN"},
      {"EN", std::nullopt, "en"},
      {"", "", "auto"},
      {"AUTO", "ZH-HANS-CN", "auto->zh-Hans-CN"},
      {"sr_latn_rs", "es-419", "sr-Latn-RS->es-419"},
      {"en--us", "x", "en--US->x"},
      {"   ", "auto", "auto"},
      {" Auto ", "  pt_br ", "auto->pt-BR"},
      {"E N-us", std::nullopt, "e n-US"},                      // an inner space stays in its piece
      {"de-\xC3\xA4\xC3\x9F", std::nullopt, "de-\xC3\x84SS"},  // two characters, full upper mapping
  };
  for (const Case& c : cases) EXPECT_EQ(variant_key(c.source, c.target), c.key);
}

TEST(TrackCacheKeyTest, DigestsTimesAndTextsOnly) {
  EXPECT_EQ(track_cache_key("movie-1", {}),
            "ai:track:v1:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855:movie-1");
  // 8 + 8 + 8 + 3 bytes: start 1, end 2, length 3, "abc", little-endian.
  EXPECT_EQ(track_cache_key("b", {Cue{9, 1, 2, "abc", "t", true}}),
            "ai:track:v1:bc1fb2673bcdacc58d7b116c090ec5963a542ef342dcdf401f3c2a152c80b297:b");

  const std::vector<Cue> base = {{1, 0, 1000, "Hello", std::nullopt, false},
                                 {2, 1000, 2000, "World", std::nullopt, false}};
  const std::string key = track_cache_key("x", base);
  EXPECT_EQ(track_cache_key("x", {{8, 0, 1000, "Hello", "Hallo", true}, {3, 1000, 2000, "World", "Welt", true}}), key);
  EXPECT_NE(track_cache_key("x", {base[1], base[0]}), key);
  EXPECT_NE(track_cache_key("x", {{1, 0, 1001, "Hello", std::nullopt, false}, base[1]}), key);
}

}  // namespace
}  // namespace zandrel
