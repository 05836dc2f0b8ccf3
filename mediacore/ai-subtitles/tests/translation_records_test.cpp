// The translation documents as the readers take or refuse them, and as the writers give them.
#include "zandrel/ai_subtitles/translation_records.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "zandrel/shared/json.h"

namespace zandrel {
namespace {

template <class F>
bool refused(F&& read) {
  try {
    read();
  } catch (const json::JsonError&) {
    return true;
  }
  return false;
}

TEST(TranslationSegmentsReader, TakesObjectsAndPositionalFormsAndRefusesTheRest) {
  const std::vector<TranslationSegment> two = {{1, "Hi"}, {-7, ""}};
  const struct {
    const char* doc;
    std::vector<TranslationSegment> expected;
  } accepted[] = {
      {R"([{"cueId":1,"text":"Hi"},{"text":"","cueId":-7}])", two},
      {R"([[1,"Hi"],[-7,""]] )", two},
      {"[{\"cueId\":1,\"text\":\"Hi\",\"x\":{\"deep\":[null]},\"x\":2},[-7,\"\"]]\r\n", two},
      {"[]", {}},
      {R"([{"cueId":9223372036854775807,"text":"max"}])", {{INT64_MAX, "max"}}},
  };
  for (const auto& c : accepted) EXPECT_EQ(decode_translation_segments(c.doc), c.expected) << c.doc;
  for (const char* doc : {
           R"({"cueId":1,"text":"Hi"})",                     // a record, not a list
           R"([{"cueId":9223372036854775808,"text":"a"}])",  // 2^63
           R"([{"cueId":1.0,"text":"a"}])",
           R"([{"cueId":1,"text":"a","text":"a"}])",
           R"([{"cueId":1}])",
           R"([{"cueId":1,"text":null}])",
           R"([[1]])",
           R"([[1,"a",null]])",
           R"([] [])",
           "",
           " ",
       }) {
    EXPECT_TRUE(refused([&] { decode_translation_segments(doc); })) << doc;
  }
}

TEST(EndpointConfigReader, ReadsEveryMemberStrictly) {
  const char* full = R"({"endpoint":"https://x.test/v1","model":"m","headers":{"X-A":"1","x-b":"2","X-A":"3"},)"
                     R"("timeoutMs":0,"retries":255,"backoffMs":18446744073709551615,"extra":[1,{"a":null}]})";
  const TranslationEndpointConfig c = decode_endpoint_config(full);
  EXPECT_EQ(c.endpoint, "https://x.test/v1");
  EXPECT_EQ(c.model, "m");
  EXPECT_EQ(c.headers, (std::vector<std::pair<std::string, std::string>>{{"X-A", "3"}, {"x-b", "2"}}));
  EXPECT_EQ(c.timeout_ms, 0u);
  EXPECT_EQ(c.retries, 255u);
  EXPECT_EQ(c.backoff_ms, UINT64_MAX);

  const std::string base = R"("endpoint":"http://h/","model":"m",)";
  for (const std::string& tail : {
           std::string(R"("headers":{},"timeoutMs":1,"retries":256,"backoffMs":1)"),
           std::string(R"("headers":{},"timeoutMs":-1,"retries":1,"backoffMs":1)"),
           std::string(R"("headers":{},"timeoutMs":1e3,"retries":1,"backoffMs":1)"),
           std::string(R"("headers":null,"timeoutMs":1,"retries":1,"backoffMs":1)"),
           std::string(R"("headers":{"X":1},"timeoutMs":1,"retries":1,"backoffMs":1)"),
           std::string(R"("timeoutMs":1,"retries":1,"backoffMs":1)"),
           std::string(R"("headers":{},"timeoutMs":1,"retries":1,"backoffMs":1,"model":"m")"),
       }) {
    EXPECT_TRUE(refused([&] { decode_endpoint_config("{" + base + tail + "}"); })) << tail;
  }
  // The document itself must be an object.
  EXPECT_TRUE(refused([&] { decode_endpoint_config(R"(["http://h/","m",{},1,2,3])"); }));
  EXPECT_TRUE(refused(
      [&] { decode_endpoint_config("{" + base + R"("headers":{},"timeoutMs":1,"retries":1,"backoffMs":1} x)"); }));
}

TEST(TranslationMapReader, NamesAreStrictDecimalIds) {
  const TranslationMap m =
      decode_translation_map(R"({"-5":"a","0":"z","12":"b","12":"c","-9223372036854775808":"min"})");
  EXPECT_EQ(m, (TranslationMap{{INT64_MIN, "min"}, {-5, "a"}, {0, "z"}, {12, "c"}}));
  EXPECT_TRUE(decode_translation_map("{}").empty());
  for (const char* doc :
       {R"({"+5":"a"})", R"({"05":"a"})", R"({"5.0":"a"})", R"({" 5":"a"})", R"({"5 ":"a"})", R"({"-":"a"})",
        R"({"":"a"})", R"({"9223372036854775808":"a"})", R"({"5":null})", R"({"5":1})", R"([])"}) {
    EXPECT_TRUE(refused([&] { decode_translation_map(doc); })) << doc;
  }
}

TEST(GlossaryTermsReader, TakesBothFormsAndRefusesMissingOrRepeatedMembers) {
  EXPECT_EQ(decode_glossary_terms(R"([{"source":"A","target":"B"},["C","D"]])"),
            (std::vector<Term>{{"A", "B"}, {"C", "D"}}));
  for (const char* doc : {R"([{"source":"A"}])", R"([{"source":"A","target":"B","source":"A"}])", R"([["A"]])",
                          R"({"source":"A","target":"B"})"}) {
    EXPECT_TRUE(refused([&] { decode_glossary_terms(doc); })) << doc;
  }
}

TEST(TranslationWriters, WriteCompactJsonThatReadsBack) {
  const TranslationMap m = {{-1, "a\"\\\t\x01\x1f/\xc3\xa9"}, {7, ""}};
  const std::string doc = encode_translation_map(m);
  EXPECT_EQ(doc, "{\"-1\":\"a\\\"\\\\\\t\\u0001\\u001f/\xc3\xa9\",\"7\":\"\"}");
  EXPECT_EQ(decode_translation_map(doc), m);
  EXPECT_EQ(encode_translation_map({}), "{}");
  std::string segments;
  encode_translation_segments(segments, {{3, "x\ny"}});
  EXPECT_EQ(segments, R"([{"cueId":3,"text":"x\ny"}])");
  const Term t{"S", "T"};
  std::string terms;
  encode_glossary_terms(terms, {&t});
  EXPECT_EQ(terms, R"([{"source":"S","target":"T"}])");
}

}  // namespace
}  // namespace zandrel
