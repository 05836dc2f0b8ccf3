// The host's tools around an AI subtitle track through the exports, the library loaded with
// dlopen: cue documents as the readers take or refuse them, coverage windows, the cue index, the
// transcript's searches, and the export, key, variant, glossary and reply functions.

#include <atomic>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ai_host.h"
#include "ai_subtitles_ffi_types.h"
#include "zandrel/ffi/wire.h"

zandrel::harness::AiSubtitlesFfiApi& ai_host::api() {
  static zandrel::harness::Library lib(ZANDREL_MEDIACORE_LIBRARY);
  static zandrel::harness::AiSubtitlesFfiApi a(lib);
  return a;
}

namespace {
namespace ai_cues_test {

using namespace ai_host;
using zandrel::ffi::Bytes;
namespace af = zandrel::ai_subtitles_ffi;

const Bytes kInvalidConfiguration = {0, 0, 0, 1};
const Bytes kInvalidResponse = {0, 0, 0, 2};

// What the host reads back: the result's text on success, the error's bytes on code 1, the
// message on code 2.
struct Result {
  int8_t code = 0;
  std::string text;
  Bytes error;
};

Result settle(Status& st, HostbindBuffer out, bool length_prefixed) {
  Result r;
  r.code = st.st.code;
  if (r.code == 0) {
    r.text = length_prefixed ? take_bytes_text(out) : take_text(out);
  } else if (r.code == 1) {
    r.error = st.error();
  } else {
    r.text = st.message();
  }
  return r;
}

// One host reference; every call is given a clone of it, since calls take a reference over.
struct Object {
  uint64_t handle = 0;
  uint64_t (*clone)(uint64_t, HostbindCallStatus*) = nullptr;
  void (*release)(uint64_t, HostbindCallStatus*) = nullptr;
  Object() = default;
  Object(uint64_t h, uint64_t (*c)(uint64_t, HostbindCallStatus*), void (*f)(uint64_t, HostbindCallStatus*))
      : handle(h), clone(c), release(f) {}
  Object(Object&& o) noexcept : handle(std::exchange(o.handle, 0)), clone(o.clone), release(o.release) {}
  Object(const Object&) = delete;
  Object& operator=(Object&& o) noexcept {
    std::swap(handle, o.handle);
    clone = o.clone;
    release = o.release;
    return *this;
  }
  uint64_t ref() const {
    Status st;
    const uint64_t h = clone(handle, &st);
    EXPECT_EQ(st.st.code, 0);
    return h;
  }
  ~Object() {
    if (!handle) return;
    Status st;
    release(handle, &st);
    EXPECT_EQ(st.st.code, 0);
  }
};

Object new_coverage() {
  Status st;
  const uint64_t h = api().hostbind_ai_subtitles_ffi_fn_constructor_aicoverage_new(&st);
  EXPECT_EQ(st.st.code, 0);
  return {h, api().hostbind_ai_subtitles_ffi_fn_clone_aicoverage, api().hostbind_ai_subtitles_ffi_fn_free_aicoverage};
}
void insert(const Object& c, int64_t start, int64_t end) {
  Status st;
  api().hostbind_ai_subtitles_ffi_fn_method_aicoverage_insert(c.ref(), start, end, &st);
  EXPECT_EQ(st.st.code, 0);
}
int64_t length(const Object& c) {
  Status st;
  const int64_t n = api().hostbind_ai_subtitles_ffi_fn_method_aicoverage_length(c.ref(), &st);
  EXPECT_EQ(st.st.code, 0);
  return n;
}
std::vector<af::AiRange> ranges(const Object& c) {
  Status st;
  const HostbindBuffer b = api().hostbind_ai_subtitles_ffi_fn_method_aicoverage_ranges(c.ref(), &st);
  EXPECT_EQ(st.st.code, 0);
  return zandrel::ffi::decode<std::vector<af::AiRange>>(take(b));
}
std::optional<af::AiRange> next_window(const Object& c, int64_t anchor, int64_t limit, int64_t duration, int64_t window,
                                       int64_t overlap) {
  Status st;
  const HostbindBuffer b = api().hostbind_ai_subtitles_ffi_fn_method_aicoverage_next_window(
      c.ref(), anchor, limit, duration, window, overlap, &st);
  EXPECT_EQ(st.st.code, 0);
  return zandrel::ffi::decode<std::optional<af::AiRange>>(take(b));
}

Object new_index() {
  Status st;
  const uint64_t h = api().hostbind_ai_subtitles_ffi_fn_constructor_aicueindex_new(&st);
  EXPECT_EQ(st.st.code, 0);
  return {h, api().hostbind_ai_subtitles_ffi_fn_clone_aicueindex, api().hostbind_ai_subtitles_ffi_fn_free_aicueindex};
}
Result ingest(const Object& index, const std::string& segments, int64_t start, int64_t end, bool finalized) {
  Status st;
  const HostbindBuffer b = api().hostbind_ai_subtitles_ffi_fn_method_aicueindex_ingest(
      index.ref(), bytes_buf(segments), start, end, finalized ? 1 : 0, &st);
  return settle(st, b, true);
}
Result finish(const Object& index, const std::vector<uint64_t>& ids, const std::string& translations) {
  Status st;
  const HostbindBuffer b = api().hostbind_ai_subtitles_ffi_fn_method_aicueindex_finish(index.ref(), value_buf(ids),
                                                                                       bytes_buf(translations), &st);
  return settle(st, b, true);
}

// The transcript of a cue document, or no object and the call's outcome.
struct Made {
  Result result;
  Object transcript;
};
Made new_transcript(const std::string& cues) {
  Status st;
  const uint64_t h = api().hostbind_ai_subtitles_ffi_fn_constructor_aitranscript_new(bytes_buf(cues), &st);
  Made m;
  m.result.code = st.st.code;
  if (st.st.code == 1) m.result.error = st.error();
  if (st.st.code == 0)
    m.transcript = Object(h, api().hostbind_ai_subtitles_ffi_fn_clone_aitranscript,
                          api().hostbind_ai_subtitles_ffi_fn_free_aitranscript);
  else
    EXPECT_EQ(h, 0u);
  return m;
}
std::string find(const Object& t, const std::string& query, std::optional<int64_t> position = std::nullopt) {
  Status st;
  const HostbindBuffer b =
      api().hostbind_ai_subtitles_ffi_fn_method_aitranscript_find(t.ref(), to_buf(query), value_buf(position), &st);
  const Result r = settle(st, b, true);
  EXPECT_EQ(r.code, 0);
  return r.text;
}

// The cues of a document as the library read them and writes them back (every cue, sorted), or
// the refusal.
Result cues_as_read(const std::string& doc) {
  Made m = new_transcript(doc);
  if (m.result.code != 0) return m.result;
  const std::string all = find(m.transcript, "");
  const std::string head = "\"cues\":";
  Result r;
  r.text = all.substr(all.find(head) + head.size());
  r.text.pop_back();  // the result's closing brace
  return r;
}

Result export_cues(const std::string& cues, const std::optional<std::string>& title, int8_t bilingual) {
  Status st;
  const HostbindBuffer b =
      api().hostbind_ai_subtitles_ffi_fn_func_ai_export(bytes_buf(cues), value_buf(title), bilingual, &st);
  return settle(st, b, false);
}
Result text_cache_key(const std::string& base, const std::string& cues) {
  Status st;
  const HostbindBuffer b =
      api().hostbind_ai_subtitles_ffi_fn_func_ai_text_cache_key(to_buf(base), bytes_buf(cues), &st);
  return settle(st, b, false);
}
Result decode_translation(const std::string& body, const std::vector<int64_t>& allowed) {
  Status st;
  const HostbindBuffer b =
      api().hostbind_ai_subtitles_ffi_fn_func_ai_decode_translation(bytes_buf(body), value_buf(allowed), &st);
  return settle(st, b, true);
}

std::string cue(uint64_t id, int64_t start, int64_t end, const std::string& text, const char* translation = nullptr,
                bool final = true) {
  std::string out = "{\"id\":" + std::to_string(id) + ",\"startMs\":" + std::to_string(start) +
                    ",\"endMs\":" + std::to_string(end) + ",\"text\":\"" + text + "\",\"translatedText\":";
  out += translation ? "\"" + std::string(translation) + "\"" : "null";
  out += final ? ",\"isFinal\":true}" : ",\"isFinal\":false}";
  return out;
}

TEST(AiCueDocuments, ReadAsTheRecordRulesSayAndWrittenBackWhole) {
  const std::string plain = "[" + cue(1, 0, 5, "a") + "]";
  const struct {
    const char* doc;
    std::optional<std::string> read;  // none: refused
  } cases[] = {
      {R"([{"id":1,"startMs":0,"endMs":5,"text":"a","isFinal":true}])", plain},
      {R"([{"id":1,"startMs":0,"endMs":5,"text":"a","translatedText":null,"isFinal":true}])", plain},
      {R"([{"isFinal":true,"text":"a","endMs":5,"startMs":0,"id":1}])", plain},
      {R"([{"id":1,"startMs":0,"endMs":5,"text":"a"}])", std::nullopt},
      {R"([{"id":1,"startMs":0,"endMs":5,"text":"a","isFinal":1}])", std::nullopt},
      {R"([{"id":1,"startMs":0,"endMs":5,"text":"a","isFinal":"true"}])", std::nullopt},
      {R"([{"id":1,"startMs":0,"endMs":5,"text":"a","isFinal":null}])", std::nullopt},
      {R"([{"id":-1,"startMs":0,"endMs":5,"text":"a","isFinal":true}])", std::nullopt},
      {R"([{"id":18446744073709551616,"startMs":0,"endMs":5,"text":"a","isFinal":true}])", std::nullopt},
      {R"([{"id":18446744073709551615,"startMs":-250,"endMs":5,"text":"a","isFinal":true}])",
       "[" + cue(18446744073709551615u, -250, 5, "a") + "]"},
      {R"([{"id":9223372036854775808,"startMs":0,"endMs":5,"text":"a","isFinal":true}])",
       "[" + cue(9223372036854775808u, 0, 5, "a") + "]"},
      {R"([{"id":1,"startMs":1000.0,"endMs":5,"text":"a","isFinal":true}])", std::nullopt},
      {R"([{"id":1,"startMs":1e3,"endMs":5,"text":"a","isFinal":true}])", std::nullopt},
      {R"([{"id":1,"startMs":9223372036854775808,"endMs":5,"text":"a","isFinal":true}])", std::nullopt},
      {R"([{"id":1,"startMs":0,"endMs":5,"text":null,"isFinal":true}])", std::nullopt},
      {R"([{"id":1,"startMs":0,"endMs":5,"text":"a","translatedText":7,"isFinal":true}])", std::nullopt},
      // Nothing beyond the shape is judged.
      {R"([{"id":1,"startMs":9,"endMs":-3,"text":"","isFinal":false}])", "[" + cue(1, 9, -3, "", nullptr, false) + "]"},
      // Unknown members are skipped whatever they hold and however often they occur.
      {R"([{"x":{"y":[1,{"z":null}]},"id":1,"startMs":0,"endMs":5,"text":"a","x":[],"w":null,"isFinal":true}])", plain},
      {R"([{"x":{"y":1,"y":2},"id":1,"startMs":0,"endMs":5,"text":"a","isFinal":true}])", plain},
      {R"([{"x":[1,},"id":1,"startMs":0,"endMs":5,"text":"a","isFinal":true}])", std::nullopt},
      {R"([{"id":1,"startMs":0,"endMs":5,"text":"a","text":"a","isFinal":true}])", std::nullopt},
      {R"([{"id":1,"startMs":0,"endMs":5,"text":"a","translatedText":null,"translatedText":null,"isFinal":true}])",
       std::nullopt},
      // Member names are compared unescaped and case-sensitively.
      {R"([{"\u0069d":1,"startMs":0,"endMs":5,"text":"a","isFinal":true}])", plain},
      {R"([{"ID":1,"startMs":0,"endMs":5,"text":"a","isFinal":true}])", std::nullopt},
      // The positional form: all six values in declaration order, the optional one as null.
      {R"([[1,0,5,"a",null,true]])", plain},
      {R"([[1,0,5,"a","b",false]])", "[" + cue(1, 0, 5, "a", "b", false) + "]"},
      {R"([[1,0,5,"a",true]])", std::nullopt},
      {R"([[1,0,5,"a",null,true,1]])", std::nullopt},
      {R"([[1,0,5,"a",null,1]])", std::nullopt},
      {R"([[-1,0,5,"a",null,true]])", std::nullopt},
      // The document as a whole.
      {R"({"id":1,"startMs":0,"endMs":5,"text":"a","isFinal":true})", std::nullopt},
      {"[]", "[]"},
      {" \t[]\r\n", "[]"},
      {"[] []", std::nullopt},
      {"[],", std::nullopt},
      {"", std::nullopt},
      {"  \n", std::nullopt},
      {"[\"\xC3\"]", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    const Result r = cues_as_read(c.doc);
    if (c.read) {
      EXPECT_EQ(r.code, 0) << c.doc;
      EXPECT_EQ(r.text, *c.read) << c.doc;
    } else {
      EXPECT_EQ(r.code, 1) << c.doc;
      EXPECT_EQ(r.error, kInvalidConfiguration) << c.doc;
    }
  }
}

// Every function that takes a cue document refuses the same documents, with nothing exported.
TEST(AiCueDocuments, EveryReaderOfCuesRefusesAlike) {
  for (const std::string doc :
       {R"([{"id":1,"startMs":0,"endMs":5,"text":"a"}])", R"([[1,0,5,"a",null]])", "", R"({"id":1})"}) {
    for (const Result& r : {export_cues(doc, std::nullopt, 0), export_cues(doc, "t", 1), text_cache_key("b", doc)}) {
      EXPECT_EQ(r.code, 1) << doc;
      EXPECT_EQ(r.error, kInvalidConfiguration) << doc;
    }
  }
}

TEST(AiCueDocuments, TextsAreWrittenWithTheFixedEscapes) {
  const Result r = cues_as_read(R"([[1,0,5,"q\"b\\t\tc\u0001d\u001fs/\u00e9\u4e2d\u007f",null,true]])");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(
      r.text,
      "[{\"id\":1,\"startMs\":0,\"endMs\":5,\"text\":\"q\\\"b\\\\t\\tc\\u0001d\\u001fs/\xC3\xA9\xE4\xB8\xAD\x7F\","
      "\"translatedText\":null,\"isFinal\":true}]");
}

