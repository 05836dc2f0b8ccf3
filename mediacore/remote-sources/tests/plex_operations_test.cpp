// The Plex item operations against the loopback Plex fake through libcurl (one sample through a
// host transport double): what goes on the wire, the payload bytes, the checks that send nothing,
// the on-deck second choice, the scrobble at the end of a report, and dropping an operation.
#include "zandrel/remote_sources/plex_operations.h"

#include <asio/post.hpp>
#include <future>
#include <gtest/gtest.h>

#include "common/worker_future.h"
#include "fake_media_servers/fake_media_servers.h"
#include "zandrel/remote_sources/paths.h"
#include "zandrel/shared/io_runtime.h"

// The fakes' catalogue records are filled with designated initializers; the rest keep their defaults.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif

namespace zandrel::remote {
namespace {
namespace plex_operations_test {

using testing_support::FakePlexServer;
using testing_support::ReplyGate;
using testing_support::ReplyScript;
using FakeItem = testing_support::PlexItem;
using Kind = SourcesErrorKind;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kToken = "plex-token-1";

IoRuntime& runtime() {
  auto rt = shared_io_runtime();
  EXPECT_TRUE(std::holds_alternative<IoRuntime*>(rt));
  return *std::get<IoRuntime*>(rt);
}

Url url_of(const std::string& text) {
  auto u = parse_url(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : Url{};
}

std::shared_ptr<const PlexBackend> backend_at(const std::string& base, RequestTransport transport) {
  RemoteServerConfig config{"srv", base, std::nullopt, true, "plex"};
  return new_plex_backend(config, url_of(base), std::move(transport), "dev-1");
}

std::shared_ptr<const PlexBackend> backend_for(const FakePlexServer& server) {
  auto t = build_sources_http_client();
  EXPECT_TRUE(t.ok());
  return backend_at(server.base_url(), t.ok() ? *t : RequestTransport{});
}

RemoteCredentials with_token(std::optional<std::string> token = kToken) {
  RemoteCredentials c;
  c.token = std::move(token);
  return c;
}

ReplyScript body(std::string text) {
  ReplyScript s;
  s.body = std::move(text);
  return s;
}

op::Report report_of(std::string event, int64_t position, std::optional<int64_t> duration, bool paused = false,
                     std::string item = "7") {
  return op::Report{
      {std::move(item), "/library/parts/7/1/f.mkv", std::nullopt, duration}, std::move(event), position, paused};
}

struct PlexOperationsTest : ::testing::Test {
  void SetUp() override { server.add_token(kToken); }
  void TearDown() override { EXPECT_TRUE(server.unexpected_requests().empty()); }

  Outcome<std::string> call(const Operation& op, RemoteCredentials credentials = with_token()) {
    // The task outlives the operation it was made from.
    auto task = plex_item_operation(Operation(op), backend, std::move(credentials));
    return testing_support::spawn_future(runtime().executor(), std::move(task)).get();
  }
  std::string ok(const Operation& op) {
    auto r = call(op);
    EXPECT_TRUE(r.ok()) << to_string(r.error());
    return r.ok() ? *r : std::string();
  }

  FakePlexServer server;
  std::shared_ptr<const PlexBackend> backend = backend_for(server);
};

FakeItem episode(std::string key, std::string season, int64_t index) {
  FakeItem it{.rating_key = std::move(key), .title = "Episode " + std::to_string(index), .type = "episode"};
  it.parent = season;
  it.grandparent = "s";
  it.index = index;
  it.parent_index = 1;
  it.parent_rating_key = std::move(season);
  it.grandparent_rating_key = "s";
  return it;
}

// ---- item and episodes ----------------------------------------------------------------------

TEST_F(PlexOperationsTest, ItemIsTheEntryOfItsMetadata) {
  auto it = episode("7", "s1", 3);
  it.view_offset = 120000;
  it.view_count = 1;
  it.thumb = "/library/metadata/7/thumb/1700000000";
  server.add_item(it);
  const auto entry = deserialize_remote_media_entry(ok(op::Item{"7"}));
  EXPECT_EQ(entry.path, "/metadata/7");
  EXPECT_EQ(entry.itemKind, RemoteItemKind::episode);
  EXPECT_EQ(entry.episodeNumber, 3);
  EXPECT_EQ(entry.serverSeasonId, "s1");
  EXPECT_EQ(entry.resumePositionMs, 120000);
  EXPECT_FALSE(entry.played);
  EXPECT_EQ(entry.primaryImagePath, "/library/metadata/7/thumb/1700000000");
  EXPECT_EQ(entry.stableCacheKey, stable_cache_key("srv", "7", std::nullopt));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/library/metadata/7?includeMarkers=1");
}

TEST_F(PlexOperationsTest, ItemFailures) {
  server.add_item({.rating_key = "7", .title = "Clip", .type = "clip"});
  server.add_item({.rating_key = "8", .title = "Film", .type = "movie"});
  struct Case {
    const char* name;
    std::string id;
    std::optional<ReplyScript> script;
    SourcesBridgeError want;
  };
  const std::vector<Case> cases = {
      {"a type without a kind", "7", std::nullopt, SourcesBridgeError::of(Kind::InvalidResponse)},
      {"another rating key", "8",
       body(R"({"MediaContainer":{"Metadata":[{"ratingKey":"9","title":"Film","type":"movie"}]}})"),
       SourcesBridgeError::of(Kind::InvalidResponse)},
      {"not a reply", "8", body("<html>"), SourcesBridgeError::of(Kind::InvalidResponse)},
      {"a refused token", "8", ReplyScript{.status = 403}, SourcesBridgeError::of(Kind::Unauthorized)},
      {"unknown to the server", "404", std::nullopt, SourcesBridgeError::http(404)},
  };
  for (const auto& c : cases) {
    if (c.script) server.script(FakePlexServer::kMetadata, *c.script);
    auto r = call(op::Item{c.id});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << to_string(r.error());
  }
}

TEST_F(PlexOperationsTest, EpisodesOfASeasonOrOfTheWholeSeries) {
  // The server's order stands: episode 2 before episode 1, season 2 before season 1.
  server.add_item(episode("e12", "s1", 2));
  server.add_item(episode("e11", "s1", 1));
  server.add_item(episode("e21", "s2", 1));
  server.add_item({.rating_key = "s", .title = "Show", .type = "show"});
  server.add_item({.rating_key = "s1", .title = "Season 1", .type = "season"});
  auto trailer = episode("t1", "s1", 9);
  trailer.type = "clip";  // no kind: skipped
  server.add_item(trailer);
  struct Case {
    std::optional<std::string> season;
    std::string want_path;
    std::vector<std::string> want_ids;
  };
  const std::vector<Case> cases = {
      {"s1", "/library/metadata/s1/children", {"e12", "e11"}},
      {std::nullopt, "/library/metadata/s/allLeaves", {"e12", "e11", "e21"}},
  };
  for (const auto& c : cases) {
    const auto entries = deserialize_remote_media_entries(ok(op::Episodes{"s", c.season}));
    const auto sent = server.requests().back();
    EXPECT_EQ(sent.path, c.want_path);
    // Only the paging pairs go out, no includeMarkers.
    EXPECT_EQ(sent.query, (Pairs{{"X-Plex-Container-Start", "0"}, {"X-Plex-Container-Size", "200"}}));
    ASSERT_EQ(entries.size(), c.want_ids.size()) << c.want_path;
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].id, c.want_ids[i]);
      EXPECT_EQ(entries[i].path, "/metadata/s/" + c.want_ids[i]);
    }
  }
  EXPECT_EQ(ok(op::Episodes{"s1", std::nullopt}), "[]");
}

TEST_F(PlexOperationsTest, EpisodesPageOnAndFailWhole) {
  for (int i = 0; i < 250; ++i) server.add_item(episode("e" + std::to_string(i), "s1", i));
  server.add_item({.rating_key = "s", .title = "Show", .type = "show"});
  const auto entries = deserialize_remote_media_entries(ok(op::Episodes{"s", std::nullopt}));
  EXPECT_EQ(entries.size(), 250u);
  const auto pages = server.requests(FakePlexServer::kAllLeaves);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1].query_value("X-Plex-Container-Start"), "200");

  server.script(FakePlexServer::kAllLeaves, {.times = 1});
  server.script(FakePlexServer::kAllLeaves, {.status = 500});
  auto r = call(op::Episodes{"s", std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SourcesBridgeError::http(500));
}

