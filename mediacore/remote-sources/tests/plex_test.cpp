// The Plex client against the loopback Plex fake through libcurl (one sample through a host
// transport double), its URL, header and mapping rules as tables, and the skip segments of
// Jellyfin media segments and Plex markers.
#include "zandrel/remote_sources/plex.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <future>
#include <gtest/gtest.h>

#include "common/worker_future.h"
#include "fake_media_servers/fake_media_servers.h"
#include "zandrel/remote_sources/paths.h"
#include "zandrel/remote_sources/segments.h"
#include "zandrel/shared/io_runtime.h"

// The fakes' catalogue records are filled with designated initializers; the rest keep their defaults.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif

namespace zandrel::remote {
namespace {
namespace plex_test {

using testing_support::FakePlexServer;
using testing_support::ReplyGate;
using testing_support::ReplyScript;
using FakeItem = testing_support::PlexItem;
using FakeMarker = testing_support::PlexMarker;
using FakeStream = testing_support::PlexStream;
using Kind = SourcesErrorKind;

constexpr const char* kToken = "plex-token-1";

IoRuntime& runtime() {
  auto rt = shared_io_runtime();
  EXPECT_TRUE(std::holds_alternative<IoRuntime*>(rt));
  return *std::get<IoRuntime*>(rt);
}

template <class T>
T run(Task<T> task) {
  return testing_support::spawn_future(runtime().executor(), std::move(task)).get();
}

Url url_of(const std::string& text) {
  auto u = parse_url(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : Url{};
}

std::shared_ptr<PlexBackend> backend_at(const std::string& base, RequestTransport transport = {}) {
  RemoteServerConfig config{"srv", base, std::nullopt, true, "plex"};
  return new_plex_backend(config, url_of(base), std::move(transport), "dev-1");
}

std::shared_ptr<PlexBackend> backend_for(const FakePlexServer& server) {
  auto t = build_sources_http_client();
  EXPECT_TRUE(t.ok());
  return backend_at(server.base_url(), t.ok() ? *t : RequestTransport{});
}

RemoteCredentials with_token(std::optional<std::string> token = kToken) {
  RemoteCredentials c;
  c.token = std::move(token);
  return c;
}

struct PlexClientTest : ::testing::Test {
  void SetUp() override { server.add_token(kToken); }
  void TearDown() override { EXPECT_TRUE(server.unexpected_requests().empty()); }
  FakePlexServer server;
  std::shared_ptr<PlexBackend> backend = backend_for(server);
};

// ---- tokens, statuses, identity -------------------------------------------------------------

TEST_F(PlexClientTest, UnusableTokensSendNothing) {
  const std::vector<std::optional<std::string>> tokens = {std::nullopt,          "",           "has space", "tab\there",
                                                          std::string(513, 'a'), "caf\xC3\xA9"};
  for (const auto& token : tokens) {
    auto r = run(plex_server_identity(backend, with_token(token)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::Unauthorized);
  }
  EXPECT_EQ(server.request_count(), 0u);

  // 512 bytes is the longest token that goes out.
  const std::string longest(512, 'k');
  server.add_token(longest);
  auto r = run(plex_server_identity(backend, with_token(longest)));
  ASSERT_TRUE(r.ok()) << to_string(r.error());
  EXPECT_EQ(*r, "fake-plex-machine");
  EXPECT_EQ(server.requests().back().header("x-plex-token"), longest);
}

TEST_F(PlexClientTest, IdentitySendsThePlexHeaders) {
  auto r = run(plex_server_identity(backend, with_token()));
  ASSERT_TRUE(r.ok()) << to_string(r.error());
  EXPECT_EQ(*r, "fake-plex-machine");
  const auto sent = server.requests(FakePlexServer::kIdentity);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/identity");
  EXPECT_EQ(sent[0].header("accept"), "application/json");
  EXPECT_EQ(sent[0].header("x-plex-token"), kToken);
  EXPECT_EQ(sent[0].header("x-plex-client-identifier"), "dev-1");
  EXPECT_EQ(sent[0].header("x-plex-product"), "Zandrel");
}

TEST_F(PlexClientTest, StatusesAndBodiesOfTheIdentity) {
  struct Case {
    const char* name;
    ReplyScript script;
    SourcesBridgeError want;
  };
  const auto body = [](const char* text) {
    ReplyScript s;
    s.body = text;
    return s;
  };
  const std::vector<Case> cases = {
      {"403 is a refused token", {.status = 403}, SourcesBridgeError::of(Kind::Unauthorized)},
      {"401", {.status = 401}, SourcesBridgeError::of(Kind::Unauthorized)},
      {"404", {.status = 404}, SourcesBridgeError::http(404)},
      {"204 has no reply", {.status = 204}, SourcesBridgeError::of(Kind::InvalidResponse)},
      {"not JSON", body("<html>"), SourcesBridgeError::of(Kind::InvalidResponse)},
      {"no container", body("{}"), SourcesBridgeError::of(Kind::InvalidResponse)},
      {"lower-case container", body(R"({"mediacontainer":{"machineIdentifier":"m"}})"),
       SourcesBridgeError::of(Kind::InvalidResponse)},
      {"empty container", body(R"({"MediaContainer":{}})"), SourcesBridgeError::of(Kind::InvalidResponse)},
      {"doubled identifier", body(R"({"MediaContainer":{"machineIdentifier":"a","machineIdentifier":"a"}})"),
       SourcesBridgeError::of(Kind::InvalidResponse)},
      {"identifier breaking the key rule", body(R"({"MediaContainer":{"machineIdentifier":"a/b"}})"),
       SourcesBridgeError::of(Kind::InvalidResponse)},
      {"negative total", body(R"({"MediaContainer":{"machineIdentifier":"m","totalSize":-1}})"),
       SourcesBridgeError::of(Kind::InvalidResponse)},
  };
  for (const auto& c : cases) {
    server.script(FakePlexServer::kIdentity, c.script);
    auto r = run(plex_server_identity(backend, with_token()));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << to_string(r.error());
  }
  // An unknown member is skipped.
  server.script(FakePlexServer::kIdentity, body(R"({"MediaContainer":{"claimed":true,"machineIdentifier":"m-1"}})"));
  auto r = run(plex_server_identity(backend, with_token()));
  ASSERT_TRUE(r.ok()) << to_string(r.error());
  EXPECT_EQ(*r, "m-1");
}

// The host performs the request: the token travels as a sensitive header.
class CannedHost : public HostTransport {
 public:
  void send(SourceRequest request, SendCompletion complete) override {
    seen.push_back(std::move(request));
    complete(SourceResponse{R"({"MediaContainer":{"machineIdentifier":"host-machine"}})", 200});
  }
  std::vector<SourceRequest> seen;
};

TEST(PlexHostTransport, IdentityThroughTheHost) {
  auto host = std::make_shared<CannedHost>();
  auto transport = build_sources_http_client(host);
  ASSERT_TRUE(transport.ok());
  auto backend = backend_at("https://plex.invalid:32400/base", *transport);
  auto r = run(plex_server_identity(backend, with_token()));
  ASSERT_TRUE(r.ok()) << to_string(r.error());
  EXPECT_EQ(*r, "host-machine");
  ASSERT_EQ(host->seen.size(), 1u);
  EXPECT_EQ(host->seen[0].url.href(), "https://plex.invalid:32400/base/identity");
  EXPECT_FALSE(host->seen[0].body);
  bool token_hidden = false;
  for (const auto& e : host->seen[0].headers.entries()) {
    if (e.name == "x-plex-token") token_hidden = e.sensitive && e.value == kToken;
  }
  EXPECT_TRUE(token_hidden);
  EXPECT_EQ(host->seen[0].headers.debug_text().find(kToken), std::string::npos);
}

// ---- played marks and items -----------------------------------------------------------------

TEST_F(PlexClientTest, MarkPlayedScrobblesAndUnscrobbles) {
  server.add_item({.rating_key = "7", .title = "Film", .type = "movie"});
  ASSERT_TRUE(run(plex_mark_played(backend, "7", true, with_token())).ok());
  ASSERT_TRUE(run(plex_mark_played(backend, "7", false, with_token())).ok());
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/:/scrobble?key=7&identifier=com.plexapp.plugins.library");
  EXPECT_EQ(sent[1].target, "/:/unscrobble?key=7&identifier=com.plexapp.plugins.library");
  EXPECT_FALSE(server.item("7")->view_count);
}

TEST_F(PlexClientTest, BadRatingKeysSendNothing) {
  for (const std::string& key : std::vector<std::string>{"a/b", "..", ".", "", "a b", std::string(129, 'a')}) {
    auto item = run(plex_item(backend, key, with_token()));
    ASSERT_FALSE(item.ok()) << key;
    EXPECT_EQ(item.error().kind, Kind::InvalidPath) << key;
    auto mark = run(plex_mark_played(backend, key, true, with_token()));
    ASSERT_FALSE(mark.ok()) << key;
    EXPECT_EQ(mark.error().kind, Kind::InvalidPath) << key;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(PlexClientTest, ItemIsTheMetadataWithItsRatingKey) {
  server.add_item({.rating_key = "7", .title = "Film", .type = "movie", .duration = 5000});
  auto item = run(plex_item(backend, "7", with_token()));
  ASSERT_TRUE(item.ok()) << to_string(item.error());
  EXPECT_EQ(item->title, "Film");
  EXPECT_EQ(server.requests().back().target, "/library/metadata/7?includeMarkers=1");

  const auto body = [](const char* text) {
    ReplyScript s;
    s.body = text;
    return s;
  };
  for (const char* reply : {R"({"MediaContainer":{"Metadata":[{"ratingKey":"8","title":"x"}]}})",
                            R"({"MediaContainer":{"Directory":[{"ratingKey":"7","title":"x"}]}})",
                            R"({"MediaContainer":{"Metadata":[{"ratingKey":7,"title":"x"}]}})"}) {
    server.script(FakePlexServer::kMetadata, body(reply));
    auto r = run(plex_item(backend, "7", with_token()));
    ASSERT_FALSE(r.ok()) << reply;
    EXPECT_EQ(r.error().kind, Kind::InvalidResponse) << reply;
  }
}

// ---- resolve --------------------------------------------------------------------------------

RemoteMediaEntry video_entry(std::string id, std::string path) {
  RemoteMediaEntry e;
  e.id = id;
  e.name = "requested";
  e.path = std::move(path);
  e.mediaKind = RemoteMediaKind::video;
  e.stableCacheKey = "cache-" + id;
  e.serverItemId = std::move(id);
  return e;
}

FakeItem episode_with_media() {
  FakeItem it{.rating_key = "42", .title = "Pilot", .type = "episode"};
  it.index = 1;
  it.parent_index = 1;
  it.parent_rating_key = "41";
  it.grandparent_rating_key = "40";
  it.duration = 3'600'000;
  // Two parts in the first media: not a direct file; the second media's one part is.
  it.media.push_back(
      {.parts = {{.key = "/library/parts/1/1/a.mkv", .data = "a"}, {.key = "/library/parts/1/2/b.mkv", .data = "b"}}});
  testing_support::PlexPart part{.key = "/library/parts/12/345/Pilot.S01E01.mkv", .data = "video bytes"};
  part.streams = {
      FakeStream{.stream_type = 1, .codec = "h264"},
      FakeStream{.stream_type = 3, .codec = "subrip", .key = "/library/streams/9", .data = "1\n"},
      FakeStream{.stream_type = 2, .codec = "srt", .key = "/library/streams/8"},  // audio: never a subtitle
      FakeStream{.stream_type = 3, .display_title = "English (ASS)", .codec = "ass", .key = "/library/streams/10"},
      FakeStream{.stream_type = 3, .codec = "SRT", .key = "/library/streams/11"},           // codec case counts
      FakeStream{.stream_type = 3, .codec = "dvd_subtitle", .key = "/library/streams/12"},  // no format
      FakeStream{.stream_type = 3, .codec = "srt", .key = "/library/parts/13"},             // not a stream path
      FakeStream{.stream_type = 3, .codec = "srt"},                                         // no key
  };
  it.media.push_back({.parts = {part}});
  it.markers = {{.type = "intro", .start = 1000, .end = 91000},
                {.type = "commercial", .start = 100000, .end = 160000},
                {.type = "credits", .start = 3'540'000, .end = 3'600'000, .final_flag = 1},
                {.type = "Intro", .start = 1000, .end = 2000}};
  return it;
}

TEST_F(PlexClientTest, ResolveGivesTheDirectPartWithSubtitlesSegmentsAndReport) {
  server.add_item(episode_with_media());
  auto r = run(plex_resolve(backend, video_entry("42", "/shows/42"), with_token()));
  ASSERT_TRUE(r.ok()) << to_string(r.error());
  ASSERT_EQ(server.request_count(), 1u);  // the item only
  const ResolveReply& reply = r->reply;

  const HeaderPairs headers{{"Accept", "application/json"},
                            {"X-Plex-Token", kToken},
                            {"X-Plex-Client-Identifier", "dev-1"},
                            {"X-Plex-Product", "Zandrel"}};
  EXPECT_EQ(reply.source, (ResolvedSource{server.url("/library/parts/12/345/Pilot.S01E01.mkv"), headers, "cache-42"}));

  ASSERT_EQ(reply.siblingSubtitles.size(), 2u);
  EXPECT_EQ(reply.siblingSubtitles[0], (SiblingSubtitle{"cache-42:subtitle:/library/streams/9.srt",
                                                        "srt",
                                                        {server.url("/library/streams/9?format=srt"), headers,
                                                         "cache-42:subtitle:/library/streams/9.srt"}}));
  EXPECT_EQ(reply.siblingSubtitles[1].name, "English (ASS)");
  EXPECT_EQ(reply.siblingSubtitles[1].source.uri, server.url("/library/streams/10?format=ass"));

  using library::SegmentKind;
  using library::SegmentSource;
  const std::vector<MediaSegment> segments = {
      {SegmentKind::Intro, 1000, 91000, SegmentSource::Plex, false},
      {SegmentKind::Credits, 3'540'000, 3'600'000, SegmentSource::Plex, true},
  };
  EXPECT_EQ(reply.segments, segments);
  EXPECT_EQ(reply.report, (PlaybackReport{"42", "/library/parts/12/345/Pilot.S01E01.mkv", std::nullopt, 3'600'000}));

  // The item's own entry below the requested one's folder.
  EXPECT_EQ(reply.entry.name, "Pilot");
  EXPECT_EQ(reply.entry.path, "/shows/42");
  EXPECT_EQ(reply.entry.serverSeasonId, "41");
  EXPECT_EQ(reply.entry.stableCacheKey, stable_cache_key("srv", "42", std::nullopt));

  ASSERT_EQ(r->refresh_targets.size(), 3u);
  const auto& main = std::get<RefreshTarget::MediaServer>(r->refresh_targets[0].target);
  EXPECT_EQ(main.source, reply.source);
  EXPECT_EQ(main.token, kToken);
  EXPECT_EQ(std::get<RefreshTarget::MediaServer>(r->refresh_targets[2].target).source,
            reply.siblingSubtitles[1].source);

  // The source plays: the part and the subtitle answer with their bytes.
  for (const ResolvedSource* s : {&reply.source, &reply.siblingSubtitles[0].source}) {
    SourceRequest req;
    req.url = url_of(s->uri);
    for (const auto& [n, v] : s->headers) req.headers.set(n, v, true);
    auto got = send_request_blocking(std::move(req), backend->transport);
    ASSERT_TRUE(got.ok()) << to_string(got.error());
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, s == &reply.source ? "video bytes" : "1\n");
  }
}

TEST_F(PlexClientTest, ResolveRefusesWhatHasNoDirectPart) {
  // Entries that are no Plex video: nothing sent.
  auto no_id = video_entry("42", "/42");
  no_id.serverItemId.reset();
  auto folder = video_entry("42", "/42");
  folder.mediaKind = RemoteMediaKind::directory;
  for (const auto& e : {no_id, folder}) {
    auto r = run(plex_resolve(backend, e, with_token()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::InvalidPath);
  }
  EXPECT_EQ(server.request_count(), 0u);

  int n = 0;
  for (const char* key : {"/library/parts/1/a b.mkv", "/library/parts/1/a.mkv?x=1", "/library/parts/1/a.mkv#x",
                          "/library/streams/1", "/library/parts/1//a.mkv", "/library/parts/../a.mkv"}) {
    const std::string id = std::to_string(100 + n++);
    FakeItem it{.rating_key = id, .title = "x", .type = "movie"};
    it.media.push_back({.parts = {{.key = key}}});
    server.add_item(it);
    auto r = run(plex_resolve(backend, video_entry(id, "/" + id), with_token()));
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_EQ(r.error().kind, Kind::NoDirectPlayStream) << key;
  }
}

TEST_F(PlexClientTest, ResolveSkipsAMediaWhosePartKeyIsRefused) {
  FakeItem it{.rating_key = "6", .title = "x", .type = "movie"};
  it.media.push_back({.parts = {{.key = "/library/parts/6/a b.mkv"}}});
  it.media.push_back({.parts = {{.key = "/library/parts/6/f.mkv", .data = "f"}}});
  server.add_item(it);
  auto r = run(plex_resolve(backend, video_entry("6", "/6"), with_token()));
  ASSERT_TRUE(r.ok()) << to_string(r.error());
  EXPECT_EQ(r->reply.source.uri, server.url("/library/parts/6/f.mkv"));
  ASSERT_TRUE(r->reply.report);
  EXPECT_EQ(r->reply.report->mediaSourceId, "/library/parts/6/f.mkv");
}

TEST_F(PlexClientTest, ResolveDurationsParentsAndTheMarkerBound) {
  struct Case {
    std::optional<int64_t> item_duration;
    std::optional<int64_t> entry_duration;
    std::string entry_path;
    std::optional<int64_t> want_duration;
    std::string want_path;
  };
  const std::vector<Case> cases = {
      {7'200'000, 1000, "/a/b/x", 7'200'000, "/a/b/{id}"},  // the item's duration wins
      {std::nullopt, 5'400'000, "/x", 5'400'000, "/{id}"},  // one segment: empty parent
      {std::nullopt, std::nullopt, "x", std::nullopt, "/{id}"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = std::to_string(200 + n++);
    FakeItem it{.rating_key = id, .title = "x", .type = "movie", .duration = c.item_duration};
    it.media.push_back({.parts = {{.key = "/library/parts/" + id + "/file.mkv"}}});
    // 127 commercial breaks, then two intros: only the first intro is among the 128 looked at.
    for (int i = 0; i < 127; ++i) it.markers.push_back({.type = "commercial", .start = 10, .end = 20});
    it.markers.push_back({.type = "intro", .start = 0, .end = 30000});
    it.markers.push_back({.type = "intro", .start = 40000, .end = 60000});
    server.add_item(it);
    auto e = video_entry(id, c.entry_path);
    e.durationMs = c.entry_duration;
    auto r = run(plex_resolve(backend, e, with_token()));
    ASSERT_TRUE(r.ok()) << to_string(r.error());
    ASSERT_TRUE(r->reply.report);
    EXPECT_EQ(r->reply.report->durationMs, c.want_duration) << c.entry_path;
    EXPECT_FALSE(r->reply.report->playSessionId);
    std::string want_path = c.want_path;
    want_path.replace(want_path.find("{id}"), 4, id);
    EXPECT_EQ(r->reply.entry.path, want_path);
    ASSERT_EQ(r->reply.segments.size(), 1u) << c.entry_path;
    EXPECT_EQ(r->reply.segments[0].start_ms, 0);
  }
}

TEST_F(PlexClientTest, AMarkerFinalOfAnotherShapeFailsTheReply) {
  FakeItem it{.rating_key = "5", .title = "x", .type = "movie"};
  it.media.push_back({.parts = {{.key = "/library/parts/5/f.mkv"}}});
  it.markers.push_back({.type = "credits", .start = 0, .end = 1000, .final_flag = "true"});
  server.add_item(it);
  auto r = run(plex_resolve(backend, video_entry("5", "/5"), with_token()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::InvalidResponse);
}

// ---- paging ---------------------------------------------------------------------------------

void add_section_items(FakePlexServer& server, size_t n) {
  server.add_section({.key = "1", .title = "Films", .type = "movie"});
  for (size_t i = 0; i < n; ++i) {
    server.add_item({.rating_key = "m" + std::to_string(i), .title = "Film", .type = "movie", .section = "1"});
  }
}

Task<Outcome<std::vector<RemoteMediaEntry>>> section_pages(std::shared_ptr<PlexBackend> backend) {
  return plex_fetch_pages(backend, {"library", "sections", "1", "all"}, "/1", with_token());
}

TEST_F(PlexClientTest, PagesStopAtTheCapTheTotalOrAShortPage) {
  struct Case {
    const char* name;
    size_t items;
    ReplyScript script;
    size_t want_requests;
    size_t want_entries;
  };
  const std::vector<Case> cases = {
      {"a total never reached: the 64th reply ends it",
       200,
       {.ignore_start = true, .total = 1'000'000, .times = 0},
       64,
       64 * 200},
      {"no total, a page of 199 ends it", 199, {.omit_total = true, .times = 0}, 1, 199},
      {"no total, a full page asks for the next", 200, {.omit_total = true, .times = 0}, 2, 200},
      {"totalSize 0 stops after the first page", 5, {.total = 0, .times = 0}, 1, 5},
      {"the true total", 450, {}, 3, 450},
      {"an empty first page", 0, {}, 1, 0},
      {"an empty page ends it before a false total", 0, {.total = 1000, .times = 0}, 1, 0},
  };
  for (const auto& c : cases) {
    FakePlexServer fake;
    fake.add_token(kToken);
    add_section_items(fake, c.items);
    fake.script(FakePlexServer::kSectionAll, c.script);
    auto r = run(section_pages(backend_for(fake)));
    ASSERT_TRUE(r.ok()) << c.name << ": " << to_string(r.error());
    EXPECT_EQ(r->size(), c.want_entries) << c.name;
    const auto sent = fake.requests(FakePlexServer::kSectionAll);
    ASSERT_EQ(sent.size(), c.want_requests) << c.name;
    for (size_t i = 0; i < sent.size(); ++i) {
      const std::vector<std::pair<std::string, std::string>> want = {
          {"X-Plex-Container-Start", std::to_string(i * 200)}, {"X-Plex-Container-Size", "200"}};
      EXPECT_EQ(sent[i].query, want) << c.name << " request " << i;
    }
  }
}

TEST_F(PlexClientTest, PagesFailWholeAndSkippedItemsStillCount) {
  add_section_items(server, 450);
  server.script(FakePlexServer::kSectionAll, {.times = 2});
  server.script(FakePlexServer::kSectionAll, {.status = 500});
  auto r = run(section_pages(backend));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SourcesBridgeError::http(500));

  // A first page of 200 items none of which maps still moves the start on.
  server.script(FakePlexServer::kSectionAll, {.rewrite = [](std::string body) {
                  for (size_t at = 0; (at = body.find("\"movie\"", at)) != std::string::npos;)
                    body.replace(at, 7, "\"clip\"");
                  return body;
                }});
  auto skipped = run(section_pages(backend));
  ASSERT_TRUE(skipped.ok()) << to_string(skipped.error());
  EXPECT_EQ(skipped->size(), 250u);
  EXPECT_EQ(server.requests(FakePlexServer::kSectionAll).back().query_value("X-Plex-Container-Start"), "400");
  EXPECT_EQ(skipped->front().path, "/1/m200");
}

// ---- cancellation ---------------------------------------------------------------------------

TEST_F(PlexClientTest, DroppingAResolveWhileTheServerHoldsIt) {
  server.add_item(episode_with_media());
  auto gate = std::make_shared<ReplyGate>();
  server.script(FakePlexServer::kMetadata, {.hold = gate});
  // The signal is emitted on the executor the operation runs on.
  auto ex = runtime().executor();
  asio::cancellation_signal cancel;
  auto done =
      testing_support::spawn_future(ex, plex_resolve(backend, video_entry("42", "/42"), with_token()), cancel.slot());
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
}

TEST(PlexTeardown, ARequestStillHeldWhenEverythingGoes) {
  std::future<Outcome<PlexItem>> pending;
  auto gate = std::make_shared<ReplyGate>();
  {
    FakePlexServer server;
    server.add_token(kToken);
    server.add_item({.rating_key = "1", .title = "x", .type = "movie"});
    server.script(FakePlexServer::kMetadata, {.hold = gate});
    pending = testing_support::spawn_future(runtime().executor(), plex_item(backend_for(server), "1", with_token()));
    ASSERT_TRUE(gate->wait_held());
    // The fake goes first: it lets the held answer go and closes.
  }
  auto r = pending.get();
  EXPECT_TRUE(r.ok() || r.error().kind == Kind::Unavailable);
}

// ---- URL and header rules -------------------------------------------------------------------

TEST(PlexRules, KeysAndClientIdentifiers) {
  for (const std::string& key : std::vector<std::string>{"1", "4711", "a.b_c-d", std::string(128, 'z')})
    EXPECT_TRUE(is_valid_plex_key(key)) << key;
  for (const std::string& key :
       std::vector<std::string>{"", ".", "..", "a b", "a/b", "a%2F", "ä", std::string(129, 'z')})
    EXPECT_FALSE(is_valid_plex_key(key)) << key;

  const std::vector<std::pair<std::string, std::string>> ids = {
      {"Living Room #2", "LivingRoom2"},
      {"a_b.c-d", "abc-d"},
      {"caf\xC3\xA9", "caf"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {"__", ""},
  };
  for (const auto& [device, want] : ids) {
    auto b = new_plex_backend({}, url_of("http://127.0.0.1:1"), {}, device);
    EXPECT_EQ(b->client_identifier, want) << device;
  }
}

// "/library/metadata/" and pieces of 127 letters up to `bytes` in all.
std::string long_path(size_t bytes) {
  std::string p(kPlexMetadataPrefix);
  while (p.size() + 128 < bytes) p.append(127, 'a').append("/");
  p.append(bytes - p.size(), 'b');
  return p;
}

TEST(PlexRules, PathUrl) {
  auto backend = backend_at("http://127.0.0.1:32400/plex/");
  const std::vector<std::string_view> listing = {kPlexMetadataPrefix, kPlexSectionPrefix};
  struct Case {
    std::string path;
    std::vector<std::string_view> prefixes;
    std::optional<std::string> want;  // none: InvalidPath
  };
  const std::vector<Case> cases = {
      {"/library/metadata/7/children", listing, "http://127.0.0.1:32400/plex/library/metadata/7/children"},
      {"/library/sections/3/all", listing, "http://127.0.0.1:32400/plex/library/sections/3/all"},
      {"/library/parts/1/2/file.S01.mkv",
       {kPlexPartPrefix},
       "http://127.0.0.1:32400/plex/library/parts/1/2/file.S01.mkv"},
      {"/library/parts/1/2/f.mkv", listing, std::nullopt},
      {"library/metadata/7", listing, std::nullopt},
      {"/library/metadata/../7", listing, std::nullopt},
      {"/library/metadata/7?x=1", listing, std::nullopt},
      {"/library/metadata/7#x", listing, std::nullopt},
      {"/library/metadata/7\\x", listing, std::nullopt},
      {"/library/metadata//7", listing, std::nullopt},
      {"/library/metadata/7/", listing, std::nullopt},
      {"/library/metadata/a b", listing, std::nullopt},
      {"/library/metadata/%2F", listing, std::nullopt},
      {"/library/metadata/" + std::string(129, 'a'), listing, std::nullopt},
      {"/library/metadata/" + std::string(2048 - 18, 'a'), listing, std::nullopt},  // a piece too long
      {"/library/metadata/" + std::string(2049 - 18, '1'), listing, std::nullopt},  // the path too long
      // Pieces within the key rule: 2048 bytes pass, 2049 do not.
      {long_path(2048), listing, "http://127.0.0.1:32400/plex" + long_path(2048)},
      {long_path(2049), listing, std::nullopt},
  };
  for (const auto& c : cases) {
    auto u = plex_path_url(*backend, c.path, c.prefixes);
    if (c.want) {
      ASSERT_TRUE(u.ok()) << c.path << ": " << to_string(u.error());
      EXPECT_EQ(u->href(), *c.want);
    } else {
      ASSERT_FALSE(u.ok()) << c.path;
      EXPECT_EQ(u.error().kind, Kind::InvalidPath) << c.path;
    }
  }
  // Segments the client writes are encoded; query pairs form-encoded in order.
  auto u = plex_url(*backend, {"library", "a b"}, {{"q", "x y&z"}, {"n", "1,2"}});
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->href(), "http://127.0.0.1:32400/plex/library/a%20b?q=x+y%26z&n=1%2C2");
  EXPECT_EQ(plex_url(*backend, {".."}).error().kind, Kind::InvalidPath);
}

// Plex and Jellyfin/Emby request queries come from the one form writer.
TEST(PlexRules, QueriesAreFormEncodedAsTheMediaServersAre) {
  auto plex = backend_at("http://127.0.0.1:32400/p");
  auto jellyfin = new_media_server_backend({"j", "http://127.0.0.1:8096/p", std::nullopt, true, "jellyfin"},
                                           url_of("http://127.0.0.1:8096/p"), {}, "dev-1");
  struct Case {
    QueryPairs pairs;
    std::optional<std::string> want;  // none: no query at all
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"a", "1"}, {"b", ""}}, "a=1&b="},
      {{{"kept", "AZaz09*-._"}}, "kept=AZaz09*-._"},
      {{{"x y", "a+b=c&d/e?f#g%h~"}}, "x+y=a%2Bb%3Dc%26d%2Fe%3Ff%23g%25h%7E"},
      {{{"n", "caf\xC3\xA9\t\n"}}, "n=caf%C3%A9%09%0A"},
      {{{"Fields", "Overview,MediaSources"}, {"StartIndex", "0"}}, "Fields=Overview%2CMediaSources&StartIndex=0"},
  };
  for (const auto& c : cases) {
    auto p = plex_url(*plex, {"x"}, c.pairs);
    auto j = build_url_with_query(*jellyfin, {"x"}, c.pairs);
    ASSERT_TRUE(p.ok() && j.ok());
    EXPECT_EQ(p->query, c.want);
    EXPECT_EQ(j->query, c.want);
  }
  // A query already there is extended.
  Url u = url_of("http://127.0.0.1/x?a=1");
  append_form_query(u, {{"b", "2 3"}});
  EXPECT_EQ(u.href(), "http://127.0.0.1/x?a=1&b=2+3");
}

TEST(PlexRules, HeadersForARefusedUrl) {
  auto backend = backend_at("http://127.0.0.1:32400");
  const HeaderPairs fresh{{"Accept", "application/json"},
                          {"X-Plex-Token", "new"},
                          {"X-Plex-Client-Identifier", "dev-1"},
                          {"X-Plex-Product", "Zandrel"}};
  struct Case {
    const char* uri;
    std::optional<std::string> token;
    std::optional<std::string_view> rejected;
    bool renewed;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:32400/library/parts/1/f.mkv", "new", "old", true},
      {"http://127.0.0.1:32400/library/parts/1/f.mkv", "new", std::nullopt, true},
      {"http://127.0.0.1:32400/library/parts/1/f.mkv", "old", "old", false},  // the token refused again
      {"http://127.0.0.1:32400/library/parts/1/f.mkv", std::nullopt, "old", false},
      {"http://127.0.0.1:32400/library/parts/1/f.mkv", "new token", "old", false},
      {"http://127.0.0.1:32401/library/parts/1/f.mkv", "new", "old", false},   // another port
      {"https://127.0.0.1:32400/library/parts/1/f.mkv", "new", "old", false},  // another scheme
      {"http://127.0.0.2:32400/library/parts/1/f.mkv", "new", "old", false},   // another host
      {"/library/parts/1/f.mkv", "new", "old", false},                         // not absolute
  };
  for (const auto& c : cases) {
    const ResolvedSource source{c.uri, {{"X-Plex-Token", "old"}, {"Cookie", "c"}}, "key-1"};
    auto r = plex_headers_for_url(*backend, source, c.rejected, with_token(c.token));
    ASSERT_EQ(r.has_value(), c.renewed) << c.uri;
    if (r) {
      EXPECT_EQ(*r, (ResolvedSource{c.uri, fresh, "key-1"}));
    }
  }
  // A default port written out is the same origin as one left out.
  auto plain = backend_at("http://127.0.0.1");
  EXPECT_TRUE(plex_headers_for_url(*plain, {"http://127.0.0.1:80/x", {}, "k"}, "old", with_token("new")));
  auto explicit_port = backend_at("https://plex.test:443");
  EXPECT_TRUE(plex_headers_for_url(*explicit_port, {"https://plex.test/x", {}, "k"}, "old", with_token("new")));
}

TEST(PlexRules, SubtitleFormatsByCodec) {
  auto backend = backend_at("http://127.0.0.1:32400");
  const HeaderPairs headers{{"X-Plex-Token", "t"}};
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"srt", "srt"},           {"subrip", "srt"},
      {"ass", "ass"},           {"ssa", "ssa"},
      {"vtt", "vtt"},           {"webvtt", "vtt"},
      {"pgs", "sup"},           {"pgssub", "sup"},
      {"sup", "sup"},           {"SRT", std::nullopt},
      {"WebVTT", std::nullopt}, {"dvd_subtitle", std::nullopt},
      {"", std::nullopt},       {std::nullopt, std::nullopt},
  };
  for (const auto& [codec, format] : cases) {
    PlexStream stream{3, std::nullopt, codec, "/library/streams/5"};
    auto s = plex_subtitle_source(*backend, "base", headers, stream);
    ASSERT_EQ(s.has_value(), format.has_value()) << codec.value_or("(none)");
    if (!s) continue;
    EXPECT_EQ(s->name, *format);
    EXPECT_EQ(s->id, "base:subtitle:/library/streams/5." + *format);
    EXPECT_EQ(s->source,
              (ResolvedSource{"http://127.0.0.1:32400/library/streams/5?format=" + *format, headers, s->id}));
  }
}

TEST(PlexRules, AuthorizationHeaderInsert) {
  HeaderPairs h{{"authorization", "lower"}, {"Authorization", "old"}};
  insert_authorization_header(std::nullopt, h);
  EXPECT_EQ(h, (HeaderPairs{{"authorization", "lower"}, {"Authorization", "old"}}));
  insert_authorization_header("Bearer t", h);
  EXPECT_EQ(h, (HeaderPairs{{"authorization", "lower"}, {"Authorization", "Bearer t"}}));
}

// ---- entry mapping --------------------------------------------------------------------------

PlexItem item_of(std::string type, std::string rating_key) {
  PlexItem it;
  it.type = std::move(type);
  it.ratingKey = std::move(rating_key);
  it.title = "T";
  return it;
}

TEST(PlexMapping, EntriesFromItems) {
  auto backend = backend_at("http://127.0.0.1:32400");

  PlexItem episode = item_of("episode", "9");
  episode.index = 3;
  episode.parentIndex = 2;
  episode.parentRatingKey = "8";
  episode.grandparentRatingKey = "7";
  episode.viewOffset = 120000;
  episode.viewCount = 1;
  episode.lastViewedAt = 1'700'000'000;
  episode.thumb = "/library/metadata/9/thumb/1";
  episode.art = "/library/metadata/9/art/1";
  episode.summary = "First.";
  episode.year = 2001;
  episode.rating = 7.5;
  episode.duration = 2'712'000;
  auto e = plex_entry_from_item(*backend, episode, kPlexMetadataParent);
  ASSERT_TRUE(e);
  RemoteMediaEntry want;
  want.id = "9";
  want.name = "T";
  want.path = "/metadata/9";
  want.isDirectory = false;
  want.mediaKind = RemoteMediaKind::video;
  want.stableCacheKey = stable_cache_key("srv", "9", std::nullopt);
  want.serverItemId = "9";
  want.itemKind = RemoteItemKind::episode;
  want.serverSeriesId = "7";
  want.serverSeasonId = "8";
  want.seasonNumber = 2;
  want.episodeNumber = 3;
  want.resumePositionMs = 120000;
  want.played = false;
  want.progressUpdatedAt = 1'700'000'000'000;
  want.primaryImagePath = "/library/metadata/9/thumb/1";
  want.backdropImagePath = "/library/metadata/9/art/1";
  want.overview = "First.";
  want.year = 2001;
  want.rating = 7.5;
  want.durationMs = 2'712'000;
  EXPECT_EQ(*e, want);

  PlexItem season = item_of("season", "8");
  season.index = 2;
  season.parentRatingKey = "7";
  season.parentIndex = 99;
  auto s = plex_entry_from_item(*backend, season, "/7");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->path, "/7/8");
  EXPECT_EQ(s->seasonNumber, 2);
  EXPECT_EQ(s->serverSeriesId, "7");
  EXPECT_FALSE(s->serverSeasonId);
  EXPECT_FALSE(s->episodeNumber);
  EXPECT_TRUE(s->isDirectory);
  EXPECT_EQ(s->mediaKind, RemoteMediaKind::directory);

