// The media-server reply models: lower-cased keys, the Jellyfin/Emby reply parsers and models,
// and the Plex reply models with exact keys.

#include "zandrel/remote_sources/models.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zandrel::remote {
namespace {

std::string lowered(std::string_view text) { return json::write(lowercase_json_keys(json::parse(text))); }

TEST(LowercaseJsonKeys, KeysFoldAtEveryDepthAndTheLastOriginalKeyInByteOrderWins) {
  const struct {
    const char* what;
    const char* in;
    const char* out;
  } cases[] = {
      {"Name then name", R"({"Name":"upper","name":"lower"})", R"({"name":"lower"})"},
      {"name then Name", R"({"name":"lower","Name":"upper"})", R"({"name":"lower"})"},
      {"NAME before Name in byte order", R"({"Name":2,"NAME":1})", R"({"name":2})"},
      {"a key repeated exactly keeps the later value", R"({"Id":1,"Id":2})", R"({"id":2})"},
      {"members re-sorted by key", R"({"b":1,"A":2,"C":3})", R"({"a":2,"b":1,"c":3})"},
      {"lower-case keys re-sorted, a repeated one keeping its later value", R"({"b":1,"a":2,"a":3})",
       R"({"a":3,"b":1})"},
      {"inside arrays and nested objects", R"([{"A":{"B":[{"C":1},[{"D":null}]]}},"X"])",
       R"([{"a":{"b":[{"c":1},[{"d":null}]]}},"X"])"},
      {"values and non-ASCII key bytes unchanged", R"({"K\u00c9":"VALUE","\u00c9":"Ab"})",
       "{\"k\xC3\x89\":\"VALUE\",\"\xC3\x89\":\"Ab\"}"},
      {"scalars unchanged", R"("Text")", R"("Text")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string once = lowered(c.in);
    EXPECT_EQ(once, c.out);
    EXPECT_EQ(lowered(once), once);
  }
}

TEST(LowercaseJsonKeys, AHundredThousandLevelsCostNoStack) {
  // Built by hand, since the parser refuses such depth.
  constexpr int kDepth = 100000;
  json::Value root = json::Value::object();
  json::Value* at = &root;
  for (int i = 0; i < kDepth; ++i) {
    at->members().emplace_back("Next", json::Value::object());
    at = &at->members().back().second;
  }
  lowercase_json_keys_in_place(root);
  int depth = 0;
  for (json::Value* v = &root; !v->members().empty(); v = &v->members().back().second) {
    ASSERT_EQ(v->members().back().first, "next");
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  // Taken apart from the top so that the destructors do not recurse either.
  while (!root.members().empty()) {
    json::Value child = std::move(root.members().back().second);
    root = std::move(child);
  }
}

// ---- reply parsing --------------------------------------------------------------------------

using Model = std::variant<std::vector<MediaServerUser>, MediaServerLogin, ServerInfo, PlaybackInfo, MediaServerItem,
                           MediaServerItems, SegmentReply>;

// The parser of the model's type.
Outcome<Model> parse_as(const Model& model, std::string_view body) {
  return std::visit(
      [&](const auto& m) -> Outcome<Model> {
        using T = std::decay_t<decltype(m)>;
        auto got = [&] {
          if constexpr (std::is_same_v<T, std::vector<MediaServerUser>>) return parse_user_list(body);
          if constexpr (std::is_same_v<T, MediaServerLogin>) return parse_login_reply(body);
          if constexpr (std::is_same_v<T, ServerInfo>) return parse_server_info(body);
          if constexpr (std::is_same_v<T, PlaybackInfo>) return parse_playback_info(body);
          if constexpr (std::is_same_v<T, MediaServerItem>) return parse_media_server_item(body);
          if constexpr (std::is_same_v<T, MediaServerItems>) return parse_items_reply(body);
          if constexpr (std::is_same_v<T, SegmentReply>) return parse_segment_reply(body);
        }();
        if (!got) return got.error();
        return Model(std::move(got).value());
      },
      model);
}

const std::vector<Model> kEveryModel = {std::vector<MediaServerUser>{},
                                        MediaServerLogin{},
                                        ServerInfo{},
                                        PlaybackInfo{},
                                        MediaServerItem{},
                                        MediaServerItems{},
                                        SegmentReply{}};

struct ModelCase {
  const char* what;
  std::string body;
  Model model;  // chooses the parser; the expected model when `reads`
  bool reads;
};

void check_cases(const std::vector<ModelCase>& cases) {
  for (const ModelCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome<Model> got = parse_as(c.model, c.body);
    if (c.reads) {
      ASSERT_TRUE(got.ok()) << to_string(got.error());
      EXPECT_TRUE(*got == c.model);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, SourcesErrorKind::InvalidResponse);
      EXPECT_EQ(got.error().cause.find("secret"), std::string::npos);
    }
  }
}

MediaServerUser user(std::string id, std::optional<std::string> name = std::nullopt) {
  return {std::move(id), std::move(name)};
}

MediaServerItem item(std::string id) {
  MediaServerItem i;
  i.id = std::move(id);
  return i;
}

MediaServerItems page(std::vector<MediaServerItem> items, std::optional<uint64_t> total = std::nullopt) {
  return {std::move(items), total};
}

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(MediaServerReplies, ParsingEdgeCases) {
  std::vector<ModelCase> cases = {
      {"an empty array is an empty user list", "[]", std::vector<MediaServerUser>{}, true},
      {"an empty array is no sign-in reply", "[]", MediaServerLogin{}, false},
      {"a user list must be an array", R"({"Id":"u"})", std::vector<MediaServerUser>{}, false},
      {"Items", R"({"Items":[]})", page({}), true},
      {"items", R"({"items":[]})", page({}), true},
      {"ITEMS with a total", R"({"ITEMS":[],"TotalRecordCount":0})", page({}, 0), true},
      {"only a total", R"({"TotalRecordCount":3})", MediaServerItems{}, false},
      {"a further object member is ignored", R"([{"Id":"u1","Name":"Ann","Policy":{"IsAdministrator":true}}])",
       std::vector<MediaServerUser>{user("u1", "Ann")}, true},
      {"Name and name keep name's value", R"([{"Id":"u1","name":"lower","Name":"upper"}])",
       std::vector<MediaServerUser>{user("u1", "lower")}, true},
      {"a sign-in reply without a user", R"({"AccessToken":"secret"})", MediaServerLogin{}, false},
      {"white space around the value", " \t\r\n{\"Id\":\"s\"} \n", ServerInfo{"s"}, true},
      {"text after the value", R"({"Id":"s"} x)", ServerInfo{}, false},
      {"two values", R"({"Id":"s"}{"Id":"t"})", ServerInfo{}, false},
      {"a number is no model", "5", ServerInfo{}, false},
      {"not JSON", R"({"Id":"secret",})", ServerInfo{}, false},
      {"deep inside an unknown member", R"({"Items":[],"X":)" + nested(10000) + "}", MediaServerItems{}, false},
      {"127 levels are within the limit", R"({"Items":[],"X":)" + nested(126) + "}", page({}), true},
  };
  for (const Model& m : kEveryModel) {
    cases.push_back({"an empty body (a 204)", "", m, false});
    cases.push_back({"10,000 levels", nested(10000), m, false});
    cases.push_back({"10,000 open brackets", std::string(10000, '['), m, false});
  }
  check_cases(cases);
}

TEST(MediaServerModels, EdgeCases) {
  MediaServerItem full = item("i1");
  full.name = "Pilot";
  full.type = "Episode";
  full.isfolder = false;
  full.overview = "First.";
  full.productionyear = 2001;
  full.communityrating = 8.0;
  full.parentindexnumber = 1;
  full.indexnumber = 1;
  full.seriesid = "s1";
  full.seasonid = "t1";
  full.runtimeticks = 27120000000;
  full.recursiveitemcount = 0;
  full.childcount = 0;
  full.userdata = UserData{12000000, true, "2024-01-02T03:04:05.0000000Z", 0};
  full.imagetags = ImageTags{"p1"};
  full.backdropimagetags = std::vector<std::string>{"b1", "b2"};
  full.chapters = {ServerChapter{0, "Start", std::nullopt}, ServerChapter{600000000, std::nullopt, "IntroStart"}};
  MediaServerItem with_user_data = item("1");
  with_user_data.userdata = UserData{};
  MediaServerItem rated = item("1");
  rated.communityrating = 8.0;
  MediaServerItem tagged = item("1");
  tagged.imagetags = ImageTags{"p"};
  MediaServerItem from_array = item("1");
  from_array.name = "n";
  MediaServerItem counted = item("1");
  counted.childcount = 3;
  MediaServerItem chaptered = from_array;
  chaptered.chapters = {ServerChapter{5, std::nullopt, std::nullopt}};
  const std::string nulls16 = "null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null";

  PlaybackInfo one_stream;
  one_stream.mediasources = std::vector<MediaServerMedia>{{"m", std::nullopt, std::vector<MediaServerStream>{{}}}};
  one_stream.mediasources->front().mediastreams->front().index = 3;
  PlaybackInfo subtitles;
  subtitles.playsessionid = "ps";
  subtitles.mediasources = std::vector<MediaServerMedia>{
      {"m", true, std::vector<MediaServerStream>{{"Subtitle", "subrip", true, 2, "English"}}}};

  check_cases({
      {"every member in the servers' letter case",
       R"({"Id":"i1","Name":"Pilot","Type":"Episode","IsFolder":false,"Overview":"First.","ProductionYear":2001,)"
       R"("CommunityRating":8,"ParentIndexNumber":1,"IndexNumber":1,"SeriesId":"s1","SeasonId":"t1",)"
       R"("RunTimeTicks":27120000000,"RecursiveItemCount":0,"ChildCount":0,"UserData":{"PlaybackPositionTicks":)"
       R"(12000000,"Played":true,"LastPlayedDate":"2024-01-02T03:04:05.0000000Z","UnplayedItemCount":0},)"
       R"("ImageTags":{"Primary":"p1"},"BackdropImageTags":["b1","b2"],"Chapters":[{"StartPositionTicks":0,)"
       R"("Name":"Start"},{"StartPositionTicks":600000000,"MarkerType":"IntroStart"}],"MediaSources":[{}]})",
       full, true},
      {"no chapters member", R"({"Id":"1"})", item("1"), true},
      {"chapters empty", R"({"Id":"1","Chapters":[]})", item("1"), true},
      {"chapters null", R"({"Id":"1","Chapters":null})", MediaServerItem{}, false},
      {"chapters a number", R"({"Id":"1","Chapters":5})", MediaServerItem{}, false},
      {"a chapter without its start", R"({"Id":"1","Chapters":[{"Name":"x"}]})", MediaServerItem{}, false},
      {"user data null", R"({"Id":"1","UserData":null})", item("1"), true},
      {"user data empty", R"({"Id":"1","UserData":{}})", with_user_data, true},
      {"a rating of 8", R"({"Id":"1","CommunityRating":8})", rated, true},
      {"a child count of 12.0", R"({"Id":"1","ChildCount":12.0})", MediaServerItem{}, false},
      {"a year as digits", R"({"Id":"1","ProductionYear":"2001"})", MediaServerItem{}, false},
      {"ticks beyond 64 bits", R"({"Id":"1","RunTimeTicks":9223372036854775808})", MediaServerItem{}, false},
      {"a folder flag of 1", R"({"Id":"1","IsFolder":1})", MediaServerItem{}, false},
      {"an id as a number", R"({"Id":1})", MediaServerItem{}, false},
      {"an item without an id", R"({"Name":"x"})", MediaServerItem{}, false},
      {"ID reaches id", R"({"ID":"s"})", ServerInfo{"s"}, true},
      {"a lower-case id given twice", R"({"id":"s","id":"t"})", ServerInfo{"t"}, true},
      {"another image tag, malformed, skipped", R"({"Id":"1","ImageTags":{"Primary":"p","Logo":[{"x":1.5}]}})", tagged,
       true},
      {"of keys alike, the later in byte order is read", R"({"Id":"1","childCount":3,"ChildCount":"x"})", counted,
       true},
      {"of keys alike, the later in byte order is read though malformed",
       R"({"Id":"1","childCount":"x","ChildCount":3})", MediaServerItem{}, false},
      {"a key whose non-ASCII letter lowers to an ASCII one names no field",
       R"({"Id":"1","UserData":{"Playbac\u212APositionTicks":5}})", with_user_data, true},
      {"an unread member nested to the limit between read ones", R"({"Id":"1","X":)" + nested(126) + R"(,"Name":"n"})",
       from_array, true},
      {"a read member nested to the limit fails cleanly", R"({"Id":"1","BackdropImageTags":)" + nested(125) + "}",
       MediaServerItem{}, false},
      {"of pages alike, the losing one is never read", R"({"items":[{"Id":"1"}],"Items":[{"Id":2}]})",
       page({item("1")}), true},
      {"an unread member's bad nesting fails the item", R"({"Id":"1","X":[[}],"Name":"n"})", MediaServerItem{}, false},
      {"an item as 17 values", R"(["1","n",)" + nulls16.substr(0, nulls16.size() - 5) + "]", from_array, true},
      {"an item as 18 values", R"(["1","n",)" + nulls16.substr(0, nulls16.size() - 5) + R"(,[[5,null,null]]])",
       chaptered, true},
      {"an item as 16 values", R"(["1","n",)" + nulls16.substr(0, nulls16.size() - 10) + "]", MediaServerItem{}, false},
      {"an item as 19 values", R"(["1","n",)" + nulls16.substr(0, nulls16.size() - 5) + ",[],null]", MediaServerItem{},
       false},
      {"a total of -1", R"({"Items":[],"TotalRecordCount":-1})", MediaServerItems{}, false},
      {"the largest total", R"({"Items":[],"TotalRecordCount":18446744073709551615})", page({}, 18446744073709551615u),
       true},
      {"items null", R"({"Items":null})", MediaServerItems{}, false},
      {"one bad item fails the page", R"({"Items":[{"Id":"1"},{"Id":"2","Chapters":null}]})", MediaServerItems{},
       false},
      {"a page of two", R"({"Items":[{"Id":"1"},{"id":"2"}],"TotalRecordCount":2})", page({item("1"), item("2")}, 2),
       true},
      {"a stream with only its index", R"({"MediaSources":[{"Id":"m","MediaStreams":[{"Index":3}]}]})", one_stream,
       true},
      {"a subtitle stream",
       R"({"PlaySessionId":"ps","MediaSources":[{"Id":"m","SupportsDirectPlay":true,)"
       R"("MediaStreams":[{"Type":"Subtitle","Codec":"subrip","IsExternal":true,"Index":2,)"
       R"("DisplayTitle":"English"}]}]})",
       subtitles, true},
      {"a stream without its index", R"({"MediaSources":[{"Id":"m","MediaStreams":[{"Type":"Video"}]}]})",
       PlaybackInfo{}, false},
      {"external as the text true", R"({"MediaSources":[{"Id":"m","MediaStreams":[{"Index":0,"IsExternal":"true"}]}]})",
       PlaybackInfo{}, false},
      {"empty playback information", "{}", PlaybackInfo{}, true},
      {"media sources null", R"({"MediaSources":null})", PlaybackInfo{}, true},
      {"playback information as one value", "[null]", PlaybackInfo{}, false},
      {"a signed-in user without a name", R"({"AccessToken":"t","User":{"Id":"u"}})", MediaServerLogin{"t", user("u")},
       true},
      {"a sign-in reply without a token", R"({"User":{"Id":"u"}})", MediaServerLogin{}, false},
      {"a null user", R"({"AccessToken":"t","User":null})", MediaServerLogin{}, false},
      {"a user without an id", R"({"AccessToken":"t","User":{"Name":"n"}})", MediaServerLogin{}, false},
      {"a segment", R"({"Items":[{"Type":"Intro","StartTicks":-5,"EndTicks":10}]})",
       SegmentReply{{JellyfinSegment{"Intro", -5, 10}}}, true},
      {"a segment type null", R"({"Items":[{"Type":null,"StartTicks":0,"EndTicks":10}]})", SegmentReply{}, false},
      {"a segment without its end", R"({"Items":[{"Type":"Outro","StartTicks":0}]})", SegmentReply{}, false},
      {"server information as one value", R"(["s"])", ServerInfo{"s"}, true},
      {"server information as two values", R"(["s","t"])", ServerInfo{}, false},
  });
}

// ---- Plex -----------------------------------------------------------------------------------

struct PlexCase {
  const char* what;
  std::string body;
  std::optional<PlexReply> reply;  // none: the reply fails
};

PlexReply metadata(std::vector<PlexItem> items) {
  PlexReply r;
  r.MediaContainer.Metadata = std::move(items);
  return r;
}

PlexItem titled(std::string title) {
  PlexItem i;
  i.title = std::move(title);
  return i;
}

template <class Edit>
PlexReply one_item(Edit&& edit) {
  PlexItem i = titled("t");
  edit(i);
  return metadata({i});
}

std::string in_metadata(const std::string& item) { return R"({"MediaContainer":{"Metadata":[)" + item + "]}}"; }

std::string with_marker(const std::string& final_member) {
  return in_metadata(R"({"title":"t","Marker":[{"type":"intro","startTimeOffset":0,"endTimeOffset":9)" + final_member +
                     "}]}");
}

PlexReply marker_reply(bool final) {
  return one_item([&](PlexItem& i) { i.Marker = {PlexMarker{"intro", 0, 9, final}}; });
}

std::string with_stream(const std::string& type) {
  return in_metadata(R"({"title":"t","Media":[{"Part":[{"key":"/library/parts/1","Stream":[{"streamType":)" + type +
                     "}]}]}]}");
}

PlexReply stream_reply(uint8_t type) {
  return one_item([&](PlexItem& i) {
    PlexStream s;
    s.streamType = type;
    i.Media = {PlexMedia{{PlexPart{"/library/parts/1", {s}}}}};
  });
}

// A page is read straight into its model where it can be, and through the lower-cased tree
// otherwise; the two roads must never give different pages.
TEST(MediaServerModels, APageReadsAsItsLowerCasedTreeDoes) {
  const std::string full =
      R"({"Id":"i1","Name":"Pilot","Type":"Episode","IsFolder":false,"Overview":"First.","ProductionYear":2001,)"
      R"("CommunityRating":8.5,"ParentIndexNumber":1,"IndexNumber":2,"SeriesId":"s1","SeasonId":"t1",)"
      R"("RunTimeTicks":27120000000,"RecursiveItemCount":0,"ChildCount":3,"UserData":{"PlaybackPositionTicks":)"
      R"(12000000,"Played":true,"LastPlayedDate":"2024-01-02T03:04:05Z","UnplayedItemCount":0,"Key":{"a":[1]}},)"
      R"("ImageTags":{"Primary":"p1","Logo":{"x":1}},"BackdropImageTags":["b1","b2"],"Chapters":[{)"
      R"("StartPositionTicks":0,"Name":"Start","MarkerType":"IntroStart","Extra":[{}]}],"People":[{"Name":"x"}]})";
  const struct {
    const char* what;
    std::string body;
    bool reads;
  } cases[] = {
      {"every field, unknown containers at every level", R"({"Items":[)" + full + R"(],"TotalRecordCount":1})", true},
      {"a losing spelling of a field holds another type", R"({"Items":[{"Id":5,"id":"x"}]})", true},
      {"a field repeated exactly, the later one winning", R"({"Items":[{"Id":"a","Name":"1","Name":"2"}]})", true},
      {"pages repeated in two spellings", R"({"items":[{"Id":"1"}],"Items":[{"Id":2}]})", true},
      {"an item in its array form",
       R"({"Items":[["1","n",null,null,null,null,null,null,null,null,null,null,)"
       R"(null,null,null,null,null]]})",
       true},
      {"user data in its array form", R"({"Items":[{"Id":"1","UserData":[5,true,null,1]}]})", true},
      {"a chapter in its array form", R"({"Items":[{"Id":"1","Chapters":[[7,"n",null]]}]})", true},
      {"the page in its array form", R"([[{"Id":"1"}],4])", true},
      {"no backdrops, no user data, no tags",
       R"({"Items":[{"Id":"1","BackdropImageTags":null,"UserData":null,)"
       R"("ImageTags":null}]})",
       true},
      {"a backdrop tag that is no string", R"({"Items":[{"Id":"1","BackdropImageTags":["a",1]}]})", false},
      {"an item that is a string", R"({"Items":["1"]})", false},
      {"chapters null", R"({"Items":[{"Id":"1","Chapters":null}]})", false},
      {"a chapter without its start", R"({"Items":[{"Id":"1","Chapters":[{"Name":"n"}]}]})", false},
      {"an item without its id", R"({"Items":[{"Name":"n"}]})", false},
      {"a total that is an object", R"({"Items":[],"TotalRecordCount":{}})", false},
      {"a name that is an object", R"({"Items":[{"Id":"1","Name":{}}]})", false},
      {"user data that is a number", R"({"Items":[{"Id":"1","UserData":3}]})", false},
      {"keys at one place changing from item to item",
       R"({"Items":[{"Id":"1","Name":"a"},{"Id":"2","Type":"b"},{"ID":"3","NAME":"c"},{"Name":"d","Id":"4"}]})", true},
      {"records of two kinds at one depth with the same key",
       R"({"Items":[{"Id":"1","UserData":{"Played":true}},{"Id":"2","ImageTags":{"Played":"x"}}]})", true},
      {"records of two kinds taking turns, three keys at one place",
       R"({"Items":[{"Id":"1","ChildCount":2,"Name":"a"},{"Id":"2","RunTimeTicks":5,"Name":"b"},)"
       R"({"Id":"3","ChildCount":4,"Name":"c"},{"Id":"4","Name":"d"},{"Id":"5","RunTimeTicks":6}]})",
       true},
      {"a key that only starts as the one before it at its place",
       R"({"Items":[{"Id":"1","Name":"a"},{"Id":"2","Names":"b","Name":"c"}]})", true},
      {"a key escaped at its place, then a raw control character there",
       "{\"Items\":[{\"Id\":\"1\",\"x\\ny\":1},{\"Id\":\"2\",\"x\ny\":1}]}", false},
      {"integers at their limits, nulls and flags",
       R"({"Items":[{"Id":"1","Name":null,"IsFolder":null,"IndexNumber":-9223372036854775808,)"
       R"("RunTimeTicks":9223372036854775807,"ProductionYear":-0,"UserData":{"Played":false}}]})",
       true},
      {"an integer past i64", R"({"Items":[{"Id":"1","RunTimeTicks":9223372036854775808}]})", false},
      {"an integer with a fraction", R"({"Items":[{"Id":"1","ProductionYear":1999.5}]})", false},
      {"a flag written as a string", R"({"Items":[{"Id":"1","IsFolder":"true"}]})", false},
      {"an id that is null", R"({"Items":[{"Id":null}]})", false},
      {"a count that is a flag", R"({"Items":[{"Id":"1","ChildCount":true}]})", false},
      {"names in other scripts beside escapes", R"({"Items":[{"Id":"1","Name":"Ночной\n東京 \"x\" é"}]})", true},
      {"a name whose last sequence is cut short", "{\"Items\":[{\"Id\":\"1\",\"Name\":\"\xd0\x9f\xd0\"}]}", false},
      {"a name with a stray continuation byte", "{\"Items\":[{\"Id\":\"1\",\"Name\":\"ab\x9f\"}]}", false},
      {"text after the page", R"({"Items":[]} x)", false},
      {"a top-level string", R"("Items")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome<MediaServerItems> streamed = parse_items_reply(c.body);
    const Outcome<MediaServerItems> tree = parse_items_reply_from_tree(c.body);
    ASSERT_EQ(streamed.ok(), c.reads);
    ASSERT_EQ(tree.ok(), c.reads);
    if (c.reads) {
      EXPECT_TRUE(*streamed == *tree);
    } else {
      EXPECT_EQ(streamed.error().kind, SourcesErrorKind::InvalidResponse);
    }
  }
}

