// The library's file-name rules: extension lookups, episode markers, natural keys, the episode
// order, and the adjacent episode over real folders.
#include "zandrel/shared/library_rules.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/temp_dir.h"
#include "zandrel/shared/store.h"

namespace lib = zandrel::library;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kU64Max = UINT64_MAX;

TEST(MediaExtensionTest, LooksUpCategoriesByExactWordAndExtensionsIgnoringAsciiCase) {
  struct Case {
    const char* category;
    std::string extension;
    bool found;
  };
  const Case cases[] = {
      {"video", "mkv", true},
      {"video", "MKV", true},
      {"video", "Mkv", true},
      {"video", "3GP", true},
      {"video", "mp4", true},
      {"video", "", false},
      {"video", "mk", false},
      {"video", "mkvx", false},
      {"video", "srt", false},
      {"video", "m3u8", false},
      {"video", "m\xE2\x84\xAAv", false},  // KELVIN SIGN is no ASCII K
      {"video", "mkv ", false},
      {"Video", "mkv", false},
      {"vid", "mkv", false},
      {"subtitle", "SRT", true},
      {"subtitle", "sup", true},
      {"subtitle", "mkv", false},
      {"playback", "FLAC", true},
      {"playback", "m3u8", true},
      {"playback", "mp4", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lib::media_extension_in(c.category, c.extension), c.found) << c.category << " " << c.extension;
  }
  EXPECT_TRUE(lib::is_video_extension("WebM"));
  EXPECT_FALSE(lib::is_video_extension("ass"));
  EXPECT_TRUE(lib::is_subtitle_extension("Ass"));
  EXPECT_FALSE(lib::is_subtitle_extension("avi"));
  // The table is written once, in its three-line form.
  EXPECT_EQ(std::count(lib::kMediaExtensionTable, lib::kMediaExtensionTable + strlen(lib::kMediaExtensionTable), '\n'),
            2);
}

TEST(MediaExtensionTest, VideoFileTakesTheExtensionOfTheLastComponent) {
  const std::pair<std::string, bool> cases[] = {
      {"a.mkv", true},       {"/m/Show/A.MKV", true}, {"a.Mkv", true},
      {"a.mkv.part", false}, {".mkv", false},         {"..", false},
      {"x", false},          {"a.", false},           {"", false},
      {"/", false},          {"d.mkv/", true},        {"d/b.mkv/.", true},
      {"a\xFF.mkv", true},   {"a.mk\xFF", false},     {"a..mkv", true},
      {"dir.avi/x", false},  {"x/..", false},         {"..mkv", true},
  };
  for (const auto& [path, video] : cases) EXPECT_EQ(lib::is_video_file(path), video) << path;
}

struct MarkerCase {
  std::string name;
  std::optional<lib::EpisodeMarker> marker;
};

lib::EpisodeMarker m(std::string key, uint64_t season, uint64_t episode) {
  return lib::EpisodeMarker{std::move(key), season, episode};
}

