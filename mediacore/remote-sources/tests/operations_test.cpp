// The Jellyfin/Emby resolve requests (playback information, item, server segments), the
// segments of an item's chapters, and the item operations: the pure rules as tables, the
// requests against the loopback fakes of both server kinds.
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/worker_future.h"
#include "fake_media_servers/fake_media_servers.h"
#include "media_server_rig.h"
#include "zandrel/remote_sources/media_server_operations.h"
#include "zandrel/shared/io_runtime.h"

namespace zandrel::remote {
namespace {
namespace operations_test {

using namespace media_server_rig;

using testing_support::FakeJellyfinServer;
using testing_support::FakeRequest;
using testing_support::JellyfinChapter;
using testing_support::JellyfinItem;
using testing_support::JellyfinMediaSource;
using testing_support::KeyCase;
using testing_support::ReplyGate;
using testing_support::ReplyScript;
using Kind = SourcesErrorKind;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using SegKind = MediaSegmentKind;
using SegSource = MediaSegmentSource;

constexpr int64_t kMin = 60000;  // one minute in milliseconds

// ---- Chapter segments -----------------------------------------------------------------------

ServerChapter chapter(int64_t start_ms, std::optional<std::string> name, std::optional<std::string> marker = {}) {
  return ServerChapter{start_ms * 10000, std::move(name), std::move(marker)};
}

MediaSegment seg(SegKind kind, int64_t start, int64_t end, SegSource source, bool final_segment = false) {
  return MediaSegment{kind, start, end, source, final_segment};
}

TEST(ChapterSegments, MarkersNamesAndTheirRules) {
  const std::optional<int64_t> hour = 60 * kMin;
  const int64_t film = 85 * kMin;  // 1:25:00
  struct Case {
    const char* name;
    std::vector<ServerChapter> chapters;
    std::optional<int64_t> duration;
    bool jellyfin;
    std::vector<MediaSegment> want;
  };
  const Case cases[] = {
      {"intro markers on Jellyfin; marker chapters are not named ones",
       {chapter(0, "Intro", "IntroStart"), chapter(90000, std::nullopt, "IntroEnd"), chapter(90000, "Part 1")},
       hour,
       true,
       {seg(SegKind::Intro, 0, 90000, SegSource::Jellyfin)}},
      {"intro markers on Emby",
       {chapter(0, "Intro", "IntroStart"), chapter(90000, std::nullopt, "IntroEnd"), chapter(90000, "Part 1")},
       hour,
       false,
       {seg(SegKind::Intro, 0, 90000, SegSource::Emby)}},
      {"an intro start without its end", {chapter(0, std::nullopt, "IntroStart")}, hour, true, {}},
      {"markers compared exactly",
       {chapter(0, std::nullopt, "introstart"), chapter(9000, std::nullopt, "IntroEnd")},
       hour,
       true,
       {}},
      {"credits without their end run to the end",
       {chapter(80 * kMin, std::nullopt, "CreditsStart")},
       film,
       false,
       {seg(SegKind::Credits, 80 * kMin, film, SegSource::Emby, true)}},
      {"credits without their end and no duration",
       {chapter(80 * kMin, std::nullopt, "CreditsStart")},
       std::nullopt,
       true,
       {}},
      {"a named opening ends where the next chapter starts",
       {chapter(0, "Opening"), chapter(100000, "Chapter 2")},
       hour,
       true,
       {seg(SegKind::Intro, 0, 100000, SegSource::Chapter)}},
      {"intro words before credits words",
       {chapter(0, "Opening Credits"), chapter(100000, "Chapter 2")},
       hour,
       true,
       {seg(SegKind::Intro, 0, 100000, SegSource::Chapter)}},
      {"a name of no kind", {chapter(0, "Open"), chapter(100000, "Chapter 2")}, hour, true, {}},
      {"the last chapter ends at the duration",
       {chapter(0, "Chapter 1"), chapter(83 * kMin, "Ending")},
       film,
       true,
       {seg(SegKind::Credits, 83 * kMin, film, SegSource::Chapter, true)}},
      {"the last chapter without a duration",
       {chapter(0, "Chapter 1"), chapter(83 * kMin, "Ending")},
       std::nullopt,
       true,
       {}},
      {"an intro of six minutes is too long", {chapter(0, "Intro"), chapter(6 * kMin, "Chapter 2")}, hour, true, {}},
      {"credits of six minutes in eighteen",
       {chapter(0, "Chapter 1"), chapter(12 * kMin, "Credits")},
       18 * kMin,
       true,
       {seg(SegKind::Credits, 12 * kMin, 18 * kMin, SegSource::Chapter, true)}},
      {"credits longer than a third", {chapter(0, "Chapter 1"), chapter(10 * kMin, "Credits")}, 18 * kMin, true, {}},
      {"credits ending 5000 ms before the end are final",
       {chapter(0, "Chapter 1"), chapter(55 * kMin, "Credits"), chapter(60 * kMin - 5000, "Epilogue")},
       hour,
       true,
       {seg(SegKind::Credits, 55 * kMin, 60 * kMin - 5000, SegSource::Chapter, true)}},
      {"credits ending 5001 ms before the end are not",
       {chapter(0, "Chapter 1"), chapter(55 * kMin, "Credits"), chapter(60 * kMin - 5001, "Epilogue")},
       hour,
       true,
       {seg(SegKind::Credits, 55 * kMin, 60 * kMin - 5001, SegSource::Chapter, false)}},
      {"markers win over names of the same kind; other kinds stay",
       {chapter(0, std::nullopt, "IntroStart"), chapter(10000, "Intro"), chapter(80000, "Credits"),
        chapter(90000, std::nullopt, "IntroEnd"), chapter(150000, "Chapter 2")},
       hour,
       true,
       {seg(SegKind::Intro, 0, 90000, SegSource::Jellyfin), seg(SegKind::Credits, 80000, 90000, SegSource::Chapter)}},
      {"chapters sorted before ends are taken",
       {chapter(100000, "Chapter 2"), chapter(0, "Opening"), chapter(50000, "Chapter 1b")},
       hour,
       true,
       {seg(SegKind::Intro, 0, 50000, SegSource::Chapter)}},
      {"a negative start is no chapter and no end",
       {chapter(0, "Opening"), chapter(-1, "Chapter 0"), chapter(70000, "Chapter 2")},
       hour,
       true,
       {seg(SegKind::Intro, 0, 70000, SegSource::Chapter)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chapter_segments(c.chapters, c.duration, c.jellyfin), c.want) << c.name;
  }
}

// The 256 chapters looked at are counted after those with a negative start are dropped.
TEST(ChapterSegments, OnlyTheFirst256ChaptersCount) {
  auto chapters_with_last = [](int plain, bool negative_first) {
    std::vector<ServerChapter> out;
    if (negative_first) out.push_back(chapter(-5, "Chapter"));
    for (int i = 0; i < plain; ++i) out.push_back(chapter(int64_t{i} * kMin, "Chapter " + std::to_string(i)));
    out.push_back(chapter(int64_t{plain} * kMin, "Ending"));
    return out;
  };
  // The ending runs for its last minute.
  const auto counted = chapter_segments(chapters_with_last(255, true), 256 * kMin, true);
  ASSERT_EQ(counted.size(), 1u) << "the ending is the 256th chapter";
  EXPECT_EQ(counted[0], seg(SegKind::Credits, 255 * kMin, 256 * kMin, SegSource::Chapter, true));
  EXPECT_TRUE(chapter_segments(chapters_with_last(256, false), 257 * kMin, true).empty()) << "the 257th";
}

TEST(ChapterSegments, FromTheItemMergedUnderTheServersOwn) {
  MediaServerItem item;
  item.id = "i";
  item.runtimeticks = 85 * kMin * 10000;
  item.chapters = {chapter(0, "Opening"), chapter(90000, "Chapter 2"),
                   chapter(80 * kMin, std::nullopt, "CreditsStart")};
  RemoteMediaEntry entry;
  entry.durationMs = 85 * kMin;
  const std::vector<MediaSegment> server{seg(SegKind::Intro, 5000, 60000, SegSource::Jellyfin)};

  EXPECT_EQ(segments_from_chapters("jellyfin", entry, item, server),
            (std::vector<MediaSegment>{seg(SegKind::Intro, 5000, 60000, SegSource::Jellyfin),
                                       seg(SegKind::Credits, 80 * kMin, 85 * kMin, SegSource::Jellyfin, true)}));
  EXPECT_EQ(segments_from_chapters("emby", entry, item, {}),
            (std::vector<MediaSegment>{seg(SegKind::Intro, 0, 90000, SegSource::Chapter),
                                       seg(SegKind::Credits, 80 * kMin, 85 * kMin, SegSource::Emby, true)}));
  EXPECT_EQ(segments_from_chapters("jellyfin", entry, std::nullopt, server), server) << "no item, no chapters";

  // Without a run time the credits have no end: only the named intro is left.
  MediaServerItem untimed = item;
  untimed.runtimeticks.reset();
  EXPECT_EQ(segments_from_chapters("jellyfin", entry, untimed, {}),
            (std::vector<MediaSegment>{seg(SegKind::Intro, 0, 90000, SegSource::Chapter)}));
  // A negative run time is a duration of 0: no clipping, and credits cannot run to it.
  MediaServerItem negative = item;
  negative.runtimeticks = -10000;
  EXPECT_EQ(segments_from_chapters("jellyfin", entry, negative, {}),
            (std::vector<MediaSegment>{seg(SegKind::Intro, 0, 90000, SegSource::Chapter)}));
}

// ---- Pure rules of the item operations ------------------------------------------------------

TEST(ItemOperationRules, ImagePathsAndReportEvents) {
  using Pieces = std::optional<std::vector<std::string>>;
  const std::pair<const char*, Pieces> images[] = {
      {"/Items/abc/Images/Primary", Pieces({"Items", "abc", "Images", "Primary"})},
      {"Items/abc/Images/Backdrop/", Pieces({"Items", "abc", "Images", "Backdrop"})},
      {"//Items//abc//Images//Primary", Pieces({"Items", "abc", "Images", "Primary"})},
      {"/Items/abc/Images/Thumb", std::nullopt},
      {"/Users/x/Images/Primary", std::nullopt},
      {"/Items/abc/Images/primary", std::nullopt},
      {"/Items/abc/Images", std::nullopt},
      {"/Items/abc/Images/Primary/0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, want] : images) EXPECT_EQ(image_path_pieces(path), want) << path;

  const std::pair<const char*, Pieces> events[] = {
      {"Playing", Pieces({"Sessions", "Playing"})},
      {"Playing/Progress", Pieces({"Sessions", "Playing", "Progress"})},
      {"Playing/Stopped", Pieces({"Sessions", "Playing", "Stopped"})},
      {"playing", std::nullopt},
      {"Playing/", std::nullopt},
      {"Stopped", std::nullopt},
  };
  for (const auto& [event, want] : events) EXPECT_EQ(report_event_path(event), want) << event;
}

// ---- Against the fakes ----------------------------------------------------------------------

struct Rig : media_server_rig::Rig {
  explicit Rig(const std::string& kind = "jellyfin", std::optional<size_t> token_uses = {}, bool through_host = false)
      : media_server_rig::Rig(kind, token_uses, through_host) {}
  Outcome<std::string> operate(const Operation& op) {
    return run(media_server_item_operation(op, backend, credentials));
  }
  // A token alone, for the user u1.
  RemoteCredentials token_only() {
    server.add_token("host-token", "u1");
    RemoteCredentials c;
    c.token = "host-token";
    c.mediaServerUserId = "u1";
    return c;
  }
  JellyfinItem& add(std::string id, std::string type) {
    JellyfinItem it;
    it.id = std::move(id);
    it.name = it.id;
    it.type = std::move(type);
    pending.push_back(std::move(it));
    return pending.back();
  }
  void commit() {
    for (auto& it : pending) server.add_item(std::move(it));
    pending.clear();
  }

  std::deque<JellyfinItem> pending;
};

class KindsTest : public ::testing::TestWithParam<std::string> {
 protected:
  bool jellyfin() const { return GetParam() == "jellyfin"; }
};
INSTANTIATE_TEST_SUITE_P(Kinds, KindsTest, ::testing::Values("jellyfin", "emby"));

// ---- Playback information and the item ----

TEST_P(KindsTest, PlaybackInfoAsksWithUserIdAloneAndReadsAnyKeyCase) {
  Rig rig(GetParam());
  auto& it = rig.add("i1", "Movie");
  JellyfinMediaSource off{"m-off", false, {}};
  JellyfinMediaSource unflagged{"m-any", std::nullopt, {}};
  JellyfinMediaSource on{"m-on", true, {}};
  testing_support::JellyfinStream srt;
  srt.codec = "srt";
  srt.is_external = true;
  srt.index = 3;
  on.streams.push_back(srt);
  it.media_sources = {off, unflagged, on};
  it.play_session_id = "ps-1";
  rig.commit();

  auto camel = [](std::string body) {
    for (const std::string key : {"MediaSources", "PlaySessionId", "MediaStreams"}) {
      std::string lower = key;
      lower[0] = 'm' + (key[0] - 'M');
      for (size_t at = body.find('"' + key + '"'); at != std::string::npos; at = body.find('"' + key + '"', at))
        body.replace(at + 1, key.size(), lower);
    }
    return body;
  };
  const ReplyScript scripts[] = {ReplyScript{}, ReplyScript{.keys = KeyCase::Lower},
                                 ReplyScript{.keys = KeyCase::Upper}, ReplyScript{.keys = KeyCase::DuplicatedLower},
                                 ReplyScript{.rewrite = camel}};
  for (const auto& script : scripts) {
    rig.server.script(FakeJellyfinServer::kPlaybackInfo, script);
    auto info = run(media_server_fetch_playback_info(rig.backend, rig.credentials, "i1"));
    ASSERT_TRUE(info.ok()) << to_string(info.error());
    EXPECT_EQ(info->playsessionid, "ps-1");
    ASSERT_TRUE(info->mediasources);
    ASSERT_EQ(info->mediasources->size(), 3u);
    EXPECT_EQ((*info->mediasources)[0].supportsdirectplay, false);
    EXPECT_EQ((*info->mediasources)[1].supportsdirectplay, std::nullopt);
    EXPECT_EQ((*info->mediasources)[2].id, "m-on");
    ASSERT_TRUE((*info->mediasources)[2].mediastreams);
    EXPECT_EQ((*info->mediasources)[2].mediastreams->at(0).index, 3);
    EXPECT_EQ((*info->mediasources)[2].mediastreams->at(0).codec, "srt");
  }
  for (const auto& r : rig.server.requests(FakeJellyfinServer::kPlaybackInfo)) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/mb/Items/i1/PlaybackInfo");
    EXPECT_EQ(r.query, (Pairs{{"UserId", "u1"}}));
    EXPECT_TRUE(r.body.empty());
  }
  EXPECT_EQ(rig.server.requests(FakeJellyfinServer::kPlaybackInfo).size(), std::size(scripts));
  EXPECT_EQ(rig.server.requests(FakeJellyfinServer::kSignIn).size(), 1u) << "the session is kept";
}

TEST_P(KindsTest, PlaybackInfoRepliesThatDoNotFit) {
  struct Case {
    const char* name;
    ReplyScript script;
    Outcome<PlaybackInfo> want;
  };
  const Case cases[] = {
      {"no media sources", ReplyScript{.body = std::string(R"({"PlaySessionId":"p"})")},
       PlaybackInfo{std::nullopt, std::string("p")}},
      {"a source without an id",
       ReplyScript{.body = std::string(R"({"MediaSources":[{"Id":"a"},{"SupportsDirectPlay":true}]})")},
       SourcesBridgeError::of(Kind::InvalidResponse)},
      {"not JSON", ReplyScript{.body = std::string("<html>")}, SourcesBridgeError::of(Kind::InvalidResponse)},
      {"empty", ReplyScript{.status = 204}, SourcesBridgeError::of(Kind::InvalidResponse)},
      {"server error", ReplyScript{.status = 500}, SourcesBridgeError::http(500)},
      {"no such item", ReplyScript{.status = 404}, SourcesBridgeError::http(404)},
  };
  Rig rig(GetParam());
  rig.add("i1", "Movie").media_sources = {JellyfinMediaSource{"m", true, {}}};
  rig.commit();
  for (const auto& c : cases) {
    rig.server.script(FakeJellyfinServer::kPlaybackInfo, c.script);
    auto info = run(media_server_fetch_playback_info(rig.backend, rig.credentials, "i1"));
    ASSERT_EQ(info.ok(), c.want.ok()) << c.name;
    if (info.ok()) {
      EXPECT_EQ(*info, *c.want) << c.name;
    } else {
      EXPECT_EQ(info.error(), c.want.error()) << c.name << ": " << to_string(info.error());
    }
  }
}

// One 401 costs one new sign-in and one repeat; a second 401 is final; a token alone is never
// renewed.
TEST_P(KindsTest, ResolveRequestsFollowTheReloginRule) {
  {
    Rig rig(GetParam());
    rig.add("i1", "Movie").media_sources = {JellyfinMediaSource{"m", true, {}}};
    rig.commit();
    ASSERT_TRUE(run(media_server_fetch_item(rig.backend, "i1", rig.credentials)).ok());
    rig.server.expire_all_tokens();
    auto info = run(media_server_fetch_playback_info(rig.backend, rig.credentials, "i1"));
    ASSERT_TRUE(info.ok()) << to_string(info.error());
    EXPECT_EQ(rig.server.requests(FakeJellyfinServer::kSignIn).size(), 2u);
    EXPECT_EQ(rig.server.requests(FakeJellyfinServer::kPlaybackInfo).size(), 2u);
  }
  {
    Rig rig(GetParam(), /*token_uses=*/0);  // every issued token is refused
    rig.add("i1", "Movie");
    rig.commit();
    auto info = run(media_server_fetch_playback_info(rig.backend, rig.credentials, "i1"));
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().kind, Kind::Unauthorized);
    EXPECT_EQ(rig.server.requests(FakeJellyfinServer::kSignIn).size(), 2u);
    EXPECT_EQ(rig.server.requests(FakeJellyfinServer::kPlaybackInfo).size(), 2u);
  }
  {
    Rig rig(GetParam());
    rig.add("i1", "Movie");
    rig.commit();
    auto token = rig.token_only();
    rig.server.expire_token("host-token");
    auto info = run(media_server_fetch_playback_info(rig.backend, token, "i1"));
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().kind, Kind::Unauthorized);
    EXPECT_EQ(rig.server.request_count(), 1u);
  }
}

// The resolve runs its three requests at once on a cold backend: they sign in once, the first
// to take the session lock for all.
TEST_P(KindsTest, ResolveRequestsInFlightTogetherSignInOnce) {
  Rig rig(GetParam());
  auto& it = rig.add("i1", "Movie");
  it.media_sources = {JellyfinMediaSource{"m", true, {}}};
  it.segments = {{"Outro", 30000000000, 34000000000}};
  rig.commit();
  auto ex = runtime().executor();
  auto info = testing_support::spawn_future(ex, media_server_fetch_playback_info(rig.backend, rig.credentials, "i1"));
  auto item = testing_support::spawn_future(ex, media_server_fetch_item(rig.backend, "i1", rig.credentials));
  auto segments = testing_support::spawn_future(
      ex, fetch_media_segments(rig.backend, rig.credentials, "i1", std::optional<int64_t>(3400000)));
  ASSERT_TRUE(ready(info) && ready(item) && ready(segments));
  EXPECT_TRUE(info.get().ok());
  EXPECT_TRUE(item.get().ok());
  auto got = segments.get();
  ASSERT_TRUE(got.ok()) << to_string(got.error());
  if (jellyfin()) {
    EXPECT_EQ(*got, (std::vector<MediaSegment>{seg(SegKind::Credits, 3000000, 3400000, SegSource::Jellyfin, true)}));
  } else {
    EXPECT_TRUE(got->empty());
  }
  EXPECT_EQ(rig.server.requests(FakeJellyfinServer::kSignIn).size(), 1u);
}

TEST_P(KindsTest, ItemWithItsChaptersAndUserData) {
  Rig rig(GetParam());
  auto& it = rig.add("i1", "Episode");
  it.chapters = {JellyfinChapter{0, "Intro", "IntroStart"}, JellyfinChapter{900000000, std::nullopt, "IntroEnd"}};
  it.played = true;
  it.run_time_ticks = 36000000000;
  rig.commit();
  auto item = run(media_server_fetch_item(rig.backend, "i1", rig.credentials));
  ASSERT_TRUE(item.ok()) << to_string(item.error());
  ASSERT_EQ(item->chapters.size(), 2u);
  EXPECT_EQ(item->chapters[1], (ServerChapter{900000000, std::nullopt, std::string("IntroEnd")}));
  ASSERT_TRUE(item->userdata);
  EXPECT_EQ(item->userdata->played, true);
  const auto r = rig.server.requests(FakeJellyfinServer::kItem);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].path, jellyfin() ? "/mb/Items/i1" : "/mb/Users/u1/Items/i1");
  EXPECT_EQ(r[0].query_names(), (std::vector<std::string>{"userId", "Fields"}));

