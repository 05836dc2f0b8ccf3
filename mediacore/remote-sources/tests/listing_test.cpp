// The Jellyfin/Emby listing, item fetch, episode pages and continue-watching URL: the request
// forms and paging rules as tables, then against the loopback fakes of both server kinds.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <gtest/gtest.h>
#include <mutex>

#include "common/worker_future.h"
#include "fake_media_servers/fake_media_servers.h"
#include "media_server_rig.h"
#include "zandrel/remote_sources/media_server_listing.h"
#include "zandrel/remote_sources/paths.h"
#include "zandrel/shared/io_runtime.h"

namespace zandrel::remote {
namespace {
namespace listing_test {

using namespace media_server_rig;

using testing_support::FakeJellyfinServer;
using testing_support::FakeRequest;
using testing_support::JellyfinItem;
using testing_support::ReplyGate;
using testing_support::ReplyScript;
using Kind = SourcesErrorKind;
using Pairs = std::vector<std::pair<std::string, std::string>>;

const std::string kFields = "Overview,MediaSources,MediaStreams,ParentId,ChildCount,RecursiveItemCount";
const std::string kFieldsQuery = "Overview%2CMediaSources%2CMediaStreams%2CParentId%2CChildCount%2CRecursiveItemCount";

MediaServerItem item(std::string id, std::optional<std::string> type = {}, std::optional<bool> folder = {}) {
  MediaServerItem it;
  it.id = std::move(id);
  it.name = it.id;
  it.type = std::move(type);
  it.isfolder = folder;
  return it;
}

std::vector<std::string> ids_of(const std::vector<RemoteMediaEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

// ---- Request URLs ---------------------------------------------------------------------------

TEST(MediaServerQueries, PathsAndPairsInOrder) {
  auto jf = backend_for("jellyfin", "http://127.0.0.1:8096/jf/");
  auto emby = backend_for("emby", "http://127.0.0.1:8096/emby");
  auto cap_j = backend_for("Jellyfin", "http://127.0.0.1:8096");  // not exactly "jellyfin": Emby forms
  const std::string f = "Fields=" + kFieldsQuery;
  struct Case {
    const char* name;
    Outcome<Url> url;
    std::string href;
  };
  const Case cases[] = {
      {"episodes with season", jellyfin_episodes_query(*jf, "s1", std::string("se 1"), "u1", 0),
       "http://127.0.0.1:8096/jf/Shows/s1/Episodes?userId=u1&" + f + "&StartIndex=0&Limit=200&SeasonId=se+1"},
      {"episodes of the series", jellyfin_episodes_query(*emby, "s1", std::nullopt, "u1", 400),
       "http://127.0.0.1:8096/emby/Shows/s1/Episodes?userId=u1&" + f + "&StartIndex=400&Limit=200"},
      {"seasons", jellyfin_seasons_query(*jf, "s1", "u1", 18446744073709551615ull),
       "http://127.0.0.1:8096/jf/Shows/s1/Seasons?userId=u1&" + f + "&StartIndex=18446744073709551615&Limit=200"},
      {"children jellyfin", jellyfin_items_query(*jf, "f1", "u1", 200),
       "http://127.0.0.1:8096/jf/Items?userId=u1&ParentId=f1&" + f + "&StartIndex=200&Limit=200"},
      {"children emby", jellyfin_items_query(*emby, "f1", "u1", 0),
       "http://127.0.0.1:8096/emby/Users/u1/Items?userId=u1&ParentId=f1&" + f + "&StartIndex=0&Limit=200"},
      {"children capital J", jellyfin_items_query(*cap_j, "f1", "u1", 0),
       "http://127.0.0.1:8096/Users/u1/Items?userId=u1&ParentId=f1&" + f + "&StartIndex=0&Limit=200"},
      {"views jellyfin", media_server_views_url(*jf, "u1"), "http://127.0.0.1:8096/jf/UserViews?userId=u1"},
      {"views emby", media_server_views_url(*emby, "u1"), "http://127.0.0.1:8096/emby/Users/u1/Views"},
      {"item jellyfin", media_server_item_url(*jf, "i1", "u1"),
       "http://127.0.0.1:8096/jf/Items/i1?userId=u1&" + f + "%2CChapters"},
      {"item emby", media_server_item_url(*emby, "i1", "u1"),
       "http://127.0.0.1:8096/emby/Users/u1/Items/i1?userId=u1&" + f + "%2CChapters"},
      {"resume limit 0", continue_watching_url(0, *jf, "u1"),
       "http://127.0.0.1:8096/jf/UserItems/Resume?userId=u1&Limit=1&MediaTypes=Video&" + f},
      {"resume limit -3", continue_watching_url(-3, *emby, "u1"),
       "http://127.0.0.1:8096/emby/Users/u1/Items/Resume?userId=u1&Limit=1&MediaTypes=Video&" + f},
      {"resume lowest limit", continue_watching_url(INT64_MIN, *jf, "u1"),
       "http://127.0.0.1:8096/jf/UserItems/Resume?userId=u1&Limit=1&MediaTypes=Video&" + f},
      {"resume limit 30", continue_watching_url(30, *jf, "u1"),
       "http://127.0.0.1:8096/jf/UserItems/Resume?userId=u1&Limit=30&MediaTypes=Video&" + f},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.url.ok()) << c.name << ": " << to_string(c.url.error());
    EXPECT_EQ(c.url->href(), c.href) << c.name;
  }
}

TEST(MediaServerQueries, UnusableSegmentsAreInvalidPath) {
  auto jf = backend_for("jellyfin", "http://127.0.0.1:8096");
  auto emby = backend_for("emby", "http://127.0.0.1:8096");
  for (const std::string& bad : std::vector<std::string>{"", "a/b", "..", ".", "a\\b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_EQ(jellyfin_episodes_query(*jf, bad, std::nullopt, "u1", 0).error().kind, Kind::InvalidPath);
    EXPECT_EQ(jellyfin_seasons_query(*jf, bad, "u1", 0).error().kind, Kind::InvalidPath);
    EXPECT_EQ(media_server_item_url(*jf, bad, "u1").error().kind, Kind::InvalidPath);
    // The user id is a path segment of Emby's forms only.
    EXPECT_EQ(jellyfin_items_query(*emby, "f1", bad, 0).error().kind, Kind::InvalidPath);
    EXPECT_EQ(continue_watching_url(5, *emby, bad).error().kind, Kind::InvalidPath);
  }
  EXPECT_TRUE(jellyfin_items_query(*jf, "a/b", "u1", 0).ok()) << "a folder id travels in the query";
}

// ---- Paging rules ---------------------------------------------------------------------------

MediaServerItems page_of(int first, int count, std::optional<uint64_t> total) {
  MediaServerItems p;
  for (int i = first; i < first + count; ++i) p.items.push_back(item("i" + std::to_string(i)));
  p.totalrecordcount = total;
  return p;
}

TEST(MediaServerPaging, StopsOnTotalShortPageOrNothingNew) {
  struct Step {
    int first, count;
    std::optional<uint64_t> total;
    bool more;
    uint64_t offset;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t collected;
  };
  const std::vector<Case> cases = {
      {"total 450", {{0, 200, 450, true, 200}, {200, 200, 450, true, 400}, {400, 50, 450, false, 450}}, 450},
      {"StartIndex ignored", {{0, 200, 1000, true, 200}, {0, 200, 1000, false, 400}}, 200},
      {"no total, full page", {{0, 200, {}, true, 200}, {200, 0, {}, false, 200}}, 200},
      {"no total, 199", {{0, 199, {}, false, 199}}, 199},
      {"empty first page", {{0, 0, 10, false, 0}}, 0},
      // Repeats are dropped, yet count towards the next StartIndex.
      {"partial repeat", {{0, 200, 500, true, 200}, {150, 200, 500, true, 400}, {350, 100, 500, false, 500}}, 450},
      {"total already passed", {{0, 200, 0, false, 200}}, 200},
  };
  for (const auto& c : cases) {
    ItemPaging paging;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      EXPECT_EQ(paging.take(page_of(s.first, s.count, s.total)), s.more) << c.name << " page " << i;
      EXPECT_EQ(paging.offset, s.offset) << c.name << " page " << i;
    }
    EXPECT_EQ(paging.collected.size(), c.collected) << c.name;
    EXPECT_EQ(paging.seen.size(), c.collected) << c.name;
  }
}

// Pages that repeat ids within themselves and one another, short ids beside long ones, with and
// without an announced total: the listing keeps each id's first copy, in order, as a plain set
// of the ids seen would, however far its table grows.
TEST(MediaServerPaging, EachIdsFirstCopyIsKeptAsThePagesGrow) {
  for (const std::optional<uint64_t> total : {std::optional<uint64_t>{}, std::optional<uint64_t>{5000}}) {
    ItemPaging paging;
    std::unordered_set<std::string> seen;
    std::vector<std::pair<std::string, std::string>> expected;  // id, name
    for (int p = 0; p < 12; ++p) {
      MediaServerItems page;
      page.totalrecordcount = total;
      for (int j = 0; j < 200; ++j) {
        const int n = (p * 200 + j) * 7 % 1500;
        MediaServerItem it = item((n % 2 ? "a-long-identifier-of-the-server-" : "s") + std::to_string(n));
        it.name = std::to_string(p) + "/" + std::to_string(j);
        if (seen.insert(it.id).second) expected.emplace_back(it.id, *it.name);
        page.items.push_back(std::move(it));
      }
      paging.take(std::move(page));
    }
    ASSERT_EQ(paging.collected.size(), expected.size());
    EXPECT_EQ(paging.seen.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(paging.collected[i].id, expected[i].first) << i;
      EXPECT_EQ(paging.collected[i].name, expected[i].second) << i;
    }
  }
}

TEST(MediaServerPaging, FirstCopyOfAnIdWins) {
  SeenItemIds seen{"old"};
  auto a = item("a");
  auto a2 = item("a");
  a2.name = "second a";
  auto kept = unique_entries({item("old"), a, item("b"), a2}, seen);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], a);
  EXPECT_EQ(kept[1].id, "b");
  EXPECT_EQ(seen, (SeenItemIds{"old", "a", "b"}));
  EXPECT_TRUE(unique_entries({item("b"), item("a")}, seen).empty());
}

// ---- Conversions ----------------------------------------------------------------------------

TEST(MediaServerPageConversion, RecordsEveryDirectoryWithItsKind) {
  std::map<std::string, KnownFolder> known{{"f1", {RemoteItemKind::series, std::string("stale")}},
                                           {"other", {RemoteItemKind::folder, std::nullopt}}};
  auto season = item("se1", "Season");
  season.seriesid = "sr1";
  auto episode = item("e1", "Episode");
  episode.seriesid = "sr1";
  auto entries = entries_with_folder_index(
      {item("f1", "Folder"), season, item("m1", "Movie"), episode, item("v1", "Video", false), item("sr1", "series")},
      "Srv-1", "/lib/x", false, known);
  EXPECT_EQ(ids_of(entries), (std::vector<std::string>{"f1", "se1", "m1", "e1", "v1", "sr1"}));
  EXPECT_EQ(entries[1].path, "/lib/x/se1");
  const std::map<std::string, KnownFolder> expected{{"f1", {RemoteItemKind::folder, std::nullopt}},
                                                    {"other", {RemoteItemKind::folder, std::nullopt}},
                                                    {"se1", {RemoteItemKind::season, std::string("sr1")}},
                                                    {"sr1", {RemoteItemKind::series, std::nullopt}}};
  EXPECT_EQ(known, expected);

  // Views are libraries, whatever the server calls them.
  auto views =
      entries_with_folder_index({item("v2", "CollectionFolder"), item("v3", "Series")}, "Srv-1", "/", true, known);
  EXPECT_EQ(views[0].path, "/v2");
  EXPECT_EQ(known.at("v3"), (KnownFolder{RemoteItemKind::library, std::nullopt}));
}

// The listing's reply is written straight from the items: the same bytes and folder records as
// the entries made, sorted and written in three steps.
TEST(MediaServerPageConversion, JsonFromTheItemsIsTheSortedEntriesWritten) {
  const auto named = [](std::string id, std::optional<std::string> name, std::string type) {
    auto it = item(std::move(id), std::move(type));
    it.name = std::move(name);
    return it;
  };
  auto full = named("m9", "Ärger 10", "Movie");
  full.overview = "Line one\nand \"two\"";
  full.productionyear = 1999;
  full.communityrating = 7.25;
  full.runtimeticks = 54000000000ll;
  full.userdata = UserData{6000000000ll, true, std::string("2024-01-02T03:04:05.0000000Z"), 3};
  full.imagetags = ImageTags{std::string("tag")};
  full.backdropimagetags = std::vector<std::string>{"b1"};
  auto series = named("s1", "ärger 9", "Series");
  series.recursiveitemcount = 40;
  series.isfolder = true;
  const auto numbered = [&](std::string id, std::string type, std::optional<int64_t> parent,
                            std::optional<int64_t> index) {
    auto it = named(std::move(id), "Part", std::move(type));
    it.parentindexnumber = parent;
    it.indexnumber = index;
    it.seriesid = "sr";
    return it;
  };
  struct Case {
    const char* name;
    std::vector<MediaServerItem> items;
    bool views;
  };
  const Case cases[] = {
      {"names in natural order, folded case, scripts, a nameless item",
       {full, series, named("a", "a10", "Movie"), named("b", "A2", "Folder"), named("c", "a2", "Movie"),
        named("d", std::nullopt, "Movie"), named("e", "東京", "Movie"), named("f", "Été", "Video"),
        named("g", "ete", "Movie")},
       false},
      {"seasons and episodes by number, missing numbers last",
       {numbered("e3", "Episode", 2, 1), numbered("se2", "Season", std::nullopt, 2), numbered("e1", "Episode", 1, 5),
        numbered("e0", "Episode", std::nullopt, std::nullopt), numbered("e2", "Episode", 1, 2)},
       false},
      {"one item", {full}, false},
      {"nothing", {}, false},
      {"views in the server's order, a repeat kept", {series, named("v", "B", "CollectionFolder"), series}, true},
  };
  for (const auto& c : cases) {
    std::map<std::string, KnownFolder> stepwise{{"s1", {RemoteItemKind::folder, std::nullopt}}};
    auto at_once = stepwise;
    auto entries = entries_with_folder_index(c.items, "Srv-1", c.views ? "/" : "/lib/x", c.views, stepwise);
    if (!c.views) sort_entries(entries);
    std::string expected;
    serialize_remote_media_entries(expected, entries);
    EXPECT_EQ(entries_json_with_folder_index(c.items, "Srv-1", c.views ? "/" : "/lib/x", c.views, at_once), expected)
        << c.name;
    EXPECT_EQ(at_once, stepwise) << c.name;
  }
}

TEST(MediaServerEpisodeConversion, PlacesEpisodesUnderTheirSeason) {
  auto own = item("e1", "Episode");
  own.seasonid = "se-own";
  auto loose = item("e2", "Episode");
  struct Case {
    const char* name;
    std::optional<std::string> requested;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"requested season wins", std::string("se-req"), {"/sr1/se-req/e1", "/sr1/se-req/e2"}},
      {"own season, else the series", std::nullopt, {"/sr1/se-own/e1", "/sr1/e2"}},
  };
  for (const auto& c : cases) {
    auto entries = episode_entries({own, loose}, "Srv-1", append_path("/", "sr1"), c.requested);
    ASSERT_EQ(entries.size(), 2u) << c.name;
    EXPECT_EQ(entries[0].path, c.paths[0]) << c.name;
    EXPECT_EQ(entries[1].path, c.paths[1]) << c.name;
    EXPECT_EQ(entries[0].itemKind, RemoteItemKind::episode) << c.name;
  }
}

