// The online subtitle documents and provider replies: what reads as what, what refuses the
// whole document, what the match writer writes, and the matches the provider records give.
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

#include "zandrel/remote_sources/online_subtitles/models.h"

namespace zandrel::remote::subtitles {
namespace {

// A reader's table: each body reads as `want`, or (no `want`) is refused with `refusal`.
template <class T>
struct Case {
  std::string body;
  std::optional<T> want;
};

template <class T, class Read>
void check_table(const std::vector<Case<T>>& cases, Read read, SourcesErrorKind refusal) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Outcome<T> got = read(c.body);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << to_string(got.error());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, refusal);
      EXPECT_EQ(got.error().status, 0);
    }
  }
}

constexpr auto kHost = SourcesErrorKind::InvalidConfiguration;
constexpr auto kReply = SourcesErrorKind::InvalidResponse;

// ---- the host's documents ----

TEST(SubtitleHostDocuments, CredentialsTable) {
  const std::vector<Case<Credentials>> cases = {
      {R"({"key":"k"})", Credentials{"k", std::nullopt}},
      {R"({"key":"k","bearer":null})", Credentials{"k", std::nullopt}},
      {R"({"bearer":"b","key":"","extra":{"a":[1,{"b":null}]}})", Credentials{"", "b"}},
      {" \t\r\n{\"key\":\"k\"}\n ", Credentials{"k", std::nullopt}},
      {R"(["k",null])", Credentials{"k", std::nullopt}},
      {R"(["k","b"])", Credentials{"k", "b"}},
      {R"({"\u006bey":"k"})", Credentials{"k", std::nullopt}},
      {R"({})", std::nullopt},
      {R"({"key":null})", std::nullopt},
      {R"({"Key":"k"})", std::nullopt},
      {R"({"key":"k","key":"k"})", std::nullopt},
      {R"({"key":5})", std::nullopt},
      {R"({"key":"k","bearer":true})", std::nullopt},
      {R"(["k"])", std::nullopt},
      {R"(["k",null,null])", std::nullopt},
      {R"({"key":"k"} {})", std::nullopt},
      {R"({"key":"k"}x)", std::nullopt},
      {R"({"key":"k","other":[1,})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"("k")", std::nullopt},
      {"", std::nullopt},
  };
  check_table<Credentials>(cases, deserialize_subtitle_credentials, kHost);
}

TEST(SubtitleHostDocuments, QueryTable) {
  const Query title_only{"Film", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  const std::vector<Case<Query>> cases = {
      {R"({"title":"Film"})", title_only},
      {R"({"title":""})", Query{}},
      {R"({"\u0074itle":"Film"})", title_only},
      {R"({"title":"Film","tmdbId":603,"season":0,"episode":4294967295,"language":"zh-Hant","movieHash":"8E245D9679D31E12"})",
       Query{"Film", 603, 0, 4294967295u, "zh-Hant", "8E245D9679D31E12"}},
      {R"({"title":"Film","tmdbId":18446744073709551615})",
       Query{"Film", std::numeric_limits<uint64_t>::max(), std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"title":"Film","tmdbId":null,"season":null,"episode":null,"language":null,"movieHash":null})", title_only},
      {R"({"TmdbId":"x","title":"Film"})", title_only},
      {R"(["Film",null,null,null,null,null])", title_only},
      {R"(["Film",1,2,3,"en","h"])", Query{"Film", 1, 2, 3, "en", "h"}},
      {R"({"title":"Film","tmdbId":603.0})", std::nullopt},
      {R"({"title":"Film","tmdbId":6e2})", std::nullopt},
      {R"({"title":"Film","tmdbId":"603"})", std::nullopt},
      {R"({"title":"Film","tmdbId":-1})", std::nullopt},
      {R"({"title":"Film","tmdbId":18446744073709551616})", std::nullopt},
      {R"({"title":"Film","season":4294967296})", std::nullopt},
      {R"({"title":null})", std::nullopt},
      {R"({"tmdbId":603})", std::nullopt},
      {R"({"title":"Film","title":"Film"})", std::nullopt},
      {R"({"title":"Film","language":7})", std::nullopt},
      {R"(["Film",null,null,null,null])", std::nullopt},
      {R"(["Film",null,null,null,null,null,null])", std::nullopt},
  };
  check_table<Query>(cases, deserialize_subtitle_query, kHost);
}

TEST(SubtitleHostDocuments, MatchTable) {
  const Match bare{7, "a.srt", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt};
  const std::vector<Case<Match>> cases = {
      {R"({"id":7,"name":"a.srt","exact":false})", bare},
      {R"({"id":7,"name":"a.srt","language":null,"format":null,"exact":false,"rating":null,"downloads":null})", bare},
      {R"({"downloads":9,"rating":8,"exact":true,"format":"srt","language":"en","name":"a.srt","id":7})",
       Match{7, "a.srt", "en", "srt", true, 8.0, 9}},
      {R"({"id":7,"name":"a.srt","exact":false,"rating":-2.5e-3})",
       Match{7, "a.srt", std::nullopt, std::nullopt, false, -2.5e-3, std::nullopt}},
      {R"([7,"a.srt",null,null,false,null,null])", bare},
      {R"({"id":0,"name":"","exact":false})", Match{}},
      {R"({"id":7,"name":"a.srt"})", std::nullopt},
      {R"({"id":7,"name":"a.srt","exact":null})", std::nullopt},
      {R"({"id":7,"name":"a.srt","exact":1})", std::nullopt},
      {R"({"id":7,"name":"a.srt","exact":"true"})", std::nullopt},
      {R"({"name":"a.srt","exact":false})", std::nullopt},
      {R"({"id":7,"exact":false})", std::nullopt},
      {R"({"id":7.5,"name":"a.srt","exact":false})", std::nullopt},
      {R"({"id":7,"name":"a.srt","exact":false,"rating":"8"})", std::nullopt},
      {R"({"id":7,"name":"a.srt","exact":false,"downloads":1.0})", std::nullopt},
      {R"([7,"a.srt",null,null,false,null])", std::nullopt},
      {R"([7,"a.srt",null,null,false,null,null,null])", std::nullopt},
  };
  check_table<Match>(cases, deserialize_subtitle_match, kHost);
}

// ---- the match writer ----

TEST(SubtitleMatchWriter, WritesEveryKeyInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct WriteCase {
    Match match;
    const char* want;
  };
  const std::vector<WriteCase> cases = {
      {Match{7, "a.srt", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt},
       R"({"id":7,"name":"a.srt","language":null,"format":null,"exact":false,"rating":null,"downloads":null})"},
      {Match{18446744073709551615u, "x", "en", "srt", true, 8.0, 18446744073709551615u},
       R"({"id":18446744073709551615,"name":"x","language":"en","format":"srt","exact":true,"rating":8.0,)"
       R"("downloads":18446744073709551615})"},
      {Match{1, "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f 字", std::nullopt, std::nullopt, false, 0.1, 0},
       "{\"id\":1,\"name\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f 字\",\"language\":null,"
       "\"format\":null,\"exact\":false,\"rating\":0.1,\"downloads\":0}"},
      {Match{1, "", std::nullopt, std::nullopt, false, -3.0, std::nullopt},
       R"({"id":1,"name":"","language":null,"format":null,"exact":false,"rating":-3.0,"downloads":null})"},
      {Match{1, "", std::nullopt, std::nullopt, false, nan, std::nullopt},
       R"({"id":1,"name":"","language":null,"format":null,"exact":false,"rating":null,"downloads":null})"},
      {Match{1, "", std::nullopt, std::nullopt, false, -inf, std::nullopt},
       R"({"id":1,"name":"","language":null,"format":null,"exact":false,"rating":null,"downloads":null})"},
  };
  for (const auto& c : cases) {
    std::string out = "prefix";
    serialize_subtitle_match(out, c.match);
    EXPECT_EQ(out, std::string("prefix") + c.want);
  }
}

TEST(SubtitleMatchWriter, ListsReadBackEqual) {
  EXPECT_EQ(serialize_subtitle_match_list(std::vector<Match>{}), "[]");
  const std::vector<Match> matches = {
      Match{1, "a", "zh-Hans", "ass", true, 1.0 / 3.0, 5},
      Match{2, "b\n", std::nullopt, std::nullopt, false, 1e300, std::nullopt},
      Match{3, "c", std::nullopt, std::nullopt, false, std::numeric_limits<double>::quiet_NaN(), 1},
      Match{4, "d", "en", std::nullopt, false, 5e-324, std::nullopt},
  };
  const std::string list = serialize_subtitle_match_list(matches);
  EXPECT_EQ(list.find_first_of(" \t\r"), std::string::npos) << list;
  ASSERT_EQ(list.front(), '[');
  // Each record read back on its own: equal, except that a rating that is not finite is absent.
  const json::Value parsed = json::parse(list);
  ASSERT_EQ(parsed.as_array().size(), matches.size());
  for (size_t i = 0; i < matches.size(); ++i) {
    Match want = matches[i];
    if (want.rating && !std::isfinite(*want.rating)) want.rating.reset();
    const auto back = deserialize_subtitle_match(json::write(parsed.as_array()[i]));
    ASSERT_TRUE(back.ok()) << i;
    EXPECT_EQ(*back, want) << i;
  }
}

// ---- OpenSubtitles ----

TEST(OpenSubtitlesModels, SearchRepliesTable) {
  const OpenFile f1{11, "Movie.SRT"};
  const std::vector<Case<OpenSearch>> cases = {
      {R"({"data":[]})", OpenSearch{}},
      {R"({"total_count":1,"data":[{"id":"9","type":"subtitle","attributes":{"language":"en","moviehash_match":true,)"
       R"("ratings":8,"download_count":42,"files":[{"file_id":11,"file_name":"Movie.SRT","cd_number":1}],)"
       R"("uploader":{"name":null}}}]})",
       OpenSearch{{OpenItem{OpenAttributes{"en", true, 8.0, 42, {f1}}}}}},
      {R"({"data":[{"attributes":{"files":[]}}]})", OpenSearch{{OpenItem{}}}},
      {R"({"data":[{"attributes":{"language":null,"ratings":null,"download_count":null,"files":[[11,"Movie.SRT"]]}}]})",
       OpenSearch{{OpenItem{OpenAttributes{std::nullopt, false, std::nullopt, std::nullopt, {f1}}}}}},
      {R"([[[[null,false,null,null,[]]]]])", OpenSearch{{OpenItem{}}}},
      {"\n{\"data\":[]}\n", OpenSearch{}},
      {R"({})", std::nullopt},
      {R"({"data":null})", std::nullopt},
      {R"({"data":{}})", std::nullopt},
      {R"({"data":[],"data":[]})", std::nullopt},
      {R"({"data":[null]})", std::nullopt},
      {R"({"data":[{}]})", std::nullopt},
      {R"({"data":[{"attributes":{}}]})", std::nullopt},
      {R"({"data":[{"attributes":{"files":null}}]})", std::nullopt},
      {R"({"data":[{"attributes":{"moviehash_match":null,"files":[]}}]})", std::nullopt},
      {R"({"data":[{"attributes":{"moviehash_match":0,"files":[]}}]})", std::nullopt},
      {R"({"data":[{"attributes":{"download_count":-1,"files":[]}}]})", std::nullopt},
      {R"({"data":[{"attributes":{"download_count":12.0,"files":[]}}]})", std::nullopt},
      {R"({"data":[{"attributes":{"ratings":"8","files":[]}}]})", std::nullopt},
      {R"({"data":[{"attributes":{"files":[{"file_id":"11","file_name":"a"}]}}]})", std::nullopt},
      {R"({"data":[{"attributes":{"files":[{"file_id":11,"file_name":null}]}}]})", std::nullopt},
      {R"({"data":[{"attributes":{"files":[{"file_name":"a"}]}}]})", std::nullopt},
      {R"({"data":[{"attributes":{"files":[{"file_id":11}]}}]})", std::nullopt},
      {R"({"data":[{"attributes":{"files":[[11]]}}]})", std::nullopt},
      {R"({"data":[{"attributes":[null,false,null,null]}]})", std::nullopt},
      {R"({"data":[[{"files":[]},null]]})", std::nullopt},
      {R"({"data":[]}])", std::nullopt},
  };
  check_table<OpenSearch>(
      cases, [](std::string_view b) { return deserialize_open_search(b); }, kReply);
}

TEST(OpenSubtitlesModels, DownloadRepliesTable) {
  const std::vector<Case<OpenDownload>> cases = {
      {R"({"link":"https://h/f.srt"})", OpenDownload{"https://h/f.srt", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"link":"https://h/f","file_name":"f.srt","requests":3,"remaining":0,"message":"x",)"
       R"("reset_time":"23 hours","reset_time_utc":"2026-12-21T00:00:00.000Z"})",
       OpenDownload{"https://h/f", "f.srt", 0, "2026-12-21T00:00:00.000Z"}},
      {R"({"link":"l","remaining":4294967295})", OpenDownload{"l", std::nullopt, 4294967295u, std::nullopt}},
      {R"(["l",null,null,null])", OpenDownload{"l", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"file_name":"f.srt"})", std::nullopt},
      {R"({"link":null})", std::nullopt},
      {R"({"link":"l","remaining":-1})", std::nullopt},
      {R"({"link":"l","remaining":4294967296})", std::nullopt},
      {R"({"link":"l","reset_time_utc":0})", std::nullopt},
      {R"(["l",null,null])", std::nullopt},
      {R"({"link":"l"}{"link":"l"})", std::nullopt},
  };
  check_table<OpenDownload>(
      cases, [](std::string_view b) { return deserialize_open_download(b); }, kReply);
}

// The whole reply is read before any match is made, so a bad hit past the cap still fails.
TEST(OpenSubtitlesModels, MatchesOfASearch) {
  std::string body = R"({"data":[)";
  for (int hit = 0; hit < 60; ++hit) {
    if (hit) body += ',';
    body += R"({"attributes":{"language":"l)" + std::to_string(hit) + R"(","files":[)";
    body += R"({"file_id":)" + std::to_string(hit * 2 + 1) + R"(,"file_name":"a.srt"},)";
    body += R"({"file_id":)" + std::to_string(hit * 2 + 2) + R"(,"file_name":"b.ass"}]}})";
  }
  const auto sixty = deserialize_open_search(body + "]}");
  ASSERT_TRUE(sixty.ok());
  const std::vector<Match> matches = open_search_matches(*sixty);
  ASSERT_EQ(matches.size(), 100u);
  for (size_t i = 0; i < matches.size(); ++i) {
    EXPECT_EQ(matches[i].id, i + 1);
    EXPECT_EQ(matches[i].language, "l" + std::to_string(i / 2));
  }
  EXPECT_FALSE(deserialize_open_search(body + R"(,{"attributes":{"files":[{"file_id":-1,"file_name":"x"}]}}]})").ok());
  EXPECT_TRUE(open_search_matches(OpenSearch{}).empty());

  // A hit without files gives nothing; the rest of a hit's fields go to each of its files.
  const auto mixed = deserialize_open_search(
      R"({"data":[{"attributes":{"files":[]}},{"attributes":{"moviehash_match":true,"ratings":6.5,)"
      R"("download_count":3,"files":[{"file_id":5,"file_name":"Movie.SRT"},{"file_id":0,"file_name":"movie.sub"}]}}]})");
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(open_search_matches(*mixed),
            (std::vector<Match>{Match{5, "Movie.SRT", std::nullopt, "srt", true, 6.5, 3},
                                Match{0, "movie.sub", std::nullopt, std::nullopt, true, 6.5, 3}}));
}

TEST(OpenSubtitlesModels, FormatOfTheFileName) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Movie.SRT", "srt"}, {"a.b.Ass", "ass"},   {"x.ssa", "ssa"},       {"x.vtt", "vtt"},
      {"movie.sub", {}},    {"no extension", {}}, {"ends in a dot.", {}}, {"srt", {}},
      {".srt", "srt"},      {"a.srt.zip", {}},    {"a.SRT ", {}},         {"", {}},
  };
  for (const auto& [name, want] : cases) {
    const auto got = open_search_matches(OpenSearch{{OpenItem{OpenAttributes{{}, false, {}, {}, {{1, name}}}}}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].format, want) << name;
  }
}