  auto missing = run(media_server_fetch_item(rig.backend, "gone", rig.credentials));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), SourcesBridgeError::http(404));
}

// ---- Server segments ----

TEST(ServerSegments, EmbyAsksForNone) {
  Rig rig("emby");
  rig.add("i1", "Movie").segments = {{"Intro", 0, 100000000}};
  rig.commit();
  auto got = run(fetch_media_segments(rig.backend, rig.credentials, "i1", std::nullopt));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(rig.server.request_count(), 0u) << "not even a sign-in";
}

TEST(ServerSegments, RepliesAndWhatTheyGive) {
  Rig rig("jellyfin");
  rig.add("i1", "Movie").segments = {
      {"Intro", 50000000, 900000000},      // 5 s to 90 s
      {"INTRO", 1000000000, 1100000000},   // 100 s to 110 s
      {"Recap", 0, 10000000},              // dropped: not an intro or outro
      {"Preview", 0, 10000000},            //
      {"Commercial", 0, 10000000},         //
      {"intro ", 0, 10000000},             // six characters
      {"Intro", 20000000, 20000000},       // empty
      {"Intro", -10000, 20000000},         // negative start
      {"Outro", 30000000000, 34000000000}  // 50 min to 56:40
  };
  rig.commit();
  const std::vector<MediaSegment> untimed{seg(SegKind::Intro, 5000, 90000, SegSource::Jellyfin),
                                          seg(SegKind::Intro, 100000, 110000, SegSource::Jellyfin),
                                          seg(SegKind::Credits, 3000000, 3400000, SegSource::Jellyfin, false)};
  struct Case {
    const char* name;
    ReplyScript script;
    std::optional<int64_t> duration;
    Outcome<std::vector<MediaSegment>> want;
  };
  auto with_last = [&](bool final_segment) {
    auto v = untimed;
    v.back().final_segment = final_segment;
    return v;
  };
  const Case cases[] = {
      {"as sent, no duration", {}, std::nullopt, untimed},
      {"keys lower-cased", ReplyScript{.keys = KeyCase::Lower}, std::nullopt, untimed},
      {"keys upper-cased", ReplyScript{.keys = KeyCase::Upper}, std::nullopt, untimed},
      {"an outro ending 4000 ms before the end is final", {}, 3400000 + 4000, with_last(true)},
      {"an outro ending 6000 ms before the end is not", {}, 3400000 + 6000, with_last(false)},
      {"a server without segments", ReplyScript{.status = 404}, std::nullopt, std::vector<MediaSegment>{}},
      {"a server error", ReplyScript{.status = 500}, std::nullopt, SourcesBridgeError::http(500)},
      {"no items", ReplyScript{.body = std::string("{}")}, std::nullopt, SourcesBridgeError::of(Kind::InvalidResponse)},
      {"not JSON", ReplyScript{.body = std::string("[")}, std::nullopt, SourcesBridgeError::of(Kind::InvalidResponse)},
  };
  for (const auto& c : cases) {
    rig.server.script(FakeJellyfinServer::kSegments, c.script);
    auto got = run(fetch_media_segments(rig.backend, rig.credentials, "i1", c.duration));
    ASSERT_EQ(got.ok(), c.want.ok()) << c.name << (got.ok() ? "" : ": " + to_string(got.error()));
    if (got.ok()) {
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_EQ(got.error(), c.want.error()) << c.name;
    }
  }
  for (const auto& r : rig.server.requests(FakeJellyfinServer::kSegments)) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/mb/MediaSegments/i1") << "no query at all";
  }
}