// The endpoint configuration and glossary documents, read by the translation's constructors:
// made or refused with InvalidConfiguration.
TEST(AiTranslationDocuments, ConfigurationAndGlossaryReadAsTheRecordRulesSay) {
  const std::string url = "\"http://127.0.0.1:9/v1/chat/completions\"";
  const auto config = [&](const std::string& members) {
    return "{\"endpoint\":" + url + ",\"model\":\"m\"," + members + "}";
  };
  const std::string good = R"("headers":{},"timeoutMs":0,"retries":255,"backoffMs":0)";
  const struct {
    std::string config;
    bool made;
  } configs[] = {
      {config(good), true},
      {config(
           R"("headers":{"X-A":"1","x-a":"2","X-A":"3"},"timeoutMs":18446744073709551615,"retries":0,"backoffMs":18446744073709551615)"),
       true},
      {config(R"("headers":{},"timeoutMs":0,"retries":256,"backoffMs":0)"), false},
      {config(R"("headers":{},"timeoutMs":0,"retries":-1,"backoffMs":0)"), false},
      {config(R"("headers":{},"timeoutMs":0,"retries":2.0,"backoffMs":0)"), false},
      {config(R"("headers":{},"timeoutMs":-1,"retries":2,"backoffMs":0)"), false},
      {config(R"("headers":{},"timeoutMs":18446744073709551616,"retries":2,"backoffMs":0)"), false},
      {config(R"("timeoutMs":0,"retries":2,"backoffMs":0)"), false},
      {config(R"("headers":null,"timeoutMs":0,"retries":2,"backoffMs":0)"), false},
      {config(R"("headers":{"X-A":1},"timeoutMs":0,"retries":2,"backoffMs":0)"), false},
      {config(R"("headers":{"X-A":null},"timeoutMs":0,"retries":2,"backoffMs":0)"), false},
      {config(R"("headers":[],"timeoutMs":0,"retries":2,"backoffMs":0)"), false},
      {config(R"("headers":{},"timeoutMs":0,"retries":2)"), false},
      {config(R"("headers":{},"timeoutMs":0,"retries":2,"backoffMs":0,"retries":2)"), false},
      {config(R"("headers":{},"timeoutMs":0,"retries":2,"backoffMs":0,"x":{"x":1,"x":[]},"x":null)"), true},
      {"[" + url + R"(,"m",{},0,2,0])", false},  // the configuration itself is always an object
      {"", false},
      {config(good) + "\n", true},
      {config(good) + config(good), false},
  };
  for (const auto& c : configs) {
    Status st;
    const uint64_t h = api().hostbind_ai_subtitles_ffi_fn_constructor_aitranslation_new(bytes_buf(c.config), 0, &st);
    if (c.made) {
      EXPECT_EQ(st.st.code, 0) << c.config;
      if (h) api().hostbind_ai_subtitles_ffi_fn_free_aitranslation(h, &st);
    } else {
      EXPECT_EQ(st.st.code, 1) << c.config;
      EXPECT_EQ(st.error(), kInvalidConfiguration) << c.config;
      EXPECT_EQ(h, 0u);
    }
  }
  const struct {
    const char* glossary;
    bool made;
  } glossaries[] = {
      {"[]", true},
      {R"([{"source":"Anna","target":"Ana"},["Mirefield","Mirefeld"]])", true},
      {R"([{"target":"Ana","source":"Anna","note":[1,2],"note":{}}])", true},
      {R"([{"source":"Anna"}])", false},
      {R"([{"source":"Anna","target":"Ana","target":"Ana"}])", false},
      {R"([["Anna"]])", false},
      {R"([["Anna","Ana","x"]])", false},
      {R"([{"source":"Anna","target":null}])", false},
      {R"({"source":"Anna","target":"Ana"})", false},
  };
  for (const auto& g : glossaries) {
    Status st;
    const uint64_t h = api().hostbind_ai_subtitles_ffi_fn_constructor_aitranslation_with_glossary(
        bytes_buf(config(good)), 0, bytes_buf(g.glossary), &st);
    if (g.made) {
      EXPECT_EQ(st.st.code, 0) << g.glossary;
      if (h) api().hostbind_ai_subtitles_ffi_fn_free_aitranslation(h, &st);
    } else {
      EXPECT_EQ(st.st.code, 1) << g.glossary;
      EXPECT_EQ(st.error(), kInvalidConfiguration) << g.glossary;
    }
  }
}

