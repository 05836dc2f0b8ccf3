// The media-server fakes answer, page, check tokens, record and follow their scripts as their
// header says; spoken to over loopback with libcurl's easy interface.
#include "fake_media_servers/fake_media_servers.h"

#include <atomic>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <thread>

#include "common/curl_fetch.h"

namespace testing_support {
namespace {

using nlohmann::json;

struct Reply : FetchReply {
  json doc() const { return json::parse(body, nullptr, false); }
};

Reply fetch(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
            const std::optional<std::string>& body = std::nullopt) {
  return Reply{curl_fetch(method, url, headers, body)};
}

Reply get(const std::string& url, const std::vector<std::string>& headers = {}) { return fetch("GET", url, headers); }

const char* kClient = R"(Client="Zandrel", Device="Zandrel", DeviceId="dev-1", Version="0.2")";

// The authorization each kind's clients send, with an optional token.
std::vector<std::string> auth(const std::string& kind, const std::string& token = "") {
  if (kind == "jellyfin") {
    std::string h = std::string("Authorization: MediaBrowser ") + kClient;
    if (!token.empty()) h += R"(, Token=")" + token + "\"";
    return {h};
  }
  std::vector<std::string> out{std::string("Authorization: Emby ") + kClient};
  if (!token.empty()) out.push_back("X-Emby-Token: " + token);
  return out;
}

std::string other_kind(const std::string& kind) { return kind == "jellyfin" ? "emby" : "jellyfin"; }

class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void TearDown() override { curl_global_cleanup(); }
};
const auto* const curl_env = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

class FakeJellyfinKinds : public ::testing::TestWithParam<std::string> {};

// Sign-in issues a token; each kind serves its own route forms and authorization only.
TEST_P(FakeJellyfinKinds, SignsInAndServesOnlyItsOwnForms) {
  const std::string kind = GetParam();
  FakeJellyfinServer::Options o;
  o.kind = kind;
  FakeJellyfinServer fake(o);
  fake.add_user({"u1", "alice", "pw"});
  JellyfinItem films;
  films.id = "v1";
  films.name = "Films";
  films.type = "CollectionFolder";
  films.view = true;
  fake.add_item(films);

  const auto login =
      fetch("POST", fake.url("/Users/AuthenticateByName"), auth(kind), R"({"Pw":"pw","Username":"alice"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const auto doc = login.doc();
  const std::string token = doc["AccessToken"];
  EXPECT_EQ(doc["User"]["Id"], "u1");
  EXPECT_EQ(doc["User"]["Name"], "alice");
  EXPECT_EQ(
      fetch("POST", fake.url("/Users/AuthenticateByName"), auth(kind), R"({"Pw":"no","Username":"alice"})").status,
      401);
  // The other kind's scheme is refused even for sign-in.
  EXPECT_EQ(
      fetch("POST", fake.url("/Users/AuthenticateByName"), auth(other_kind(kind)), R"({"Pw":"pw","Username":"alice"})")
          .status,
      401);

  const std::string views = kind == "jellyfin" ? "/UserViews?userId=u1" : "/Users/u1/Views";
  const std::string other_views = kind == "jellyfin" ? "/Users/u1/Views" : "/UserViews?userId=u1";
  const auto listed = get(fake.url(views), auth(kind, token));
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.doc()["Items"][0]["Id"], "v1");
  EXPECT_EQ(listed.doc()["Items"][0]["Type"], "CollectionFolder");
  EXPECT_EQ(listed.doc()["TotalRecordCount"], 1);
  // The token in the other kind's place is no token at all.
  std::vector<std::string> swapped =
      kind == "jellyfin"
          ? std::vector<std::string>{std::string("Authorization: MediaBrowser ") + kClient, "X-Emby-Token: " + token}
          : std::vector<std::string>{std::string("Authorization: Emby ") + kClient + R"(, Token=")" + token + "\""};
  EXPECT_EQ(get(fake.url(views), swapped).status, 401);
  EXPECT_EQ(get(fake.url(views), auth(kind, "made-up")).status, 401);
  EXPECT_EQ(get(fake.url(views), auth(kind)).status, 401);
  // Another user's path or query is not this token's.
  EXPECT_EQ(get(fake.url(kind == "jellyfin" ? "/UserViews?userId=u2" : "/Users/u2/Views"), auth(kind, token)).status,
            403);

  EXPECT_TRUE(fake.unexpected_requests().empty());
  EXPECT_EQ(get(fake.url(other_views), auth(kind, token)).status, 404);
  EXPECT_EQ(fetch("DELETE", fake.url("/Users/AuthenticateByName"), auth(kind)).status, 404);
  const auto stray = fake.unexpected_requests();
  ASSERT_EQ(stray.size(), 2u);
  EXPECT_EQ(stray[0].path, kind == "jellyfin" ? "/Users/u1/Views" : "/UserViews");
  EXPECT_EQ(stray[1].method, "DELETE");
  EXPECT_EQ(fake.token_accepted(token), 2u);  // the views and the refused other user

  // Server information needs no token; media segments exist on Jellyfin only.
  const auto info = get(fake.url("/System/Info/Public"));
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(info.doc()["Id"], "fake-server-id");
  EXPECT_EQ(get(fake.url("/MediaSegments/v1"), auth(kind, token)).status, kind == "jellyfin" ? 200 : 404);
}