TEST(ServerSegments, OnlyTheFirst128AreLookedAt) {
  Rig rig("jellyfin");
  auto& it = rig.add("i1", "Movie");
  for (int64_t i = 0; i < 200; ++i) it.segments.push_back({"Intro", i * 20000000, i * 20000000 + 10000000});
  rig.commit();
  auto got = run(fetch_media_segments(rig.backend, rig.credentials, "i1", std::nullopt));
  ASSERT_TRUE(got.ok()) << to_string(got.error());
  ASSERT_EQ(got->size(), 128u);
  EXPECT_EQ(got->back(), seg(SegKind::Intro, 127 * 2000, 127 * 2000 + 1000, SegSource::Jellyfin));
}

TEST(ServerSegments, ReloginOnceThenFinal) {
  {
    Rig rig("jellyfin", /*token_uses=*/0);
    rig.add("i1", "Movie");
    rig.commit();
    auto got = run(fetch_media_segments(rig.backend, rig.credentials, "i1", std::nullopt));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, Kind::Unauthorized);
    EXPECT_EQ(rig.server.requests(FakeJellyfinServer::kSegments).size(), 2u);
    const auto sign_ins = rig.server.requests(FakeJellyfinServer::kSignIn);
    EXPECT_EQ(sign_ins.size(), 2u);
  }
  {
    Rig rig("jellyfin");
    rig.add("i1", "Movie");
    rig.commit();
    auto token = rig.token_only();
    rig.server.expire_token("host-token");
    auto got = run(fetch_media_segments(rig.backend, token, "i1", std::nullopt));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, Kind::Unauthorized);
    EXPECT_EQ(rig.server.request_count(), 1u);
  }
}