// ---- continue watching ----------------------------------------------------------------------

TEST_F(PlexOperationsTest, ContinueWatchingAsksForOneToAHundred) {
  for (int i = 0; i < 150; ++i) {
    server.add_item(
        {.rating_key = "m" + std::to_string(i), .title = "Film", .type = "movie", .continue_watching = true});
  }
  struct Case {
    int64_t limit;
    std::string want_size;
  };
  const std::vector<Case> cases = {{0, "1"}, {-5, "1"}, {1, "1"}, {2, "2"}, {100, "100"}, {250, "100"}};
  for (const auto& c : cases) {
    const auto entries = deserialize_remote_media_entries(ok(op::ContinueWatching{c.limit}));
    const auto sent = server.requests().back();
    EXPECT_EQ(sent.path, "/hubs/continueWatching");
    EXPECT_EQ(sent.query, (Pairs{{"X-Plex-Container-Size", c.want_size}})) << c.limit;
    EXPECT_EQ(std::to_string(entries.size()), c.want_size) << c.limit;
    EXPECT_EQ(entries.front().path, "/metadata/m0");
  }
  EXPECT_EQ(server.request_count(), cases.size());
}

TEST_F(PlexOperationsTest, ContinueWatchingTakesTheReplysOwnItemsThenEachHubsUpToTheLimit) {
  // A server that sends more than it was asked for, some items without a kind.
  server.script(
      FakePlexServer::kContinueWatching,
      body(R"({"MediaContainer":{"Metadata":[{"ratingKey":"a","title":"a","type":"movie"},)"
           R"({"ratingKey":"x","title":"x","type":"clip"}],"Hub":[{"Metadata":[)"
           R"({"ratingKey":"b","title":"b","type":"episode"}]},{"Metadata":[]},{"Metadata":[)"
           R"({"ratingKey":"c","title":"c","type":"movie"},{"ratingKey":"d","title":"d","type":"movie"}]}]}})"));
  const auto entries = deserialize_remote_media_entries(ok(op::ContinueWatching{3}));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, "a");
  EXPECT_EQ(entries[1].id, "b");
  EXPECT_EQ(entries[2].id, "c");
}