TEST(AiCoverageObject, SpansMergeAndEmptyOnesChangeNothing) {
  const Object c = new_coverage();
  EXPECT_TRUE(ranges(c).empty());
  EXPECT_EQ(length(c), 0);
  insert(c, 10, 10);
  insert(c, 20, 10);
  EXPECT_TRUE(ranges(c).empty());
  insert(c, 0, 1000);
  insert(c, 1000, 2000);
  EXPECT_EQ(ranges(c), (std::vector<af::AiRange>{{0, 2000}}));
  EXPECT_EQ(length(c), 2000);
  insert(c, 5000, 6000);
  insert(c, 1500, 2500);
  EXPECT_EQ(ranges(c), (std::vector<af::AiRange>{{0, 2500}, {5000, 6000}}));
  EXPECT_EQ(length(c), 3500);

  Status st;
  const Bytes wire = take(api().hostbind_ai_subtitles_ffi_fn_method_aicoverage_ranges(c.ref(), &st));
  EXPECT_EQ(wire.size(), 36u);  // the count, then four big-endian i64
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), (Bytes{0, 0, 0, 2}));
}

TEST(AiCoverageObject, LengthSaturates) {
  const Object c = new_coverage();
  insert(c, INT64_MIN, 0);
  insert(c, 1, INT64_MAX);
  EXPECT_EQ(length(c), INT64_MAX);
}