  struct Counts {
    std::optional<int64_t> leaf, viewed, want;
  };
  for (const auto& c : std::vector<Counts>{{10, 12, 0},
                                           {10, std::nullopt, 10},
                                           {std::nullopt, 3, std::nullopt},
                                           {INT64_MAX, -5, INT64_MAX},
                                           {INT64_MIN, 5, 0}}) {
    PlexItem show = item_of("show", "7");
    show.leafCount = c.leaf;
    show.viewedLeafCount = c.viewed;
    auto m = plex_entry_from_item(*backend, show, "/");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->unplayedEpisodeCount, c.want);
    EXPECT_EQ(m->episodeCount, c.leaf);
    EXPECT_EQ(m->itemKind, RemoteItemKind::series);
  }

  struct Viewing {
    std::optional<int64_t> offset, count;
    bool played;
    std::optional<int64_t> resume;
  };
  for (const auto& c : std::vector<Viewing>{
           {0, 1, true, std::nullopt}, {120000, 1, false, 120000}, {-5, 2, true, std::nullopt}, {0, 0, false, {}}}) {
    PlexItem movie = item_of("movie", "5");
    movie.viewOffset = c.offset;
    movie.viewCount = c.count;
    auto m = plex_entry_from_item(*backend, movie, "/");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->played, c.played);
    EXPECT_EQ(m->resumePositionMs, c.resume);
  }
  PlexItem late = item_of("movie", "5");
  late.lastViewedAt = INT64_MAX / 100;
  EXPECT_FALSE(plex_entry_from_item(*backend, late, "/")->progressUpdatedAt);