// The nested readers read parsed content, throw on a fault and leave the value as it was.
TEST(OpenSubtitlesModels, NestedReadersOfParsedContent) {
  const json::Value files = json::parse(R"([{"file_id":1,"file_name":"a"},[2,"b"]])");
  const json::Value copy = files;
  EXPECT_EQ(read_open_file_list(files), (std::vector<OpenFile>{{1, "a"}, {2, "b"}}));
  EXPECT_EQ(files, copy);
  EXPECT_EQ(deserialize_open_file(files.as_array()[1]), (OpenFile{2, "b"}));
  EXPECT_EQ(deserialize_open_attributes(json::parse(R"({"files":[]})")), OpenAttributes{});
  EXPECT_EQ(read_open_item_list(json::parse(R"([{"attributes":{"files":[]}}])")), std::vector<OpenItem>{OpenItem{}});
  EXPECT_THROW(read_open_file_list(json::parse(R"([{"file_id":1,"file_name":"a"},null])")), json::JsonError);
  EXPECT_THROW(deserialize_open_item(json::parse(R"({"attributes":null})")), json::JsonError);
  EXPECT_THROW(deserialize_open_download(json::parse(R"({"link":"l","link":"l"})")), json::JsonError);
}

// ---- Assrt ----

TEST(AssrtModels, StatusAndQuotaTables) {
  const std::vector<Case<AssrtStatus>> statuses = {
      {R"({"status":0})", AssrtStatus{0}},
      {R"({"status":30900,"errmsg":"limit","sub":{"subs":null}})", AssrtStatus{30900}},
      {R"({"status":-2147483648})", AssrtStatus{-2147483648}},
      {R"([2147483647])", AssrtStatus{2147483647}},
      {R"({"status":2147483648})", std::nullopt},
      {R"({"status":"0"})", std::nullopt},
      {R"({"status":0.5})", std::nullopt},
      {R"({"status":0e0})", std::nullopt},
      {R"({"status":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(<html>502</html>)", std::nullopt},
  };
  check_table<AssrtStatus>(
      statuses, [](std::string_view b) { return deserialize_assrt_status(b); }, kReply);

  const std::vector<Case<AssrtQuota>> quotas = {
      {R"({"status":0,"user":{"quota":30,"name":"u"}})", AssrtQuota{0, AssrtUser{30}}},
      {R"({"status":0,"user":{"quota":0}})", AssrtQuota{0, AssrtUser{0}}},
      {R"({"status":0})", AssrtQuota{0, std::nullopt}},
      {R"({"status":1,"user":null})", AssrtQuota{1, std::nullopt}},
      {R"([0,[4294967295]])", AssrtQuota{0, AssrtUser{4294967295u}}},
      {R"({"status":0,"user":{}})", std::nullopt},
      {R"({"status":0,"user":{"quota":-1}})", std::nullopt},
      {R"({"status":0,"user":{"quota":4294967296}})", std::nullopt},
      {R"({"status":0,"user":{"quota":null}})", std::nullopt},
      {R"({"status":0,"user":"u"})", std::nullopt},
      {R"({"user":{"quota":1}})", std::nullopt},
      {R"([0])", std::nullopt},
  };
  check_table<AssrtQuota>(
      quotas, [](std::string_view b) { return deserialize_assrt_quota(b); }, kReply);
}