// The resolve gives up on slow segments by dropping the fetch: it ends at once, and the held
// answer finds nothing waiting for it.
TEST(ServerSegments, DroppedWhileTheServerHoldsTheAnswer) {
  Rig rig("jellyfin");
  rig.add("i1", "Movie").segments = {{"Intro", 0, 100000000}};
  rig.commit();
  auto gate = std::make_shared<ReplyGate>();
  rig.server.script(FakeJellyfinServer::kSegments, ReplyScript{.hold = gate});
  auto ex = runtime().executor();
  asio::cancellation_signal cancel;
  auto fetch = testing_support::spawn_future(ex, fetch_media_segments(rig.backend, rig.credentials, "i1", std::nullopt),
                                             cancel.slot());
  ASSERT_TRUE(gate->wait_held(1));
  asio::post(ex, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(ready(fetch));
  auto dropped = fetch.get();
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().kind, Kind::Cancelled);
  gate->release();
  // The backend is still good for the next resolve.
  auto again = run(fetch_media_segments(rig.backend, rig.credentials, "i1", std::nullopt));
  ASSERT_TRUE(again.ok()) << to_string(again.error());
  EXPECT_EQ(again->size(), 1u);
}

// ---- Item operations ----

// A cold password backend would sign in first: an unusable id or series costs nothing.
TEST_P(KindsTest, UnusableIdsAndPathsSendNothing) {
  Rig rig(GetParam());
  std::vector<std::pair<std::string, Operation>> ops;
  for (const std::string bad : {"a/b", "..", "", "."}) {
    ops.emplace_back("item " + bad, op::Item{bad});
    ops.emplace_back("episodes " + bad, op::Episodes{bad, std::nullopt});
    ops.emplace_back("mark " + bad, op::MarkPlayed{bad, true});
    ops.emplace_back("unmark " + bad, op::MarkPlayed{bad, false});
  }
  for (const char* path : {"/Items/abc/Images/Thumb", "/Users/x/Images/Primary", "/Items/../Images/Primary"}) {
    ops.emplace_back(path, op::Image{path});
  }
  ops.emplace_back("report event playing", op::Report{{"i", "m", std::nullopt, std::nullopt}, "playing", 0, false});
  for (const auto& [name, op] : ops) {
    auto got = rig.operate(op);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error().kind, Kind::InvalidPath) << name;
  }
  EXPECT_EQ(rig.server.request_count(), 0u);
}

