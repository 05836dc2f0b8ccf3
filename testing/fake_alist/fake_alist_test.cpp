// The AList fake signs in, checks tokens and passwords, pages, issues signs that expire, serves
// ranged downloads, records and follows its scripts as its header says; spoken to over loopback
// with libcurl's easy interface.
#include <curl/curl.h>
#include <future>
#include <gtest/gtest.h>

#include "common/curl_fetch.h"
#include "fake_alist/fake_alist_server.h"

namespace testing_support {
namespace {

using nlohmann::json;

struct Reply : FetchReply {
  json doc() const { return json::parse(body, nullptr, false); }
};

Reply fetch(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
            const std::optional<std::string>& body = std::nullopt) {
  Reply r{curl_fetch(method, url, headers, body)};
  EXPECT_FALSE(r.failed) << url;
  return r;
}

Reply post(const FakeAlistServer& s, const std::string& path, const json& body, const std::string& token = "") {
  std::vector<std::string> headers{"Content-Type: application/json"};
  if (!token.empty()) headers.push_back("Authorization: " + token);
  return fetch("POST", s.url(path), headers, body.dump());
}

json list_body(const std::string& path, int page, int per_page, const json& password = nullptr) {
  return {{"page", page}, {"password", password}, {"path", path}, {"per_page", per_page}, {"refresh", false}};
}

class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void TearDown() override { curl_global_cleanup(); }
};
const auto* const curl_env = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

std::string sign_in(const FakeAlistServer& s) {
  const Reply r = post(s, "/api/auth/login", {{"username", "ann"}, {"password", "pw"}});
  EXPECT_EQ(r.status, 200);
  return r.doc()["data"]["token"].get<std::string>();
}

// Sign-in issues a token that listings need; refusals are HTTP 200 with a code; listings page
// by page number with the true total, below the base path.
TEST(FakeAlistServer, SignsInChecksTokensAndPages) {
  FakeAlistServer::Options o;
  o.base_path = "/alist";
  o.token_uses = 2;
  FakeAlistServer s(o);
  s.add_user("ann", "pw");
  s.add_node({.path = "/films", .is_dir = true});
  for (int i = 0; i < 5; ++i) s.add_node({.path = "/films/f" + std::to_string(i) + ".mkv", .data = "abc"});

  EXPECT_EQ(post(s, "/api/auth/login", {{"username", "ann"}, {"password", "no"}}).doc()["code"], 400);
  const std::string token = sign_in(s);
  EXPECT_EQ(post(s, "/api/fs/list", list_body("/films", 1, 2)).doc()["code"], 401);

  const json page2 = post(s, "/api/fs/list", list_body("/films", 2, 2), token).doc();
  EXPECT_EQ(page2["code"], 200);
  EXPECT_EQ(page2["data"]["total"], 5);
  ASSERT_EQ(page2["data"]["content"].size(), 2u);
  EXPECT_EQ(page2["data"]["content"][0]["name"], "f2.mkv");
  EXPECT_EQ(page2["data"]["content"][0]["size"], 3);
  EXPECT_EQ(page2["data"]["content"][0]["is_dir"], false);
  EXPECT_EQ(post(s, "/api/fs/list", list_body("/films", 3, 2), token).doc()["data"]["content"].size(), 1u);
  // Its third use: the token has expired.
  EXPECT_EQ(post(s, "/api/fs/list", list_body("/films", 1, 2), token).doc()["code"], 401);
  EXPECT_EQ(post(s, "/api/fs/list", list_body("/nothing", 1, 2), sign_in(s)).doc()["code"], 500);

  EXPECT_EQ(fetch("POST", s.url("/api/fs/other"), {}, "{}").status, 404);
  EXPECT_EQ(fetch("GET", s.url("/api/fs/list"), {}).status, 404);
  EXPECT_EQ(s.unexpected_requests().size(), 2u);
  EXPECT_EQ(s.requests(FakeAlistServer::kList).size(), 5u);
  EXPECT_EQ(FakeAlistServer::body_of(s.requests(FakeAlistServer::kList)[1])["page"], 2);
}

// A password guards exactly its own path; a guest server serves requests without a token.
TEST(FakeAlistServer, PasswordsGuardTheirOwnPath) {
  FakeAlistServer s({.guest = true});
  s.add_node({.path = "/a", .is_dir = true, .password = "pa"});
  s.add_node({.path = "/a/b", .is_dir = true});
  s.add_node({.path = "/a/b/c.mkv", .password = "pc"});
  EXPECT_EQ(post(s, "/api/fs/list", list_body("/a", 1, 10)).doc()["code"], 403);
  EXPECT_EQ(post(s, "/api/fs/list", list_body("/a", 1, 10, "pa")).doc()["code"], 200);
  EXPECT_EQ(post(s, "/api/fs/list", list_body("/a/b", 1, 10)).doc()["code"], 200);
  const json get = {{"path", "/a/b/c.mkv"}, {"password", "pa"}, {"refresh", false}};
  EXPECT_EQ(post(s, "/api/fs/get", get).doc()["code"], 403);
  EXPECT_EQ(post(s, "/api/fs/get", {{"path", "/a/b/c.mkv"}, {"password", "pc"}}).doc()["code"], 200);
}

// A file reply hands out a sign for the download path, which serves ranges until the sign
// expires; links and headers come as the node says.
TEST(FakeAlistServer, SignsServeRangedDownloadsUntilTheyExpire) {
  FakeAlistServer s({.guest = true, .sign_uses = 2});
  s.add_node({.path = "/m/a b.mkv", .data = "0123456789"});
  s.add_node({.path = "/m/x.mkv",
              .raw_url = std::nullopt,
              .url = "https://cdn.example/x.mkv",
              .header = json{{"Referer", "r"}},
              .sign = false});
  s.set_next_sign("s:1=");
  const json file = post(s, "/api/fs/get", {{"path", "/m/a b.mkv"}, {"password", nullptr}}).doc()["data"];
  EXPECT_EQ(file["sign"], "s:1=");
  EXPECT_EQ(file["raw_url"], "");
  const json other = post(s, "/api/fs/get", {{"path", "/m/x.mkv"}, {"password", nullptr}}).doc()["data"];
  EXPECT_FALSE(other.contains("sign"));
  EXPECT_FALSE(other.contains("raw_url"));
  EXPECT_EQ(other["url"], "https://cdn.example/x.mkv");
  EXPECT_EQ(other["header"]["Referer"], "r");

  const std::string at = s.url("/d/m/a%20b.mkv?sign=s%3A1%3D");
  const Reply part = fetch("GET", at, {"Range: bytes=2-4"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_EQ(fetch("GET", s.url("/d/m/a%20b.mkv?sign=wrong"), {}).status, 401);
  EXPECT_EQ(fetch("GET", at, {}).body, "0123456789");
  EXPECT_EQ(fetch("GET", at, {}).status, 401);  // two uses only

  post(s, "/api/fs/get", {{"path", "/m/a b.mkv"}, {"password", nullptr}});
  const std::string fresh = s.signs().back();
  s.expire_signs();
  EXPECT_EQ(fetch("GET", s.url("/d/m/a%20b.mkv?sign=" + fresh), {}).status, 401);
}

// Scripts: a code, an HTTP status, paging ignored without a total, and an answer held until the
// gate opens; each for as many answers as it says.
TEST(FakeAlistServer, FollowsScripts) {
  FakeAlistServer s({.guest = true});
  s.add_node({.path = "/f", .is_dir = true});
  for (int i = 0; i < 3; ++i) s.add_node({.path = "/f/" + std::to_string(i)});
  s.script(FakeAlistServer::kList, {.times = 1, .code = 500});
  s.script(FakeAlistServer::kList, {.status = 503});
  s.script(FakeAlistServer::kList, {.ignore_start = true, .omit_total = true});
  EXPECT_EQ(post(s, "/api/fs/list", list_body("/f", 1, 2)).doc()["code"], 500);
  EXPECT_EQ(post(s, "/api/fs/list", list_body("/f", 1, 2)).status, 503);
  const json same = post(s, "/api/fs/list", list_body("/f", 2, 2)).doc()["data"];
  EXPECT_EQ(same["content"][0]["name"], "0");
  EXPECT_FALSE(same.contains("total"));

  auto gate = std::make_shared<ReplyGate>();
  s.script(FakeAlistServer::kList, {.hold = gate});
  auto held = std::async(std::launch::async, [&] { return post(s, "/api/fs/list", list_body("/f", 1, 2)); });
  ASSERT_TRUE(gate->wait_held(1));
  EXPECT_EQ(s.requests().back().status, 0);
  gate->release();
  EXPECT_EQ(held.get().doc()["data"]["total"], 3);
}

}  // namespace
}  // namespace testing_support
