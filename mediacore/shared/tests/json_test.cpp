// The strict JSON reader against the rules of RFC 8259, and the compact writer.
#include "zandrel/shared/json.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace json = zandrel::json;

namespace {

struct Case {
  std::string text;
  bool ok;
  std::string message = {};  // expected start of the reader's message when refused
  size_t line = 0;
  size_t column = 0;
};

std::string nested(size_t levels, const std::string& open, const std::string& close) {
  std::string s;
  for (size_t i = 0; i < levels; ++i) s += open;
  for (size_t i = 0; i < levels; ++i) s += close;
  return s;
}

// Every case runs through both entry points, which must agree.
TEST(JsonReaderTest, FollowsTheGrammarOfRfc8259) {
  const std::vector<Case> cases = {
      // Any value may stand alone, with JSON white space (and only that) around it.
      {"0", true},
      {"-0", true},
      {"\"\"", true},
      {"true", true},
      {"false", true},
      {"null", true},
      {" \t\r\n[ 1 , {\"a\" : [ ] } ]\n ", true},
      {"1.5e+10", true},
      {"-12.0E-3", true},
      {"1e-400", true},  // underflows to zero: still a double
      {"1.7976931348623157e308", true},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\"", true},
      {"\"\xC3\xA9 \xF0\x9F\x98\x80\"", true},
      {"", false, "EOF while parsing a value", 1, 1},
      {"   ", false, "EOF while parsing a value", 1, 4},
      {"1 2", false, "trailing characters", 1, 3},
      {"{} x", false, "trailing characters", 1, 4},
      {"[1,]", false, "trailing comma", 1, 4},
      {"{\"a\":1,}", false, "trailing comma", 1, 8},
      {"[1 2]", false, "expected `,` or `]`", 1, 4},
      {"{\"a\" 1}", false, "expected `:`", 1, 6},
      {"{a:1}", false, "key must be a string", 1, 2},
      {"{1:1}", false, "key must be a string", 1, 2},
      {"['a']", false, "expected value", 1, 2},
      {"// c\n1", false, "expected value", 1, 1},
      {"/* c */ 1", false, "expected value", 1, 1},
      {"[1] // c", false, "trailing characters", 1, 5},
      {"01", false, "trailing characters", 1, 2},
      {"+1", false, "expected value", 1, 1},
      {".5", false, "expected value", 1, 1},
      {"1.", false, "EOF while parsing a value", 1, 3},
      {"1.e5", false, "invalid number", 1, 3},
      {"1e", false, "EOF while parsing a value", 1, 3},
      {"-", false, "EOF while parsing a value", 1, 2},
      {"NaN", false, "expected value", 1, 1},
      {"Infinity", false, "expected value", 1, 1},
      {"1e400", false, "number out of range", 1, 1},
      {"[0, -1.8e308]", false, "number out of range", 1, 5},
      {"tru", false, "EOF while parsing a value"},
      {"nulL", false, "expected value", 1, 4},
      {"\"abc", false, "EOF while parsing a string"},
      {"\"a\tb\"", false, "control character", 1, 3},
      {"\"a\nb\"", false, "control character", 1, 3},
      {"\"\\x41\"", false, "invalid escape", 1, 3},
      {"\"\\u12G4\"", false, "invalid escape", 1, 6},
      {"\"\\uD800\"", false, "lone leading surrogate", 1, 2},
      {"\"\\uD800\\u0041\"", false, "lone leading surrogate", 1, 2},
      {"\"\\uDC00\"", false, "lone trailing surrogate", 1, 2},
      {"\"\xC0\xAF\"", false, "invalid UTF-8", 1, 2},
      {"\"\xED\xA0\x80\"", false, "invalid UTF-8", 1, 2},  // a surrogate spelled in UTF-8
      {"\"\xE2\x82\"", false, "invalid UTF-8", 1, 2},
      {"{\"a\":1}\n\n  ]", false, "trailing characters", 3, 3},
      {"[\n1,\n\n  x]", false, "expected value", 4, 3},
      {"\xEF\xBB\xBF{}", false, "expected value", 1, 1},  // no byte order mark
      {"[1,{\"a\":[2,", false, "EOF while parsing a value"},
      {"{\"a\":1", false, "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.ok) {
      EXPECT_NO_THROW(json::parse(c.text));
      EXPECT_NO_THROW(json::check(c.text));
      continue;
    }
    for (int entry = 0; entry < 2; ++entry) {
      try {
        if (entry == 0) {
          json::parse(c.text);
        } else {
          json::check(c.text);
        }
        ADD_FAILURE() << "accepted";
      } catch (const json::JsonError& e) {
        EXPECT_EQ(e.message().rfind(c.message, 0), 0u) << e.what();
        if (c.line) {
          EXPECT_EQ(e.line(), c.line) << e.what();
          EXPECT_EQ(e.column(), c.column) << e.what();
          EXPECT_NE(std::string(e.what()).find(" at line " + std::to_string(c.line) + " column "), std::string::npos);
        }
      }
    }
  }
}