  for (const char* type : {"clip", "collection", "Movie"})
    EXPECT_FALSE(plex_entry_from_item(*backend, item_of(type, "5"), "/")) << type;
  EXPECT_FALSE(plex_entry_from_item(*backend, item_of("movie", "a/b"), "/"));
  PlexItem untyped = item_of("", "5");
  untyped.type.reset();
  EXPECT_FALSE(plex_entry_from_item(*backend, untyped, "/"));
  // An imposed kind takes the rating key and leaves the type alone.
  auto imposed = plex_entry_from_item(*backend, untyped, "/", RemoteItemKind::folder);
  ASSERT_TRUE(imposed);
  EXPECT_EQ(imposed->id, "5");

  PlexItem section;
  section.key = "3";
  section.title = "Films";
  section.type = "movie";
  auto lib = plex_entry_from_item(*backend, section, "/", RemoteItemKind::library);
  ASSERT_TRUE(lib);
  EXPECT_EQ(lib->id, "3");
  EXPECT_EQ(lib->path, "/3");
  EXPECT_EQ(lib->itemKind, RemoteItemKind::library);
}

TEST(PlexMapping, SectionsAndContinueWatching) {
  auto backend = backend_at("http://127.0.0.1:32400");
  std::vector<PlexItem> dirs;
  for (const auto& [key, type] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"1", "movie"}, {"2", "artist"}, {"3", "show"}, {"4", std::nullopt}, {"5", "Movie"}, {"a/b", "show"}}) {
    PlexItem d;
    d.key = key;
    d.title = "S" + key;
    d.type = type;
    dirs.push_back(d);
  }
  const auto sections = plex_library_sections(dirs, *backend);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].path, "/1");
  EXPECT_EQ(sections[1].path, "/3");

  PlexContainer reply;
  reply.Metadata = {item_of("movie", "own")};
  PlexContainer hub;
  hub.Metadata = {item_of("clip", "skipped"), item_of("episode", "h1"), item_of("movie", "h2"), item_of("movie", "h3")};
  reply.Hub = {hub, hub};
  const auto collect = [&](uint64_t limit) {
    std::vector<std::string> paths;
    PlexMetadataEntries entries(reply, *backend, limit);
    while (auto e = entries.next()) paths.push_back(e->path);
    return paths;
  };
  EXPECT_EQ(collect(2), (std::vector<std::string>{"/metadata/own", "/metadata/h1"}));
  EXPECT_EQ(collect(0), std::vector<std::string>{});
  EXPECT_EQ(collect(100).size(), 7u);
}