TEST(AssrtModels, ResponseTable) {
  const AssrtItem only_id{.id = 5};
  AssrtItem full{.id = 6,
                 .native_name = "中文名",
                 .filename = "a.zip",
                 .subtype = "ASS",
                 .vote_score = 8.0,
                 .down_count = 12,
                 .lang = AssrtLanguage{{{"langchs", true}, {"langen", false}, {"other", true}}},
                 .url = "https://h/a.zip",
                 .filelist = {AssrtFile{"a.ass", "https://h/a.ass"}, AssrtFile{"b.srt", std::nullopt}}};
  const std::vector<Case<AssrtResponse>> cases = {
      {R"({"status":0})", AssrtResponse{0, std::nullopt}},
      {R"({"status":0,"sub":null})", AssrtResponse{0, std::nullopt}},
      {R"({"status":0,"sub":{"subs":[]}})", AssrtResponse{0, AssrtResults{}}},
      {R"({"status":0,"sub":{"action":"search","keyword":"x","subs":[{"id":5,"lang":null,"videoname":[1]}]}})",
       AssrtResponse{0, AssrtResults{{only_id}}}},
      {R"({"status":0,"sub":{"subs":[{"id":6,"native_name":"中文名","filename":"a.zip","subtype":"ASS",)"
       R"("vote_score":8,"down_count":12,"lang":{"desc":"简","langlist":{"langchs":true,"langen":false,"other":true}},)"
       R"("url":"https://h/a.zip","filelist":[{"f":"a.ass","url":"https://h/a.ass","s":"12KB"},{"f":"b.srt"}]}]}})",
       AssrtResponse{0, AssrtResults{{full}}}},
      {R"([0,[[[5,null,null,null,null,null,null,null]]]])", AssrtResponse{0, AssrtResults{{only_id}}}},
      {R"([0,[[[5,null,null,null,null,null,[],null,[]]]]])",
       AssrtResponse{0, AssrtResults{{AssrtItem{.id = 5, .lang = AssrtLanguage{}}}}}},
      {R"({"status":0,"sub":{"subs":[{"id":5,"lang":{"langlist":{"langchs":false,"langchs":true}}}]}})",
       AssrtResponse{0, AssrtResults{{AssrtItem{.id = 5, .lang = AssrtLanguage{{{"langchs", true}}}}}}}},
      {R"({"status":0,"sub":{"subs":null}})", std::nullopt},
      {R"({"sub":{"subs":[]}})", std::nullopt},
      {R"({"status":0,"sub":{}})", std::nullopt},
      {R"({"status":0,"sub":[]})", std::nullopt},
      {R"({"status":"0","sub":{"subs":[]}})", std::nullopt},
      {R"({"status":0,"sub":{"subs":[{"id":-5}]}})", std::nullopt},
      {R"({"status":0,"sub":{"subs":[{"id":5.0}]}})", std::nullopt},
      {R"({"status":0,"sub":{"subs":[{"id":"5"}]}})", std::nullopt},
      {R"({"status":0,"sub":{"subs":[{"native_name":"x"}]}})", std::nullopt},
      {R"({"status":0,"sub":{"subs":[{"id":5,"filelist":null}]}})", std::nullopt},
      {R"({"status":0,"sub":{"subs":[{"id":5,"filelist":[{"url":"u"}]}]}})", std::nullopt},
      {R"({"status":0,"sub":{"subs":[{"id":5,"lang":{"langlist":{"langchs":1}}}]}})", std::nullopt},
      {R"({"status":0,"sub":{"subs":[{"id":5,"lang":{"langlist":{"langchs":null}}}]}})", std::nullopt},
      {R"({"status":0,"sub":{"subs":[{"id":5,"lang":{"langlist":null}}]}})", std::nullopt},
      {R"({"status":0,"sub":{"subs":[{"id":5,"lang":{"langlist":[]}}]}})", std::nullopt},
      {R"({"status":0,"sub":{"subs":[{"id":5,"vote_score":"8"}]}})", std::nullopt},
      {R"({"status":0,"sub":{"subs":[{"id":5,"id":5}]}})", std::nullopt},
      {R"({"status":0,"sub":{"subs":[{"id":5,"extra":[1,]}]}})", std::nullopt},
      {R"({"status":0,"sub":{"subs":[5]}})", std::nullopt},
      {R"([0,[[[5,null,null,null,null,null,null]]]])", std::nullopt},
      {R"([0,[[[5,null,null,null,null,null,null,null,[],null]]]])", std::nullopt},
      {R"([0])", std::nullopt},
  };
  check_table<AssrtResponse>(
      cases, [](std::string_view b) { return deserialize_assrt_response(b); }, kReply);
}