TEST(JsonReaderTest, NestingStopsAtTheLimitWithoutRecursion) {
  EXPECT_NO_THROW(json::check(nested(127, "[", "]")));
  EXPECT_NO_THROW(json::parse(nested(127, "[", "]")));
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"k\":";
  objects += "1" + std::string(127, '}');
  EXPECT_NO_THROW(json::parse(objects));
  for (const auto& deep : {nested(128, "[", "]"), "{\"k\":" + objects + "}"}) {
    try {
      json::parse(deep);
      ADD_FAILURE() << "128 levels accepted";
    } catch (const json::JsonError& e) {
      EXPECT_EQ(e.message(), "recursion limit exceeded");
      EXPECT_EQ(e.column(), deep[0] == '[' ? 128u : 127u * 5 + 1);
    }
  }
  // Ten million levels: refused at the limit, neither the stack nor the heap grows with them.
  std::string huge(10'000'000, '[');
  EXPECT_THROW(json::check(huge), json::JsonError);
  EXPECT_THROW(json::parse(huge), json::JsonError);
  json::ParseOptions shallow;
  shallow.max_depth = 2;
  EXPECT_NO_THROW(json::check("[[1]]", shallow));
  EXPECT_THROW(json::check("[[[1]]]", shallow), json::JsonError);
}

TEST(JsonReaderTest, DuplicateKeysFollowTheCallersPolicy) {
  const std::string text = R"({"a":1,"b":{"x":1,"x":2},"a":3})";
  json::Value v = json::parse(text);
  ASSERT_EQ(v.as_object().size(), 3u);
  EXPECT_EQ(v.find("a")->as_i64(), 3);  // the later one
  json::ParseOptions strict;
  strict.allow_duplicate_keys = false;
  for (int entry = 0; entry < 2; ++entry) {
    try {
      entry == 0 ? (void)json::parse(text, strict) : json::check(text, strict);
      ADD_FAILURE() << "duplicate accepted";
    } catch (const json::JsonError& e) {
      EXPECT_EQ(e.message(), "duplicate key `x`");
      EXPECT_EQ(e.column(), 19u);
    }
  }
  // The same key in sibling objects is no duplicate; an escape spelling the same key is.
  EXPECT_NO_THROW(json::check(R"([{"a":1},{"a":2}])", strict));
  EXPECT_THROW(json::check(R"({"a":1,"\u0061":2})", strict), json::JsonError);
}