TEST(AiCoverageObject, NextWindowFollowsTheCoverageWithClampedSettings) {
  const struct {
    std::vector<af::AiRange> covered;
    int64_t anchor, limit, duration, window, overlap;
    std::optional<af::AiRange> next;
  } cases[] = {
      {{}, 0, 10000, 60000, 30000, 1000, af::AiRange{0, 30000}},
      {{{0, 30000}}, 5000, 100000, 60000, 30000, 1000, af::AiRange{29000, 59000}},
      {{{0, 30000}}, 5000, 30000, 60000, 30000, 1000, std::nullopt},
      // Window 100 and overlap 200 act as 250 and 125.
      {{{0, 1000}}, 0, 10000, 10000, 100, 200, af::AiRange{875, 1125}},
      {{}, 0, 10000, 10000, 100000, 0, af::AiRange{0, 10000}},              // the window ends at the duration
      {{}, 4000, 10000, 4000, 30000, 0, std::nullopt},                      // duration not after the position
      {{{0, 1000}}, 0, 10000, 60000, 30000, 20000, af::AiRange{0, 30000}},  // never back before the range
  };
  for (const auto& c : cases) {
    const Object cov = new_coverage();
    for (const auto& r : c.covered) insert(cov, r.start, r.end);
    EXPECT_EQ(next_window(cov, c.anchor, c.limit, c.duration, c.window, c.overlap), c.next)
        << c.anchor << " " << c.limit << " " << c.window << " " << c.overlap;
  }
}