// What a resolve and the item operations ask for: playback information, media segments, the
// resume row, images, played marks that later answers show, and reports with their bodies kept.
TEST_P(FakeJellyfinKinds, ServesPlaybackRoutesAndKeepsPlayedMarks) {
  const std::string kind = GetParam();
  FakeJellyfinServer::Options o;
  o.kind = kind;
  FakeJellyfinServer fake(o);
  fake.add_token("tok", "u1");
  JellyfinItem film;
  film.id = "i1";
  film.type = "Movie";
  film.resume = true;
  film.image = std::string("\xFF\xD8\x00jpg", 6);
  JellyfinMediaSource src{"m1", std::nullopt, {}};
  JellyfinStream sub;
  sub.codec = "srt";
  sub.is_external = true;
  sub.index = 2;
  src.streams.push_back(sub);
  film.media_sources = {src};
  film.segments = {{"Intro", 0, 900000000}};
  fake.add_item(film);
  JellyfinItem other;
  other.id = "i2";
  other.type = "Movie";
  fake.add_item(other);
  const auto a = auth(kind, "tok");

  const auto info = get(fake.url("/Items/i1/PlaybackInfo?UserId=u1"), a).doc();
  EXPECT_EQ(info["PlaySessionId"], "ps-i1");
  ASSERT_EQ(info["MediaSources"].size(), 1u);
  EXPECT_EQ(info["MediaSources"][0]["Id"], "m1");
  EXPECT_FALSE(info["MediaSources"][0].contains("SupportsDirectPlay"));
  EXPECT_EQ(info["MediaSources"][0]["MediaStreams"][0]["Index"], 2);
  EXPECT_EQ(info["MediaSources"][0]["MediaStreams"][0]["IsExternal"], true);
  EXPECT_EQ(get(fake.url("/Items/i1/PlaybackInfo?UserId=u2"), a).status, 403);

  const auto segments = get(fake.url("/MediaSegments/i1"), a);
  if (kind == "jellyfin") {
    EXPECT_EQ(segments.doc()["Items"][0]["Type"], "Intro");
    EXPECT_EQ(segments.doc()["Items"][0]["EndTicks"], 900000000);
  } else {
    EXPECT_EQ(segments.status, 404);
  }

  const auto resume = get(fake.url(kind == "jellyfin" ? "/UserItems/Resume?userId=u1&Limit=5"
                                                      : "/Users/u1/Items/Resume?userId=u1&Limit=5"),
                          a)
                          .doc();
  ASSERT_EQ(resume["Items"].size(), 1u);
  EXPECT_EQ(resume["Items"][0]["Id"], "i1");

  const auto image = get(fake.url("/Items/i1/Images/Primary?maxWidth=480&quality=82"), a);
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.body, film.image);
  EXPECT_EQ(get(fake.url("/Items/i2/Images/Backdrop"), a).status, 404) << "no image";

  const std::string item_path = kind == "jellyfin" ? "/Items/i2?userId=u1" : "/Users/u1/Items/i2?userId=u1";
  EXPECT_EQ(fetch("POST", fake.url("/Users/u1/PlayedItems/i2"), a).status, 200);
  EXPECT_EQ(fake.item("i2")->played, true);
  EXPECT_EQ(get(fake.url(item_path), a).doc()["UserData"]["Played"], true);
  EXPECT_EQ(fetch("DELETE", fake.url("/Users/u1/PlayedItems/i2"), a).status, 200);
  EXPECT_EQ(get(fake.url(item_path), a).doc()["UserData"]["Played"], false);
  EXPECT_EQ(fetch("POST", fake.url("/Users/u1/PlayedItems/none"), a).status, 404);
  EXPECT_EQ(fetch("POST", fake.url("/Users/u2/PlayedItems/i2"), a).status, 403);

  for (const char* path : {"/Sessions/Playing", "/Sessions/Playing/Progress", "/Sessions/Playing/Stopped"}) {
    EXPECT_EQ(fetch("POST", fake.url(path), a, R"({"ItemId":"i1","PositionTicks":10})").status, 204) << path;
  }
  EXPECT_EQ(fetch("POST", fake.url("/Sessions/Playing"), a, "not json").status, 400);
  const auto reports = fake.reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].path, "Sessions/Playing");
  EXPECT_EQ(reports[2].path, "Sessions/Playing/Stopped");
  EXPECT_EQ(reports[1].body["PositionTicks"], 10);
  EXPECT_EQ(fake.unexpected_requests().size(), kind == "jellyfin" ? 0u : 1u) << "Emby has no media segments";
}

