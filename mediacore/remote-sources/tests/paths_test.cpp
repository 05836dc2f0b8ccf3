#include "zandrel/remote_sources/paths.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unicode/uloc.h>
#include <vector>

namespace zandrel::remote {
namespace {

using Kind = SourcesErrorKind;

std::optional<Kind> error_of(const auto& outcome) {
  if (outcome.ok()) return std::nullopt;
  return outcome.error().kind;
}

Url url(std::string_view text) {
  auto u = parse_url(text);
  EXPECT_TRUE(u) << text;
  return u.value_or(Url{});
}

RemoteMediaEntry entry(std::string name, std::string path = {}, RemoteMediaKind kind = RemoteMediaKind::other) {
  RemoteMediaEntry e;
  e.name = std::move(name);
  e.path = path.empty() ? "/" + e.name : std::move(path);
  e.mediaKind = kind;
  return e;
}

std::vector<std::string> names(const std::vector<RemoteMediaEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(RemotePathTest, NormaliseJoinRelateAndSplit) {
  const std::vector<std::pair<std::string, std::string>> normal = {
      {"", "/"}, {"/", "/"}, {"a//b/", "/a/b"}, {"/a/./b", "/a/./b"}, {"../x", "/../x"}, {"//", "/"}};
  for (const auto& [in, out] : normal) EXPECT_EQ(normalize_path(in), out) << in;

  struct Joined {
    std::string root, child, result;
  };
  for (const auto& c : std::vector<Joined>{{"/Movies", "a.mkv", "/Movies/a.mkv"},
                                           {"/Movies/", "/sub//a.mkv", "/Movies/sub/a.mkv"},
                                           {"", "", "/"},
                                           {"/", "/", "/"},
                                           {"/", "x", "/x"},
                                           {"", "x/", "/x"},
                                           {"a//b", "", "/a/b"},
                                           {"/a", "//", "/a"},
                                           {"x", "y", "/x/y"}})
    EXPECT_EQ(append_path(c.root, c.child), c.result) << c.root << " + " << c.child;

  struct Relative {
    std::string path, root, result;
  };
  for (const auto& c : std::vector<Relative>{{"/a/b", "/a/b", ""},
                                             {"a//b/", "/a/b", ""},
                                             {"/a/b", "/", "a/b"},
                                             {"/Movies/a.mkv", "/Movies", "a.mkv"},
                                             {"/Movies/x/a.mkv", "Movies/", "x/a.mkv"},
                                             {"/MoviesX/a", "/Movies", "/MoviesX/a"},
                                             {"/a", "/a/b", "/a"}})
    EXPECT_EQ(relative_path(c.path, c.root), c.result) << c.path << " in " << c.root;

  using Split = std::optional<std::pair<std::string_view, std::string_view>>;
  EXPECT_EQ(split_first_segment("a/b/c"), (Split{{"a", "b/c"}}));
  EXPECT_EQ(split_first_segment("/x"), (Split{{"", "x"}}));
  EXPECT_EQ(split_first_segment("a/"), (Split{{"a", ""}}));
  EXPECT_EQ(split_first_segment("abc"), Split{});
}

TEST(RemotePathTest, SafetyRefusesDotPiecesNulAndBackslash) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"..", false},
      {"a/../b", false},
      {"./a", false},
      {"a/.", false},
      {"a\\b", false},
      {{"a\0b", 3}, false},
      {"", true},
      {"//", true},
      {"a/.../b", true},
      {"a//b/", true},
      {"name\twith tab", true},
      {".hidden/..x", true},
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(path_is_safe(path), safe) << path;
}

// Pairs of names, each in natural order, strictly.
const std::vector<std::pair<std::string, std::string>> kOrderedNames = {
    {"Episode 9", "Episode 10"},
    {"Episode 2", "Episode 10"},
    {"ep2", "ep10"},
    {"ep10", "epA"},
    {"10", "a"},
    {"A", "a"},
    {"", "a"},
    {"", "0"},
    {"file007", "file7"},
    {"file7", "file08"},
    {"a", "a1"},
    {"Abc", "abd"},
    {"\xC3\x89", "\xC3\xA9"},                  // É, é: equal by runs, then the raw bytes
    {"F", "\xC3\xA9t\xC3\xA9"},                // é lowers to itself and sorts after f
    {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB2"},  // ΣΑ, σβ: Greek folded
    {"10", "\xD9\xA2"},                        // an Arabic-Indic digit is text, not a number
    {"I", "i"},                                // root: I lowers to i (Turkish would give ı, after i)
    {"i\xCC\x87"
     "a",
     "\xC4\xB0"
     "z"},  // root: İ lowers to i + U+0307 (Turkish: to i)
    // The lowered text decides before the raw bytes, which order these pairs the other way.
    {"a01", "A1"},  // whole names lowered: "0" < "1"
    {"\xC3\xA9"
     "a",
     "\xC3\x89"
     "b"},  // éa < Éb
    {"\xC4\xB0"
     "a",
     "i\xCC\x87"
     "b"},  // İa < i̇b: one letter lowers to two
    {"\xE1\xBA\x9E"
     "a",
     "\xC3\x9F"
     "b"},                                                     // ẞa < ßb
    {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ, σας: a final Σ lowers to ς
};

TEST(RemoteNamesTest, NaturalOrder) {
  const auto& ordered = kOrderedNames;
  for (const auto& [a, b] : ordered) {
    EXPECT_EQ(compare_entry_names(a, b), std::strong_ordering::less) << a << " < " << b;
    EXPECT_EQ(compare_entry_names(b, a), std::strong_ordering::greater) << b << " > " << a;
  }
  for (std::string_view same : {"", "x", "Episode 01", "\xC3\xA9"})
    EXPECT_EQ(compare_entry_names(same, same), std::strong_ordering::equal) << same;
}

TEST(RemoteNamesTest, NaturalOrderKeepsTheRootLocaleUnderATurkishDefault) {
  const std::string before = uloc_getDefault();
  UErrorCode status = U_ZERO_ERROR;
  uloc_setDefault("tr_TR", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  const auto dotless = compare_entry_names("I", "i");
  const auto dotted = compare_entry_names(
      "i\xCC\x87"
      "a",
      "\xC4\xB0"
      "z");
  uloc_setDefault(before.c_str(), &status);
  EXPECT_EQ(dotless, std::strong_ordering::less);
  EXPECT_EQ(dotted, std::strong_ordering::less);
}

TEST(RemoteNamesTest, SortBySeasonAndEpisodeOnlyWhenEveryEntryIsOne) {
  auto with = [](std::string name, std::optional<RemoteItemKind> kind, std::optional<int64_t> season,
                 std::optional<int64_t> episode = std::nullopt) {
    RemoteMediaEntry e = entry(std::move(name));
    e.itemKind = kind;
    e.seasonNumber = season;
    e.episodeNumber = episode;
    return e;
  };
  using K = RemoteItemKind;
  std::vector<RemoteMediaEntry> seasons = {with("Season 2", K::season, 2), with("Specials", K::season, std::nullopt),
                                           with("Season 1", K::season, 1)};
  sort_entries(seasons);
  EXPECT_EQ(names(seasons), (std::vector<std::string>{"Season 1", "Season 2", "Specials"}));

  // Same numbers: by name, then stable.
  std::vector<RemoteMediaEntry> episodes = {with("b", K::episode, 1, 2), with("z", K::episode, 1, std::nullopt),
                                            with("a", K::episode, 1, 2), with("c", K::episode, 1, 1),
                                            with("Season 1", K::season, 1, std::nullopt)};
  episodes[4].id = "first";
  episodes.push_back(with("Season 1", K::season, 1, std::nullopt));
  sort_entries(episodes);
  EXPECT_EQ(names(episodes), (std::vector<std::string>{"c", "a", "b", "Season 1", "Season 1", "z"}));
  EXPECT_EQ(episodes[3].id, "first");

  // One movie (or one entry without a kind) puts the whole list in name order, folders mixed in.
  for (std::optional<K> odd : {std::optional<K>(K::movie), std::optional<K>()}) {
    std::vector<RemoteMediaEntry> mixed = {with("Episode 10", K::episode, 1, 1), with("Movie", odd, std::nullopt),
                                           with("Episode 9", K::episode, 1, 2)};
    mixed[1].isDirectory = true;
    sort_entries(mixed);
    EXPECT_EQ(names(mixed), (std::vector<std::string>{"Episode 9", "Episode 10", "Movie"}));
  }
  // The season decides before the episode.
  std::vector<RemoteMediaEntry> across = {with("a", K::episode, 2, 1), with("b", K::episode, 1, 5),
                                          with("c", K::episode, std::nullopt, 1)};
  sort_entries(across);
  EXPECT_EQ(names(across), (std::vector<std::string>{"b", "a", "c"}));

  std::vector<RemoteMediaEntry> none;
  sort_entries(none);
  EXPECT_TRUE(none.empty());
}

TEST(RemoteNamesTest, SortKeepsTheOrderOfEqualEntriesInLongLists) {
  // Long enough that an unstable sort moves equal entries; in both modes.
  for (const std::optional<RemoteItemKind> kind :
       {std::optional<RemoteItemKind>(RemoteItemKind::episode), std::optional<RemoteItemKind>()}) {
    std::vector<RemoteMediaEntry> list;
    for (int i = 0; i < 100; ++i) {
      RemoteMediaEntry e = entry(i % 2 ? "b" : "a");
      e.id = std::to_string(i);
      e.itemKind = kind;
      e.seasonNumber = 1;
      list.push_back(std::move(e));
    }
    sort_entries(list);
    for (size_t i = 0; i < list.size(); ++i) {
      const int want = i < 50 ? static_cast<int>(2 * i) : static_cast<int>(2 * (i - 50) + 1);
      ASSERT_EQ(list[i].id, std::to_string(want)) << i;
    }
  }
}

TEST(RemoteNamesTest, SortingAListAgreesWithTheNameOrder) {
  std::vector<std::string> names;
  for (const auto& [a, b] : kOrderedNames) {
    names.push_back(b);
    names.push_back(a);
  }
  // Runs that ICU lowers to more bytes than they had, broken UTF-8, a sigma before a digit.
  std::string dotted;
  for (int i = 0; i < 20; ++i) dotted += "\xC4\xB0";
  for (std::string extra :
       {dotted + "1", dotted + "0", std::string("\xFF") + "a", std::string("a\xC3"),
        std::string("\xCE\xA3\xCE\x91\xCE\xA3") + "2", std::string("\xCF\x83\xCE\xB1\xCF\x82") + "10"}) {
    names.push_back(extra);
    names.push_back(extra);  // equal names keep their order
  }
  for (const std::optional<RemoteItemKind> kind :
       {std::optional<RemoteItemKind>(), std::optional<RemoteItemKind>(RemoteItemKind::episode)}) {
    std::vector<RemoteMediaEntry> list;
    for (size_t i = 0; i < names.size(); ++i) {
      RemoteMediaEntry e = entry(names[i]);
      e.id = std::to_string(i);
      e.itemKind = kind;
      list.push_back(std::move(e));
    }
    std::vector<RemoteMediaEntry> want = list;
    std::stable_sort(want.begin(), want.end(), [](const RemoteMediaEntry& x, const RemoteMediaEntry& y) {
      return compare_entry_names(x.name, y.name) < 0;
    });
    sort_entries(list);
    ASSERT_EQ(list.size(), want.size());
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].id, want[i].id) << i << ": " << list[i].name;
  }
}

TEST(RemoteNamesTest, MediaKindsByExtension) {
  struct Case {
    std::string name;
    bool directory;
    RemoteMediaKind kind;
  };
  using M = RemoteMediaKind;
  const std::vector<Case> cases = {
      {"Video.MP4", false, M::video},  {"Movie.Part1.MKV", false, M::video},
      {"a.SRT", false, M::subtitle},   {"a.sup", false, M::subtitle},
      {".srt", false, M::subtitle},    {"a.m3u8", false, M::other},
      {"README", false, M::other},     {"archive.", false, M::other},
      {"a.mkv.part", false, M::other}, {"a.mkv", true, M::directory},
      {"", true, M::directory},        {"a.mk\xC3\xA9", false, M::other},
  };
  for (const auto& c : cases) EXPECT_EQ(media_kind_for_name(c.name, c.directory), c.kind) << c.name;
  EXPECT_FALSE(is_video_extension(""));
  EXPECT_TRUE(is_video_extension("3GP"));
  EXPECT_FALSE(is_subtitle_extension("mkv"));
}

TEST(RemoteNamesTest, StableCacheKeysAndFileEntries) {
  EXPECT_EQ(stable_cache_key("NAS1", "Movies//a.mkv", 1200), "zandrel-src:nas1:/Movies/a.mkv:1200");
  EXPECT_EQ(stable_cache_key("NAS1", "a/b", std::nullopt), "zandrel-src:nas1:/a/b:-");
  EXPECT_EQ(stable_cache_key("x", "a/b", 7), stable_cache_key("x", "/a//b/", 7));
  EXPECT_EQ(stable_cache_key("S\xC3\x89rv", "/A", -5), "zandrel-src:s\xC3\x89rv:/A:-5");

  const RemoteMediaEntry e = file_entry("NAS1", "a.MKV", "/Movies//a.MKV", false, 1200);
  RemoteMediaEntry want;
  want.id = "/Movies//a.MKV";
  want.name = "a.MKV";
  want.path = "/Movies//a.MKV";
  want.sizeBytes = 1200;
  want.mediaKind = RemoteMediaKind::video;
  want.stableCacheKey = "zandrel-src:nas1:/Movies/a.MKV:1200";
  EXPECT_EQ(e, want);
  const RemoteMediaEntry dir = file_entry("n", "Films", "/Films", true, std::nullopt);
  EXPECT_TRUE(dir.isDirectory);
  EXPECT_EQ(dir.mediaKind, RemoteMediaKind::directory);
  EXPECT_EQ(dir.stableCacheKey, "zandrel-src:n:/Films:-");
}

TEST(RemoteNamesTest, SiblingSubtitlesShareFolderAndStem) {
  using M = RemoteMediaKind;
  const RemoteMediaEntry video = entry("Show.S01E02.mkv", "/tv/Show.S01E02.mkv", M::video);
  const std::vector<RemoteMediaEntry> listed = {
      entry("Show.S01E02.srt", "/tv/Show.S01E02.srt", M::subtitle),
      entry("Show.S01E02.en.forced.ass", "/tv/Show.S01E02.en.forced.ass", M::subtitle),
      entry("Show.S01E02-extra.srt", "/tv/Show.S01E02-extra.srt", M::subtitle),
      entry("show.s01e02.srt", "/tv/show.s01e02.srt", M::subtitle),
      entry("Show.S01E02.srt", "/other/Show.S01E02.srt", M::subtitle),
      entry("Show.S01E02.nfo", "/tv/Show.S01E02.nfo", M::other),
      entry("Show.S01E02.ass", "/tv/Show.S01E02.ass", M::subtitle),
  };
  const auto found = sibling_subtitles(video, listed);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], &listed[6]);  // .ass before .en.forced.ass before .srt
  EXPECT_EQ(found[1], &listed[1]);
  EXPECT_EQ(found[2], &listed[0]);

