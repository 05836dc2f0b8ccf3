// The AList reply readers: what each envelope reads as, and the bodies that refuse the whole
// reply.
#include "zandrel/remote_sources/alist_models.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace zandrel::remote {
namespace {

using Listing = AlistEnvelope<AlistListing>;
using File = AlistEnvelope<AlistFile>;
using Login = AlistEnvelope<AlistLogin>;

TEST(AlistModels, ListingRepliesRead) {
  struct Case {
    const char* body;
    Listing want;
  };
  const std::vector<Case> cases = {
      {R"({"code":200,"message":"success","data":{"content":null,"total":0}})", {200, AlistListing{{}, 0}}},
      {R"({"code":200,"data":{}})", {200, AlistListing{}}},
      {R"({"code":200})", {200, std::nullopt}},
      {R"({"code":200,"data":null})", {200, std::nullopt}},
      {R"({"code":401,"data":null,"message":"token is invalidated"})", {401, std::nullopt}},
      {"\n\n{\"code\":200,\"data\":null}\n", {200, std::nullopt}},
      // Unknown members at every level, of any type; size absent, null or negative.
      {R"({"code":200,"data":{"provider":"Local","content":[{"name":"a","is_dir":false,"size":-1,)"
       R"("modified":"x","extra":{"deep":[1,2]}},{"name":"b","is_dir":true,"size":null},)"
       R"({"is_dir":false,"name":"c"}],"total":18446744073709551615}})",
       {200, AlistListing{{{"a", false, -1}, {"b", true, std::nullopt}, {"c", false, std::nullopt}},
                          18446744073709551615u}}},
      // Array forms: the envelope, the listing and an entry with exactly their fields.
      {R"([200,[[["a",true,5]],null]])", {200, AlistListing{{{"a", true, 5}}, std::nullopt}}},
      {R"({"code":65535,"data":[null,3]})", {65535, AlistListing{{}, 3}}},
  };
  for (const auto& c : cases) {
    auto got = parse_alist_listing_reply(c.body);
    ASSERT_TRUE(got.ok()) << c.body;
    EXPECT_EQ(*got, c.want) << c.body;
  }
}

TEST(AlistModels, FileAndLoginRepliesRead) {
  auto file = parse_alist_file_reply(
      R"({"code":200,"data":{"name":"a.mkv","raw_url":"","sign":"s=","header":{"Referer":"x","Referer":"y",)"
      R"("authorization":"t"},"is_dir":false}})");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file,
            (File{200, AlistFile{"", std::nullopt,
                                 "s=", std::map<std::string, std::string>{{"Referer", "y"}, {"authorization", "t"}}}}));
  auto bare = parse_alist_file_reply(R"({"code":200,"data":[null,"https://h/x",null,null]})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare, (File{200, AlistFile{std::nullopt, "https://h/x", std::nullopt, std::nullopt}}));

  auto login = parse_alist_login_reply(R"({"code":200,"data":{"token":""}})");
  ASSERT_TRUE(login.ok());
  EXPECT_EQ(*login, (Login{200, AlistLogin{""}}));
  auto array = parse_alist_login_reply(R"([200,["tok"]])");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(*array, (Login{200, AlistLogin{"tok"}}));
}

// Every one of these refuses the whole reply with InvalidResponse.
TEST(AlistModels, BadRepliesAreRefusedWhole) {
  const std::vector<const char*> listing = {
      R"({"data":{"content":[]}})",
      R"({"code":"200","data":null})",
      R"({"code":200.0})",
      R"({"code":2e2})",
      R"({"code":70000})",
      R"({"code":-1})",
      R"({"code":null})",
      R"({"code":200,"code":200})",
      R"({"code":200,"data":{"content":[{"name":"a"}]}})",
      R"({"code":200,"data":{"content":[{"name":"a","is_dir":null}]}})",
      R"({"code":200,"data":{"content":[{"name":"a","is_dir":0}]}})",
      R"({"code":200,"data":{"content":[{"name":"a","is_dir":false,"size":12.5}]}})",
      R"({"code":200,"data":{"content":[{"name":"a","is_dir":false,"size":"12"}]}})",
      R"({"code":200,"data":{"content":[{"name":5,"is_dir":false}]}})",
      R"({"code":200,"data":{"content":[{"name":"a","is_dir":false},7]}})",
      R"({"code":200,"data":{"content":{}}})",
      R"({"code":200,"data":{"total":-1}})",
      R"({"code":200,"data":{"total":1,"total":1}})",
      R"({"code":500,"data":"oops"})",
      R"([200])",
      R"([200,null,null])",
      R"({"code":200,"data":[[],null,null]})",
      R"({"code":200,"data":{"content":[["a",false]]}})",
      R"({"code":200,"data":null} x)",
      R"({"code":200,"data":null}{})",
      R"("code")",
      "",
      R"({"code":200,"data":{"content":[{"name":"a","is_dir":false,"x":tru}]}})",
  };
  for (const char* body : listing) {
    auto got = parse_alist_listing_reply(body);
    ASSERT_FALSE(got.ok()) << body;
    EXPECT_EQ(got.error().kind, SourcesErrorKind::InvalidResponse) << body;
  }
  const std::vector<const char*> file = {
      R"({"code":401,"data":""})",
      R"({"code":200,"data":{"header":{"Referer":5}}})",
      R"({"code":200,"data":{"header":"Referer: x"}})",
      R"({"code":200,"data":{"raw_url":7}})",
      R"({"code":200,"data":["",null,null]})",
      R"({"code":200,"data":["",null,null,null,null]})",
  };
  for (const char* body : file) EXPECT_FALSE(parse_alist_file_reply(body).ok()) << body;
  const std::vector<const char*> login = {
      R"({"code":200,"data":{}})", R"({"code":200,"data":{"token":null}})", R"({"code":200,"data":{"token":1}})",
      R"({"code":200,"data":[]})", R"({"code":200,"data":["a","b"]})",
  };
  for (const char* body : login) EXPECT_FALSE(parse_alist_login_reply(body).ok()) << body;
}

// The readers of parsed content agree with the body readers and leave the value as it was.
TEST(AlistModels, ParsedContentReadsAlike) {
  const std::string body = R"({"code":200,"data":{"content":[{"name":"a","is_dir":false,"size":3}],"total":1}})";
  const json::Value v = json::parse(body);
  const json::Value before = v;
  EXPECT_EQ(deserialize_alist_listing_envelope(v), *parse_alist_listing_reply(body));
  EXPECT_EQ(v, before);
  EXPECT_EQ(deserialize_alist_entry(v.find("data")->find("content")->as_array()[0]), (AlistEntry{"a", false, 3}));
  EXPECT_FALSE(read_optional_alist_file(json::Value::null()).has_value());
  EXPECT_EQ(read_optional_alist_login(json::parse(R"({"token":"t"})")), (AlistLogin{"t"}));
  EXPECT_THROW(deserialize_alist_login(json::parse("[]")), json::JsonError);
  EXPECT_THROW(deserialize_alist_file(json::parse("true")), json::JsonError);
}

}  // namespace
}  // namespace zandrel::remote