TEST(AiCueIndexObject, SegmentsBecomeNumberedCuesOnce) {
  const Object index = new_index();
  const Result first = ingest(index,
                              R"([{"startMs":0,"endMs":900,"text":" Hello there ","detectedLanguage":"en"},)"
                              R"([1000,1800,"General Kenobi",null],)"
                              R"({"id":77,"startMs":2000,"endMs":2500,"text":"You are a bold one"},)"
                              R"({"startMs":2600,"endMs":2900,"text":" \t "},)"
                              R"({"startMs":9000,"endMs":9500,"text":"outside"}])",
                              0, 3000, false);
  ASSERT_EQ(first.code, 0);
  EXPECT_EQ(first.text, "[" + cue(1, 0, 900, "Hello there", nullptr, false) + "," +
                            cue(2, 1000, 1800, "General Kenobi", nullptr, false) + "," +
                            cue(3, 2000, 2500, "You are a bold one", nullptr, false) + "]");
  // The same speech of the same window again adds nothing.
  const Result again = ingest(index, R"([[1000,1800,"General Kenobi",null]])", 0, 3000, false);
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.text, "[]");
  // A window that is empty or inverted adds nothing.
  for (const auto& [s, e] : {std::pair<int64_t, int64_t>{5000, 5000}, {6000, 5000}}) {
    const Result r = ingest(index, R"([[5000,5500,"late",null]])", s, e, true);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.text, "[]");
  }
  const Result clipped = ingest(index, R"([[2800,4000,"clipped",null]])", 3000, 3500, true);
  EXPECT_EQ(clipped.text, "[" + cue(4, 3000, 3500, "clipped") + "]");
}

TEST(AiCueIndexObject, ARefusedSegmentDocumentLeavesTheIndexAsItWas) {
  const Object index = new_index();
  for (const std::string doc :
       {R"([{"startMs":0,"endMs":900}])", R"([[0,900,"a"]])", R"([[0,900,"a",null,1]])",
        R"([{"startMs":0,"endMs":900,"text":"a","text":"b"}])", R"([{"startMs":0,"endMs":900,"text":"a"}] x)",
        R"({"startMs":0,"endMs":900,"text":"a"})", R"([{"startMs":0.5,"endMs":900,"text":"a"}])"}) {
    const Result r = ingest(index, doc, 0, 1000, true);
    EXPECT_EQ(r.code, 1) << doc;
    EXPECT_EQ(r.error, kInvalidConfiguration) << doc;
  }
  EXPECT_EQ(ingest(index, R"([[0,900,"a",null]])", 0, 1000, true).text, "[" + cue(1, 0, 900, "a") + "]");
}

