// The host-facing records: the operation envelope, the configuration and credentials, the media
// entry, the playback report, the resolve reply and the subtitle service's file record.

#include "zandrel/remote_sources/records.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zandrel::remote {
namespace {

// The failure of `read`, or an empty message (and a test failure) when it succeeds.
json::JsonError failure_of(const std::function<void()>& read) {
  try {
    read();
  } catch (const json::JsonError& e) {
    return e;
  }
  ADD_FAILURE() << "read succeeded";
  return json::JsonError("", 0, 0);
}
std::string message_of(const std::function<void()>& read) { return failure_of(read).message(); }

// An entry document built from members in order; the raw JSON value of each.
using Members = std::vector<std::pair<std::string, std::string>>;

std::string object_of(const Members& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + value;
  }
  return out + "}";
}

const Members kRequired = {{"id", "\"7\""},          {"name", "\"Film.mkv\""},   {"path", "\"/m/Film.mkv\""},
                           {"isDirectory", "false"}, {"mediaKind", "\"video\""}, {"stableCacheKey", "\"k7\""},
                           {"played", "false"}};

Members with(Members m, const std::string& key, std::optional<std::string> value) {
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (it->first == key) {
      if (value) {
        it->second = *value;
      } else {
        m.erase(it);
      }
      return m;
    }
  }
  if (value) m.emplace_back(key, *value);
  return m;
}

Members plus(Members m, const std::string& key, const std::string& value) {
  m.emplace_back(key, value);
  return m;
}

RemoteMediaEntry required_entry() {
  RemoteMediaEntry e;
  e.id = "7";
  e.name = "Film.mkv";
  e.path = "/m/Film.mkv";
  e.mediaKind = RemoteMediaKind::video;
  e.stableCacheKey = "k7";
  return e;
}

RemoteMediaEntry full_entry() {
  RemoteMediaEntry e = required_entry();
  e.name = "Caf\xC3\xA9 \"quoted\"\\\x1f\t";
  e.sizeBytes = std::numeric_limits<int64_t>::max();
  e.modifiedAt = -1;
  e.serverItemId = "srv";
  e.itemKind = RemoteItemKind::episode;
  e.serverSeriesId = "series";
  e.serverSeasonId = "season";
  e.overview = "line\nline";
  e.year = 1999;
  e.rating = 0.1;
  e.seasonNumber = 2;
  e.episodeNumber = 3;
  e.episodeCount = 10;
  e.unplayedEpisodeCount = 0;
  e.durationMs = std::numeric_limits<int64_t>::min();
  e.resumePositionMs = 5;
  e.played = true;
  e.progressUpdatedAt = 1700000000000;
  e.primaryImagePath = "/img/p";
  e.backdropImagePath = "";
  return e;
}

std::string written(const RemoteMediaEntry& e) {
  std::string out;
  serialize_remote_media_entry(out, e);
  return out;
}

// --- Remote media entry ---------------------------------------------------------------------

TEST(RemoteMediaEntry, OnlyRequiredFieldsWriteEveryKeyWithNulls) {
  const RemoteMediaEntry e = deserialize_remote_media_entry(object_of(kRequired));
  EXPECT_EQ(e, required_entry());
  EXPECT_EQ(written(e),
            R"({"id":"7","name":"Film.mkv","path":"/m/Film.mkv","isDirectory":false,"sizeBytes":null,)"
            R"("modifiedAt":null,"mediaKind":"video","stableCacheKey":"k7","serverItemId":null,"itemKind":null,)"
            R"("serverSeriesId":null,"serverSeasonId":null,"overview":null,"year":null,"rating":null,)"
            R"("seasonNumber":null,"episodeNumber":null,"episodeCount":null,"unplayedEpisodeCount":null,)"
            R"("durationMs":null,"resumePositionMs":null,"played":false,"progressUpdatedAt":null,)"
            R"("primaryImagePath":null,"backdropImagePath":null})");
}

