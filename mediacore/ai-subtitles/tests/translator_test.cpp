// The translation endpoint and the headers of its requests.
#include "zandrel/ai_subtitles/translator.h"

#include <gtest/gtest.h>
#include <variant>
#include <vector>

#include "http_peer/http_peer.h"
#include "zandrel/source/http_client.h"

namespace zandrel {
namespace {

TranslationEndpointConfig config(std::string endpoint, std::string model = "gpt",
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  TranslationEndpointConfig c;
  c.endpoint = std::move(endpoint);
  c.model = std::move(model);
  c.headers = std::move(headers);
  c.timeout_ms = 30000;
  c.retries = 2;
  c.backoff_ms = 500;
  return c;
}

const AiBridgeError kInvalid{AiBridgeError::Kind::InvalidConfiguration};

TEST(TranslatorTest, AcceptsOnlyAbsoluteWebEndpointsWithoutUserinfo) {
  struct Case {
    const char* endpoint;
    const char* model;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://api.example.test:8443/v1/chat/completions", "gpt", true},
      {"HTTPS://api.example.test:8443/v1/chat/completions", "gpt", true},
      {"http://127.0.0.1/chat", " gpt ", true},
      {"ftp://api.example.test/x", "gpt", false},
      {"file:///etc/passwd", "gpt", false},
      {"api.example.test:8443", "gpt", false},
      {"http://user@api.example.test/", "gpt", false},
      {"http://user:secret@api.example.test/", "gpt", false},
      {"http://:secret@api.example.test/", "gpt", false},
      {"not a url", "gpt", false},
      {"https://api.example.test/", "   ", false},
      {"https://api.example.test/", "", false},
  };
  for (const Case& c : cases) {
    auto t = new_translator(config(c.endpoint, c.model));
    EXPECT_EQ(std::holds_alternative<Translator>(t), c.ok) << c.endpoint;
    if (!c.ok && std::holds_alternative<AiBridgeError>(t)) {
      EXPECT_EQ(std::get<AiBridgeError>(t), kInvalid);
    }
  }
  auto t = std::get<Translator>(new_translator(config("HTTPS://api.example.test:8443/v1", " gpt ")));
  EXPECT_EQ(t.url.scheme, "https");
  EXPECT_EQ(t.config.model, " gpt ");  // stored as given
  EXPECT_EQ(t.config.retries, 2u);
  ASSERT_TRUE(t.client);
  EXPECT_FALSE(t.client->follows_redirects());
}

TEST(TranslatorTest, BuildsHeadersWithTheKeyLastAndHidden) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> configured;
    std::optional<std::string> key;
    std::vector<std::pair<std::string, std::string>> expected;  // empty: the call fails
  };
  const std::vector<Case> cases = {
      {{{"X-Org", "acme"}},
       "k1",
       {{"content-type", "application/json"}, {"x-org", "acme"}, {"authorization", "Bearer k1"}}},
      {{}, std::nullopt, {{"content-type", "application/json"}}},
      {{{"Content-Type", "text/plain"}}, std::nullopt, {{"content-type", "text/plain"}}},
      {{{"Authorization", "Basic abc"}}, "", {{"content-type", "application/json"}, {"authorization", "Basic abc"}}},
      {{{"Authorization", "Basic abc"}},
       std::nullopt,
       {{"content-type", "application/json"}, {"authorization", "Basic abc"}}},
      {{{"Authorization", "Basic abc"}}, "k2", {{"content-type", "application/json"}, {"authorization", "Bearer k2"}}},
      {{{"X-Tab", "a\tb"}, {"X-Name", "J\xC3\xBCrgen"}},
       std::nullopt,
       {{"content-type", "application/json"}, {"x-tab", "a\tb"}, {"x-name", "J\xC3\xBCrgen"}}},
      {{{"X-Bad", "a\nb"}}, std::nullopt, {}},
      {{{"X-Bad", "a\x7F"}}, std::nullopt, {}},
      {{{"X Bad", "a"}}, std::nullopt, {}},
      {{{"", "a"}}, std::nullopt, {}},
      {{}, "key\r\nX-Injected: 1", {}},
  };
  for (const Case& c : cases) {
    auto t = std::get<Translator>(new_translator(config("https://api.example.test/v1", "m", c.configured)));
    auto headers = translation_request_headers(t, c.key);
    if (c.expected.empty()) {
      ASSERT_TRUE(std::holds_alternative<AiBridgeError>(headers));
      EXPECT_EQ(std::get<AiBridgeError>(headers), kInvalid);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<HeaderMap>(headers));
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : std::get<HeaderMap>(headers).entries()) got.emplace_back(e.name, e.value);
    EXPECT_EQ(got, c.expected);
  }
  auto t = std::get<Translator>(new_translator(config("https://api.example.test/v1")));
  const auto headers = std::get<HeaderMap>(translation_request_headers(t, "sk-very-secret"));
  const std::string debug = headers.debug_text();
  EXPECT_EQ(debug.find("sk-very-secret"), std::string::npos) << debug;
  EXPECT_NE(debug.find("authorization"), std::string::npos);
}

TEST(TranslatorTest, AnAttemptGetsItsTimeOutButNeverLessThan50Ms) {
  struct Case {
    uint64_t timeout_ms;
    RequestTimeout expected;
  };
  const std::vector<Case> cases = {
      {0, {0, 50000000}},     {49, {0, 50000000}}, {51, {0, 51000000}},
      {1234, {1, 234000000}}, {30000, {30, 0}},    {UINT64_MAX, {UINT64_MAX / 1000, 615000000}},
  };
  for (const Case& c : cases) {
    const RequestTimeout t = attempt_timeout(c.timeout_ms);
    EXPECT_EQ(t.seconds, c.expected.seconds) << c.timeout_ms;
    EXPECT_EQ(t.nanoseconds, c.expected.nanoseconds) << c.timeout_ms;
  }
}

// A redirect from the translation service reaches the caller; its target is never asked.
TEST(TranslatorTest, ClientReturnsRedirectsUnfollowed) {
  testing_support::HttpPeer peer([](const testing_support::PeerRequest& r) {
    testing_support::PeerAnswer a;
    if (r.target == "/v1/chat") {
      a.status = 307;
      a.reason = "Temporary Redirect";
      a.headers = {{"Location", "/elsewhere"}};
    }
    return a;
  });
  auto t = std::get<Translator>(new_translator(config(peer.url("/v1/chat"))));
  auto result = t.client->get(t.url, HeaderMap(), CancelToken(), CancelToken());
  ASSERT_TRUE(result.response) << (result.error ? result.error->text : "");
  EXPECT_EQ(result.response->status(), 307);
  EXPECT_EQ(result.response->headers().get("location"), "/elsewhere");
  EXPECT_EQ(peer.request_count(), 1u);
  // The library's other clients still follow redirects.
  auto following = new_http_client(false);
  auto followed = following->get(t.url, HeaderMap(), CancelToken(), CancelToken());
  ASSERT_TRUE(followed.response);
  EXPECT_EQ(followed.response->status(), 200);
  EXPECT_EQ(peer.requests().back().target, "/elsewhere");
}

}  // namespace
}  // namespace zandrel