  RemoteMediaEntry not_video = video;
  not_video.mediaKind = M::other;
  EXPECT_TRUE(sibling_subtitles(not_video, listed).empty());
  // A path without "/" has the empty folder, and a name without "." is its own stem.
  const RemoteMediaEntry bare = entry("clip", "clip", M::video);
  const std::vector<RemoteMediaEntry> bare_listed = {entry("clip.srt", "clip.srt", M::subtitle),
                                                     entry("clip.srt", "d/clip.srt", M::subtitle)};
  const auto bare_found = sibling_subtitles(bare, bare_listed);
  ASSERT_EQ(bare_found.size(), 1u);
  EXPECT_EQ(bare_found[0], &bare_listed[0]);
}

TEST(RemoteUrlTest, DecodeUrlPath) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/dav/My%20Films/a.mkv", "/dav/My Films/a.mkv"},
      {"/dav/%E6%97%A5%e6%9c%ac/", "/dav/\xE6\x97\xA5\xE6\x9C\xAC"},
      {"//a%/b%4/c%zz", "/a%/b%4/c%zz"},
      {"", "/"},
      {"/dav/a%2Fb", std::nullopt},
      {"/dav/%2E%2E/x", std::nullopt},
      {"/dav/%2e/x", std::nullopt},
      {"/dav/../x", std::nullopt},
      {"/dav/a%00b", std::nullopt},
      {"/dav/a%5Cb", std::nullopt},
      {"/dav/%FF", std::nullopt},
      {"/dav/%C3", std::nullopt},
      {"/dav/%C0%AE", std::nullopt},        // overlong "."
      {"/dav/%ED%A0%80", std::nullopt},     // a surrogate
      {"/dav/%F4%90%80%80", std::nullopt},  // beyond U+10FFFF
      {"/dav/%F4%8F%BF%BF", "/dav/\xF4\x8F\xBF\xBF"},
      {"/dav/\xC3(", std::nullopt},
  };
  for (const auto& [in, out] : cases) {
    const auto r = decode_url_path(in);
    if (out) {
      ASSERT_TRUE(r.ok()) << in;
      EXPECT_EQ(*r, *out) << in;
    } else {
      EXPECT_EQ(error_of(r), Kind::InvalidPath) << in;
    }
  }
}