TEST(AiCueIndexObject, FinishAttachesTrimmedTranslationsByTheMapsIds) {
  const Object index = new_index();
  ASSERT_EQ(
      ingest(index, R"([[0,900,"one",null],[1000,1900,"two",null],[2000,2900,"three",null]])", 0, 3000, false).code, 0);
  const struct {
    std::vector<uint64_t> ids;
    const char* map;
    std::optional<std::string> result;  // none: refused
  } cases[] = {
      {{2, 99, 1},
       R"({"1":"  eins ","2":"zwei","-5":"x"})",
       "[" + cue(2, 1000, 1900, "two", "zwei") + "," + cue(1, 0, 900, "one", "eins") + "]"},
      {{3}, R"({"3":"   "})", "[" + cue(3, 2000, 2900, "three") + "]"},
      {{3}, R"({"3":"drei","3":"DREI"})", "[" + cue(3, 2000, 2900, "three", "DREI") + "]"},
      {{1}, "{}", "[" + cue(1, 0, 900, "one") + "]"},
      {{}, R"({"1":"x"})", "[]"},
      {{1}, R"({"+1":"x"})", std::nullopt},
      {{1}, R"({"01":"x"})", std::nullopt},
      {{1}, R"({"1.0":"x"})", std::nullopt},
      {{1}, R"({" 1":"x"})", std::nullopt},
      {{1}, R"({"1 ":"x"})", std::nullopt},
      {{1}, R"({"x1":"x"})", std::nullopt},
      {{1}, R"({"9223372036854775808":"x"})", std::nullopt},
      {{1}, R"({"1":null})", std::nullopt},
      {{1}, R"({"1":1})", std::nullopt},
      {{1}, R"([["1","x"]])", std::nullopt},
      {{1}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const Result r = finish(index, c.ids, c.map);
    if (c.result) {
      EXPECT_EQ(r.code, 0) << c.map;
      EXPECT_EQ(r.text, *c.result) << c.map;
    } else {
      EXPECT_EQ(r.code, 1) << c.map;
      EXPECT_EQ(r.error, kInvalidConfiguration) << c.map;
    }
  }
}

TEST(AiTranscriptObject, FindsByTextInEitherLanguageRegardlessOfCase) {
  Made m = new_transcript("[" + cue(3, 4000, 5000, "Nothing here") + "," + cue(1, 0, 1000, "Say HELLO!") + "," +
                          cue(2, 1000, 2000, "Bonjour", "hello, friend") + "," + cue(4, 6000, 7000, "ΟΔΟΣ") + "]");
  ASSERT_EQ(m.result.code, 0);
  const Object& t = m.transcript;
  const std::string hello = "{\"count\":2,\"cues\":[" + cue(1, 0, 1000, "Say HELLO!") + "," +
                            cue(2, 1000, 2000, "Bonjour", "hello, friend") + "]}";
  EXPECT_EQ(find(t, "HELLO"), hello);
  EXPECT_EQ(find(t, "  hello \n"), hello);
  EXPECT_EQ(find(t, "\xE3\x80\x80hello\xE3\x80\x80"), hello);  // ideographic spaces trimmed too
  EXPECT_EQ(find(t, "friend"), "{\"count\":1,\"cues\":[" + cue(2, 1000, 2000, "Bonjour", "hello, friend") + "]}");
  EXPECT_EQ(find(t, "absent"), R"({"count":0,"cues":[]})");
  // A capital sigma that ends a word folds to the final sigma (U+03C2), not to U+03C3.
  const std::string road = "{\"count\":1,\"cues\":[" + cue(4, 6000, 7000, "ΟΔΟΣ") + "]}";
  EXPECT_EQ(find(t, "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"), road);
  EXPECT_EQ(find(t, "ΟΔΟΣ"), road);
  EXPECT_EQ(find(t, "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"), R"({"count":0,"cues":[]})");
}

TEST(AiTranscriptObject, AnEmptyQueryListsTheFirst200InStartAndIdOrder) {
  std::string doc = "[";
  for (int i = 250; i-- > 0;) {
    doc += (i == 249 ? "" : ",") + cue(static_cast<uint64_t>(1000 - i), i * 10, i * 10 + 5, "line");
  }
  doc += "," + cue(500, 0, 5, "tie") + "]";  // same start, lower id than 1000: sorts first
  Made m = new_transcript(doc);
  ASSERT_EQ(m.result.code, 0);
  std::string want = "{\"count\":251,\"cues\":[" + cue(500, 0, 5, "tie");
  for (int i = 0; i < 199; ++i) want += "," + cue(static_cast<uint64_t>(1000 - i), i * 10, i * 10 + 5, "line");
  want += "]}";
  EXPECT_EQ(find(m.transcript, ""), want);
  EXPECT_EQ(find(m.transcript, " \t"), want);
  EXPECT_EQ(find(m.transcript, "line").substr(0, 22), "{\"count\":250,\"cues\":[{");
}

TEST(AiTranscriptObject, APositionFindsTheLatestCueHoldingIt) {
  Made m = new_transcript("[" + cue(2, 1000, 3000, "inner") + "," + cue(1, 0, 5000, "outer") + "]");
  ASSERT_EQ(m.result.code, 0);
  const struct {
    int64_t at;
    std::string found;
  } cases[] = {
      {2000, "{\"count\":1,\"cues\":[" + cue(2, 1000, 3000, "inner") + "]}"},
      {1000, "{\"count\":1,\"cues\":[" + cue(2, 1000, 3000, "inner") + "]}"},
      {3000, "{\"count\":1,\"cues\":[" + cue(1, 0, 5000, "outer") + "]}"},
      {4000, "{\"count\":1,\"cues\":[" + cue(1, 0, 5000, "outer") + "]}"},
      {5000, R"({"count":0,"cues":[]})"},
      {-1, R"({"count":0,"cues":[]})"},
      {INT64_MIN, R"({"count":0,"cues":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(find(m.transcript, "no such text", c.at), c.found) << c.at;

  Made empty = new_transcript("[]");
  ASSERT_EQ(empty.result.code, 0);
  EXPECT_EQ(find(empty.transcript, ""), R"({"count":0,"cues":[]})");
  EXPECT_EQ(find(empty.transcript, "x", 0), R"({"count":0,"cues":[]})");
}

TEST(AiTranscriptObject, ARefusedDocumentMakesNoObject) {
  const Made m = new_transcript(R"([[1,0,5,"a",null]])");
  EXPECT_EQ(m.result.code, 1);
  EXPECT_EQ(m.result.error, kInvalidConfiguration);
}

TEST(AiSubtitleFunctions, ExportWritesSrtWithoutATitleAndAssWithOne) {
  const std::string cues = "[" + cue(2, 2000, 3000, "second", "  ") + "," + cue(1, 0, 1500, "first", "erste") + "]";
  const Result srt = export_cues(cues, std::nullopt, 0);
  ASSERT_EQ(srt.code, 0);
  EXPECT_EQ(srt.text, "1\n00:00:00,000 --> 00:00:01,500\nfirst\n\n2\n00:00:02,000 --> 00:00:03,000\nsecond\n");
  const Result bilingual = export_cues(cues, std::nullopt, 1);
  EXPECT_EQ(bilingual.text,
            "1\n00:00:00,000 --> 00:00:01,500\nerste\nfirst\n\n2\n00:00:02,000 --> 00:00:03,000\nsecond\n");
  const Result ass = export_cues(cues, std::string(), 1);
  ASSERT_EQ(ass.code, 0);
  EXPECT_EQ(ass.text.rfind("[Script Info]\nTitle: \nScriptType", 0), 0u) << ass.text;
  EXPECT_NE(ass.text.find(",Primary,,0,0,0,,erste\n"), std::string::npos);
  EXPECT_NE(ass.text.find(",Primary,,0,0,55,,second\n"), std::string::npos);  // blank translation: text only
  EXPECT_EQ(export_cues(cues, std::string("Show"), 0).text.rfind("[Script Info]\nTitle: Show\n", 0), 0u);
}

TEST(AiSubtitleFunctions, AMalformedArgumentIsNamedAndNothingRuns) {
  const Result r = export_cues("[]", std::nullopt, 2);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.text, "Failed to convert arg 'bilingual': unexpected byte for Boolean");
  {
    Status st;
    HostbindBuffer b = api().hostbind_ai_subtitles_ffi_fn_func_ai_export(bytes_buf("[]"), to_buf(Bytes{2}), 0, &st);
    const Result tag = settle(st, b, false);
    EXPECT_EQ(tag.code, 2);
    EXPECT_EQ(tag.text.rfind("Failed to convert arg 'title': ", 0), 0u) << tag.text;
  }
  {
    Bytes junk = zandrel::ffi::encode(Bytes{'[', ']'});
    junk.insert(junk.end(), {1, 2, 3});
    Status st;
    HostbindBuffer b = api().hostbind_ai_subtitles_ffi_fn_func_ai_text_cache_key(to_buf("b"), to_buf(junk), &st);
    const Result left = settle(st, b, false);
    EXPECT_EQ(left.code, 2);
    EXPECT_EQ(left.text, "Failed to convert arg 'cues': junk data left in buffer after lifting (count: 3)");
  }
  const Object index = new_index();
  Status st;
  HostbindBuffer b =
      api().hostbind_ai_subtitles_ffi_fn_method_aicueindex_ingest(index.ref(), bytes_buf("[]"), 0, 1, 5, &st);
  const Result flag = settle(st, b, true);
  EXPECT_EQ(flag.code, 2);
  EXPECT_EQ(flag.text, "Failed to convert arg 'finalized': unexpected byte for Boolean");
}

TEST(AiSubtitleFunctions, TextCacheKeyFollowsTimesAndTextsInTheirOrder) {
  const std::string a = cue(1, 0, 1000, "one"), b = cue(2, 1000, 2000, "two");
  const Result key = text_cache_key("track-7", "[" + a + "," + b + "]");
  ASSERT_EQ(key.code, 0);
  EXPECT_EQ(key.text.rfind("ai:track:v1:", 0), 0u);
  EXPECT_EQ(key.text.size(), std::string("ai:track:v1:").size() + 64 + std::string(":track-7").size());
  EXPECT_EQ(key.text.substr(key.text.size() - 8), ":track-7");
  EXPECT_NE(text_cache_key("track-7", "[" + b + "," + a + "]").text, key.text);
  EXPECT_EQ(
      text_cache_key("track-7", "[" + cue(9, 0, 1000, "one", "eins", false) + "," + cue(8, 1000, 2000, "two") + "]")
          .text,
      key.text);
  EXPECT_NE(text_cache_key("track-7", "[" + cue(1, 0, 1001, "one") + "," + b + "]").text, key.text);
  EXPECT_NE(text_cache_key("track-8", "[" + a + "," + b + "]").text, key.text);
}

TEST(AiSubtitleFunctions, VariantNamesTheNormalisedLanguagePair) {
  const struct {
    std::optional<std::string> source, target;
    const char* variant;
  } cases[] = {
      {std::nullopt, std::nullopt, "auto"}, {"zh_hans_cn", "EN", "zh-Hans-CN->en"},
      {"Auto", "ja", "auto->ja"},           {"en", "auto", "en"},
      {std::nullopt, "de", "auto->de"},     {"en", std::nullopt, "en"},
  };
  for (const auto& c : cases) {
    Status st;
    const HostbindBuffer b =
        api().hostbind_ai_subtitles_ffi_fn_func_ai_variant(value_buf(c.source), value_buf(c.target), &st);
    const Result r = settle(st, b, false);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.text, c.variant) << c.source.value_or("-") << " " << c.target.value_or("-");
  }
}

TEST(AiSubtitleFunctions, GlossaryCandidatesAreRecurringCapitalisedNames) {
  const struct {
    std::vector<std::string> lines;
    std::vector<std::string> terms;
  } cases[] = {
      {{"Mirefield waits.", "Then Mirefield ran."}, {"Mirefield"}},
      {{"Mirefield waits.", "NASA called. NASA again."}, {}},
      {{"Hello there. Hello again.", "Al and Al"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    Status st;
    const HostbindBuffer b = api().hostbind_ai_subtitles_ffi_fn_func_ai_glossary_candidates(value_buf(c.lines), &st);
    ASSERT_EQ(st.st.code, 0);
    EXPECT_EQ(zandrel::ffi::decode<std::vector<std::string>>(take(b)), c.terms);
  }
}

TEST(AiSubtitleFunctions, DecodeTranslationKeepsTheAllowedIds) {
  const std::string reply =
      R"({"choices":[{"message":{"role":"assistant","content":"{\"translations\":{\"1\":\"eins\",\"2\":\"zwei\",\"3\":\"  \"}}"}}]})";
  const Result none = decode_translation(reply, {});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.text, "{}");
  const Result some = decode_translation(reply, {1, 1, 3, 7});
  EXPECT_EQ(some.code, 0);
  EXPECT_EQ(some.text, R"({"1":"eins"})");
  for (const std::string& bad : {std::string("not json"), std::string(R"({"choices":[]})"), std::string()}) {
    const Result r = decode_translation(bad, {1});
    EXPECT_EQ(r.code, 1) << bad;
    EXPECT_EQ(r.error, kInvalidResponse) << bad;
  }
}