INSTANTIATE_TEST_SUITE_P(Kinds, FakeJellyfinKinds, ::testing::Values("jellyfin", "emby"));

class FakeJellyfinLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.add_token("tok", "u1");
    JellyfinItem folder;
    folder.id = "f";
    folder.type = "Folder";
    fake.add_item(folder);
    for (int i = 0; i < 450; ++i) {
      JellyfinItem it;
      it.id = "c" + std::to_string(i);
      it.name = "Film " + std::to_string(i);
      it.type = "Movie";
      it.parent_id = "f";
      fake.add_item(it);
    }
  }
  Reply children(uint64_t start) {
    return get(fake.url("/Items?userId=u1&ParentId=f&StartIndex=" + std::to_string(start) + "&Limit=200"),
               auth("jellyfin", "tok"));
  }
  FakeJellyfinServer fake;
};

TEST_F(FakeJellyfinLibrary, PagesByStartIndexAndLimitUnlessScripted) {
  struct Page {
    uint64_t start;
    size_t count;
    std::string first;
  };
  for (const Page& p : {Page{0, 200, "c0"}, Page{200, 200, "c200"}, Page{400, 50, "c400"}, Page{450, 0, ""}}) {
    const auto doc = children(p.start).doc();
    ASSERT_EQ(doc["Items"].size(), p.count) << p.start;
    EXPECT_EQ(doc["TotalRecordCount"], 450);
    if (p.count) {
      EXPECT_EQ(doc["Items"][0]["Id"], p.first);
    }
  }

  // A server that ignores StartIndex and claims a larger total, for two answers; then none at all.
  fake.script(FakeJellyfinServer::kChildren, {.ignore_start = true, .total = 1000, .times = 2});
  fake.script(FakeJellyfinServer::kChildren, {.omit_total = true});
  for (int i = 0; i < 2; ++i) {
    const auto doc = children(200).doc();
    EXPECT_EQ(doc["Items"][0]["Id"], "c0");
    EXPECT_EQ(doc["TotalRecordCount"], 1000);
  }
  EXPECT_FALSE(children(400).doc().contains("TotalRecordCount"));
  EXPECT_EQ(children(400).doc()["TotalRecordCount"], 450);
}