// ---- Against the fakes ----------------------------------------------------------------------

struct Rig : media_server_rig::Rig {
  explicit Rig(const std::string& kind = "jellyfin", bool through_host = false, std::optional<size_t> token_uses = {})
      : media_server_rig::Rig(kind, token_uses, through_host) {}

  Outcome<std::vector<RemoteMediaEntry>> list(const std::string& path) {
    return run(media_server_list(backend, credentials, path));
  }
  std::vector<FakeRequest> data_requests() const {
    std::vector<FakeRequest> out;
    for (auto& r : server.requests()) {
      if (r.route != FakeJellyfinServer::kSignIn) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> start_indexes(const std::string& route) const {
    std::vector<std::string> out;
    for (const auto& r : server.requests(route)) out.push_back(r.query_value("StartIndex").value_or("-"));
    return out;
  }
  void add_children(const std::string& parent, int count, const std::string& type = "Movie") {
    for (int i = 0; i < count; ++i) {
      JellyfinItem it;
      it.id = parent + "-c" + std::to_string(i);
      it.name = "Child " + std::to_string(i);
      it.type = type;
      it.parent_id = parent;
      server.add_item(it);
    }
  }
  void add(std::string id, std::string type, std::string parent = {}, std::string series = {},
           std::string season = {}) {
    JellyfinItem it;
    it.id = std::move(id);
    it.name = it.id;
    it.type = std::move(type);
    it.parent_id = std::move(parent);
    it.series_id = std::move(series);
    it.season_id = std::move(season);
    server.add_item(it);
  }
  std::map<std::string, KnownFolder> known_folders() {
    auto guard = backend->folders_lock.try_lock();
    EXPECT_TRUE(guard);
    return backend->known_folders;
  }
};

class MediaServerListing : public ::testing::TestWithParam<std::string> {};
INSTANTIATE_TEST_SUITE_P(Kinds, MediaServerListing, ::testing::Values("jellyfin", "emby"));

TEST_P(MediaServerListing, RootListsTheViewsInServerOrder) {
  Rig rig(GetParam());
  for (const char* id : {"zeta", "alpha"}) {
    JellyfinItem v;
    v.id = id;
    v.name = id;
    v.type = "CollectionFolder";
    v.view = true;
    rig.server.add_item(v);
  }
  for (const std::string path : {"//", "", "/"}) {
    auto entries = rig.list(path);
    ASSERT_TRUE(entries.ok()) << to_string(entries.error());
    EXPECT_EQ(ids_of(*entries), (std::vector<std::string>{"zeta", "alpha"})) << path;
    EXPECT_EQ((*entries)[0].itemKind, RemoteItemKind::library);
    EXPECT_EQ((*entries)[0].path, "/zeta");
  }
  const auto views = rig.server.requests(FakeJellyfinServer::kViews);
  ASSERT_EQ(views.size(), 3u);
  if (GetParam() == "jellyfin") {
    EXPECT_EQ(views[0].path, "/mb/UserViews");
    EXPECT_EQ(views[0].query, (Pairs{{"userId", "u1"}}));
  } else {
    EXPECT_EQ(views[0].path, "/mb/Users/u1/Views");
    EXPECT_TRUE(views[0].query.empty());
  }
  EXPECT_EQ(rig.data_requests().size(), 3u) << "the views are one request, not paged";
}

TEST_P(MediaServerListing, UnsafePathsSendNothing) {
  Rig rig(GetParam());
  for (const std::string& path : std::vector<std::string>{"..", "/a/../b", "/./a", "/a\\b", std::string("/a\0b", 4)}) {
    auto entries = rig.list(path);
    ASSERT_FALSE(entries.ok()) << testing::PrintToString(path);
    EXPECT_EQ(entries.error().kind, Kind::InvalidPath);
  }
  EXPECT_EQ(rig.server.request_count(), 0u);
}

TEST_P(MediaServerListing, ChildrenPagedByTheTotal) {
  Rig rig(GetParam());
  rig.add("f1", "Folder");
  rig.add_children("f1", 450);
  auto entries = rig.list("/lib/f1/");
  ASSERT_TRUE(entries.ok()) << to_string(entries.error());
  ASSERT_EQ(entries->size(), 450u);
  EXPECT_EQ((*entries)[0].name, "Child 0");
  EXPECT_EQ((*entries)[2].name, "Child 2") << "natural order, not byte order";
  EXPECT_EQ((*entries)[0].path, "/lib/f1/f1-c0");
  EXPECT_EQ(rig.start_indexes(FakeJellyfinServer::kChildren), (std::vector<std::string>{"0", "200", "400"}));
  const auto page = rig.server.requests(FakeJellyfinServer::kChildren).at(1);
  EXPECT_EQ(
      page.query,
      (Pairs{{"userId", "u1"}, {"ParentId", "f1"}, {"Fields", kFields}, {"StartIndex", "200"}, {"Limit", "200"}}));
  EXPECT_EQ(page.path, GetParam() == "jellyfin" ? "/mb/Items" : "/mb/Users/u1/Items");
  EXPECT_EQ(rig.server.requests(FakeJellyfinServer::kItem).size(), 1u);
}

TEST_P(MediaServerListing, ServerIgnoringStartIndexStopsAfterTheRepeat) {
  Rig rig(GetParam());
  rig.add("f1", "Folder");
  rig.add_children("f1", 250);
  // A total never reached: only the repeat ends the paging.
  rig.server.script(FakeJellyfinServer::kChildren, ReplyScript{.ignore_start = true, .total = 1000, .times = 0});
  auto entries = rig.list("/f1");
  ASSERT_TRUE(entries.ok()) << to_string(entries.error());
  EXPECT_EQ(entries->size(), 200u);
  EXPECT_EQ(rig.start_indexes(FakeJellyfinServer::kChildren), (std::vector<std::string>{"0", "200"}));
}

TEST_P(MediaServerListing, WithoutATotalAShortPageEnds) {
  for (const auto& [count, pages] : std::vector<std::pair<int, size_t>>{{199, 1}, {200, 2}, {401, 3}}) {
    Rig rig(GetParam());
    rig.add("f1", "Folder");
    rig.add_children("f1", count);
    rig.server.script(FakeJellyfinServer::kChildren, ReplyScript{.omit_total = true, .times = 0});
    auto entries = rig.list("/f1");
    ASSERT_TRUE(entries.ok()) << to_string(entries.error());
    EXPECT_EQ(entries->size(), static_cast<size_t>(count));
    EXPECT_EQ(rig.server.requests(FakeJellyfinServer::kChildren).size(), pages) << count;
  }
}

TEST_P(MediaServerListing, SeasonWithoutSeriesIdTakesItsSeriesFromThePath) {
  Rig rig(GetParam());
  rig.add("s", "Series");
  rig.add("x", "Season");  // no SeriesId
  rig.add("e2", "Episode", "", "s", "x");
  rig.add("e1", "Episode", "", "s", "x");
  rig.add("e9", "Episode", "", "s", "other");
  auto entries = rig.list("/v/s/x");
  ASSERT_TRUE(entries.ok()) << to_string(entries.error());
  EXPECT_EQ(ids_of(*entries), (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ((*entries)[0].path, "/v/s/x/e1");
  const auto episodes = rig.server.requests(FakeJellyfinServer::kEpisodes);
  ASSERT_EQ(episodes.size(), 1u);
  EXPECT_EQ(episodes[0].path, "/mb/Shows/s/Episodes");
  EXPECT_EQ(episodes[0].query_value("SeasonId"), "x");

  // Straight under the root there is no series to take.
  auto bare = rig.list("/x");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().kind, Kind::InvalidPath);
  EXPECT_EQ(rig.server.requests(FakeJellyfinServer::kEpisodes).size(), 1u);
}

TEST_P(MediaServerListing, KnownFoldersSpareTheItemRequest) {
  Rig rig(GetParam());
  rig.add("f1", "Folder");
  rig.add("sr", "Series", "f1");
  rig.add("se1", "Season", "", "sr");
  rig.add("ep1", "Episode", "", "sr", "se1");
  rig.add("m1", "Movie", "f1");

  ASSERT_TRUE(rig.list("/f1").ok());
  auto seasons = rig.list("/f1/sr");
  ASSERT_TRUE(seasons.ok()) << to_string(seasons.error());
  EXPECT_EQ(ids_of(*seasons), (std::vector<std::string>{"se1"}));
  const auto season_pages = rig.server.requests(FakeJellyfinServer::kSeasons);
  ASSERT_EQ(season_pages.size(), 1u);
  EXPECT_EQ(season_pages[0].query,
            (Pairs{{"userId", "u1"}, {"Fields", kFields}, {"StartIndex", "0"}, {"Limit", "200"}}));

  // The season's recorded series id beats the path.
  auto episodes = rig.list("/elsewhere/se1");
  ASSERT_TRUE(episodes.ok()) << to_string(episodes.error());
  EXPECT_EQ(ids_of(*episodes), (std::vector<std::string>{"ep1"}));
  EXPECT_EQ(rig.server.requests(FakeJellyfinServer::kEpisodes).at(0).path, "/mb/Shows/sr/Episodes");

  // Only the first folder was fetched; a movie is no folder.
  const auto fetched = rig.server.requests(FakeJellyfinServer::kItem);
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].segments.back(), "f1");
  const auto known = rig.known_folders();
  EXPECT_EQ(known.at("se1"), (KnownFolder{RemoteItemKind::season, std::string("sr")}));
  EXPECT_EQ(known.count("m1"), 0u);
  EXPECT_EQ(known.count("ep1"), 0u);
}

// A token refused on the second page: a password session signs in once more and asks for that
// page again; a token-only session fails at once, recording nothing.
TEST_P(MediaServerListing, RefusedTokenMidPaging) {
  {
    Rig rig(GetParam(), false, 2);  // each issued token serves the item fetch and one page
    rig.add("f1", "Folder");
    rig.add_children("f1", 450);
    auto entries = rig.list("/f1");
    ASSERT_TRUE(entries.ok()) << to_string(entries.error());
    EXPECT_EQ(entries->size(), 450u);
    EXPECT_EQ(rig.start_indexes(FakeJellyfinServer::kChildren), (std::vector<std::string>{"0", "200", "200", "400"}));
    EXPECT_EQ(rig.server.requests(FakeJellyfinServer::kSignIn).size(), 2u);
  }
  {
    Rig rig(GetParam());
    rig.add("f1", "Folder");
    rig.add_children("f1", 450, "Folder");
    rig.server.add_token("tk", "u1");
    rig.server.set_token_uses("tk", 2);
    RemoteCredentials token_only;
    token_only.token = "tk";
    token_only.mediaServerUserId = "u1";
    auto entries = run(media_server_list(rig.backend, token_only, "/f1"));
    ASSERT_FALSE(entries.ok());
    EXPECT_EQ(entries.error().kind, Kind::Unauthorized);
    EXPECT_EQ(rig.start_indexes(FakeJellyfinServer::kChildren), (std::vector<std::string>{"0", "200"}));
    EXPECT_EQ(rig.server.requests(FakeJellyfinServer::kSignIn).size(), 0u);
    EXPECT_TRUE(rig.known_folders().empty());
  }
}

TEST(MediaServerListingRoutes, ThroughTheHostTransport) {
  Rig rig("emby", true);
  rig.add("f1", "Folder");
  rig.add_children("f1", 3);
  auto entries = rig.list("/f1");
  ASSERT_TRUE(entries.ok()) << to_string(entries.error());
  EXPECT_EQ(entries->size(), 3u);
  EXPECT_EQ(rig.host->forwarded.load(), static_cast<int>(rig.server.request_count()));
  EXPECT_EQ(rig.server.request_count(), 3u) << "sign-in, item, one page";
}

TEST(MediaServerListingRoutes, ErrorsEndTheListingWithNothingRecorded) {
  struct Case {
    const char* name;
    ReplyScript script;
    SourcesBridgeError error;
  };
  const Case cases[] = {
      {"status", ReplyScript{.status = 500}, SourcesBridgeError::http(500)},
      {"broken body", ReplyScript{.body = std::string("{\"Items\": [")}, SourcesBridgeError::of(Kind::InvalidResponse)},
      {"no items", ReplyScript{.body = std::string("{\"TotalRecordCount\": 3}")},
       SourcesBridgeError::of(Kind::InvalidResponse)},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.add("f1", "Folder");
    rig.add_children("f1", 450, "Folder");
    ReplyScript s = c.script;
    rig.server.script(FakeJellyfinServer::kChildren, ReplyScript{});  // the first page passes
    rig.server.script(FakeJellyfinServer::kChildren, s);
    auto entries = rig.list("/f1");
    ASSERT_FALSE(entries.ok()) << c.name;
    EXPECT_EQ(entries.error(), c.error) << c.name << ": " << to_string(entries.error());
    EXPECT_EQ(rig.server.requests(FakeJellyfinServer::kChildren).size(), 2u) << c.name;
    EXPECT_TRUE(rig.known_folders().empty()) << c.name;
  }
}

// A listing waiting for its page holds no lock: another listing finishes meanwhile. Dropping the
// waiting one ends it there, with nothing recorded.
TEST(MediaServerListingRoutes, HeldPageBlocksNoOtherListingAndDropsCleanly) {
  Rig rig;
  rig.add("f1", "Folder");
  rig.add_children("f1", 2, "Folder");
  rig.add("f2", "Folder");
  rig.add_children("f2", 2, "Folder");
  ASSERT_TRUE(run(media_server_get_item(rig.backend, "f1", rig.credentials)).ok());  // signed in

  auto gate = std::make_shared<ReplyGate>();
  rig.server.script(FakeJellyfinServer::kChildren, ReplyScript{.hold = gate});
  // The signal is emitted on the listing's own thread.
  auto ex = runtime().executor();
  asio::cancellation_signal cancel;
  auto held = testing_support::spawn_future(ex, media_server_list(rig.backend, rig.credentials, "/f1"), cancel.slot());
  ASSERT_TRUE(gate->wait_held(1));

  auto other =
      testing_support::spawn_future(runtime().executor(), media_server_list(rig.backend, rig.credentials, "/f2"));
  ASSERT_TRUE(ready(other));
  auto listed = other.get();
  ASSERT_TRUE(listed.ok()) << to_string(listed.error());
  EXPECT_EQ(ids_of(*listed), (std::vector<std::string>{"f2-c0", "f2-c1"}));

  asio::post(ex, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(ready(held));
  auto dropped = held.get();
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().kind, Kind::Cancelled);
  gate->release();
  const auto known = rig.known_folders();
  EXPECT_EQ(known.count("f2-c0"), 1u);
  EXPECT_EQ(known.count("f1-c0"), 0u) << "a dropped listing records nothing";
}

// Keeps each request's completion for the test to answer.
class HeldHost : public HostTransport {
 public:
  void send(SourceRequest, SendCompletion complete) override {
    std::lock_guard lock(m_);
    pending_.push_back(std::move(complete));
    cv_.notify_all();
  }
  // The completion of the next request, once it has been sent; none when none came in time.
  SendCompletion next() {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !pending_.empty(); })) return {};
    auto complete = std::move(pending_.front());
    pending_.pop_front();
    return complete;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<SendCompletion> pending_;
};