TEST_P(KindsTest, OtherOperationsAreRefused) {
  Rig rig(GetParam());
  const Operation others[] = {op::TestConnection{}, op::ServerIdentity{}, op::List{"/"}};
  for (const auto& op : others) {
    auto got = rig.operate(op);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, Kind::InvalidConfiguration);
  }
  auto none = run(media_server_item_operation(op::Item{"i"}, nullptr, rig.credentials));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, Kind::InvalidConfiguration);
  EXPECT_EQ(rig.server.request_count(), 0u);
}

TEST_P(KindsTest, ItemAsOneEntry) {
  Rig rig(GetParam());
  auto& it = rig.add("e1", "Episode");
  it.series_id = "s";
  it.season_id = "se1";
  it.index_number = 4;
  it.primary_image_tag = "tag";
  rig.commit();
  // The operation is copied before the task first runs.
  auto task = media_server_item_operation(Operation{op::Item{"e1"}}, rig.backend, rig.credentials);
  auto payload = run(std::move(task));
  ASSERT_TRUE(payload.ok()) << to_string(payload.error());
  const RemoteMediaEntry e = deserialize_remote_media_entry(*payload);
  EXPECT_EQ(e.id, "e1");
  EXPECT_EQ(e.path, "/s/se1/e1");
  EXPECT_EQ(e.itemKind, RemoteItemKind::episode);
  EXPECT_EQ(e.episodeNumber, 4);
  EXPECT_EQ(e.primaryImagePath, "/Items/e1/Images/Primary");
  EXPECT_FALSE(e.played);
}