TEST_F(PlexOperationsTest, ContinueWatchingFallsBackToOnDeckOnlyAfterA404) {
  server.add_item({.rating_key = "d1", .title = "Deck", .type = "movie", .on_deck = true});
  server.add_item({.rating_key = "h1", .title = "Hub", .type = "movie", .continue_watching = true});

  server.script(FakePlexServer::kContinueWatching, {.status = 404});
  const auto entries = deserialize_remote_media_entries(ok(op::ContinueWatching{5}));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "d1");
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].path, "/library/onDeck");
  EXPECT_EQ(sent[1].query, (Pairs{{"X-Plex-Container-Size", "5"}}));

  struct Case {
    const char* name;
    std::vector<std::pair<const char*, int>> statuses;  // route, status
    SourcesBridgeError want;
    size_t want_requests;
  };
  const std::vector<Case> cases = {
      {"500 ends it", {{FakePlexServer::kContinueWatching, 500}}, SourcesBridgeError::http(500), 1},
      {"401 ends it", {{FakePlexServer::kContinueWatching, 401}}, SourcesBridgeError::of(Kind::Unauthorized), 1},
      {"the on-deck failure stands",
       {{FakePlexServer::kContinueWatching, 404}, {FakePlexServer::kOnDeck, 404}},
       SourcesBridgeError::http(404),
       2},
  };
  for (const auto& c : cases) {
    const size_t before = server.request_count();
    for (const auto& [route, status] : c.statuses) server.script(route, {.status = status});
    auto r = call(op::ContinueWatching{5});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << to_string(r.error());
    EXPECT_EQ(server.request_count() - before, c.want_requests) << c.name;
  }
}

// ---- image ----------------------------------------------------------------------------------

TEST_F(PlexOperationsTest, ImageIsTheServersBytesOfAPathItGave) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  server.add_file("/library/metadata/7/thumb/1700000000", png);
  server.add_file("/library/sections/2/art/9", "art");
  EXPECT_EQ(ok(op::Image{"/library/metadata/7/thumb/1700000000"}), png);
  EXPECT_EQ(ok(op::Image{"/library/sections/2/art/9"}), "art");
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/library/metadata/7/thumb/1700000000");
  EXPECT_EQ(sent[0].header("x-plex-token"), kToken);

  server.script(FakePlexServer::kFile, {.status = 404});
  auto missing = call(op::Image{"/library/sections/2/art/9"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), SourcesBridgeError::http(404));
}