// A listing dropped while it waits for a lock ends there: the folder lookup's wait sends
// nothing, the finishing step's wait records nothing.
TEST(MediaServerListingRoutes, DroppedWhileWaitingForALock) {
  auto ex = runtime().executor();
  // Waiting for the folder index (a lookup) or for the session (another call signing in).
  const std::pair<AsyncMutex MediaServerBackend::*, const char*> locks[] = {{&MediaServerBackend::folders_lock, "/f1"},
                                                                            {&MediaServerBackend::session_lock, "/"}};
  for (const auto& [lock, path] : locks) {
    SCOPED_TRACE(path);
    Rig rig;
    rig.add("f1", "Folder");
    auto hold = ((*rig.backend).*lock).try_lock();
    ASSERT_TRUE(hold);
    asio::cancellation_signal cancel;
    auto listing =
        testing_support::spawn_future(ex, media_server_list(rig.backend, rig.credentials, path), cancel.slot());
    // Posted behind the listing's start, so it finds the listing queued for the lock.
    asio::post(ex, [&] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_TRUE(ready(listing));
    auto dropped = listing.get();
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error().kind, Kind::Cancelled);
    hold.reset();
    EXPECT_EQ(rig.server.request_count(), 0u);
  }
  {
    auto host = std::make_shared<HeldHost>();
    auto transport = build_sources_http_client(host);
    ASSERT_TRUE(transport.ok());
    auto backend = backend_for("jellyfin", "http://127.0.0.1:9/mb", *transport);
    RemoteCredentials token_only;
    token_only.token = "tok";
    token_only.mediaServerUserId = "u1";
    auto hold = backend->folders_lock.try_lock();
    ASSERT_TRUE(hold);
    asio::cancellation_signal cancel;
    auto listing = testing_support::spawn_future(ex, media_server_list(backend, token_only, "/"), cancel.slot());
    auto complete = host->next();
    if (!complete) {
      // Not left waiting on the lock behind the test's back.
      asio::post(ex, [&] { cancel.emit(asio::cancellation_type::terminal); });
      ready(listing);
      FAIL() << "the views were never asked for";
    }
    // The answer reaches the listing's thread ahead of the cancellation: the listing has read
    // its views and waits for the index when it is dropped.
    asio::post(ex, [&, complete] {
      complete(SourceResponse{R"({"Items":[{"Id":"v1","Name":"v1","Type":"CollectionFolder"}]})", 200});
      asio::post(ex, [&] { cancel.emit(asio::cancellation_type::terminal); });
    });
    ASSERT_TRUE(ready(listing));
    auto dropped = listing.get();
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error().kind, Kind::Cancelled);
    EXPECT_TRUE(backend->known_folders.empty()) << "nothing recorded while the index was held";
    hold.reset();
    auto after = backend->folders_lock.try_lock();
    EXPECT_TRUE(after) << "the dropped waiter left the lock free";
  }
}