TEST(EpisodeMarkerTest, ReadsTheMarkedAndNumberedForms) {
  const MarkerCase cases[] = {
      {"Show.Name.S02E05.1080p.mkv", m("show.name", 2, 5)},
      {"Show - 07.mkv", m("show", 1, 7)},
      {"\xE7\xAC\xAC"
       "12\xE9\x9B\x86.mkv",
       m("", 1, 12)},  // 第12集
      {"Movie 2019.mkv", m("movie", 1, 2019)},
      {"Show 366 Finale.mkv", std::nullopt},
      {"s01e01.mkv", m("", 1, 1)},
      {"S01 E01.mkv", m("", 1, 1)},
      {"s1.e1.mkv", m("", 1, 1)},
      {"ep 5.mkv", m("", 1, 5)},
      {"EP_5.mkv", m("", 1, 5)},
      {"01.mkv", m("", 1, 1)},
      {"Show.Ep.5.mkv", m("show", 1, 5)},
      {"Deep 5.mkv", m("deep", 1, 5)},  // "ep" inside a word is no marker
      {"/media/Show/Show.S01E02.mkv", m("show", 1, 2)},
      {"Show S01E02", m("show", 1, 2)},
      {".S01E02.mkv", m("", 1, 2)},
      {"Show_-_.S01E01.mkv", m("show", 1, 1)},
      // Leftmost match, first alternative at the same start.
      {"ep01 s02e03.mkv", m("", 1, 1)},
      {"a.s01e02.ep07.mkv", m("a", 1, 2)},
      // Ideographic spaces are white space around the digits; U+180E is not.
      {"\xE7\xAC\xAC\xE3\x80\x80"
       "12\xE3\x80\x80\xE9\x9B\x86.mkv",
       m("", 1, 12)},
      {"\xE7\xAC\xAC\xE1\xA0\x8E"
       "12\xE9\x9B\x86.mkv",
       std::nullopt},
      {"\xE7\xAC\xAC"
       "1\xE1\xA0\x8E"
       "2\xE9\x9B\x86.mkv",
       std::nullopt},
      {"Show \xE7\xAC\xAC"
       "3\xE8\xA9\xB1.mkv",
       m("show", 1, 3)},  // 話
      // Out of range: the season falls back to 1, the episode gives no marker at all.
      {"Show S18446744073709551616E03.mkv", m("show", 1, 3)},
      {"Show S18446744073709551615E18446744073709551615.mkv", m("show", kU64Max, kU64Max)},
      {"Show S01E18446744073709551616.mkv", std::nullopt},
      {"Show - 18446744073709551616.mkv", std::nullopt},
      // Digits end the stem only at its very end, not before a final line feed.
      {"Show 07\n.mkv", std::nullopt},
      {"Show\xFF S01E01.mkv", std::nullopt},
      {"..", std::nullopt},
      {"", std::nullopt},
      // Lower-casing by the root locale's full mapping: no dotless i, a final sigma.
      {"DIZI.S01E01.mkv", m("dizi", 1, 1)},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3.S01E01.mkv", m("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", 1, 1)},
      {"SHOW.s02E05.mkv", m("show", 2, 5)},
  };
  for (const MarkerCase& c : cases) EXPECT_EQ(lib::episode_marker(c.name), c.marker) << c.name;
}

TEST(NaturalSortKeyTest, CutsTheLowerCasedNameIntoDigitRunsAndOtherRuns) {
  using Chunks = std::vector<lib::NameChunk>;
  const std::pair<std::string, Chunks> cases[] = {
      {"/m/Ep07.MKV", {{"ep", std::nullopt}, {"07", 7}, {".mkv", std::nullopt}}},
      {"", {{"", std::nullopt}}},
      {"/", {{"", std::nullopt}}},
      {"18446744073709551615", {{"18446744073709551615", kU64Max}}},
      {"18446744073709551616", {{"18446744073709551616", std::nullopt}}},
      {"x123456789012345678901", {{"x", std::nullopt}, {"123456789012345678901", std::nullopt}}},
      {"a\xFF"
       "b1",
       {{"a\xEF\xBF\xBD"
         "b",
         std::nullopt},
        {"1", 1}}},
      {"\xC4\xB0"
       "1",
       {{"i\xCC\x87", std::nullopt}, {"1", 1}}},  // İ by the full mapping
      {"007", {{"007", 7}}},
  };
  for (const auto& [name, chunks] : cases) EXPECT_EQ(lib::natural_sort_key(name), chunks) << name;
}

lib::EpisodeEntry entry(const std::string& path) {
  lib::EpisodeEntry e;
  if (auto mk = lib::episode_marker(path)) e.season_episode = std::pair{mk->season, mk->episode};
  e.name = lib::natural_sort_key(path);
  e.path = path;
  return e;
}

TEST(EpisodeOrderTest, UnmarkedFirstThenMarkersThenNaturalKeysThenPaths) {
  // In the expected order; every pair is checked both ways.
  const std::vector<std::string> ordered = {
      "/d/a123456789012345678901.mkv",  // a digit run with no number before one with a number
      "/d/a5.mkv",
      "/d/A.mkv",  // "a" is a proper prefix of "a.mkv"; case alone differs: by path bytes
      "/d/a.mkv",
      "/d/ab.mkv",
      "/d/abc.mkv",
      "/d/x2.mkv",
      "/d/x10.mkv",
      "/d/y.avi",
      "/d/ep07.mkv",  // equal values: the text decides
      "/d/ep7.mkv",
      "/d/Show.S01E10.mkv",
      "/d/Show.S02E01.mkv",
      "/d/Show.S18446744073709551615E1.mkv",
  };
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      EXPECT_EQ(lib::episode_order_less(entry(ordered[i]), entry(ordered[j])), i < j)
          << ordered[i] << " vs " << ordered[j];
    }
  }
  std::vector<lib::EpisodeEntry> entries;
  for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) entries.push_back(entry(*it));
  std::sort(entries.begin(), entries.end(), lib::episode_order_less);
  for (size_t i = 0; i < ordered.size(); ++i) EXPECT_EQ(entries[i].path, ordered[i]);
}