TEST(RemoteMediaEntry, RoundTripKeepsEveryFieldAndEscapesAsJsonDoes) {
  const RemoteMediaEntry e = full_entry();
  const std::string text = written(e);
  EXPECT_NE(text.find(R"("name":"Café \"quoted\"\\\u001f\t")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("rating":0.1,)"), std::string::npos);
  EXPECT_NE(text.find(R"("durationMs":-9223372036854775808,)"), std::string::npos);
  EXPECT_EQ(deserialize_remote_media_entry(text), e);
  EXPECT_EQ(deserialize_remote_media_entry_buffered(json::parse(text)), e);

  // The same members in reverse order read the same.
  const json::Value doc = json::parse(text);
  std::vector<json::Member> reversed(doc.as_object().rbegin(), doc.as_object().rend());
  EXPECT_EQ(deserialize_remote_media_entry(json::write(json::Value::object(reversed))), e);
}

TEST(RemoteMediaEntry, RatingIsWrittenShortestWithAPointAndNonFiniteAsNull) {
  struct Case {
    double rating;
    const char* text;
  };
  const Case cases[] = {{8, "8.0"},
                        {-2, "-2.0"},
                        {0, "0.0"},
                        {0.1, "0.1"},
                        {7.25, "7.25"},
                        {1e300, "1e+300"},
                        {1e-7, "1e-07"},
                        {-0.0, "-0.0"},
                        {9007199254740994.0, "9007199254740994.0"},
                        {1e21, "1e+21"},
                        {std::nan(""), "null"},
                        {std::numeric_limits<double>::infinity(), "null"},
                        {-std::numeric_limits<double>::infinity(), "null"}};
  for (const Case& c : cases) {
    RemoteMediaEntry e = required_entry();
    e.rating = c.rating;
    const std::string text = written(e);
    EXPECT_NE(text.find(std::string("\"rating\":") + c.text + ","), std::string::npos) << c.text << ": " << text;
    const RemoteMediaEntry back = deserialize_remote_media_entry(text);
    if (std::isfinite(c.rating)) {
      EXPECT_EQ(back.rating, c.rating) << c.text;
      EXPECT_EQ(std::signbit(*back.rating), std::signbit(c.rating)) << c.text;
    } else {
      EXPECT_EQ(back.rating, std::nullopt) << c.text;
    }
  }
}

TEST(RemoteMediaEntry, ObjectFormReadsByTheFieldRules) {
  struct Case {
    const char* what;
    Members doc;
    std::function<void(RemoteMediaEntry&)> expect;  // the fields besides the required entry's
    std::string error;                              // else the message
  };
  const auto same = [](RemoteMediaEntry&) {};
  const Case cases[] = {
      {"unknown keys, repeated", plus(plus(kRequired, "x", "{\"a\":[1,{}]}"), "x", "[null]"), same, ""},
      {"name twice", with(kRequired, "name", "\"a\",\"name\":\"a\""), nullptr, "duplicate field `name`"},
      {"no played", with(kRequired, "played", std::nullopt), nullptr, "missing field `played`"},
      {"no id nor path", with(with(kRequired, "path", std::nullopt), "id", std::nullopt), nullptr,
       "missing field `id`"},
      {"path null", with(kRequired, "path", "null"), nullptr, "invalid type: null, expected a string"},
      {"overview null", with(kRequired, "overview", "null"), same, ""},
      {"size -1", with(kRequired, "sizeBytes", "-1"), [](RemoteMediaEntry& e) { e.sizeBytes = -1; }, ""},
      {"size max", with(kRequired, "sizeBytes", "9223372036854775807"),
       [](RemoteMediaEntry& e) { e.sizeBytes = std::numeric_limits<int64_t>::max(); }, ""},
      {"size min", with(kRequired, "sizeBytes", "-9223372036854775808"),
       [](RemoteMediaEntry& e) { e.sizeBytes = std::numeric_limits<int64_t>::min(); }, ""},
      {"size over", with(kRequired, "sizeBytes", "9223372036854775808"), nullptr,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"size beyond u64", with(kRequired, "sizeBytes", "-9223372036854775809"), nullptr,
       "invalid type: floating point `-9223372036854776000.0`, expected i64"},
      {"size 1.0", with(kRequired, "sizeBytes", "1.0"), nullptr, "invalid type: floating point `1.0`, expected i64"},
      {"size 1e3", with(kRequired, "sizeBytes", "1e3"), nullptr, "invalid type: floating point `1000.0`, expected i64"},
      {"size 1E3", with(kRequired, "sizeBytes", "1E3"), nullptr, "invalid type: floating point `1000.0`, expected i64"},
      {"size 1e-7", with(kRequired, "sizeBytes", "1e-7"), nullptr,
       "invalid type: floating point `0.0000001`, expected i64"},
      {"size 1e300", with(kRequired, "sizeBytes", "1e300"), nullptr,
       "invalid type: floating point `1" + std::string(300, '0') + ".0`, expected i64"},
      {"size -0.0", with(kRequired, "sizeBytes", "-0.0"), nullptr, "invalid type: floating point `-0.0`, expected i64"},
      {"size -0", with(kRequired, "sizeBytes", "-0"), [](RemoteMediaEntry& e) { e.sizeBytes = 0; }, ""},
      {"size text", with(kRequired, "sizeBytes", "\"5\""), nullptr, "invalid type: string \"5\", expected i64"},
      {"rating 8", with(kRequired, "rating", "8"), [](RemoteMediaEntry& e) { e.rating = 8.0; }, ""},
      {"rating -3", with(kRequired, "rating", "-3"), [](RemoteMediaEntry& e) { e.rating = -3.0; }, ""},
      {"rating text", with(kRequired, "rating", "\"8\""), nullptr, "invalid type: string \"8\", expected f64"},
      {"kind Video", with(kRequired, "mediaKind", "\"Video\""), nullptr,
       "unknown variant `Video`, expected one of `directory`, `video`, `subtitle`, `other`"},
      {"kind number", with(kRequired, "mediaKind", "1"), nullptr,
       "invalid type: integer `1`, expected enum RemoteMediaKind"},
      {"kind null", with(kRequired, "mediaKind", "null"), nullptr, "invalid type: null, expected enum RemoteMediaKind"},
      {"kind as unit object", with(kRequired, "mediaKind", "{\"subtitle\":null}"),
       [](RemoteMediaEntry& e) { e.mediaKind = RemoteMediaKind::subtitle; }, ""},
      {"kind object of two", with(kRequired, "mediaKind", "{\"video\":null,\"other\":null}"), nullptr,
       "invalid value: map, expected map with a single key"},
      {"kind empty object", with(kRequired, "mediaKind", "{}"), nullptr,
       "invalid value: map, expected map with a single key"},
      {"kind unit with a value", with(kRequired, "mediaKind", "{\"video\":1}"), nullptr,
       "invalid type: integer `1`, expected unit"},
      {"item kind null", with(kRequired, "itemKind", "null"), same, ""},
      {"item kind episode", with(kRequired, "itemKind", "\"episode\""),
       [](RemoteMediaEntry& e) { e.itemKind = RemoteItemKind::episode; }, ""},
      {"item kind Movie", with(kRequired, "itemKind", "\"Movie\""), nullptr,
       "unknown variant `Movie`, expected one of `library`, `folder`, `movie`, `series`, `season`, `episode`"},
      {"played 1", with(kRequired, "played", "1"), nullptr, "invalid type: integer `1`, expected a boolean"},
      {"played text", with(kRequired, "played", "\"true\""), nullptr,
       "invalid type: string \"true\", expected a boolean"},
  };
  for (const Case& c : cases) {
    const std::string text = object_of(c.doc);
    if (c.error.empty()) {
      RemoteMediaEntry expected = required_entry();
      c.expect(expected);
      EXPECT_EQ(deserialize_remote_media_entry(text), expected) << c.what;
      EXPECT_EQ(deserialize_remote_media_entry_buffered(json::parse(text)), expected) << c.what;
    } else {
      EXPECT_EQ(message_of([&] { deserialize_remote_media_entry(text); }), c.error) << c.what;
      EXPECT_EQ(message_of([&] { deserialize_remote_media_entry_buffered(json::parse(text)); }), c.error) << c.what;
    }
  }
}

TEST(RemoteMediaEntry, ArrayFormHoldsAllTwentyFiveValues) {
  const RemoteMediaEntry e = full_entry();
  std::string array = "[";
  const json::Value doc = json::parse(written(e));
  for (const json::Member& m : doc.as_object()) {
    if (array.size() > 1) array += ",";
    array += json::write(m.second);
  }
  EXPECT_EQ(deserialize_remote_media_entry(array + "]"), e);

  const std::string items24 = array.substr(0, array.rfind(','));
  struct Case {
    std::string doc;
    std::string error;
  };
  const Case cases[] = {
      {items24 + "]", "invalid length 24, expected struct RemoteMediaEntry with 25 elements"},
      {"[]", "invalid length 0, expected struct RemoteMediaEntry with 25 elements"},
      {array + ",1]", "invalid length 26, expected 25 elements in sequence"},
      {"null", "invalid type: null, expected struct RemoteMediaEntry"},
      {"\"x\"", "invalid type: string \"x\", expected struct RemoteMediaEntry"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { deserialize_remote_media_entry(c.doc); }), c.error) << c.doc;
  }
}