// Answers every page at once with one new item and a total never reached.
class EndlessHost : public HostTransport {
 public:
  void send(SourceRequest request, SendCompletion complete) override {
    ++requests;
    const std::string href = request.url.href();
    const size_t at = href.find("StartIndex=");
    const std::string start = href.substr(at + 11, href.find('&', at) - at - 11);
    complete(SourceResponse{R"({"Items":[{"Id":"e)" + start + R"("}],"TotalRecordCount":1000000000})", 200});
  }
  std::atomic<int> requests{0};
};

TEST(MediaServerListingRoutes, PagingEndsAfterTenThousandPages) {
  auto host = std::make_shared<EndlessHost>();
  auto transport = build_sources_http_client(host);
  ASSERT_TRUE(transport.ok());
  auto backend = backend_for("emby", "http://127.0.0.1:9/mb", *transport);
  RemoteCredentials token_only;
  token_only.token = "tok";
  token_only.mediaServerUserId = "u1";
  auto episodes = run(media_server_list_episodes(backend, "s", token_only));
  ASSERT_TRUE(episodes.ok()) << to_string(episodes.error());
  EXPECT_EQ(host->requests.load(), 10000);
  ASSERT_EQ(episodes->size(), 10000u);
  EXPECT_EQ(episodes->back().id, "e9999");
}