TEST(PlexModels, EdgeCases) {
  PlexReply full;
  full.MediaContainer.machineIdentifier = "m1";
  full.MediaContainer.totalSize = 1;
  {
    PlexItem i;
    i.key = "/library/metadata/7";
    i.ratingKey = "7";
    i.title = "Pilot";
    i.type = "episode";
    i.summary = "First.";
    i.year = 2001;
    i.rating = 7.5;
    i.duration = 2712000;
    i.viewOffset = 600000;
    i.viewCount = 1;
    i.lastViewedAt = 1700000000;
    i.index = 1;
    i.parentIndex = 2;
    i.parentRatingKey = "6";
    i.grandparentRatingKey = "5";
    i.leafCount = 10;
    i.viewedLeafCount = 3;
    i.thumb = "/t";
    i.art = "/a";
    i.Media = {PlexMedia{
        {PlexPart{"/library/parts/9/file.mkv", {PlexStream{3, "English SRT", "srt", "/library/streams/4"}}}}}};
    i.Marker = {PlexMarker{"credits", 2600000, 2712000, true}};
    full.MediaContainer.Metadata = {i};
  }
  PlexReply hubs;
  hubs.MediaContainer.Hub = {PlexContainer{}, PlexContainer{}};
  hubs.MediaContainer.Hub[1].Metadata = {titled("h")};
  PlexReply directory;
  directory.MediaContainer.Directory = {titled("Movies")};
  directory.MediaContainer.Directory[0].key = "1";
  PlexReply by_array;
  by_array.MediaContainer.machineIdentifier = "m";
  by_array.MediaContainer.Metadata = {titled("a")};
  const std::string nulls16 = "null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null";

  const std::vector<PlexCase> cases = {
      {"every member",
       R"({"MediaContainer":{"size":1,"machineIdentifier":"m1","totalSize":1,"Metadata":[{"key":"/library/metadata/7",)"
       R"("ratingKey":"7","title":"Pilot","type":"episode","summary":"First.","year":2001,"rating":7.5,)"
       R"("duration":2712000,"viewOffset":600000,"viewCount":1,"lastViewedAt":1700000000,"index":1,)"
       R"("parentIndex":2,"parentRatingKey":"6","grandparentRatingKey":"5","leafCount":10,"viewedLeafCount":3,)"
       R"("thumb":"/t","art":"/a","Guid":[{"id":"x"}],"Media":[{"id":1,"Part":[{"key":"/library/parts/9/file.mkv",)"
       R"("Stream":[{"streamType":3,"displayTitle":"English SRT","codec":"srt","key":"/library/streams/4"}]}]}],)"
       R"("Marker":[{"type":"credits","startTimeOffset":2600000,"endTimeOffset":2712000,"final":true}]}]}})",
       full},
      {"an empty container", R"({"MediaContainer":{}})", PlexReply{}},
      {"no container", R"({"size":0})", std::nullopt},
      {"the container key in lower case", R"({"mediacontainer":{}})", std::nullopt},
      {"text after the value", R"({"MediaContainer":{}} x)", std::nullopt},
      {"white space after the value", "{\"MediaContainer\":{}} \t\r\n", PlexReply{}},
      {"an empty body", "", std::nullopt},
      {"10,000 levels", R"({"MediaContainer":{},"x":)" + nested(10000) + "}", std::nullopt},
      {"an item of a title only", in_metadata(R"({"title":"t"})"), metadata({titled("t")})},
      {"an item without a title", in_metadata(R"({"ratingKey":"1"})"), std::nullopt},
      {"a capitalised title key", in_metadata(R"({"Title":"t"})"), std::nullopt},
      {"media null", in_metadata(R"({"title":"t","Media":null})"), std::nullopt},
      {"a rating of 8", in_metadata(R"({"title":"t","rating":8})"), one_item([](PlexItem& i) { i.rating = 8.0; })},
      {"a year of 2001.0", in_metadata(R"({"title":"t","year":2001.0})"), std::nullopt},
      {"a year of 1e3", in_metadata(R"({"title":"t","year":1e3})"), std::nullopt},
      {"a view offset of -5", in_metadata(R"({"title":"t","viewOffset":-5})"),
       one_item([](PlexItem& i) { i.viewOffset = -5; })},
      {"a rating key as a number", in_metadata(R"({"title":"t","ratingKey":123})"), std::nullopt},
      {"key twice, the first null", in_metadata(R"({"title":"t","key":null,"key":"k"})"), std::nullopt},
      {"an unknown key twice", in_metadata(R"({"title":"t","x":1,"x":2})"), metadata({titled("t")})},
      {"final 1", with_marker(R"(,"final":1)"), marker_reply(true)},
      {"final 2", with_marker(R"(,"final":2)"), marker_reply(false)},
      {"final 0", with_marker(R"(,"final":0)"), marker_reply(false)},
      {"final 255", with_marker(R"(,"final":255)"), marker_reply(false)},
      {"final true", with_marker(R"(,"final":true)"), marker_reply(true)},
      {"final missing", with_marker(""), marker_reply(false)},
      {"final the text 1", with_marker(R"(,"final":"1")"), std::nullopt},
      {"final null", with_marker(R"(,"final":null)"), std::nullopt},
      {"final 256", with_marker(R"(,"final":256)"), std::nullopt},
      {"final -1", with_marker(R"(,"final":-1)"), std::nullopt},
      {"final 1.0", with_marker(R"(,"final":1.0)"), std::nullopt},
      {"a marker without its end", in_metadata(R"({"title":"t","Marker":[{"type":"intro","startTimeOffset":0}]})"),
       std::nullopt},
      {"stream type 0", with_stream("0"), stream_reply(0)},
      {"stream type 255", with_stream("255"), stream_reply(255)},
      {"stream type 256", with_stream("256"), std::nullopt},
      {"stream type as text", with_stream(R"("3")"), std::nullopt},
      {"a stream without its type", in_metadata(R"({"title":"t","Media":[{"Part":[{"key":"k","Stream":[{}]}]}]})"),
       std::nullopt},
      {"a part without its key", in_metadata(R"({"title":"t","Media":[{"Part":[{"Stream":[]}]}]})"), std::nullopt},
      {"media, part and stream as arrays",
       in_metadata(R"({"title":"t","Media":[[[["/library/parts/1",[[3,null,null,null]]]]]]})"),
       one_item([](PlexItem& i) {
         i.Media = {PlexMedia{{PlexPart{"/library/parts/1", {PlexStream{3, {}, {}, {}}}}}}};
       })},
      {"a stream as three values", in_metadata(R"({"title":"t","Media":[{"Part":[["k",[[3,null,null]]]]}]})"),
       std::nullopt},
      {"media as an empty array", in_metadata(R"({"title":"t","Media":[[]]})"),
       one_item([](PlexItem& i) { i.Media = {PlexMedia{}}; })},
      {"an item as 19 values", in_metadata(R"([null,null,"a",)" + nulls16 + "]"), metadata({titled("a")})},
      {"an item as 18 values", in_metadata(R"([null,null,"a",)" + nulls16.substr(0, nulls16.size() - 5) + "]"),
       std::nullopt},
      {"an item as 22 values", in_metadata(R"([null,null,"a",)" + nulls16 + ",[],[],null]"), std::nullopt},
      {"a container as five values", R"({"MediaContainer":["m",[],[[null,null,"a",)" + nulls16 + "]],[],null]}",
       by_array},
      {"a container as four values", R"({"MediaContainer":["m",[],[],[]]})", std::nullopt},
      {"the reply as one value", R"([{}])", PlexReply{}},
      {"nested hubs", R"({"MediaContainer":{"Hub":[{},{"Metadata":[{"title":"h"}]}]}})", hubs},
      {"a section directory", R"({"MediaContainer":{"Directory":[{"key":"1","title":"Movies"}]}})", directory},
      {"directory null", R"({"MediaContainer":{"Directory":null}})", std::nullopt},
      {"a total of -1", R"({"MediaContainer":{"totalSize":-1}})", std::nullopt},
      {"one bad item fails the reply", in_metadata(R"({"title":"a"},{"title":5})"), std::nullopt},
  };
  for (const PlexCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome<PlexReply> got = parse_plex_reply(c.body);
    if (c.reply) {
      ASSERT_TRUE(got.ok()) << to_string(got.error());
      EXPECT_TRUE(*got == *c.reply);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, SourcesErrorKind::InvalidResponse);
    }
  }
}

TEST(PlexModels, ParsedContentIsReadWithoutBeingChanged) {
  const json::Value v = json::parse(R"({"machineIdentifier":"m","Metadata":[{"title":"t","ratingKey":"7"}]})");
  const json::Value before = v;
  const PlexContainer c = deserialize_plex_container(v);
  EXPECT_EQ(c.machineIdentifier, "m");
  ASSERT_EQ(c.Metadata.size(), 1u);
  EXPECT_EQ(c.Metadata[0].ratingKey, "7");
  EXPECT_TRUE(v == before);

  EXPECT_THROW(deserialize_plex_container(json::parse(R"({"Hub":null})")), json::JsonError);
  EXPECT_TRUE(deserialize_plex_marker_final(json::parse("1")));
  try {
    deserialize_plex_marker_final(json::parse(R"("true")"));
    ADD_FAILURE() << "a text read as a flag";
  } catch (const json::JsonError& e) {
    EXPECT_EQ(e.message(), "data did not match any variant of untagged enum Final");
  }
}

}  // namespace
}  // namespace zandrel::remote