TEST(RemoteMediaEntry, EveryRequiredFieldIsNeededAndNoOptionalOne) {
  const json::Value full = json::parse(written(full_entry()));
  const std::vector<json::Member>& members = full.as_object();
  ASSERT_EQ(members.size(), 25u);
  const std::set<std::string> required = {"id", "name", "path", "isDirectory", "mediaKind", "stableCacheKey", "played"};
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string& key = members[i].first;
    std::vector<json::Member> without = members;
    without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
    const std::string object = json::write(json::Value::object(without));
    // In the array form the value may not be left out, but an optional one may be null.
    std::vector<json::Value> items;
    for (const json::Member& m : members) items.push_back(m.second);
    items[i] = json::Value::null();
    const std::string array = json::write(json::Value::array(items));
    if (required.count(key)) {
      EXPECT_EQ(message_of([&] { deserialize_remote_media_entry(object); }), "missing field `" + key + "`");
      EXPECT_EQ(message_of([&] { deserialize_remote_media_entry_buffered(json::parse(object)); }),
                "missing field `" + key + "`");
      EXPECT_NE(message_of([&] { deserialize_remote_media_entry(array); }).find("invalid type: null"),
                std::string::npos)
          << key;
    } else {
      const RemoteMediaEntry e = deserialize_remote_media_entry(object);
      EXPECT_EQ(deserialize_remote_media_entry(array), e) << key;
      EXPECT_EQ(json::parse(written(e)).find(key)->kind(), json::Value::Kind::Null) << key;
    }
  }
}

TEST(RemoteMediaEntry, KindAsObjectOfAnEmptyObjectOnlyFromParsedContent) {
  const std::string text = object_of(with(kRequired, "mediaKind", "{\"video\":{}}"));
  EXPECT_EQ(deserialize_remote_media_entry_buffered(json::parse(text)), required_entry());
  EXPECT_EQ(message_of([&] { deserialize_remote_media_entry(text); }), "invalid type: map, expected unit");
}

TEST(RemoteMediaEntry, TextReaderPlacesFailuresAndParsedContentDoesNot) {
  // "played" is missing: noticed at the closing brace, line 3 column 1.
  const std::string text =
      "{\"id\":\"7\",\"name\":\"n\",\"path\":\"/\",\n\"isDirectory\":false,\"mediaKind\":"
      "\"video\",\"stableCacheKey\":\"k\"\n}";
  const json::JsonError missing = failure_of([&] { deserialize_remote_media_entry(text); });
  EXPECT_EQ(missing.message(), "missing field `played`");
  EXPECT_EQ(std::make_pair(missing.line(), missing.column()), std::make_pair(size_t{3}, size_t{1}));

  const std::string bad = object_of(with(kRequired, "isDirectory", "\n  \"no\""));
  const json::JsonError type = failure_of([&] { deserialize_remote_media_entry(bad); });
  EXPECT_EQ(std::make_pair(type.line(), type.column()), std::make_pair(size_t{2}, size_t{3}));
  const json::JsonError parsed = failure_of([&] { deserialize_remote_media_entry_buffered(json::parse(bad)); });
  EXPECT_EQ(parsed.message(), type.message());
  EXPECT_EQ(std::make_pair(parsed.line(), parsed.column()), std::make_pair(size_t{0}, size_t{0}));
}