// A folder of files (and other entries) for the adjacent-episode lookup.
class AdjacentEpisodeTest : public ::testing::Test {
 protected:
  void touch(const std::string& name) { testing_support::writeFile(dir_ / name, name); }
  std::optional<std::string> next(const std::string& name) { return lib::find_adjacent_episode(at(name), true); }
  std::optional<std::string> previous(const std::string& name) { return lib::find_adjacent_episode(at(name), false); }
  std::string at(const std::string& name) { return (dir_ / name).string(); }

  testing_support::TempDir dir_;
};

TEST_F(AdjacentEpisodeTest, StaysInTheSeriesAndSkipsOtherFiles) {
  for (const char* n : {"Show.S01E09.mkv", "Show.S01E10.mkv", "Show.S02E01.mkv", "Other.S01E11.mkv", "Show.S01E11.srt",
                        "show.s01e12.part"}) {
    touch(n);
  }
  fs::create_directory(dir_ / "Show.S01E13.mkv");  // a folder is no candidate
  fs::create_symlink(dir_ / "Show.S01E09.mkv", dir_ / "Show.S01E14.mkv");
  ASSERT_EQ(mkfifo(at("Show.S01E15.mkv").c_str(), 0600), 0);
  EXPECT_EQ(next("Show.S01E10.mkv"), at("Show.S02E01.mkv"));
  EXPECT_EQ(previous("Show.S01E10.mkv"), at("Show.S01E09.mkv"));
  EXPECT_EQ(previous("Show.S01E09.mkv"), std::nullopt);
  EXPECT_EQ(next("Show.S02E01.mkv"), std::nullopt);
  EXPECT_EQ(next("Other.S01E11.mkv"), std::nullopt);
  // Not among the candidates: a subtitle, a link, a file that is not there.
  EXPECT_EQ(next("Show.S01E11.srt"), std::nullopt);
  EXPECT_EQ(next("Show.S01E14.mkv"), std::nullopt);
  EXPECT_EQ(next("Show.S01E08.mkv"), std::nullopt);
}

TEST_F(AdjacentEpisodeTest, UnmarkedCurrentFileTakesEveryVideoFileInNaturalOrder) {
  for (const char* n : {"x2.mkv", "x10.mkv", "y.avi", "Show.S01E01.mkv", "notes.txt"}) touch(n);
  touch(
      "x\xFF"
      "3.mkv");  // a name that is no UTF-8 comes back as text with U+FFFD
  EXPECT_EQ(next("x2.mkv"), at("x10.mkv"));
  EXPECT_EQ(next("x10.mkv"), at("x\xEF\xBF\xBD"
                                "3.mkv"));
  EXPECT_EQ(previous("y.avi"), at("x\xEF\xBF\xBD"
                                  "3.mkv"));
  EXPECT_EQ(next("y.avi"), at("Show.S01E01.mkv"));  // marked files after all unmarked ones
  EXPECT_EQ(previous("x2.mkv"), std::nullopt);
  // The marked file only sees its own series (here none other).
  EXPECT_EQ(previous("Show.S01E01.mkv"), std::nullopt);
}

TEST_F(AdjacentEpisodeTest, BareNameListsTheCurrentFolderAndTrailingSeparatorsAreNotNames) {
  touch("Show - 01.mkv");
  touch("Show - 02.mkv");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  const auto bare = lib::find_adjacent_episode("Show - 01.mkv", true);
  const auto dotted = lib::find_adjacent_episode("./Show - 02.mkv", false);
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(bare, "./Show - 02.mkv");
  EXPECT_EQ(dotted, "./Show - 01.mkv");
  EXPECT_EQ(lib::find_adjacent_episode(at("Show - 01.mkv") + "//", true), at("Show - 02.mkv"));
  EXPECT_EQ(lib::find_adjacent_episode("/", true), std::nullopt);
  EXPECT_EQ(lib::find_adjacent_episode("", true), std::nullopt);
}

TEST_F(AdjacentEpisodeTest, UnlistableFolderIsTheFileSystemError) {
  try {
    lib::find_adjacent_episode(at("missing/Show.S01E01.mkv"), true);
    ADD_FAILURE() << "no failure";
  } catch (const zandrel::storage::StoreFailure& e) {
    EXPECT_EQ(e.kind(), zandrel::storage::StoreFailure::Kind::Io);
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
  touch("plain");
  EXPECT_THROW(lib::find_adjacent_episode(at("plain/Show.S01E01.mkv"), true), zandrel::storage::StoreFailure);
}

}  // namespace