// ---- Items, episodes and the resume row ---------------------------------------------------

class MediaServerItemRequests : public ::testing::TestWithParam<std::string> {};
INSTANTIATE_TEST_SUITE_P(Kinds, MediaServerItemRequests, ::testing::Values("jellyfin", "emby"));

TEST_P(MediaServerItemRequests, ItemFromEachKindsPath) {
  Rig rig(GetParam());
  rig.add("i1", "Movie");
  auto got = run(media_server_get_item(rig.backend, "i1", rig.credentials));
  ASSERT_TRUE(got.ok()) << to_string(got.error());
  EXPECT_EQ(got->id, "i1");
  EXPECT_EQ(got->type, "Movie");
  const auto fetched = rig.server.requests(FakeJellyfinServer::kItem);
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].path, GetParam() == "jellyfin" ? "/mb/Items/i1" : "/mb/Users/u1/Items/i1");
  EXPECT_EQ(fetched[0].query, (Pairs{{"userId", "u1"}, {"Fields", kFields + ",Chapters"}}));
}

// A cold password backend would sign in first; an id that cannot be a segment costs nothing.
TEST_P(MediaServerItemRequests, UnusableIdsSendNothingNotEvenASignIn) {
  Rig rig(GetParam());
  for (const std::string bad : {"a/b", "..", "", "a\\b"}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    auto got = run(media_server_get_item(rig.backend, bad, rig.credentials));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, Kind::InvalidPath);
    auto episodes = run(media_server_list_episodes(rig.backend, bad, rig.credentials));
    ASSERT_FALSE(episodes.ok());
    EXPECT_EQ(episodes.error().kind, Kind::InvalidPath);
  }
  EXPECT_EQ(rig.server.request_count(), 0u);
}