TEST(RemoteMediaEntry, WholeTextAllowsOnlyWhiteSpaceAfterTheValue) {
  const std::string text = object_of(kRequired);
  EXPECT_EQ(deserialize_remote_media_entry(" \t\r\n" + text + " \n"), required_entry());
  EXPECT_EQ(message_of([&] { deserialize_remote_media_entry(text + " x"); }), "trailing characters");
}

TEST(RemoteMediaEntry, ListsAreArraysOfEntries) {
  const std::vector<RemoteMediaEntry> entries = {required_entry(), full_entry()};
  std::string text;
  serialize_remote_media_entries(text, entries);
  EXPECT_EQ(text, "[" + written(entries[0]) + "," + written(entries[1]) + "]");
  EXPECT_EQ(deserialize_remote_media_entries(text), entries);
  EXPECT_TRUE(deserialize_remote_media_entries(" [] ").empty());
  text.clear();
  serialize_remote_media_entries(text, {});
  EXPECT_EQ(text, "[]");

  const std::string bad = "[" + object_of(kRequired) + "," + object_of(with(kRequired, "id", "1")) + "]";
  EXPECT_EQ(message_of([&] { deserialize_remote_media_entries(bad); }), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(message_of([&] { deserialize_remote_media_entries(object_of(kRequired)); }),
            "invalid type: map, expected a sequence");
}

// --- Operation envelope ---------------------------------------------------------------------

const std::string kTagList =
    "expected one of `testConnection`, `serverIdentity`, `list`, `resolve`, `refresh`, `item`, `episodes`, "
    "`continueWatching`, `image`, `markPlayed`, `report`";

struct OperationCase {
  std::string doc;
  std::optional<Operation> expected;
  std::string error;  // a part of the message, when it fails
};

void check_operations(const std::vector<OperationCase>& cases) {
  for (const OperationCase& c : cases) {
    if (c.expected) {
      try {
        EXPECT_TRUE(deserialize_operation(c.doc) == *c.expected) << c.doc;
      } catch (const json::JsonError& e) {
        ADD_FAILURE() << c.doc << ": " << e.what();
      }
    } else {
      const std::string message = message_of([&] { deserialize_operation(c.doc); });
      EXPECT_NE(message.find(c.error), std::string::npos) << c.doc << ": " << message;
    }
  }
}

TEST(RemoteOperationEnvelope, TagAndMembers) {
  check_operations({
      {R"({"path":"/a","operation":"list"})", op::List{"/a"}, ""},
      {R"({"operation":"list","path":"/a","extra":{"x":[1,{"y":null}]},"extra":2})", op::List{"/a"}, ""},
      {R"({"operation":"list"})", std::nullopt, "missing field `path`"},
      {R"({"operation":"list","path":"/a","path":"/b"})", std::nullopt, "duplicate field `path`"},
      {R"({"operation":"List","path":"/a"})", std::nullopt, "unknown variant `List`, " + kTagList},
      // The tag is known before the rest: a later bad member cannot hide it.
      {R"({"operation":"List","path":5,"operation":"list"})", std::nullopt, "unknown variant `List`"},
      {R"({"operation":"list","path":"/","operation":"list"})", std::nullopt, "duplicate field `operation`"},
      {"{}", std::nullopt, "missing field `operation`"},
      {"[]", std::nullopt, "missing field `operation`"},
      {R"({"operation":5})", std::nullopt, "invalid type: integer `5`, expected variant identifier"},
      {R"([null])", std::nullopt, "invalid type: null, expected variant identifier"},
      {R"("list")", std::nullopt, "invalid type: string \"list\", expected internally tagged enum Operation"},
      {"7", std::nullopt, "invalid type: integer `7`, expected internally tagged enum Operation"},
      {R"(["list","/a"])", op::List{"/a"}, ""},
      {R"(["list"])", std::nullopt, "invalid length 0, expected struct variant Operation::List with 1 element"},
      {R"(["list","a","b"])", std::nullopt, "invalid length 2, expected 1 element in sequence"},
      {R"({"operation":"testConnection","path":1,"x":[]})", op::TestConnection{}, ""},
      {R"({"operation":"serverIdentity"})", op::ServerIdentity{}, ""},
      {R"(["testConnection"])", op::TestConnection{}, ""},
      {R"(["serverIdentity",1])", std::nullopt, "invalid length 1, expected 0 elements in sequence"},
      {" \t\r\n{\"operation\":\"item\",\"id\":\"i\"} \n", op::Item{"i"}, ""},
      {R"({"operation":"item","id":"i"} x)", std::nullopt, "trailing characters"},
      {"", std::nullopt, "EOF while parsing a value"},
      // A syntax error anywhere fails before the unknown tag.
      {R"({"operation":"List","path":[})", std::nullopt, "expected value"},
  });
}

TEST(RemoteOperationEnvelope, VariantFields) {
  const std::string entry = object_of(kRequired);
  const PlaybackReport report{"i", "m", std::nullopt, 60000};
  check_operations({
      {R"({"operation":"episodes","series":"s"})", op::Episodes{"s", std::nullopt}, ""},
      {R"({"operation":"episodes","series":"s","season":null})", op::Episodes{"s", std::nullopt}, ""},
      {R"({"operation":"episodes","season":"t","series":"s"})", op::Episodes{"s", "t"}, ""},
      {R"(["episodes","s"])", std::nullopt,
       "invalid length 1, expected struct variant Operation::Episodes with 2 elements"},
      {R"(["episodes","s",null])", op::Episodes{"s", std::nullopt}, ""},
      {R"(["episodes","s",1])", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"({"operation":"continueWatching","limit":20})", op::ContinueWatching{20}, ""},
      {R"({"operation":"continueWatching","limit":-1})", op::ContinueWatching{-1}, ""},
      {R"({"operation":"continueWatching","limit":20.0})", std::nullopt,
       "invalid type: floating point `20.0`, expected i64"},
      {R"({"operation":"continueWatching","limit":"20"})", std::nullopt, "invalid type: string \"20\", expected i64"},
      {R"({"operation":"continueWatching","limit":9223372036854775808})", std::nullopt,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"operation":"markPlayed","id":"i","played":true})", op::MarkPlayed{"i", true}, ""},
      {R"(["markPlayed","i",false])", op::MarkPlayed{"i", false}, ""},
      {R"({"operation":"markPlayed","id":"i","played":"true"})", std::nullopt,
       "invalid type: string \"true\", expected a boolean"},
      {R"({"operation":"image","path":"/p"})", op::Image{"/p"}, ""},
      {R"(["item"])", std::nullopt, "invalid length 0, expected struct variant Operation::Item with 1 element"},
      {"{\"operation\":\"resolve\",\"entry\":" + entry + ",\"siblings\":[]}", op::Resolve{required_entry(), {}}, ""},
      {"[\"resolve\"," + entry + ",[" + entry + "," + entry + "]]",
       op::Resolve{required_entry(), {required_entry(), required_entry()}}, ""},
      {"{\"operation\":\"resolve\",\"entry\":" + entry + ",\"siblings\":null}", std::nullopt,
       "invalid type: null, expected a sequence"},
      {"{\"operation\":\"resolve\",\"entry\":" + entry + "}", std::nullopt, "missing field `siblings`"},
      {"{\"operation\":\"resolve\",\"entry\":" + object_of(with(kRequired, "mediaKind", "{\"video\":{}}")) +
           ",\"siblings\":[]}",
       op::Resolve{required_entry(), {}}, ""},
      {"{\"operation\":\"refresh\",\"reason\":\"HTTP 401\",\"uri\":\"u\",\"entry\":" + entry + "}",
       op::Refresh{required_entry(), "u", "HTTP 401"}, ""},
      {"[\"refresh\"," + entry + ",\"u\"]", std::nullopt,
       "invalid length 2, expected struct variant Operation::Refresh with 3 elements"},
      {R"({"operation":"report","report":{"itemId":"i","mediaSourceId":"m","durationMs":60000},)"
       R"("event":"Playing","position":5,"paused":false})",
       op::Report{report, "Playing", 5, false}, ""},
      {R"(["report",["i","m",null,60000],"Playing/Stopped",0,true])", op::Report{report, "Playing/Stopped", 0, true},
       ""},
      {R"(["report",["i","m",null,60000],"Playing",0,"true"])", std::nullopt,
       "invalid type: string \"true\", expected a boolean"},
      {R"(["report",["i","m",null,60000],"Playing",0,true,1])", std::nullopt,
       "invalid length 5, expected 4 elements in sequence"},
      {R"({"operation":"report","report":{"itemId":"i"},"event":"e","position":0,"paused":true})", std::nullopt,
       "missing field `mediaSourceId`"},
  });
}