TEST(RemoteUrlTest, ServerAddresses) {
  struct Case {
    std::string text;
    bool allow_http;
    std::optional<std::string> href;  // none: InvalidConfiguration
  };
  const std::vector<Case> cases = {
      {"https://nas.local:5006/dav/", false, "https://nas.local:5006/dav/"},
      {"HTTPS://NAS.local/My%20Films", false, "https://nas.local/My%20Films"},
      {"https://h:443", false, "https://h/"},
      {"  https://h/dav  ", false, "https://h/dav"},
      {"http://10.0.0.2:8096", true, "http://10.0.0.2:8096/"},
      {"http://10.0.0.2:8096", false, std::nullopt},
      {"https://@h", false, std::nullopt},
      {"https://user:pw@h/", false, std::nullopt},
      {"https://user@h/", false, std::nullopt},
      {"https://h/?", false, std::nullopt},
      {"https://h/dav?x=1", false, std::nullopt},
      {"https://h/dav#top", false, std::nullopt},
      {"https://h\\dav", false, std::nullopt},
      {"https://h/a\\b", false, std::nullopt},
      {"https://h/dav/../x", false, std::nullopt},
      {"https://h/dav/%2e%2e/x", false, std::nullopt},
      {"https://h/dav/a%2Fb", false, std::nullopt},
      {"https://h/a%00", false, std::nullopt},
      {"ftp://h/", true, std::nullopt},
      {"https://", false, std::nullopt},
      {"not a url", false, std::nullopt},
      // The parser drops tabs and line breaks and takes "https:h" for "https://h".
      {"https://h/a/\t../b", false, std::nullopt},
      {"https://h/a/\n../b", false, std::nullopt},
      {"https://h/a/\r../b", false, std::nullopt},
      {"https://h/dav/.. ", false, std::nullopt},  // the parser trims the end: "/dav/.."
      {"https://h/dav/..\x01", false, std::nullopt},
      {"https:h/../b", false, std::nullopt},
      {"https:@h", false, std::nullopt},
      {"https://u\n@h/", false, std::nullopt},
      {"https:///@h/", false, std::nullopt},
      {"https:/h", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = parse_server_address(c.text, c.allow_http);
    if (c.href) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r->href(), *c.href) << c.text;
    } else {
      EXPECT_EQ(error_of(r), Kind::InvalidConfiguration) << c.text;
    }
  }

  EXPECT_TRUE(is_acceptable_server_url(url("https://h/"), false));
  EXPECT_FALSE(is_acceptable_server_url(url("http://h/"), false));
  EXPECT_TRUE(is_acceptable_server_url(url("http://h/"), true));
  EXPECT_FALSE(is_acceptable_server_url(url("https://:pw@h/"), true));
  EXPECT_FALSE(is_acceptable_server_url(url("file:///x"), true));
}