TEST_F(PlexOperationsTest, ImagePathsOutsideTheServersSendNothing) {
  for (const std::string path :
       {"/library/parts/1/2/f.mkv", "/Items/7/Images/Primary", "library/metadata/7/thumb", "/library/metadata/../x",
        "/library/metadata/7/thumb?x=1", "/library/metadata/7//thumb", "/library/metadata/7/thumb/",
        "http://other.invalid/library/metadata/7", "/library/metadata/7/a%2Fb", ""}) {
    auto r = call(op::Image{path});
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().kind, Kind::InvalidPath) << path;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// ---- played marks ---------------------------------------------------------------------------

TEST_F(PlexOperationsTest, MarkPlayedScrobblesAndUnscrobbles) {
  server.add_item({.rating_key = "7", .title = "Film", .type = "movie", .view_offset = 5000});
  EXPECT_EQ(ok(op::MarkPlayed{"7", true}), "");
  EXPECT_EQ(server.item("7")->view_count, 1);
  EXPECT_FALSE(server.item("7")->view_offset);
  EXPECT_EQ(ok(op::MarkPlayed{"7", false}), "");
  EXPECT_FALSE(server.item("7")->view_count);
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/:/scrobble?key=7&identifier=com.plexapp.plugins.library");
  EXPECT_EQ(sent[1].target, "/:/unscrobble?key=7&identifier=com.plexapp.plugins.library");

  auto unknown = call(op::MarkPlayed{"8", true});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), SourcesBridgeError::http(404));
}

// ---- reports --------------------------------------------------------------------------------

TEST_F(PlexOperationsTest, ReportSendsTheTimelineAndScrobblesInTheLastTenth) {
  server.add_item({.rating_key = "7", .title = "Film", .type = "movie"});
  struct Case {
    const char* name;
    op::Report report;
    std::string want_state, want_time, want_duration;
    bool want_scrobble;
  };
  const std::vector<Case> cases = {
      {"stopped at 95%", report_of("Playing/Stopped", 95000, 100000), "stopped", "95000", "100000", true},
      {"stopped right at the threshold", report_of("Playing/Stopped", 90000, 100000), "stopped", "90000", "100000",
       true},
      {"stopped before it", report_of("Playing/Stopped", 89999, 100000), "stopped", "89999", "100000", false},
      {"no duration never scrobbles", report_of("Playing/Stopped", 95000, std::nullopt), "stopped", "95000", "0",
       false},
      {"a negative duration counts as none", report_of("Playing/Stopped", 95000, -100000), "stopped", "95000", "0",
       false},
      {"past the end is the end", report_of("Playing/Stopped", 150000, 100000), "stopped", "100000", "100000", true},
      {"before the start is the start", report_of("Playing/Progress", -1, 100000), "playing", "0", "100000", false},
      {"past a zero duration stays", report_of("Playing/Progress", 150000, 0), "playing", "150000", "0", false},
      {"paused", report_of("Playing", 1000, 100000, true), "paused", "1000", "100000", false},
      {"playing", report_of("Playing", 1000, 100000), "playing", "1000", "100000", false},
      {"a paused progress", report_of("Playing/Progress", 99000, 100000, true), "paused", "99000", "100000", false},
      {"a stopped report is never paused", report_of("Playing/Stopped", 99000, 100000, true), "stopped", "99000",
       "100000", true},
  };
  for (const auto& c : cases) {
    const size_t before = server.request_count();
    EXPECT_EQ(ok(c.report), "") << c.name;
    const auto sent = server.requests();
    ASSERT_EQ(sent.size() - before, c.want_scrobble ? 2u : 1u) << c.name;
    const auto& timeline = sent[before];
    EXPECT_EQ(timeline.method, "GET");
    EXPECT_EQ(timeline.path, "/:/timeline");
    EXPECT_EQ(timeline.query, (Pairs{{"ratingKey", "7"},
                                     {"key", "/library/metadata/7"},
                                     {"state", c.want_state},
                                     {"time", c.want_time},
                                     {"duration", c.want_duration}}))
        << c.name;
    if (c.want_scrobble) {
      EXPECT_EQ(sent[before + 1].target, "/:/scrobble?key=7&identifier=com.plexapp.plugins.library") << c.name;
    }
  }
  // The key's slashes are form-encoded like every query value.
  EXPECT_EQ(server.requests(FakePlexServer::kTimeline)[0].target,
            "/:/timeline?ratingKey=7&key=%2Flibrary%2Fmetadata%2F7&state=stopped&time=95000&duration=100000");
  EXPECT_EQ(server.item("7")->view_count, 4);
}