TEST(RemoteOperationEnvelope, ScanFailuresArePlacedAndVariantFailuresAreNot) {
  const json::JsonError tag = failure_of([] { deserialize_operation("{\n  \"operation\": 5}"); });
  EXPECT_EQ(std::make_pair(tag.line(), tag.column()), std::make_pair(size_t{2}, size_t{16}));
  const json::JsonError missing = failure_of([] { deserialize_operation("{\"a\":1\n}"); });
  EXPECT_EQ(std::make_pair(missing.line(), missing.column()), std::make_pair(size_t{2}, size_t{1}));
  const json::JsonError field = failure_of([] { deserialize_operation("{\"operation\":\"list\",\n\"path\":5}"); });
  EXPECT_EQ(field.message(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(std::make_pair(field.line(), field.column()), std::make_pair(size_t{0}, size_t{0}));
}

TEST(RemoteOperationEnvelope, NestingBudgetCountsTheEnvelope) {
  // The envelope and the skipped member together nest `levels` deep.
  const auto nested = [](size_t levels) {
    return R"({"operation":"testConnection","deep":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           "}";
  };
  EXPECT_TRUE(deserialize_operation(nested(127)) == Operation(op::TestConnection{}));
  EXPECT_EQ(message_of([&] { deserialize_operation(nested(128)); }), "recursion limit exceeded");
}

// --- Configuration and credentials ----------------------------------------------------------

const std::string kConfig =
    R"({"id":"s1","baseUrl":"https://media.example","allowInsecureHttp":false,"kind":"jellyfin"})";

TEST(RemoteServerConfig, ReadsByTheFieldRules) {
  const RemoteServerConfig base{"s1", "https://media.example", std::nullopt, false, "jellyfin"};
  struct Case {
    std::string doc;
    std::optional<RemoteServerConfig> expected;
    std::string error;
  };
  RemoteServerConfig smb = base;
  smb.kind = "smb";
  RemoteServerConfig capital = base;
  capital.kind = "Jellyfin";
  RemoteServerConfig named = base;
  named.username = "me";
  const Case cases[] = {
      {kConfig, base, ""},
      {R"({"username":null,)" + kConfig.substr(1), base, ""},
      {R"({"username":"me",)" + kConfig.substr(1), named, ""},
      {R"({"x":{"a":[1,[2]]},)" + kConfig.substr(1), base, ""},
      {R"({"id":"s1","baseUrl":"https://media.example","allowInsecureHttp":false,"kind":"smb"})", smb, ""},
      {R"({"id":"s1","baseUrl":"https://media.example","allowInsecureHttp":false,"kind":"Jellyfin"})", capital, ""},
      {R"(["s1","https://media.example",null,false,"jellyfin"])", base, ""},
      {R"({"id":"s1","baseUrl":"https://media.example","kind":"jellyfin"})", std::nullopt,
       "missing field `allowInsecureHttp`"},
      {R"({"id":"s1","id":"s1","baseUrl":"b","allowInsecureHttp":false,"kind":"k"})", std::nullopt,
       "duplicate field `id`"},
      {R"(["s1","https://media.example",null,false])", std::nullopt,
       "invalid length 4, expected struct RemoteServerConfig with 5 elements"},
      {R"(["s1","https://media.example",null,false,"jellyfin",1])", std::nullopt,
       "invalid length 6, expected 5 elements in sequence"},
      {R"({"id":"s1","baseUrl":null,"allowInsecureHttp":false,"kind":"k"})", std::nullopt,
       "invalid type: null, expected a string"},
      {R"({"id":"s1","baseUrl":"b","allowInsecureHttp":"yes","kind":"k"})", std::nullopt,
       "invalid type: string, expected a boolean"},
      {kConfig + "x", std::nullopt, "trailing characters"},
  };
  for (const Case& c : cases) {
    if (c.expected) {
      EXPECT_EQ(deserialize_remote_server_config(c.doc), *c.expected) << c.doc;
    } else {
      EXPECT_EQ(message_of([&] { deserialize_remote_server_config(c.doc); }), c.error) << c.doc;
    }
  }
  // Each required field left out, the others given.
  for (const char* key : {"id", "baseUrl", "allowInsecureHttp", "kind"}) {
    std::vector<json::Member> members = json::parse(kConfig).as_object();
    std::erase_if(members, [&](const json::Member& m) { return m.first == key; });
    const std::string doc = json::write(json::Value::object(members));
    EXPECT_EQ(message_of([&] { deserialize_remote_server_config(doc); }), std::string("missing field `") + key + "`");
  }
}

TEST(RemoteCredentials, ReadsByTheFieldRules) {
  struct Case {
    std::string doc;
    std::optional<RemoteCredentials> expected;
    std::string error;
  };
  RemoteCredentials empty_token;
  empty_token.token = "";
  RemoteCredentials later;
  later.folderPasswords = {{"/a", "second"}, {"/b", "x"}};
  RemoteCredentials all{"u", "p", "t", {{"/f", "fp"}}, "uid"};
  const Case cases[] = {
      {"{}", RemoteCredentials{}, ""},
      {R"({"token":""})", empty_token, ""},
      {R"({"folderPasswords":{"/a":"first","/b":"x","/a":"second"}})", later, ""},
      {R"({"skip":{"n":[{"m":[]}]},"username":"u","password":"p","token":"t","folderPasswords":{"/f":"fp"},)"
       R"("mediaServerUserId":"uid"})",
       all, ""},
      {R"(["u","p","t",{"/f":"fp"},"uid"])", all, ""},
      {"", std::nullopt, "EOF while parsing a value"},
      {R"({"folderPasswords":null})", std::nullopt, "invalid type: null, expected a map"},
      {R"({"folderPasswords":{"/a":5}})", std::nullopt, "invalid type: integer, expected a string"},
      {R"({"token":1.5})", std::nullopt, "invalid type: floating point, expected a string"},
      {R"({"password":true})", std::nullopt, "invalid type: boolean, expected a string"},
      {R"({"mediaServerUserId":"u","username":"x","username":null})", std::nullopt, "duplicate field `username`"},
      {R"({"token":"a","token":"a"})", std::nullopt, "duplicate field `token`"},
      {R"(["u","p","t",{}])", std::nullopt, "invalid length 4, expected struct RemoteCredentials with 5 elements"},
      {"null", std::nullopt, "invalid type: null, expected struct RemoteCredentials"},
  };
  for (const Case& c : cases) {
    if (c.expected) {
      EXPECT_EQ(deserialize_remote_credentials(c.doc), *c.expected) << c.doc;
    } else {
      EXPECT_EQ(message_of([&] { deserialize_remote_credentials(c.doc); }), c.error) << c.doc;
    }
  }
}

TEST(RemoteCredentials, WriterGivesEveryKeyInOrderAndReadsBack) {
  RemoteCredentials token_only;
  token_only.token = "t";
  std::string out;
  serialize_remote_credentials(out, token_only);
  EXPECT_EQ(out, R"({"username":null,"password":null,"token":"t","folderPasswords":{},"mediaServerUserId":null})");
  EXPECT_EQ(deserialize_remote_credentials(out), token_only);

  const RemoteCredentials all{"u\xC3\xA9", "a\"b\nc", std::nullopt, {{"/x", "1"}, {"/y\\", "\x01"}}, "id"};
  out.clear();
  serialize_remote_credentials(out, all);
  EXPECT_EQ(out,
            "{\"username\":\"u\xC3\xA9\",\"password\":\"a\\\"b\\nc\",\"token\":null,"
            "\"folderPasswords\":{\"/x\":\"1\",\"/y\\\\\":\"\\u0001\"},\"mediaServerUserId\":\"id\"}");
  EXPECT_EQ(deserialize_remote_credentials(out), all);
}

TEST(RemoteCredentials, NoFailureCarriesDocumentText) {
  const std::string marker = "Zq7Secret";
  const std::string number = "918273645";
  const std::vector<std::string> credentials = {
      "\"" + marker + "\"",
      number,
      "{\"token\":\"" + marker,
      "{\"token\":\"" + marker + "\\q\"}",
      "{\"token\":" + number + "}",
      "{\"token\":" + number + ".5}",
      "{\"token\":[\"" + marker + "\"]}",
      "{\"password\":true,\"" + marker + "\":1}",
      "{\"folderPasswords\":{\"" + marker + "\":" + number + "}}",
      "{\"folderPasswords\":{\"/a\":\"" + marker + "\",\"/b\":false}}",
      "{\"folderPasswords\":\"" + marker + "\"}",
      "[\"" + marker + "\",\"" + marker + "\"]",
      "[null,null,null,{},\"" + marker + "\",\"" + marker + "\"]",
      "{\"token\":\"" + marker + "\"} " + marker,
      "{\"username\":\"" + marker + "\",\"username\":\"" + marker + "\"}",
  };
  for (const std::string& doc : credentials) {
    const json::JsonError e = failure_of([&] { deserialize_remote_credentials(doc); });
    EXPECT_EQ(std::string(e.what()).find(marker), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find(number), std::string::npos) << e.what();
  }
  const std::vector<std::string> configs = {
      "\"" + marker + "\"",
      "{\"id\":\"" + marker + "\",\"baseUrl\":\"" + marker + "\",\"allowInsecureHttp\":\"" + marker + "\"}",
      "{\"id\":\"" + marker + "\",\"baseUrl\":" + number + "}",
      "{\"id\":\"a\",\"baseUrl\":\"b\",\"allowInsecureHttp\":false,\"kind\":{\"" + marker + "\":1}}",
      "{\"id\":\"a\",\"baseUrl\":\"b\",\"allowInsecureHttp\":" + number + ",\"kind\":\"k\"}",
      "{\"id\":\"a\",\"baseUrl\":\"b\",\"allowInsecureHttp\":" + number + "e2,\"kind\":\"k\"}",
      "{\"id\":\"" + marker + "\"}",
      "[\"" + marker + "\",\"" + marker + "\",null,true]",
      "[\"" + marker + "\",\"" + marker + "\",null,true,\"k\",\"" + marker + "\"]",
      "{\"id\":\"" + marker + "\u0001\"}",
  };
  for (const std::string& doc : configs) {
    const json::JsonError e = failure_of([&] { deserialize_remote_server_config(doc); });
    EXPECT_EQ(std::string(e.what()).find(marker), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find(number), std::string::npos) << e.what();
  }
}

// --- Playback report, resolve reply, subtitle service file ---------------------------------

TEST(RemotePlaybackReport, WriterLeavesOutAnAbsentDuration) {
  struct Case {
    PlaybackReport report;
    std::string text;
  };
  const Case cases[] = {
      {{"i", "m", std::nullopt, std::nullopt}, R"({"itemId":"i","mediaSourceId":"m","playSessionId":null})"},
      {{"i", "m", "s", 0}, R"({"itemId":"i","mediaSourceId":"m","playSessionId":"s","durationMs":0})"},
      {{"i\"", "m", std::nullopt, -3}, R"({"itemId":"i\"","mediaSourceId":"m","playSessionId":null,"durationMs":-3})"},
  };
  for (const Case& c : cases) {
    std::string out;
    serialize_playback_report(out, c.report);
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(deserialize_playback_report(json::parse(out)), c.report) << out;
  }
}

TEST(RemotePlaybackReport, ReaderTable) {
  struct Case {
    std::string doc;
    std::optional<PlaybackReport> expected;
    std::string error;
  };
  const PlaybackReport bare{"i", "m", std::nullopt, std::nullopt};
  const Case cases[] = {
      {R"({"itemId":"i","mediaSourceId":"m"})", bare, ""},
      {R"({"itemId":"i","mediaSourceId":"m","extra":5})", bare, ""},
      {R"({"itemId":"i","mediaSourceId":"m","playSessionId":null,"durationMs":null})", bare, ""},
      {R"({"itemId":"i","mediaSourceId":"m","durationMs":-5})", PlaybackReport{"i", "m", std::nullopt, -5}, ""},
      {R"({"itemId":"i"})", std::nullopt, "missing field `mediaSourceId`"},
      {R"({"mediaSourceId":"m"})", std::nullopt, "missing field `itemId`"},
      {R"({"itemId":"i","mediaSourceId":"m","durationMs":1.5})", std::nullopt,
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"itemId":"i","mediaSourceId":"m","durationMs":"5"})", std::nullopt,
       "invalid type: string \"5\", expected i64"},
      {R"({"itemId":"i","mediaSourceId":"m","durationMs":true})", std::nullopt,
       "invalid type: boolean `true`, expected i64"},
      {R"({"itemId":"i","mediaSourceId":"m","durationMs":9223372036854775808})", std::nullopt,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"itemId":"i","itemId":"i","mediaSourceId":"m"})", std::nullopt, "duplicate field `itemId`"},
      {R"(["i","m",null])", bare, ""},
      {R"(["i","m","s",7])", PlaybackReport{"i", "m", "s", 7}, ""},
      {R"(["i","m"])", std::nullopt, "invalid length 2, expected struct PlaybackReport with 4 elements"},
      {R"(["i","m",null,1,2])", std::nullopt, "invalid length 5, expected 4 elements in sequence"},
      {R"("i")", std::nullopt, "invalid type: string \"i\", expected struct PlaybackReport"},
  };
  for (const Case& c : cases) {
    if (c.expected) {
      EXPECT_EQ(deserialize_playback_report(json::parse(c.doc)), *c.expected) << c.doc;
    } else {
      const json::JsonError e = failure_of([&] { deserialize_playback_report(json::parse(c.doc)); });
      EXPECT_EQ(e.message(), c.error) << c.doc;
      EXPECT_EQ(e.line(), 0u) << c.doc;
    }
  }
}