TEST_P(KindsTest, EpisodesWithAndWithoutASeasonInSeasonEpisodeOrder) {
  Rig rig(GetParam());
  rig.add("s", "Series");
  struct Ep {
    const char* id;
    const char* season;
    int64_t season_number;
    std::optional<int64_t> number;
  };
  // Out of order on the server; one without a number, one without a season.
  const Ep eps[] = {{"e22", "se2", 2, 2}, {"e11", "se1", 1, 1}, {"e2x", "se2", 2, std::nullopt},
                    {"e21", "se2", 2, 1}, {"e12", "se1", 1, 2}, {"e00", "", 0, 1}};
  for (const auto& ep : eps) {
    auto& it = rig.add(ep.id, "Episode");
    it.series_id = "s";
    it.season_id = ep.season;
    it.parent_index_number = ep.season_number;
    it.index_number = ep.number;
  }
  rig.commit();

  auto all = rig.operate(op::Episodes{"s", std::nullopt});
  ASSERT_TRUE(all.ok()) << to_string(all.error());
  const auto entries = deserialize_remote_media_entries(*all);
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back(e.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/s/e00", "/s/se1/e11", "/s/se1/e12", "/s/se2/e21", "/s/se2/e22", "/s/se2/e2x"}));

  auto season = rig.operate(op::Episodes{"s", std::string("se2")});
  ASSERT_TRUE(season.ok()) << to_string(season.error());
  paths.clear();
  for (const auto& e : deserialize_remote_media_entries(*season)) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/s/se2/e21", "/s/se2/e22", "/s/se2/e2x"}));
  const auto pages = rig.server.requests(FakeJellyfinServer::kEpisodes);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1].query_value("SeasonId"), "se2");
}