TEST_F(PlexOperationsTest, ReportFailures) {
  server.add_item({.rating_key = "7", .title = "Film", .type = "movie"});
  struct Case {
    const char* name;
    op::Report report;
    SourcesBridgeError want;
  };
  // Nothing goes out for these.
  const std::vector<Case> refused = {
      {"an event in another case", report_of("playing", 0, 1000), SourcesBridgeError::of(Kind::InvalidResponse)},
      {"an event outside the table", report_of("Paused", 0, 1000), SourcesBridgeError::of(Kind::InvalidResponse)},
      {"an id that is no key", report_of("Playing", 0, 1000, false, "7/8"), SourcesBridgeError::of(Kind::InvalidPath)},
      {"the id is checked first", report_of("Paused", 0, 1000, false, ".."), SourcesBridgeError::of(Kind::InvalidPath)},
      {"an empty id", report_of("Playing", 0, 1000, false, ""), SourcesBridgeError::of(Kind::InvalidPath)},
  };
  for (const auto& c : refused) {
    auto r = call(c.report);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << to_string(r.error());
  }
  EXPECT_EQ(server.request_count(), 0u);

  // A refused timeline ends it before the scrobble; a refused scrobble is the report's failure.
  server.script(FakePlexServer::kTimeline, {.status = 500});
  auto timeline = call(report_of("Playing/Stopped", 95000, 100000));
  ASSERT_FALSE(timeline.ok());
  EXPECT_EQ(timeline.error(), SourcesBridgeError::http(500));
  EXPECT_TRUE(server.requests(FakePlexServer::kScrobble).empty());

  server.script(FakePlexServer::kScrobble, {.status = 403});
  auto scrobble = call(report_of("Playing/Stopped", 95000, 100000));
  ASSERT_FALSE(scrobble.ok());
  EXPECT_EQ(scrobble.error(), SourcesBridgeError::of(Kind::Unauthorized));
  EXPECT_EQ(server.requests(FakePlexServer::kScrobble).size(), 1u);
  EXPECT_FALSE(server.item("7")->view_count);
}

// ---- what every operation shares ------------------------------------------------------------