TEST(RemoteUrlTest, SegmentsArePercentEncodedOntoTheBase) {
  // Bases with and without the trailing "/" give one URL; query and fragment stay.
  for (const char* base : {"https://h/dav/", "https://h/dav"}) {
    const auto r = url_with_segments(url(base), {}, "/My Films/a#1.mkv");
    ASSERT_TRUE(r.ok()) << base;
    EXPECT_EQ(r->path, "/dav/My%20Films/a%231.mkv") << base;
  }
  struct Case {
    std::string base;
    std::vector<std::string> segments;
    std::string href;
  };
  const std::vector<Case> cases = {
      {"https://h/", {"\t..", "a\nb\r"}, "https://h/%09../a%0Ab%0D"},
      {"https://h", {"50%", "?", "`{}\"<>", "\x7F\x01\x1F"}, "https://h/50%25/%3F/%60%7B%7D%22%3C%3E/%7F%01%1F"},
      {"https://h/x?q=1#f", {"\xC3\xA9 t"}, "https://h/x/%C3%A9%20t?q=1#f"},
      {"https://h/x", {"a:b;c=d@e[f]&+,'~$!*()|^"}, "https://h/x/a:b;c=d@e[f]&+,'~$!*()|^"},
      {"https://h/dav//", {"a"}, "https://h/dav//a"},
      {"foo://h/p/", {"a b"}, "foo://h/p/a%20b"},
  };
  for (const auto& c : cases) {
    const auto r = push_url_segments(url(c.base), c.segments);
    ASSERT_TRUE(r.ok()) << c.href;
    EXPECT_EQ(r->href(), c.href);
    // What was built reads back as itself: nothing that the parser would drop or fold.
    const auto again = parse_url(r->href());
    ASSERT_TRUE(again) << c.href;
    EXPECT_EQ(again->href(), c.href);
  }
  const auto leading = url_with_segments(url("https://h/emby"), {"Videos", "item 1"}, "a//b/");
  ASSERT_TRUE(leading.ok());
  EXPECT_EQ(leading->href(), "https://h/emby/Videos/item%201/a/b");

  struct Refusal {
    std::string base;
    std::vector<std::string> leading;
    std::string remote;
    Kind kind;
  };
  const std::vector<Refusal> refusals = {
      {"https://h/", {""}, "/a", Kind::InvalidPath},
      {"https://h/", {"a/b"}, "/a", Kind::InvalidPath},
      {"https://h/", {".."}, "/a", Kind::InvalidPath},
      {"https://h/", {"a\\b"}, "/a", Kind::InvalidPath},
      {"https://h/", {}, "/a/../b", Kind::InvalidPath},
      {"https://h/", {}, std::string("/a\0", 3), Kind::InvalidPath},
      {"mailto:someone@example.com", {}, "/a", Kind::InvalidConfiguration},
      {"mailto:someone@example.com", {".."}, "/a", Kind::InvalidPath},  // segments are checked first
  };
  for (const auto& c : refusals)
    EXPECT_EQ(error_of(url_with_segments(url(c.base), c.leading, c.remote)), c.kind) << c.base << " " << c.remote;
}

TEST(AuthorizationHeaderTest, OnlyTheThirteenLetterNameGoes) {
  HeaderPairs headers = {{"authorization", "a"}, {"AUTHORIZATION", "b"},  {"Authorization", "c"},
                         {"Range", "bytes=0-"},  {"authorization ", "d"}, {"Proxy-Authorization", "e"},
                         {"Authorizatio", "f"},  {"X-Authorization", "g"}};
  remove_authorization_headers(headers);
  EXPECT_EQ(headers, (HeaderPairs{{"Range", "bytes=0-"},
                                  {"authorization ", "d"},
                                  {"Proxy-Authorization", "e"},
                                  {"Authorizatio", "f"},
                                  {"X-Authorization", "g"}}));
  HeaderPairs empty;
  remove_authorization_headers(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace zandrel::remote