TEST(RemotePlaybackReport, FieldIndexByExactKey) {
  const std::pair<const char*, int> cases[] = {{"itemId", 0},     {"mediaSourceId", 1}, {"playSessionId", 2},
                                               {"durationMs", 3}, {"itemid", 4},        {"", 4},
                                               {"durationMs ", 4}};
  for (const auto& [key, index] : cases) EXPECT_EQ(playback_report_field(key), index) << key;
}

TEST(RemoteResolveReply, MembersInOrderAndSegmentsOnlyWhenThereAreSome) {
  ResolveReply reply;
  reply.entry = required_entry();
  reply.source = {"https://h/v.mkv", {}, "k7"};
  std::string out;
  serialize_resolve_reply(out, reply);
  EXPECT_EQ(out, "{\"entry\":" + written(reply.entry) +
                     R"(,"source":{"uri":"https://h/v.mkv","headers":{},"cacheKey":"k7"},"siblingSubtitles":[],)"
                     R"("report":null})");

  reply.source.headers = {{"authorization", "Bearer \"x\""}, {"x-a", "1"}};
  reply.siblingSubtitles = {{"s1", "Film.en.srt", {"https://h/s.srt", {}, "ks"}}};
  reply.report = PlaybackReport{"i", "m", "p", std::nullopt};
  reply.segments = {{MediaSegmentKind::Intro, 0, 90000, MediaSegmentSource::Jellyfin, false},
                    {MediaSegmentKind::Credits, 5000000, 5400000, MediaSegmentSource::Plex, true}};
  out.clear();
  serialize_resolve_reply(out, reply);
  EXPECT_EQ(out, "{\"entry\":" + written(reply.entry) +
                     R"(,"source":{"uri":"https://h/v.mkv","headers":{"authorization":"Bearer \"x\"","x-a":"1"},)"
                     R"("cacheKey":"k7"},"siblingSubtitles":[{"id":"s1","name":"Film.en.srt","source":)"
                     R"({"uri":"https://h/s.srt","headers":{},"cacheKey":"ks"}}],)"
                     R"("report":{"itemId":"i","mediaSourceId":"m","playSessionId":"p"},)"
                     R"("segments":[{"kind":"intro","startMs":0,"endMs":90000,"source":"jellyfin",)"
                     R"("finalSegment":false},{"kind":"credits","startMs":5000000,"endMs":5400000,)"
                     R"("source":"plex","finalSegment":true}]})");
}