TEST_P(KindsTest, ContinueWatchingLimitsAndServerOrder) {
  Rig rig(GetParam());
  for (const char* id : {"r2", "r1", "r3"}) {
    auto& it = rig.add(id, "Movie");
    it.resume = true;
  }
  rig.commit();
  const std::pair<int64_t, const char*> limits[] = {{0, "1"}, {-3, "1"}, {500, "500"}};
  for (const auto& [limit, sent] : limits) {
    auto payload = rig.operate(op::ContinueWatching{limit});
    ASSERT_TRUE(payload.ok()) << to_string(payload.error());
    const auto entries = deserialize_remote_media_entries(*payload);
    if (limit == 500) {
      ASSERT_EQ(entries.size(), 3u);
      EXPECT_EQ(entries[0].id, "r2") << "the server's order";
      EXPECT_EQ(entries[2].path, "/r3");
    } else {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].id, "r2");
    }
    const auto r = rig.server.requests(FakeJellyfinServer::kResume).back();
    EXPECT_EQ(r.path, jellyfin() ? "/mb/UserItems/Resume" : "/mb/Users/u1/Items/Resume");
    EXPECT_EQ(r.query,
              (Pairs{{"userId", "u1"},
                     {"Limit", sent},
                     {"MediaTypes", "Video"},
                     {"Fields", "Overview,MediaSources,MediaStreams,ParentId,ChildCount,RecursiveItemCount"}}));
  }
  rig.server.script(FakeJellyfinServer::kResume, ReplyScript{.body = std::string(R"({"TotalRecordCount":1})")});
  auto broken = rig.operate(op::ContinueWatching{5});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind, Kind::InvalidResponse);
}

TEST_P(KindsTest, ImagesAsSentInTheirSizes) {
  Rig rig(GetParam());
  const std::string image("\xFF\xD8\xFF\x00jpeg\r\n\x00", 11);
  auto& it = rig.add("abc", "Movie");
  it.image = image;
  it.primary_image_tag = "t";
  it.backdrop_image_tags = {"b"};
  rig.commit();
  auto entry = rig.operate(op::Item{"abc"});
  ASSERT_TRUE(entry.ok());
  const auto e = deserialize_remote_media_entry(*entry);
  ASSERT_TRUE(e.primaryImagePath && e.backdropImagePath);
  const std::pair<std::string, Pairs> images[] = {
      {*e.primaryImagePath, Pairs{{"maxWidth", "480"}, {"quality", "82"}}},
      {"Items/abc/Images/Backdrop/", Pairs{{"maxWidth", "1280"}, {"quality", "85"}}},
  };
  for (const auto& [path, query] : images) {
    auto bytes = rig.operate(op::Image{path});
    ASSERT_TRUE(bytes.ok()) << path << ": " << to_string(bytes.error());
    EXPECT_EQ(*bytes, image) << path;
    const auto r = rig.server.requests(FakeJellyfinServer::kImage).back();
    EXPECT_EQ(r.path, "/mb/Items/abc/Images/" +
                          std::string(path.find("Primary") != std::string::npos ? "Primary" : "Backdrop"));
    EXPECT_EQ(r.query, query);
  }
  rig.server.script(FakeJellyfinServer::kImage, ReplyScript{.status = 404});
  auto missing = rig.operate(op::Image{"/Items/abc/Images/Primary"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), SourcesBridgeError::http(404));
}

TEST_P(KindsTest, PlayedMarksAreKeptByTheServer) {
  Rig rig(GetParam());
  rig.add("i", "Movie");
  rig.commit();
  auto played_of = [&] {
    auto payload = rig.operate(op::Item{"i"});
    EXPECT_TRUE(payload.ok());
    return payload.ok() && deserialize_remote_media_entry(*payload).played;
  };
  auto marked = rig.operate(op::MarkPlayed{"i", true});
  ASSERT_TRUE(marked.ok()) << to_string(marked.error());
  EXPECT_TRUE(marked->empty()) << "the server's reply body is not passed on";
  EXPECT_TRUE(played_of());
  auto unmarked = rig.operate(op::MarkPlayed{"i", false});
  ASSERT_TRUE(unmarked.ok()) << to_string(unmarked.error());
  EXPECT_FALSE(played_of());
  const auto marks = rig.server.requests(FakeJellyfinServer::kPlayed);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].method, "POST");
  EXPECT_EQ(marks[1].method, "DELETE");
  for (const auto& m : marks) {
    EXPECT_EQ(m.target, "/mb/Users/u1/PlayedItems/i");
    EXPECT_TRUE(m.body.empty());
  }
  // Any 2xx is success, an empty 204 included.
  rig.server.script(FakeJellyfinServer::kPlayed, ReplyScript{.status = 204});
  auto empty = rig.operate(op::MarkPlayed{"i", true});
  ASSERT_TRUE(empty.ok()) << to_string(empty.error());
  EXPECT_TRUE(empty->empty());
}

TEST_P(KindsTest, ReportBodiesOnTheWire) {
  Rig rig(GetParam());
  const PlaybackReport with_session{"i", "m", std::string("p"), std::nullopt};
  const PlaybackReport without_session{"i", "m", std::nullopt, 120000};
  struct Case {
    op::Report op;
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {{with_session, "Playing", 5, false},
       "/mb/Sessions/Playing",
       R"({"CanSeek":true,"IsPaused":false,"ItemId":"i","MediaSourceId":"m","PlayMethod":"DirectPlay","PlaySessionId":"p","PositionTicks":50000})"},
      {{with_session, "Playing/Progress", -5, true},
       "/mb/Sessions/Playing/Progress",
       R"({"CanSeek":true,"IsPaused":true,"ItemId":"i","MediaSourceId":"m","PlayMethod":"DirectPlay","PlaySessionId":"p","PositionTicks":0})"},
      {{without_session, "Playing/Stopped", 1000000000000000000, false},
       "/mb/Sessions/Playing/Stopped",
       R"({"CanSeek":true,"IsPaused":false,"ItemId":"i","MediaSourceId":"m","PlayMethod":"DirectPlay","PositionTicks":9223372036854770000})"},
      {{without_session, "Playing", kMaxReportPositionMs, false},
       "/mb/Sessions/Playing",
       R"({"CanSeek":true,"IsPaused":false,"ItemId":"i","MediaSourceId":"m","PlayMethod":"DirectPlay","PositionTicks":9223372036854770000})"},
  };
  for (const auto& c : cases) {
    auto got = rig.operate(c.op);
    ASSERT_TRUE(got.ok()) << c.path << ": " << to_string(got.error());
    EXPECT_TRUE(got->empty());
    const auto r = rig.server.requests(FakeJellyfinServer::kReport).back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, c.path) << "no query";
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  EXPECT_EQ(rig.server.reports().size(), 4u);
}