TEST_P(MediaServerItemRequests, EpisodesOfASeriesAndOfASeasonPaged) {
  Rig rig(GetParam());
  rig.add("s", "Series");
  for (int i = 0; i < 250; ++i) {
    rig.add("e" + std::to_string(i), "Episode", "", "s", i < 120 ? "se1" : "se2");
  }
  auto all = run(media_server_list_episodes(rig.backend, "s", rig.credentials));
  ASSERT_TRUE(all.ok()) << to_string(all.error());
  ASSERT_EQ(all->size(), 250u);
  EXPECT_EQ((*all)[249].id, "e249") << "server order";
  auto pages = rig.server.requests(FakeJellyfinServer::kEpisodes);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1].query, (Pairs{{"userId", "u1"}, {"Fields", kFields}, {"StartIndex", "200"}, {"Limit", "200"}}));

  rig.server.script(FakeJellyfinServer::kEpisodes, ReplyScript{.omit_total = true, .times = 0});
  auto season = run(media_server_list_episodes(rig.backend, "s", rig.credentials, std::string("se2")));
  ASSERT_TRUE(season.ok()) << to_string(season.error());
  EXPECT_EQ(season->size(), 130u);
  pages = rig.server.requests(FakeJellyfinServer::kEpisodes);
  ASSERT_EQ(pages.size(), 3u) << "130 without a total is a short page";
  EXPECT_EQ(pages[2].query,
            (Pairs{{"userId", "u1"}, {"Fields", kFields}, {"StartIndex", "0"}, {"Limit", "200"}, {"SeasonId", "se2"}}));
}