TEST(RemoteResolveReply, SegmentMemberWriters) {
  std::string out;
  serialize_segment_kind(out, "kind", MediaSegmentKind::Credits, true);
  serialize_segment_source(out, "source", MediaSegmentSource::Chapter);
  serialize_segment_source(out, "s", MediaSegmentSource::Emby);
  EXPECT_EQ(out, R"("kind":"credits","source":"chapter","s":"emby")");
  out.clear();
  serialize_media_segment(out, {MediaSegmentKind::Intro, -1, 2, MediaSegmentSource::Chapter, false});
  EXPECT_EQ(out, R"({"kind":"intro","startMs":-1,"endMs":2,"source":"chapter","finalSegment":false})");
}

TEST(RemoteAssrtFile, ReaderTable) {
  struct Case {
    std::string doc;
    std::optional<AssrtFile> expected;
    std::string error;
  };
  const AssrtFile bare{"a.srt", std::nullopt};
  const Case cases[] = {
      {R"({"f":"a.srt"})", bare, ""},
      {R"({"f":"a.srt","url":null})", bare, ""},
      {R"({"url":"https://x/a","size":5,"f":"a.srt"})", AssrtFile{"a.srt", "https://x/a"}, ""},
      {R"({"url":"u"})", std::nullopt, "missing field `f`"},
      {R"({"f":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"f":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"f":"a","url":"u","url":"u"})", std::nullopt, "duplicate field `url`"},
      {R"(["a.srt",null])", bare, ""},
      {R"(["a.srt"])", std::nullopt, "invalid length 1, expected struct AssrtFile with 2 elements"},
      {R"(["a.srt",null,null])", std::nullopt, "invalid length 3, expected 2 elements in sequence"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected struct AssrtFile"},
  };
  for (const Case& c : cases) {
    if (c.expected) {
      EXPECT_EQ(deserialize_assrt_file(json::parse(c.doc)), *c.expected) << c.doc;
    } else {
      EXPECT_EQ(message_of([&] { deserialize_assrt_file(json::parse(c.doc)); }), c.error) << c.doc;
    }
  }
}

}  // namespace
}  // namespace zandrel::remote