TEST_F(PlexOperationsTest, UnusableTokensAndBadIdsSendNothing) {
  const std::vector<Operation> ops = {
      op::Item{"7"},
      op::Episodes{"s", "s1"},
      op::ContinueWatching{5},
      op::Image{"/library/metadata/7/thumb/1"},
      op::MarkPlayed{"7", false},
      Operation(report_of("Playing/Stopped", 95000, 100000)),
  };
  for (const auto& token : std::vector<std::optional<std::string>>{std::nullopt, "", "has space"}) {
    for (const auto& op : ops) {
      auto r = call(op, with_token(token));
      ASSERT_FALSE(r.ok()) << op.index();
      EXPECT_EQ(r.error().kind, Kind::Unauthorized) << op.index();
    }
  }
  const std::vector<Operation> bad_ids = {
      op::Item{"7/8"},
      op::Item{".."},
      op::Episodes{"s/1", std::nullopt},
      op::Episodes{"s", ".."},
      op::Episodes{"..", "s1"},
      op::Episodes{"", std::nullopt},
      op::MarkPlayed{"a b", true},
      op::MarkPlayed{std::string(129, '1'), false},
  };
  for (const auto& op : bad_ids) {
    auto r = call(op);
    ASSERT_FALSE(r.ok()) << op.index();
    EXPECT_EQ(r.error().kind, Kind::InvalidPath) << op.index();
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(PlexOperationsTest, OtherOperationsAreNoItemOperations) {
  const std::vector<Operation> ops = {op::TestConnection{}, op::ServerIdentity{}, op::List{"/"}, op::Resolve{},
                                      op::Refresh{}};
  for (const auto& op : ops) {
    auto r = call(op);
    ASSERT_FALSE(r.ok()) << op.index();
    EXPECT_EQ(r.error().kind, Kind::InvalidConfiguration) << op.index();
  }
  auto none =
      testing_support::spawn_future(runtime().executor(), plex_item_operation(op::Item{"7"}, nullptr, with_token()))
          .get();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, Kind::InvalidConfiguration);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(PlexOperationsTest, ReportsOfManyItemsAtOnce) {
  constexpr int kItems = 16;
  std::vector<std::future<Outcome<std::string>>> running;
  for (int i = 0; i < kItems; ++i) {
    const std::string key = std::to_string(100 + i);
    server.add_item({.rating_key = key, .title = "Film", .type = "movie"});
    running.push_back(testing_support::spawn_future(
        runtime().executor(),
        plex_item_operation(report_of("Playing/Stopped", 100000, 100000, false, key), backend, with_token())));
  }
  for (auto& f : running) {
    auto r = f.get();
    EXPECT_TRUE(r.ok()) << to_string(r.error());
  }
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(server.item(std::to_string(100 + i))->view_count, 1);
  EXPECT_EQ(server.timelines().size(), size_t{kItems});
}

// ---- through the host -----------------------------------------------------------------------

// The host performs the request and answers with an image.
class ImageHost : public HostTransport {
 public:
  void send(SourceRequest request, SendCompletion complete) override {
    seen.push_back(std::move(request));
    complete(SourceResponse{std::string("\xFF\xD8\xFF\0jpeg", 8), 200});
  }
  std::vector<SourceRequest> seen;
};

TEST(PlexOperationsThroughTheHost, ImageBytesAndAHiddenToken) {
  auto host = std::make_shared<ImageHost>();
  auto transport = build_sources_http_client(host);
  ASSERT_TRUE(transport.ok());
  auto backend = backend_at("https://plex.invalid:32400/base", *transport);
  auto r =
      testing_support::spawn_future(runtime().executor(),
                                    plex_item_operation(op::Image{"/library/metadata/7/art/12"}, backend, with_token()))
          .get();
  ASSERT_TRUE(r.ok()) << to_string(r.error());
  EXPECT_EQ(*r, std::string("\xFF\xD8\xFF\0jpeg", 8));
  ASSERT_EQ(host->seen.size(), 1u);
  EXPECT_EQ(host->seen[0].method, "GET");
  EXPECT_EQ(host->seen[0].url.href(), "https://plex.invalid:32400/base/library/metadata/7/art/12");
  EXPECT_EQ(host->seen[0].headers.debug_text().find(kToken), std::string::npos);
}

// ---- dropping an operation ------------------------------------------------------------------

TEST_F(PlexOperationsTest, AReportDroppedDuringItsTimelineNeverScrobbles) {
  server.add_item({.rating_key = "7", .title = "Film", .type = "movie"});
  auto gate = std::make_shared<ReplyGate>();
  server.script(FakePlexServer::kTimeline, {.hold = gate});
  auto ex = runtime().executor();
  asio::cancellation_signal cancel;
  auto done = testing_support::spawn_future(
      ex, plex_item_operation(report_of("Playing/Stopped", 95000, 100000), backend, with_token()), cancel.slot());
  ASSERT_TRUE(gate->wait_held());
  asio::post(ex, [&] { cancel.emit(asio::cancellation_type::terminal); });
  bool ended = false;
  try {
    auto r = done.get();
    ended = !r.ok();
  } catch (const std::exception&) {
    ended = true;  // the dropped coroutine ends with the cancellation
  }
  EXPECT_TRUE(ended);
  gate->release();
  EXPECT_TRUE(server.requests(FakePlexServer::kScrobble).empty());
  EXPECT_FALSE(server.item("7")->view_count);
}

TEST(PlexOperationsTeardown, AnOperationStillHeldWhenTheServerGoes) {
  std::future<Outcome<std::string>> pending;
  auto gate = std::make_shared<ReplyGate>();
  {
    FakePlexServer server;
    server.add_token(kToken);
    server.add_item({.rating_key = "h", .title = "x", .type = "movie", .continue_watching = true});
    server.script(FakePlexServer::kContinueWatching, {.hold = gate});
    pending = testing_support::spawn_future(
        runtime().executor(), plex_item_operation(op::ContinueWatching{3}, backend_for(server), with_token()));
    ASSERT_TRUE(gate->wait_held());
    // The fake goes first: it lets the held answer go and closes.
  }
  auto r = pending.get();
  EXPECT_TRUE(r.ok() || r.error().kind == Kind::Unavailable);
}

}  // namespace plex_operations_test
}  // namespace
}  // namespace zandrel::remote