TEST(AssrtModels, NestedReadersOfParsedContent) {
  EXPECT_EQ(deserialize_assrt_language(json::parse("{}")), AssrtLanguage{});
  EXPECT_EQ(deserialize_assrt_language(json::parse("[]")), AssrtLanguage{});
  EXPECT_EQ(deserialize_assrt_language(json::parse(R"({"langlist":{"langchs":true,"langen":false,"x":true}})")),
            (AssrtLanguage{{{"langchs", true}, {"langen", false}, {"x", true}}}));
  EXPECT_THROW(deserialize_assrt_language(json::parse(R"([{},{}])")), json::JsonError);
  EXPECT_EQ(deserialize_assrt_item(json::parse(R"({"id":5})")), AssrtItem{.id = 5});
  EXPECT_EQ(deserialize_assrt_user(json::parse(R"({"quota":3})")), AssrtUser{3});
  EXPECT_EQ(deserialize_assrt_results(json::parse(R"({"subs":[]})")), AssrtResults{});
  EXPECT_EQ(deserialize_assrt_status(json::parse(R"({"status":1})")), AssrtStatus{1});
  EXPECT_EQ(deserialize_assrt_quota(json::parse(R"({"status":0})")), AssrtQuota{});
  EXPECT_EQ(deserialize_assrt_response(json::parse(R"({"status":0})")), AssrtResponse{});
  const json::Value files = json::parse(R"([{"f":"a.srt","url":null},["b.ass","https://h/b"]])");
  const json::Value copy = files;
  EXPECT_EQ(read_assrt_file_list(files), (std::vector<AssrtFile>{{"a.srt", std::nullopt}, {"b.ass", "https://h/b"}}));
  EXPECT_EQ(files, copy);
  EXPECT_EQ(read_assrt_item_list(json::parse(R"([{"id":1},{"id":2}])")),
            (std::vector<AssrtItem>{{.id = 1}, {.id = 2}}));
  EXPECT_THROW(read_assrt_item_list(json::parse(R"([{"id":1},{}])")), json::JsonError);
  EXPECT_THROW(read_assrt_file_list(json::parse(R"(null)")), json::JsonError);
}

TEST(AssrtModels, ItemFieldKeys) {
  const std::vector<std::pair<std::string, std::optional<size_t>>> cases = {
      {"id", 0},         {"native_name", 1}, {"filename", 2},   {"subtype", 3},   {"vote_score", 4},
      {"down_count", 5}, {"lang", 6},        {"url", 7},        {"filelist", 8},  {"ID", {}},
      {"videoname", {}}, {"", {}},           {"file_list", {}}, {"langlist", {}},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(assrt_item_field(key), want) << key;
}

TEST(AssrtModels, ItemsAsMatches) {
  struct LanguageCase {
    std::map<std::string, bool> langlist;
    std::optional<std::string> want;
  };
  const std::vector<LanguageCase> languages = {
      {{{"langcht", true}, {"langchs", false}}, "zh-Hant"},
      {{{"langdou", true}, {"langen", true}}, "zh-Hans"},
      {{{"langzhs", true}}, "zh-Hans"},
      {{{"langzht", true}, {"langen", true}}, "zh-Hant"},
      {{{"langen", true}, {"langchs", false}, {"langcht", false}}, "en"},
      {{{"langen", false}}, std::nullopt},
      {{{"langjp", true}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : languages) {
    EXPECT_EQ(assrt_item_language(AssrtItem{.id = 1, .lang = AssrtLanguage{c.langlist}}), c.want)
        << testing::PrintToString(c.langlist);
  }
  EXPECT_EQ(assrt_item_language(AssrtItem{.id = 1}), std::nullopt);

  EXPECT_EQ(assrt_item_match(AssrtItem{.id = 9,
                                       .native_name = "n",
                                       .filename = "f.srt",
                                       .subtype = "SubRip",
                                       .vote_score = 4.5,
                                       .down_count = 7,
                                       .lang = AssrtLanguage{{{"langen", true}}},
                                       .url = "https://h/x"}),
            (Match{9, "n", "en", "SubRip", false, 4.5, 7}));
  EXPECT_EQ(assrt_item_match(AssrtItem{.id = 9, .filename = "f.srt"}).name, "f.srt");
  EXPECT_EQ(assrt_item_match(AssrtItem{.id = 9}), (Match{9, "", std::nullopt, std::nullopt, false, {}, {}}));
}

}  // namespace
}  // namespace zandrel::remote::subtitles