TEST(JsonReaderTest, TypedReadingChecksKindsAndIntegerRanges) {
  json::Value v = json::parse(R"({"i":-9223372036854775808,"u":18446744073709551615,"f":1.0,"s":"x\u0000y",)"
                              R"("big":9223372036854775808,"n":null,"b":true})");
  EXPECT_EQ(v.find("i")->as_i64(), INT64_MIN);
  EXPECT_EQ(v.find("u")->as_u64(), UINT64_MAX);
  EXPECT_EQ(v.find("s")->as_string(), std::string("x\0y", 3));
  EXPECT_TRUE(v.find("n")->is_null());
  EXPECT_TRUE(v.find("b")->as_bool());
  EXPECT_DOUBLE_EQ(v.find("f")->as_double(), 1.0);
  EXPECT_EQ(v.find("missing"), nullptr);
  struct Refusal {
    std::string key;
    std::string message;
  };
  for (const auto& [key, message] : std::vector<Refusal>{
           {"big", "invalid value: integer `9223372036854775808`"},
           {"f", "invalid type: number, expected an integer"},
           {"s", "invalid type: string, expected a number"},
           {"b", "invalid type: boolean, expected a number"},
       }) {
    try {
      v.find(key)->as_i64();
      ADD_FAILURE() << key;
    } catch (const json::JsonError& e) {
      EXPECT_EQ(e.message().rfind(message, 0), 0u) << e.what();
      EXPECT_EQ(e.line(), 1u);
    }
  }
  EXPECT_THROW(v.find("i")->as_u64(), json::JsonError);
  EXPECT_THROW(v.find("u")->as_i64(), json::JsonError);
  EXPECT_THROW(v.find("i")->as_i64(-5, 5), json::JsonError);
  EXPECT_THROW(v.find("n")->as_string(), json::JsonError);
}

TEST(JsonWriterTest, WritesCompactlyAndReadsBack) {
  using V = json::Value;
  V v = V::object({{"t", V::string(std::string("q\"b\\s/\x01\x1f\b\f\n\r\t\x7f\xC3\xA9\0", 17))},
                   {"a", V::array({V::number("-1"), V::boolean(false), V::null(), V::array(), V::object()})}});
  const std::string text = json::write(v);
  EXPECT_EQ(text, std::string("{\"t\":\"q\\\"b\\\\s/\\u0001\\u001f\\b\\f\\n\\r\\t\x7f\xC3\xA9\\u0000\","
                              "\"a\":[-1,false,null,[],{}]}"));
  EXPECT_EQ(json::parse(text), v);
}

// Error positions at a container's end come from this walk over text the reader has accepted.
TEST(JsonContainerEndTest, FindsTheClosingBracketOutsideStrings) {
  struct EndCase {
    const char* what;
    std::string text;
    size_t offset, line, line_start;
    json::TextPlace expected;
  };
  const std::vector<EndCase> cases = {
      {"an empty array", "[]", 0, 1, 0, {1, 1, 2}},
      {"an object with white space after it", "{\"a\":1}  ", 0, 1, 0, {6, 1, 7}},
      {"brackets and an escaped quote in strings", R"({"a":"]}\"[","b":[{}]} [)", 0, 1, 0, {21, 1, 22}},
      {"an escaped reverse solidus before the quote", R"(["\\"],1])", 0, 1, 0, {5, 1, 6}},
      {"an inner container", "[1,{\"k\":[2]},3]", 3, 1, 0, {11, 1, 12}},
      {"lines counted from the opening one", "[\n 1,\n [2,\n  3]\n]", 0, 1, 0, {16, 5, 1}},
      {"an inner container on a later line", "[\n 1,\n [2,\n  3]\n]", 7, 3, 6, {14, 4, 4}},
      {"a closing bracket at a line's start", "{\"a\":[\n]}", 5, 1, 0, {7, 2, 1}},
      {"multi-byte text counted in bytes", "[\"\xC3\xA9\xE6\x97\xA5\"]", 0, 1, 0, {8, 1, 9}},
      {"nothing closes it", "[1,[2]", 0, 1, 0, {6, 1, 7}},
      {"nothing closes it after a line feed", "[\n\"]", 0, 1, 0, {4, 2, 3}},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.what);
    const json::TextPlace end = json::container_end(c.text, c.offset, c.line, c.line_start);
    EXPECT_EQ(end.offset, c.expected.offset);
    EXPECT_EQ(end.line, c.expected.line);
    EXPECT_EQ(end.column, c.expected.column);
  }
}

}  // namespace