TEST_P(KindsTest, ReportsOfATokenAloneSendNothing) {
  Rig rig(GetParam());
  auto token = rig.token_only();
  auto got = run(media_server_item_operation(op::Report{{"i", "m", std::nullopt, std::nullopt}, "Playing", 10, false},
                                             rig.backend, token));
  ASSERT_TRUE(got.ok()) << to_string(got.error());
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(rig.server.request_count(), 0u);
}

// One 401 to a stored token of a password configuration: one new sign-in, one repeat. Every
// token refused: the repeat's 401 is final.
TEST_P(KindsTest, OperationsReloginOnceThenGiveUp) {
  const Operation ops[] = {
      op::Item{"i"},
      op::Episodes{"s", std::nullopt},
      op::ContinueWatching{3},
      op::Image{"/Items/i/Images/Primary"},
      op::MarkPlayed{"i", true},
      op::Report{{"i", "m", std::nullopt, std::nullopt}, "Playing", 0, false},
  };
  const char* routes[] = {FakeJellyfinServer::kItem,  FakeJellyfinServer::kEpisodes, FakeJellyfinServer::kResume,
                          FakeJellyfinServer::kImage, FakeJellyfinServer::kPlayed,   FakeJellyfinServer::kReport};
  auto fill = [](Rig& rig) {
    rig.add("s", "Series");
    auto& ep = rig.add("e", "Episode");
    ep.series_id = "s";
    auto& it = rig.add("i", "Movie");
    it.image = "png";
    it.resume = true;
    rig.commit();
  };
  for (size_t i = 0; i < std::size(ops); ++i) {
    SCOPED_TRACE(routes[i]);
    {
      Rig rig(GetParam());
      fill(rig);
      ASSERT_TRUE(rig.operate(op::Item{"s"}).ok());  // signed in, the token stored
      rig.server.expire_all_tokens();
      auto got = rig.operate(ops[i]);
      ASSERT_TRUE(got.ok()) << to_string(got.error());
      EXPECT_EQ(rig.server.requests(FakeJellyfinServer::kSignIn).size(), 2u);
      const size_t asked = rig.server.requests(routes[i]).size() - (routes[i] == FakeJellyfinServer::kItem ? 1 : 0);
      EXPECT_EQ(asked, 2u);
    }
    {
      Rig rig(GetParam(), /*token_uses=*/0);
      fill(rig);
      auto got = rig.operate(ops[i]);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, Kind::Unauthorized);
      EXPECT_EQ(rig.server.requests(FakeJellyfinServer::kSignIn).size(), 2u);
      EXPECT_EQ(rig.server.requests(routes[i]).size(), 2u);
    }
  }
}

// The host's road carries the operations as the native client does.
TEST(ItemOperationsThroughTheHost, ImageBytesAndReport) {
  Rig rig("jellyfin", std::nullopt, /*through_host=*/true);
  rig.add("abc", "Movie").image = std::string("\x89PNG\0\x01", 6);
  rig.commit();
  auto bytes = rig.operate(op::Image{"/Items/abc/Images/Backdrop"});
  ASSERT_TRUE(bytes.ok()) << to_string(bytes.error());
  EXPECT_EQ(*bytes, std::string("\x89PNG\0\x01", 6));
  auto reported = rig.operate(op::Report{{"abc", "m", std::nullopt, std::nullopt}, "Playing/Stopped", 1, true});
  ASSERT_TRUE(reported.ok()) << to_string(reported.error());
  ASSERT_EQ(rig.server.reports().size(), 1u);
  EXPECT_EQ(rig.server.reports()[0].body["PositionTicks"], 10000);
  EXPECT_EQ(rig.host->forwarded.load(), 3) << "sign-in, image, report";
}

// Dropping an operation while its answer is held ends it; one still waiting when the server and
// the rig go ends too, safely.
TEST(ItemOperationsDropped, WhileTheServerHoldsTheAnswer) {
  auto rig = std::make_unique<Rig>("emby");
  rig->add("i", "Movie");
  rig->commit();
  auto gate = std::make_shared<ReplyGate>();
  rig->server.script(FakeJellyfinServer::kPlayed, ReplyScript{.hold = gate, .times = 0});
  auto ex = runtime().executor();
  asio::cancellation_signal cancel;
  auto dropped_op = testing_support::spawn_future(
      ex, media_server_item_operation(op::MarkPlayed{"i", true}, rig->backend, rig->credentials), cancel.slot());
  ASSERT_TRUE(gate->wait_held(1));
  asio::post(ex, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(ready(dropped_op));
  auto dropped = dropped_op.get();
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().kind, Kind::Cancelled);

  auto pending = testing_support::spawn_future(
      ex, media_server_item_operation(op::MarkPlayed{"i", false}, rig->backend, rig->credentials));
  ASSERT_TRUE(gate->wait_held(2));
  rig.reset();  // the fake releases what it holds and closes
  ASSERT_TRUE(ready(pending));
  (void)pending.get();  // whatever the closing server gave, the operation has ended
}

}  // namespace operations_test
}  // namespace
}  // namespace zandrel::remote