TEST_F(FakeJellyfinLibrary, ScriptsChangeTheNextAnswersOnly) {
  struct Case {
    const char* what;
    ReplyScript script;
    long status;
    std::function<void(const std::string&)> check;
  };
  const std::vector<Case> cases = {
      {"status", {.status = 500}, 500, nullptr},
      {"no content", {.status = 204}, 204, [](const std::string& b) { EXPECT_EQ(b, ""); }},
      {"rate limit", {.status = 429}, 429, nullptr},
      {"broken body",
       {.body = std::string(R"({"Items":[)")},
       200,
       [](const std::string& b) { EXPECT_TRUE(json::parse(b, nullptr, false).is_discarded()); }},
      {"lower-case keys",
       {.keys = KeyCase::Lower},
       200,
       [](const std::string& b) {
         const auto d = json::parse(b);
         EXPECT_TRUE(d.contains("items") && d.contains("totalrecordcount") && !d.contains("Items"));
         EXPECT_EQ(d["items"][0]["id"], "c0");
       }},
      {"doubled keys",
       {.keys = KeyCase::DuplicatedLower},
       200,
       [](const std::string& b) {
         EXPECT_NE(b.find(R"("Items":[)"), std::string::npos);
         EXPECT_NE(b.find(R"("items":[)"), std::string::npos);
         EXPECT_NE(b.find(R"("Name":"Film 0","name":"Film 0")"), std::string::npos);
       }},
      {"rewritten",
       {.rewrite = [](std::string b) { return b.replace(b.find(R"("Name":)"), 7, R"("name":"x","Name":)"); }},
       200,
       [](const std::string& b) { EXPECT_NE(b.find(R"("name":"x","Name":"Film 0")"), std::string::npos); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.script(FakeJellyfinServer::kChildren, c.script);
    const auto scripted = children(0);
    EXPECT_EQ(scripted.status, c.status);
    if (c.check) c.check(scripted.body);
    const auto next = children(0);
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.doc()["Items"].size(), 200u);
  }
  // A persistent script stays; another route is untouched by it.
  fake.script(FakeJellyfinServer::kChildren, {.status = 403, .times = 0});
  EXPECT_EQ(children(0).status, 403);
  EXPECT_EQ(children(0).status, 403);
  EXPECT_EQ(get(fake.url("/Items/c1?userId=u1"), auth("jellyfin", "tok")).doc()["Name"], "Film 1");
}

TEST_F(FakeJellyfinLibrary, RecordsEveryRequestAsSent) {
  JellyfinItem odd;
  odd.id = "a/b c";
  odd.name = "Odd";
  fake.add_item(odd);
  const auto r =
      get(fake.url("/Items/a%2Fb%20c?userId=u1&Fields=Overview%2CChapters&Note=x+y"), auth("jellyfin", "tok"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.doc()["Id"], "a/b c");
  const auto posted =
      fetch("POST", fake.url("/Sessions/Playing/Progress"),
            {auth("jellyfin", "tok")[0], "Content-Type: application/json"}, R"({"ItemId":"c1","PositionTicks":50000})");
  EXPECT_EQ(posted.status, 204);

  const auto log = fake.requests();
  ASSERT_EQ(log.size(), 2u);
  const auto& item = log[0];
  EXPECT_EQ(item.route, FakeJellyfinServer::kItem);
  EXPECT_EQ(item.path, "/Items/a%2Fb%20c");
  EXPECT_EQ(item.segments, (std::vector<std::string>{"Items", "a/b c"}));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(item.raw_query, (Pairs{{"userId", "u1"}, {"Fields", "Overview%2CChapters"}, {"Note", "x+y"}}));
  EXPECT_EQ(item.query, (Pairs{{"userId", "u1"}, {"Fields", "Overview,Chapters"}, {"Note", "x y"}}));
  EXPECT_EQ(item.status, 200);
  const auto [scheme, params] = FakeJellyfinServer::authorization(item);
  EXPECT_EQ(scheme, "MediaBrowser");
  EXPECT_EQ(params.at("DeviceId"), "dev-1");
  EXPECT_EQ(params.at("Token"), "tok");
  const auto& report = log[1];
  EXPECT_EQ(report.method, "POST");
  EXPECT_EQ(report.header("content-type"), "application/json");
  EXPECT_EQ(report.body, R"({"ItemId":"c1","PositionTicks":50000})");
  ASSERT_EQ(fake.reports().size(), 1u);
  EXPECT_EQ(fake.reports()[0].path, "Sessions/Playing/Progress");
  EXPECT_EQ(fake.reports()[0].body["PositionTicks"], 50000);
}

TEST(FakeMediaServerTokens, ExpireAfterTheirUsesOrOnDemand) {
  FakeJellyfinServer::Options o;
  o.token_uses = 2;
  FakeJellyfinServer jf(o);
  jf.add_user({"u1", "alice", "pw"});
  auto sign_in = [&] {
    return fetch("POST", jf.url("/Users/AuthenticateByName"), auth("jellyfin"), R"({"Pw":"pw","Username":"alice"})")
        .doc()["AccessToken"]
        .get<std::string>();
  };
  const std::string first = sign_in();
  for (long want : {200, 200, 401, 401}) EXPECT_EQ(get(jf.url("/Users"), auth("jellyfin", first)).status, want);
  const std::string second = sign_in();
  EXPECT_NE(second, first);
  EXPECT_EQ(get(jf.url("/Users"), auth("jellyfin", second)).doc()[0]["Id"], "u1");
  jf.expire_all_tokens();
  EXPECT_EQ(get(jf.url("/Users"), auth("jellyfin", second)).status, 401);
  jf.set_next_token("has space");
  EXPECT_EQ(sign_in(), "has space");
  EXPECT_EQ(jf.tokens(), (std::vector<std::string>{first, second, "has space"}));

  FakePlexServer plex;
  plex.add_token("ptok");
  EXPECT_EQ(get(plex.url("/identity"), {"X-Plex-Token: ptok"}).status, 200);
  EXPECT_EQ(get(plex.url("/identity?X-Plex-Token=ptok")).status, 200);
  EXPECT_EQ(get(plex.url("/identity")).status, 401);
  EXPECT_EQ(get(plex.url("/identity"), {"X-Plex-Token: other"}).status, 401);
  plex.expire_token("ptok");
  EXPECT_EQ(get(plex.url("/identity"), {"X-Plex-Token: ptok"}).status, 401);
  EXPECT_TRUE(plex.unexpected_requests().empty());
}

// A held answer waits for the test; a fake torn down with one still held lets it go.
TEST(FakeMediaServerHold, AnswersWaitForTheGateAndTeardownReleasesThem) {
  auto fake = std::make_unique<FakePlexServer>();
  fake->add_token("ptok");
  auto gate = std::make_shared<ReplyGate>();
  fake->script(FakePlexServer::kIdentity, {.hold = gate, .times = 2});

  Reply first;
  std::thread client([&] { first = get(fake->url("/identity"), {"X-Plex-Token: ptok"}); });
  ASSERT_TRUE(gate->wait_held(1));
  EXPECT_EQ(fake->requests()[0].status, 0);
  gate->release();
  client.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.doc()["MediaContainer"]["machineIdentifier"], "fake-plex-machine");

  auto second_gate = std::make_shared<ReplyGate>();
  fake->script(FakePlexServer::kSections, {.hold = second_gate});
  Reply second;
  std::thread late([&, url = fake->url("/library/sections")] { second = get(url, {"X-Plex-Token: ptok"}); });
  ASSERT_TRUE(second_gate->wait_held(1));
  fake.reset();
  late.join();
  EXPECT_TRUE(second.failed || second.status == 200);
}

// A delayed answer: only a lower bound is looked at, since a loaded machine may add any time.
TEST(FakeMediaServerHook, RunsBeforeEachScriptedAnswer) {
  FakeJellyfinServer fake;
  fake.add_token("tok", "u1");
  auto calls = std::make_shared<std::atomic<int>>(0);
  fake.script(FakeJellyfinServer::kUsers, {.before_answer = [calls] { ++*calls; }, .times = 2});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(fake.url("/Users"), auth("jellyfin", "tok")).status, 200);
  EXPECT_EQ(calls->load(), 2);
  EXPECT_TRUE(fake.unexpected_requests().empty());
}