// ---- skip segments --------------------------------------------------------------------------

TEST(SkipSegments, JellyfinMediaSegments) {
  using library::SegmentKind;
  using library::SegmentSource;
  struct Case {
    const char* name;
    JellyfinSegment in;
    std::optional<int64_t> duration;
    std::optional<MediaSegment> want;
  };
  const JellyfinSegment outro{"Outro", 36'000'000'000, 36'600'000'000};
  const std::vector<Case> cases = {
      {"credits at the very end", outro, 3'660'000,
       MediaSegment{SegmentKind::Credits, 3'600'000, 3'660'000, SegmentSource::Jellyfin, true}},
      {"credits 5 s before the end", outro, 3'665'000,
       MediaSegment{SegmentKind::Credits, 3'600'000, 3'660'000, SegmentSource::Jellyfin, true}},
      {"credits 10 s before the end", outro, 3'670'000,
       MediaSegment{SegmentKind::Credits, 3'600'000, 3'660'000, SegmentSource::Jellyfin, false}},
      {"credits without a duration", outro, std::nullopt,
       MediaSegment{SegmentKind::Credits, 3'600'000, 3'660'000, SegmentSource::Jellyfin, false}},
      {"INTRO in capitals",
       {"INTRO", 0, 900'000'000},
       std::nullopt,
       MediaSegment{SegmentKind::Intro, 0, 90'000, SegmentSource::Jellyfin, false}},
      {"six letters", {"intro ", 0, 900'000'000}, std::nullopt, std::nullopt},
      {"intros", {"intros", 0, 900'000'000}, std::nullopt, std::nullopt},
      {"recap", {"Recap", 0, 900'000'000}, std::nullopt, std::nullopt},
      {"negative start", {"Intro", -1, 900'000'000}, std::nullopt, std::nullopt},
      {"empty", {"Intro", 5000, 5000}, std::nullopt, std::nullopt},
      {"under a millisecond", {"Intro", 5000, 9999}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = jellyfin_media_segments({c.in}, kSegmentExaminationLimit, c.duration);
    if (c.want) {
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0], *c.want) << c.name;
    } else {
      EXPECT_TRUE(got.empty()) << c.name;
    }
  }

  // 130 segments, the first ignored: 127 of the 128 examined are kept.
  std::vector<JellyfinSegment> many(130, JellyfinSegment{"Intro", 0, 300'000'000});
  many[0].type = "Preview";
  EXPECT_EQ(jellyfin_media_segments(many, kSegmentExaminationLimit, std::nullopt).size(), 127u);
  EXPECT_TRUE(jellyfin_media_segments(many, 0, std::nullopt).empty());
}

TEST(SkipSegments, PlexMarkers) {
  using library::SegmentKind;
  using library::SegmentSource;
  const auto final_of = [](const char* value) { return deserialize_plex_marker_final(json::parse(value)); };
  EXPECT_TRUE(final_of("1"));
  EXPECT_FALSE(final_of("2"));
  EXPECT_FALSE(final_of("0"));
  EXPECT_TRUE(final_of("true"));
  EXPECT_FALSE(final_of("false"));
  for (const char* bad : {R"("true")", R"("1")", "null", "1.0", "-1", "256", "[]", "{}"}) {
    EXPECT_THROW(final_of(bad), json::JsonError) << bad;
  }

  struct Case {
    PlexMarker marker;
    std::optional<int64_t> preferred, fallback;
    std::optional<MediaSegment> want;
  };
  const std::vector<Case> cases = {
      {{"intro", 0, 90000, false},
       std::nullopt,
       std::nullopt,
       MediaSegment{SegmentKind::Intro, 0, 90000, SegmentSource::Plex, false}},
      {{"credits", 3'540'000, 3'600'000, true},
       3'600'000,
       1,
       MediaSegment{SegmentKind::Credits, 3'540'000, 3'600'000, SegmentSource::Plex, true}},
      // The fallback duration judges when there is no preferred one: the end is clipped to it.
      {{"credits", 3'540'000, 3'700'000, true},
       std::nullopt,
       3'600'000,
       MediaSegment{SegmentKind::Credits, 3'540'000, 3'600'000, SegmentSource::Plex, true}},
      {{"Intro", 0, 90000, false}, std::nullopt, std::nullopt, std::nullopt},
      {{"commercial", 0, 90000, false}, std::nullopt, std::nullopt, std::nullopt},
      {{"intro", 90000, 0, false}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plex_marker_segment(c.marker, c.preferred, c.fallback), c.want);

  std::string out;
  serialize_media_segment(out, {SegmentKind::Intro, 0, 90000, SegmentSource::Plex, false});
  EXPECT_EQ(out, R"({"kind":"intro","startMs":0,"endMs":90000,"source":"plex","finalSegment":false})");
}

}  // namespace plex_test
}  // namespace
}  // namespace zandrel::remote