// Threads share one index, one coverage and one transcript: ids are handed out once each, spans
// merge into one, searches see the whole immutable list.
TEST(AiCueToolsThreads, ConcurrentCallsNeitherRepeatNorLoseWork) {
  constexpr int kThreads = 4, kRounds = 40;
  const Object index = new_index();
  const Object coverage = new_coverage();
  Made m = new_transcript("[" + cue(1, 0, 1000, "alpha") + "," + cue(2, 1000, 2000, "beta alpha") + "]");
  ASSERT_EQ(m.result.code, 0);
  const std::string both = find(m.transcript, "ALPHA");
  std::vector<std::vector<std::string>> lists(kThreads);
  std::atomic<int> wrong_searches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const int64_t start = (int64_t{t} * kRounds + i) * 1000;
        const std::string text = "words " + std::to_string(t) + " " + std::to_string(i);
        lists[t].push_back(
            ingest(index, "[[" + std::to_string(start) + "," + std::to_string(start + 900) + ",\"" + text + "\",null]]",
                   start, start + 1000, true)
                .text);
        insert(coverage, start, start + 1000);
        if (find(m.transcript, "alpha") != both) ++wrong_searches;
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> ids;
  for (const auto& list : lists) {
    for (const std::string& r : list) {
      ASSERT_EQ(r.rfind("[{\"id\":", 0), 0u) << r;
      ids.insert(std::stoull(r.substr(7)));
    }
  }
  EXPECT_EQ(ids.size(), size_t{kThreads * kRounds});
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), uint64_t{kThreads * kRounds});
  EXPECT_EQ(ranges(coverage), (std::vector<af::AiRange>{{0, int64_t{kThreads} * kRounds * 1000}}));
  EXPECT_EQ(wrong_searches.load(), 0);
}

// The host's last reference may go while another thread still searches with its own.
TEST(AiCueToolsThreads, ATranscriptOutlivesTheFreeOfAnotherReference) {
  Made m = new_transcript("[" + cue(1, 0, 1000, "alpha") + "]");
  ASSERT_EQ(m.result.code, 0);
  const uint64_t second = m.transcript.ref();
  std::thread searcher([&] {
    for (int i = 0; i < 50; ++i) {
      Status st;
      const uint64_t h = api().hostbind_ai_subtitles_ffi_fn_clone_aitranscript(second, &st);
      const HostbindBuffer b = api().hostbind_ai_subtitles_ffi_fn_method_aitranscript_find(
          h, to_buf("alpha"), value_buf(std::optional<int64_t>()), &st);
      EXPECT_EQ(take_bytes_text(b).substr(0, 10), "{\"count\":1");
    }
    Status st;
    api().hostbind_ai_subtitles_ffi_fn_free_aitranscript(second, &st);
  });
  { const Object gone = std::move(m.transcript); }  // the first reference goes at once
  searcher.join();
}

}  // namespace ai_cues_test
}  // namespace