TEST(FakePlexServerLibrary, ServesSectionsItemsPagesMarksAndParts) {
  FakePlexServer plex;
  plex.add_token("ptok");
  plex.add_section({"1", "Films", "movie"});
  plex.add_section({"2", "Photos", "photo"});
  for (int i = 0; i < 250; ++i) {
    PlexItem it;
    it.rating_key = std::to_string(100 + i);
    it.title = "Film " + std::to_string(i);
    it.type = "movie";
    it.section = "1";
    plex.add_item(it);
  }
  PlexItem movie;
  movie.rating_key = "7";
  movie.title = "Seven";
  movie.type = "movie";
  movie.duration = 100000;
  movie.continue_watching = true;
  movie.media = {
      {{{"/library/parts/7/1/film.mkv", "0123456789", {{3, "English", "srt", "/library/streams/70", "1\n"}}}}}};
  movie.markers = {{"intro", 0, 9000, true}, {"commercial", 10, 20, nullptr}};
  plex.add_item(movie);
  const std::vector<std::string> token{"X-Plex-Token: ptok", "Accept: application/json"};

  const auto sections = get(plex.url("/library/sections"), token).doc()["MediaContainer"];
  ASSERT_EQ(sections["Directory"].size(), 2u);
  EXPECT_EQ(sections["Directory"][0]["key"], "1");
  EXPECT_EQ(sections["Directory"][0]["type"], "movie");

  struct Page {
    uint64_t start;
    size_t size;
  };
  for (const Page& p : {Page{0, 200}, Page{200, 50}}) {
    const auto c = get(plex.url("/library/sections/1/all?X-Plex-Container-Start=" + std::to_string(p.start) +
                                "&X-Plex-Container-Size=200"),
                       token)
                       .doc()["MediaContainer"];
    EXPECT_EQ(c["size"], p.size);
    EXPECT_EQ(c["totalSize"], 250);
    EXPECT_EQ(c["Metadata"][0]["ratingKey"], std::to_string(100 + p.start));
  }

  const auto plain = get(plex.url("/library/metadata/7"), token).doc()["MediaContainer"]["Metadata"][0];
  EXPECT_FALSE(plain.contains("Marker"));
  const auto full = get(plex.url("/library/metadata/7?includeMarkers=1"), token).doc()["MediaContainer"]["Metadata"][0];
  EXPECT_EQ(full["ratingKey"], "7");
  EXPECT_EQ(full["duration"], 100000);
  EXPECT_EQ(full["Media"][0]["Part"][0]["key"], "/library/parts/7/1/film.mkv");
  EXPECT_EQ(full["Media"][0]["Part"][0]["Stream"][0]["streamType"], 3);
  ASSERT_EQ(full["Marker"].size(), 2u);
  EXPECT_EQ(full["Marker"][0]["final"], true);
  EXPECT_FALSE(full["Marker"][1].contains("final"));

  const auto part = get(plex.url("/library/parts/7/1/film.mkv"), {"X-Plex-Token: ptok", "Range: bytes=2-4"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_EQ(get(plex.url("/library/streams/70?format=srt"), token).body, "1\n");
  EXPECT_EQ(get(plex.url("/library/parts/7/1/film.mkv")).status, 401);

  const auto hub = get(plex.url("/hubs/continueWatching?X-Plex-Container-Size=5"), token).doc()["MediaContainer"];
  EXPECT_EQ(hub["Hub"][0]["Metadata"][0]["ratingKey"], "7");
  EXPECT_EQ(get(plex.url("/:/scrobble?key=7&identifier=com.plexapp.plugins.library"), token).status, 200);
  EXPECT_EQ(plex.item("7")->view_count, 1);
  EXPECT_EQ(
      get(plex.url("/:/timeline?ratingKey=7&key=%2Flibrary%2Fmetadata%2F7&state=stopped&time=95000&duration=100000"),
          token)
          .status,
      200);
  ASSERT_EQ(plex.timelines().size(), 1u);
  EXPECT_EQ(plex.timelines()[0].query.at("key"), "/library/metadata/7");
  EXPECT_EQ(plex.item("7")->view_offset, 95000);

  EXPECT_TRUE(plex.unexpected_requests().empty());
  EXPECT_EQ(get(plex.url("/library/metadata/7/related"), token).status, 404);
  EXPECT_EQ(get(plex.url("/library/sections/"), token).status, 404);
  EXPECT_EQ(plex.unexpected_requests().size(), 2u);
}

}  // namespace
}  // namespace testing_support
