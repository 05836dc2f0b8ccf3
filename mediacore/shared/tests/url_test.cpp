#include "zandrel/shared/url.h"

#include <gtest/gtest.h>

using namespace zandrel;

namespace {

// Expected serialisations by the URL Standard (the web platform's URL tests); "" = failure.
TEST(UrlTest, AbsoluteUrlsParseAndSerialiseByTheStandard) {
  struct Case {
    const char* input;
    const char* href;
  };
  const Case cases[] = {
      {"HTTP://EXAMPLE.com/a", "http://example.com/a"},
      {"  http://example.com/\t\na ", "http://example.com/a"},
      {"http://example.com:80/", "http://example.com/"},
      {"https://example.com:443", "https://example.com/"},
      {"https://example.com:8443/x?q=1#f", "https://example.com:8443/x?q=1#f"},
      {"http://user:pa ss@host/", "http://user:pa%20ss@host/"},
      {"http://ex ample.com/", ""},
      {"http://[::1]:8080/v", "http://[::1]:8080/v"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[::1/v", ""},
      {"http://[:::1]/", ""},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0300.0250.0.1/", "http://192.168.0.1/"},
      {"http://256.256.256.256/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://example.com:99999/", ""},
      {"http://example.com:8x/", ""},
      {"http://", ""},
      {"https:", ""},
      {"http://ExAmPlE.CoM./p", "http://example.com./p"},
      {"http://Bücher.example/", "http://xn--bcher-kva.example/"},
      {"http://faß.de/", "http://xn--fa-hia.de/"},
      {"http://％４１.com/", ""},  // maps to "%41.com": "%" is a forbidden domain code point
      {"http://%41.com/", "http://a.com/"},
      {"http://a%00b/", ""},
      {"http://a<b/", ""},
      {"http://example.com/a/./b/../c", "http://example.com/a/c"},
      {"http://example.com/a/%2e%2E/c", "http://example.com/c"},
      {"http://example.com\\a\\b", "http://example.com/a/b"},
      {"http://example.com/ä b", "http://example.com/%C3%A4%20b"},
      {"http://example.com/?a b'", "http://example.com/?a%20b%27"},
      {"http://example.com/#a b", "http://example.com/#a%20b"},
      {"http:example.com/x", "http://example.com/x"},
      {"ftp://host/x", "ftp://host/x"},
      {"file:///tmp/a b", "file:///tmp/a%20b"},
      {"file://localhost/etc", "file:///etc"},
      {"data:text/plain,hi there", "data:text/plain,hi there"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"foo://h%zz/x", "foo://h%zz/x"},
      {"relative/path", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.input);
    if (!*c.href) {
      EXPECT_FALSE(u.has_value()) << c.input << " gave " << (u ? u->href() : "");
    } else {
      ASSERT_TRUE(u.has_value()) << c.input;
      EXPECT_EQ(u->href(), c.href) << c.input;
    }
  }
}

TEST(UrlTest, ReferencesResolveAgainstABase) {
  auto base = parse_url("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  // RFC 3986 section 5.4 as the URL Standard reads it.
  struct Case {
    const char* ref;
    const char* href;
  };
  const Case cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"https://other:8443/x", "https://other:8443/x"},
      {"http:g", "http://a/b/c/g"},
      {"\\\\h\\x", "http://h/x"},
      {"ftp:rel", "ftp://rel/"},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.ref, &*base);
    ASSERT_TRUE(u.has_value()) << c.ref;
    EXPECT_EQ(u->href(), c.href) << c.ref;
  }
  auto opaque = parse_url("mailto:x@y");
  EXPECT_FALSE(parse_url("z", &*opaque)) << "an opaque base takes only a fragment";
  EXPECT_EQ(parse_url("#f", &*opaque)->href(), "mailto:x@y#f");
}

TEST(UrlTest, OriginsLogTextsAndReferrers) {
  auto a = *parse_url("http://u:p@Example.com:80/x?token=1#f");
  auto b = *parse_url("http://example.com/y");
  auto c = *parse_url("https://example.com/y");
  auto d = *parse_url("http://example.com:81/y");
  auto opaque = *parse_url("data:text/plain,x");
  EXPECT_TRUE(same_origin(a, b));
  EXPECT_FALSE(same_origin(a, c)) << "scheme";
  EXPECT_FALSE(same_origin(a, d)) << "port";
  EXPECT_FALSE(same_origin(opaque, *parse_url("data:text/plain,x"))) << "an opaque origin equals only itself";
  EXPECT_TRUE(same_origin(opaque, opaque));
  EXPECT_EQ(a.loggable(), "http://example.com/x");
  EXPECT_EQ(a.referrer(false), "http://example.com/x?token=1");
  EXPECT_EQ(a.referrer(true), "http://example.com/");
  EXPECT_EQ(c.port_or_default(), 443);
}

}  // namespace