TEST_P(MediaServerItemRequests, ResumeRowAsksForAtLeastOne) {
  Rig rig(GetParam());
  JellyfinItem it;
  it.id = "r1";
  it.type = "Movie";
  it.resume = true;
  rig.server.add_item(it);
  for (const int64_t limit : {0, -3}) {
    const MediaServerBackend& b = *rig.backend;
    auto body = run(authorised_send(rig.backend, rig.credentials,
                                    [&b, limit](const MediaServerSession& s) -> Outcome<MediaServerRequest> {
                                      auto url = continue_watching_url(limit, b, s.user_id);
                                      if (!url) return url.error();
                                      MediaServerRequest r;
                                      r.url = *url;
                                      return r;
                                    }));
    ASSERT_TRUE(body.ok()) << to_string(body.error());
    auto page = parse_items_reply(*body);
    ASSERT_TRUE(page.ok());
    ASSERT_EQ(page->items.size(), 1u);
  }
  for (const auto& r : rig.server.requests(FakeJellyfinServer::kResume)) {
    EXPECT_EQ(r.query, (Pairs{{"userId", "u1"}, {"Limit", "1"}, {"MediaTypes", "Video"}, {"Fields", kFields}}));
  }
  EXPECT_EQ(rig.server.requests(FakeJellyfinServer::kResume).size(), 2u);
}

}  // namespace listing_test
}  // namespace
}  // namespace zandrel::remote
