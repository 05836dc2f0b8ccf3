// The sync snapshot document: the match keys' form, rules and order, the reader's JSON and
// validation failures with their positions, the writer's exact bytes, and the merge with its two
// comparison rules.
#include "zandrel/shared/sync_document.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <malloc.h>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store_test_support.h"
#include "zandrel/shared/json.h"
#include "zandrel/shared/store.h"

// clang's ThreadSanitizer links its own operator new into every program; a second one does not link.
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SYNC_DOCUMENT_TEST_OWNS_NEW 0
#endif
#endif
#ifndef SYNC_DOCUMENT_TEST_OWNS_NEW
#define SYNC_DOCUMENT_TEST_OWNS_NEW 1
#endif

namespace st = zandrel::storage;

namespace sync_document_test {

// The bytes that operator new holds now and the most it held since the last reset.
std::atomic<int64_t> allocated_bytes{0};
std::atomic<int64_t> peak_bytes{0};

void* allocate(std::size_t n) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p) {
    const int64_t now = allocated_bytes += static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = peak_bytes.load(std::memory_order_relaxed);
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  return p;
}
void* allocate_or_throw(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
// Out of line, so that no caller sees a free() of what operator new gave it.
[[gnu::noinline]] void release(void* p) noexcept {
  if (!p) return;
  allocated_bytes -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace sync_document_test

#if SYNC_DOCUMENT_TEST_OWNS_NEW
// The whole unaligned family, so that every pair allocates and frees the same way under the
// sanitizers too.
void* operator new(std::size_t n) { return sync_document_test::allocate_or_throw(n); }
void* operator new[](std::size_t n) { return sync_document_test::allocate_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return sync_document_test::allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return sync_document_test::allocate(n); }
void operator delete(void* p) noexcept { sync_document_test::release(p); }
void operator delete[](void* p) noexcept { sync_document_test::release(p); }
void operator delete(void* p, std::size_t) noexcept { sync_document_test::release(p); }
void operator delete[](void* p, std::size_t) noexcept { sync_document_test::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { sync_document_test::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { sync_document_test::release(p); }
#endif

namespace sync_document_test {

using store_test::progress;

constexpr const char* kInvalid = "Invalid Zandrel sync snapshot";
const std::string kFp(64, 'a');
const std::string kVer(64, 'b');
const std::string kDevice = "device-0123456789";

// A JSON object as ordered members, so a case changes, drops or adds one member of a valid record.
struct Obj {
  std::vector<std::pair<std::string, std::string>> members;

  Obj set(const std::string& key, const std::string& value) const {
    Obj o = *this;
    for (auto& m : o.members) {
      if (m.first == key) {
        m.second = value;
        return o;
      }
    }
    o.members.emplace_back(key, value);
    return o;
  }
  Obj add(const std::string& key, const std::string& value) const {
    Obj o = *this;
    o.members.emplace_back(key, value);
    return o;
  }
  Obj drop(const std::string& key) const {
    Obj o = *this;
    std::erase_if(o.members, [&](const auto& m) { return m.first == key; });
    return o;
  }
  std::string str() const {
    std::string s = "{";
    for (const auto& [k, v] : members) {
      if (s.size() > 1) s += ",";
      s += "\"" + k + "\":" + v;
    }
    return s + "}";
  }
};

std::string quoted(const std::string& s) { return "\"" + s + "\""; }
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string local_json(const std::string& fp = kFp, const std::string& ver = kVer) {
  return R"({"type":"local","fingerprint":")" + fp + R"(","verification":")" + ver + R"("})";
}

Obj progress_obj() {
  return Obj{{{"media", local_json()},
              {"updated_ms", "1000"},
              {"position_ms", "5000"},
              {"duration_ms", "60000"},
              {"finished", "false"},
              {"audio_track", "null"},
              {"subtitle_track", "null"},
              {"sub_delay_ms", "0"},
              {"audio_delay_ms", "0"}}};
}
Obj glossary_obj() {
  return Obj{{{"scope", R"({"type":"global"})"},
              {"source", "\"Tokyo\""},
              {"target", "\"\xE6\x9D\xB1\xE4\xBA\xAC\""},
              {"enabled", "true"},
              {"updated_ms", "100"},
              {"deleted_ms", "null"}}};
}
Obj track_obj() { return Obj{{{"language", "\"en\""}, {"title", "\"Main\""}}}; }
Obj head_obj() { return Obj{{{"schema_version", "1"}, {"device_id", quoted(kDevice)}, {"exported_ms", "5"}}}; }

std::string doc(const std::string& progress = "", const std::string& glossary = "", const Obj& head = head_obj()) {
  return head.set("progress", "[" + progress + "]").set("glossary", "[" + glossary + "]").str();
}
std::string with_progress(const Obj& p) { return doc(p.str()); }
std::string with_glossary(const Obj& g) { return doc("", g.str()); }
std::string with_track(const Obj& t) { return with_progress(progress_obj().set("audio_track", t.str())); }
std::string with_media(const std::string& media) { return with_progress(progress_obj().set("media", media)); }
std::string with_scope(const std::string& scope) { return with_glossary(glossary_obj().set("scope", scope)); }

enum class Result { Read, Invalid, Json };

struct Outcome {
  Result result;
  std::string text;  // the failure's text
  std::optional<st::SyncSnapshot> snapshot;
};

Outcome read(std::string_view bytes) {
  try {
    return {Result::Read, "", st::parse_sync_snapshot(bytes)};
  } catch (const st::StoreFailure& e) {
    if (e.kind() == st::StoreFailure::Kind::Json) return {Result::Json, e.what(), std::nullopt};
    EXPECT_EQ(e.kind(), st::StoreFailure::Kind::Io);
    EXPECT_STREQ(e.what(), kInvalid);
    return {Result::Invalid, e.what(), std::nullopt};
  }
}

struct Case {
  std::string name;
  std::string doc;
  Result result;
  std::string message = {};  // a JSON failure's message, before " at line"
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = read(c.doc);
    EXPECT_EQ(o.result, c.result) << o.text;
    if (c.result == Result::Json && o.result == Result::Json) {
      EXPECT_EQ(o.text.substr(0, c.message.size()), c.message);
      EXPECT_NE(o.text.find(" at line "), std::string::npos) << o.text;
    }
  }
}

st::MediaMatch local(const std::string& fp = kFp, const std::string& ver = kVer) { return st::LocalMedia{fp, ver}; }
st::MediaMatch server(const std::string& kind, const std::string& server_id, const std::string& item) {
  return st::ServerMedia{kind, server_id, item};
}

st::SyncGlossary term(st::GlossaryMatch scope, const std::string& source, const std::string& target, int64_t updated,
                      std::optional<int64_t> deleted = std::nullopt) {
  return st::SyncGlossary{std::move(scope), source, target, true, updated, deleted};
}
st::SyncSnapshot snapshot(std::vector<st::SyncProgress> p, std::vector<st::SyncGlossary> g = {}) {
  st::SyncSnapshot s;
  s.device_id = kDevice;
  s.exported_ms = 1;
  s.progress = std::move(p);
  s.glossary = std::move(g);
  return s;
}

std::optional<st::StoreFailure> failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const st::StoreFailure& e) {
    return e;
  }
  return std::nullopt;
}

// ---- the document's rules ----------------------------------------------------------------------

TEST(SyncSnapshotReaderTest, JsonFailuresComeBeforeEveryRuleAndNameTheDocumentsFields) {
  const std::string top = "one of `schema_version`, `device_id`, `exported_ms`, `progress`, `glossary`";
  run_cases({
      {"empty", "", Result::Json, "EOF while parsing a value"},
      {"white space only", " \n\t\r ", Result::Json, "EOF while parsing a value"},
      {"white space around", " \n" + doc() + " \r\n\t ", Result::Read},
      {"a byte after the document", doc() + " x", Result::Json, "trailing characters"},
      {"a byte-order mark", "\xEF\xBB\xBF" + doc(), Result::Json, "expected value"},
      {"a trailing comma", doc(progress_obj().str() + ","), Result::Json, "trailing comma"},
      {"a positional snapshot with a number for its device", "[1,2]", Result::Json,
       "invalid type: number, expected a string"},
      {"a scalar document", "true", Result::Json, "invalid type: boolean, expected struct SyncSnapshot"},
      {"schema version 2", doc("", "", head_obj().set("schema_version", "2")), Result::Invalid},
      {"schema version 2 and an unknown key", doc("", "", head_obj().set("schema_version", "2").set("extra", "1")),
       Result::Json, "unknown field `extra`, expected " + top},
      {"an unknown key holding an array", doc("", "", head_obj().set("Device_id", "[1]")), Result::Json,
       "unknown field `Device_id`"},
      {"schema version 1.0", doc("", "", head_obj().set("schema_version", "1.0")), Result::Json,
       "invalid type: number, expected an integer"},
      {"schema version as a string", doc("", "", head_obj().set("schema_version", "\"1\"")), Result::Json,
       "invalid type: string, expected an integer"},
      {"schema version -1", doc("", "", head_obj().set("schema_version", "-1")), Result::Json,
       "invalid value: integer `-1`"},
      {"schema version 2^32", doc("", "", head_obj().set("schema_version", "4294967296")), Result::Json,
       "invalid value: integer `4294967296`"},
      {"schema version 1e0", doc("", "", head_obj().set("schema_version", "1e0")), Result::Json, "invalid type"},
      {"a missing key", head_obj().set("progress", "[]").str(), Result::Json, "missing field `glossary`"},
      {"exported_ms beyond 64 bits", doc("", "", head_obj().set("exported_ms", "9223372036854775808")), Result::Json,
       "invalid value: integer `9223372036854775808`"},
      {"progress as an object", head_obj().set("progress", "{}").set("glossary", "[]").str(), Result::Json,
       "invalid type: object, expected a sequence"},
      {"a progress record as a string", doc("\"x\""), Result::Json,
       "invalid type: string, expected struct SyncProgress"},
      {"a glossary record as a number", doc("", "1"), Result::Json,
       "invalid type: number, expected struct SyncGlossary"},
      {"a record's key twice",
       "{\"schema_version\":1,\"device_id\":\"" + kDevice +
           "\",\"exported_ms\":5,\"progress\":[{\"updated_ms\":1,\"updated_ms\":2}],\"glossary\":[]}",
       Result::Json, "duplicate field `updated_ms`"},
      {"the top level's key twice",
       "{\"schema_version\":1,\"schema_version\":1,\"device_id\":\"" + kDevice +
           "\",\"exported_ms\":5,\"progress\":[],\"glossary\":[]}",
       Result::Json, "duplicate field `schema_version`"},
      {"a required progress field missing", with_progress(progress_obj().drop("finished")), Result::Json,
       "missing field `finished`"},
      {"a required glossary field missing", with_glossary(glossary_obj().drop("enabled")), Result::Json,
       "missing field `enabled`"},
      {"optional fields missing",
       with_progress(progress_obj().drop("duration_ms").drop("audio_track").drop("subtitle_track")), Result::Read},
      {"a finished flag as 1", with_progress(progress_obj().set("finished", "1")), Result::Json,
       "invalid type: number, expected a boolean"},
      {"a position with a fraction", with_progress(progress_obj().set("position_ms", "5.0")), Result::Json,
       "invalid type: number, expected an integer"},
      {"a position as null", with_progress(progress_obj().set("position_ms", "null")), Result::Json,
       "invalid type: null, expected an integer"},
      {"a delay as an object", with_progress(progress_obj().set("sub_delay_ms", "{}")), Result::Json,
       "invalid type: object, expected an integer"},
      {"a source as null", with_glossary(glossary_obj().set("source", "null")), Result::Json,
       "invalid type: null, expected a string"},
      {"the lowest 64-bit position", with_progress(progress_obj().set("position_ms", "-9223372036854775808")),
       Result::Invalid},
      {"an unknown key in a progress record is skipped", with_progress(progress_obj().set("x", R"({"a":[1,{}]})")),
       Result::Read},
      {"an unknown key in a glossary record is skipped", with_glossary(glossary_obj().set("note", "[[[]]]")),
       Result::Read},
      {"an unknown key twice is skipped twice", with_glossary(glossary_obj().add("note", "1").add("note", "{}")),
       Result::Read},
      {"the JSON failure of a later record before the rule of an earlier one",
       doc(progress_obj().set("duration_ms", "0").str() + "," + progress_obj().set("finished", "\"no\"").str()),
       Result::Json, "invalid type: string, expected a boolean"},
  });
}

TEST(SyncSnapshotReaderTest, TheRulesHoldAtTheirEdges) {
  const std::string nbsp = "\xC2\xA0", ideographic_space = "\xE3\x80\x80", three_bytes = "\xE8\xAA\x9E";
  run_cases({
      {"a device id of 15 bytes", doc("", "", head_obj().set("device_id", quoted(std::string(15, 'a')))),
       Result::Invalid},
      {"a device id of 16 bytes", doc("", "", head_obj().set("device_id", quoted(std::string(16, 'a')))), Result::Read},
      {"a device id of 128 bytes", doc("", "", head_obj().set("device_id", quoted("A-_z" + std::string(124, '9')))),
       Result::Read},
      {"a device id of 129 bytes", doc("", "", head_obj().set("device_id", quoted(std::string(129, 'a')))),
       Result::Invalid},
      {"a device id with a dot", doc("", "", head_obj().set("device_id", quoted("device.0123456789"))),
       Result::Invalid},
      {"a device id with a space", doc("", "", head_obj().set("device_id", quoted("device 0123456789"))),
       Result::Invalid},
      {"a device id with a non-ASCII letter",
       doc("", "",
           head_obj().set("device_id", quoted("device-\xC3\xA9"
                                              "123456789"))),
       Result::Invalid},
      {"exported at 0", doc("", "", head_obj().set("exported_ms", "0")), Result::Read},
      {"exported before 1970", doc("", "", head_obj().set("exported_ms", "-1")), Result::Invalid},
      {"an invalid media", with_media(local_json(std::string(63, 'a'))), Result::Invalid},
      {"updated at -1", with_progress(progress_obj().set("updated_ms", "-1")), Result::Invalid},
      {"position -1", with_progress(progress_obj().set("position_ms", "-1")), Result::Invalid},
      {"position beyond the duration", with_progress(progress_obj().set("position_ms", "70000")), Result::Read},
      {"updated after the export", with_progress(progress_obj().set("updated_ms", "99999")), Result::Read},
      {"duration 0", with_progress(progress_obj().set("duration_ms", "0")), Result::Invalid},
      {"duration null", with_progress(progress_obj().set("duration_ms", "null")), Result::Read},
      {"duration 1", with_progress(progress_obj().set("duration_ms", "1")), Result::Read},
      {"audio delay 2000", with_progress(progress_obj().set("audio_delay_ms", "2000")), Result::Read},
      {"audio delay -2000", with_progress(progress_obj().set("audio_delay_ms", "-2000")), Result::Read},
      {"audio delay 2001", with_progress(progress_obj().set("audio_delay_ms", "2001")), Result::Invalid},
      {"audio delay -2001", with_progress(progress_obj().set("audio_delay_ms", "-2001")), Result::Invalid},
      {"subtitle delay 60000", with_progress(progress_obj().set("sub_delay_ms", "60000")), Result::Read},
      {"subtitle delay -60000", with_progress(progress_obj().set("sub_delay_ms", "-60000")), Result::Read},
      {"subtitle delay 60001", with_progress(progress_obj().set("sub_delay_ms", "60001")), Result::Invalid},
      {"subtitle delay -60001", with_progress(progress_obj().set("sub_delay_ms", "-60001")), Result::Invalid},
      {"a title of 300 bytes", with_track(track_obj().set("title", quoted(repeat(three_bytes, 100)))), Result::Read},
      {"a title of 303 bytes", with_track(track_obj().set("title", quoted(repeat(three_bytes, 101)))), Result::Invalid},
      {"a title with an escaped line feed", with_track(track_obj().set("title", "\"a\\nb\"")), Result::Invalid},
      {"a title with U+007F", with_track(track_obj().set("title", "\"a\x7F\"")), Result::Invalid},
      {"a title with U+0085", with_track(track_obj().set("title", "\"a\xC2\x85\"")), Result::Invalid},
      {"a title with an escaped U+009F", with_track(track_obj().set("title", "\"a\\u009f\"")), Result::Invalid},
      {"a title with U+00A0", with_track(track_obj().set("title", quoted("a" + nbsp))), Result::Read},
      {"an empty title", with_track(track_obj().set("title", "\"\"")), Result::Read},
      {"a language of 32 bytes", with_track(track_obj().set("language", quoted(std::string(32, 'x')))), Result::Read},
      {"a language of 33 bytes", with_track(track_obj().set("language", quoted(std::string(33, 'x')))),
       Result::Invalid},
      {"a language with a tab", with_track(track_obj().set("language", "\"e\\tn\"")), Result::Invalid},
      {"a codec of 64 bytes", with_track(track_obj().set("codec", quoted(std::string(64, 'c')))), Result::Read},
      {"a codec of 65 bytes", with_track(track_obj().set("codec", quoted(std::string(65, 'c')))), Result::Invalid},
      {"a codec with U+0001", with_track(track_obj().set("codec", "\"\\u0001\"")), Result::Invalid},
      {"a subtitle track's title too long",
       with_progress(
           progress_obj().set("subtitle_track", track_obj().set("title", quoted(std::string(301, 't'))).str())),
       Result::Invalid},
      {"any stream index", with_track(track_obj().set("stream_index", "-9223372036854775808")), Result::Read},
      {"an invalid scope", with_scope(R"({"type":"series","kind":"plex","server_id":"s","series_id":""})"),
       Result::Invalid},
      {"an episode scope of an invalid media", with_scope(R"({"type":"episode","media":)" + local_json("g") + "}"),
       Result::Invalid},
      {"a source of spaces", with_glossary(glossary_obj().set("source", "\"   \"")), Result::Invalid},
      {"a source of U+3000", with_glossary(glossary_obj().set("source", quoted(ideographic_space))), Result::Invalid},
      {"a live target of every blank character that is no control",
       with_glossary(
           glossary_obj().set("target", "\" \\u00a0\\u1680\\u2000\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000\"")),
       Result::Invalid},
      {"the same target on a tombstone",
       with_glossary(
           glossary_obj()
               .set("target", "\" \\u00a0\\u1680\\u2000\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000\"")
               .set("deleted_ms", "100")),
       Result::Read},
      {"a source of U+200B, which is not blank", with_glossary(glossary_obj().set("source", "\"\\u200b\"")),
       Result::Read},
      {"a source with a control character", with_glossary(glossary_obj().set("source", "\"a\\u001fb\"")),
       Result::Invalid},
      {"a source of 192 bytes", with_glossary(glossary_obj().set("source", quoted(std::string(192, 's')))),
       Result::Read},
      {"a source of 193 bytes", with_glossary(glossary_obj().set("source", quoted(std::string(193, 's')))),
       Result::Invalid},
      {"a target of 193 bytes", with_glossary(glossary_obj().set("target", quoted(std::string(193, 't')))),
       Result::Invalid},
      {"a target with a control character", with_glossary(glossary_obj().set("target", "\"a\\rb\"")), Result::Invalid},
      {"an empty target", with_glossary(glossary_obj().set("target", "\"\"")), Result::Invalid},
      {"an empty target without deleted_ms", with_glossary(glossary_obj().set("target", "\"\"").drop("deleted_ms")),
       Result::Invalid},
      {"a blank target of a tombstone", with_glossary(glossary_obj().set("target", "\" \"").set("deleted_ms", "100")),
       Result::Read},
      {"a tombstone deleted one before its update",
       with_glossary(glossary_obj().set("target", "\"\"").set("deleted_ms", "99")), Result::Invalid},
      {"a glossary record updated at -1", with_glossary(glossary_obj().set("updated_ms", "-1")), Result::Invalid},
      {"a disabled term", with_glossary(glossary_obj().set("enabled", "false")), Result::Read},
      {"the same item twice", doc(progress_obj().str() + "," + progress_obj().str()), Result::Read},
  });
}

TEST(SyncSnapshotReaderTest, ReadsExactlyTheDocumentLimitAndRefusesOneByteMoreUnread) {
  const std::string base = doc(progress_obj().str(), glossary_obj().str());
  const std::string exact = base + std::string(st::kMaxSyncDocumentBytes - base.size(), ' ');
  ASSERT_EQ(exact.size(), 4194304u);
  EXPECT_EQ(read(exact).result, Result::Read);
  EXPECT_EQ(read(exact + " ").result, Result::Invalid);
  // Not JSON at all: refused by its size alone, without a JSON failure.
  EXPECT_EQ(read(std::string(4194305, '{')).result, Result::Invalid);
  EXPECT_EQ(read(std::string(4194304, '{')).result, Result::Json);
}

TEST(SyncSnapshotReaderTest, CountsProgressAndGlossaryRecordsTogether) {
  const std::string p =
      R"([{"type":"server","kind":"plex","server_id":"s","item_id":"i"},1,0,null,false,null,null,0,0])";
  const std::string g = R"([{"type":"global"},"t","x",true,1,null])";
  const auto records = [](const std::string& r, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + r;
    return out;
  };
  struct Split {
    size_t progress, glossary;
    Result result;
  };
  // One progress record decides: a count of either list alone lets the second case through.
  for (const Split& s : {Split{1, 16383, Result::Read}, Split{1, 16384, Result::Invalid}}) {
    SCOPED_TRACE(std::to_string(s.progress) + "+" + std::to_string(s.glossary));
    const Outcome o = read(doc(records(p, s.progress), records(g, s.glossary)));
    EXPECT_EQ(o.result, s.result) << o.text;
    if (o.snapshot) {
      EXPECT_EQ(o.snapshot->progress.size() + o.snapshot->glossary.size(), 16384u);
    }
  }
}

// A scope's media given before the scope's type waits for the type; what it holds, however much,
// must not cost a multiple of the document in memory while it waits.
TEST(SyncSnapshotReaderTest, AMediaBeforeItsScopesTypeCostsNoMoreMemoryThanTheDocument) {
  if (!SYNC_DOCUMENT_TEST_OWNS_NEW)
    GTEST_SKIP() << "needs its own operator new, which clang's ThreadSanitizer runtime provides itself";
  const std::string fp = R"("fingerprint":")" + kFp + "\"", ver = R"("verification":")" + kVer + "\"";
  const auto filled = [](const std::string& head, const std::string& item, const std::string& tail) {
    std::string out = head;
    const std::string end = item + tail +
                            R"(,"type":"episode"},"source":"a","target":"b","enabled":true,)"
                            R"("updated_ms":1,"deleted_ms":null}]})";
    while (out.size() + item.size() + 1 + end.size() <= st::kMaxSyncDocumentBytes) out += item + ",";
    return out + end;
  };
  const std::string head = R"({"schema_version":1,"device_id":")" + kDevice +
                           R"(","exported_ms":0,"progress":[],"glossary":[{"scope":{"media":)";
  const std::vector<Case> cases = {
      {"an unknown member holding many values",
       filled(head + "{\"type\":\"local\"," + fp + "," + ver + ",\"x\":[", "0", "]}"), Result::Read},
      {"many unknown members", filled(head + "{\"type\":\"local\"," + fp + "," + ver + ",", "\"a\":0", "}"),
       Result::Read},
      {"a positional media with many values", filled(head + "[\"local\",\"" + kFp + "\",\"" + kVer + "\",", "0", "]"),
       Result::Json, "invalid length "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.doc.size(), st::kMaxSyncDocumentBytes);
    ASSERT_GT(c.doc.size(), st::kMaxSyncDocumentBytes - 64);
    peak_bytes = allocated_bytes.load();
    const int64_t before = allocated_bytes.load();
    const Outcome o = read(c.doc);
    EXPECT_LT(peak_bytes.load() - before, static_cast<int64_t>(c.doc.size()));
    ASSERT_EQ(o.result, c.result) << o.text;
    if (o.snapshot) {
      EXPECT_EQ(o.snapshot->glossary.at(0).scope, st::GlossaryMatch{st::EpisodeScope{local()}});
    } else {
      EXPECT_EQ(o.text.substr(0, c.message.size()), c.message);
      EXPECT_NE(o.text.find(", expected 2 elements in sequence at line 1 column "), std::string::npos) << o.text;
    }
  }
}

// Deep nesting where values are skipped ends in the reader's depth limit, never in the stack.
TEST(SyncSnapshotReaderTest, FourMebibytesOfOpeningBracketsUnderAnUnknownKeyAreAJsonFailure) {
  const auto filled = [](std::string prefix) {
    prefix.resize(st::kMaxSyncDocumentBytes, '[');
    return prefix;
  };
  const std::string head = R"({"schema_version":1,"device_id":")" + kDevice + R"(","exported_ms":0,)";
  const std::vector<Case> cases = {
      {"in a progress record", filled(head + R"("progress":[{"unknown":)"), Result::Json, "recursion limit exceeded"},
      {"in a glossary record", filled(head + R"("progress":[],"glossary":[{"x":)"), Result::Json,
       "recursion limit exceeded"},
      {"in a track", filled(head + R"("progress":[{"audio_track":{"x":)"), Result::Json, "recursion limit exceeded"},
      {"in a media", filled(head + R"("progress":[{"media":{"type":"local","x":)"), Result::Json,
       "recursion limit exceeded"},
      {"in a scope's media read before its type", filled(head + R"("progress":[],"glossary":[{"scope":{"media":)"),
       Result::Json, "recursion limit exceeded"},
      {"at the top level", filled(head + R"("unknown":)"), Result::Json, "unknown field `unknown`"},
  };
  for (const Case& c : cases) ASSERT_EQ(c.doc.size(), 4194304u);
  run_cases(cases);

  // Wide rather than deep: skipped in one pass, and the document reads.
  std::string wide = "[" + repeat("[],", 200000) + "[]]";
  const Outcome o = read(with_progress(progress_obj().set("x", wide)));
  EXPECT_EQ(o.result, Result::Read) << o.text;
}

TEST(SyncSnapshotReaderTest, FailuresArePlacedWhereTheReadingStopped) {
  struct Placed {
    std::string name;
    std::string doc;
    std::string text;
  };
  const std::string head = "{\"schema_version\":1,\n\"device_id\":\"" + kDevice + "\",\n\"exported_ms\":5,\n";
  const std::vector<Placed> cases = {
      // The missing field at the closing brace of its object.
      {"missing", head + "\"progress\":[\n  {\"updated_ms\":1} ],\"glossary\":[]}",
       "missing field `media` at line 5 column 18"},
      // A duplicate and an unknown key at their values.
      {"duplicate", head + "\"exported_ms\":6}", "duplicate field `exported_ms` at line 4 column 15"},
      {"unknown", head + "\"Progress\":[]}",
       "unknown field `Progress`, expected one of `schema_version`, `device_id`, `exported_ms`, `progress`, "
       "`glossary` at line 4 column 12"},
      {"type", head + "\"progress\":[{\"updated_ms\":\"1\"}]}",
       "invalid type: string, expected an integer at line 4 column 27"},
      {"too few", head + "\"progress\":[],\"glossary\":[[{\"type\":\"global\"},\"a\",\"b\"]]}",
       "invalid length 3, expected struct SyncGlossary with 6 elements at line 4 column 53"},
      {"too many", head + "\"progress\":[],\"glossary\":[[{\"type\":\"global\"},\"a\",\"b\",true,1,null,0]]}",
       "trailing characters at line 4 column 66"},
      // The closing brace found past strings that hold brackets.
      {"missing after strings", head + "\"progress\":[],\"glossary\":[{\"source\":\"}]\\\"{\"}]}",
       "missing field `scope` at line 4 column 44"},
      {"unknown variant", head + "\"progress\":[{\"media\":{\"type\":\"Local\"}}]}",
       "unknown variant `Local`, expected `local` or `server` at line 4 column 30"},
      {"syntax", head + "\"progress\":[}", "expected value at line 4 column 13"},
      // A scope's media read only once the scope's type is known, still placed in the document.
      {"a media before its scope's type, on its first line",
       head + "\"progress\":[],\"glossary\":[{\"scope\":{\"media\":{\"kind\":7,\n\"type\":\"server\"},\"type\":"
              "\"episode\"}}]}",
       "invalid type: number, expected a string at line 4 column 53"},
      {"a media before its scope's type, on a later line",
       head + "\"progress\":[],\"glossary\":[{\"scope\":{\"media\":{\"type\":\"local\",\n\"fingerprint\":5},\"type\":"
              "\"episode\"}}]}",
       "invalid type: number, expected a string at line 5 column 15"},
      {"a media before its scope's type, missing a field",
       head + "\"progress\":[],\"glossary\":[{\"scope\":{\"media\":{\"type\":\"local\",\n\"fingerprint\":\"x\"\n  "
              "},\"type\":\"episode\"}}]}",
       "missing field `verification` at line 6 column 3"},
      {"a media as a number before its scope's type",
       head + "\"progress\":[],\"glossary\":[{\"scope\":{\"media\":1,\"type\":\"episode\"}}]}",
       "invalid type: number, expected internally tagged enum MediaMatch at line 4 column 45"},
  };
  for (const Placed& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = read(c.doc);
    EXPECT_EQ(o.result, Result::Json);
    EXPECT_EQ(o.text, c.text);
  }
}

TEST(SyncSnapshotReaderTest, PositionalFormsReadAsTheirObjects) {
  const std::string media = local_json();
  const std::string object_doc = doc(progress_obj()
                                         .set("audio_track", R"({"language":"en","title":"Main","codec":"aac"})")
                                         .set("subtitle_track", R"({"language":null,"title":"S","stream_index":2})")
                                         .str(),
                                     glossary_obj().str());
  const std::string array_doc =
      "[1,\"" + kDevice + "\",5,[[" + media +
      R"(,1000,5000,60000,false,["en","Main","aac"],[null,"S",null,2],0,0]],[[["global"],"Tokyo","\u6771\u4eac",true,100,null]]])";
  const Outcome a = read(object_doc), b = read(array_doc);
  ASSERT_EQ(a.result, Result::Read) << a.text;
  ASSERT_EQ(b.result, Result::Read) << b.text;
  EXPECT_EQ(*a.snapshot, *b.snapshot);
  const st::TrackPreference& audio = *a.snapshot->progress[0].audio_track;
  EXPECT_EQ(audio, (st::TrackPreference{"en", "Main", "aac", std::nullopt}));

  const auto track = [&](const std::string& t) { return with_progress(progress_obj().set("audio_track", t)); };
  const auto prog = [&](const std::string& p) { return doc(p); };
  run_cases({
      {"a track of two values", track(R"(["en","T"])"), Result::Read},
      {"a track of four values", track(R"(["en","T","aac",1])"), Result::Read},
      {"a track of one value", track(R"(["en"])"), Result::Json,
       "invalid length 1, expected struct TrackPreference with 4 elements"},
      {"a track of five values", track(R"(["en","T","aac",1,2])"), Result::Json, "trailing characters"},
      {"a track with a null title", track(R"([null,null])"), Result::Json, "invalid type: null, expected a string"},
      {"a progress record of eight values", prog("[" + media + ",1,2,null,false,null,null,0]"), Result::Json,
       "invalid length 8, expected struct SyncProgress with 9 elements"},
      {"a progress record of ten values", prog("[" + media + ",1,2,null,false,null,null,0,0,0]"), Result::Json,
       "trailing characters"},
      {"a snapshot of four values", "[1,\"" + kDevice + "\",5,[]]", Result::Json,
       "invalid length 4, expected struct SyncSnapshot with 5 elements"},
      {"an empty snapshot array", "[]", Result::Json, "invalid length 0, expected struct SyncSnapshot with 5 elements"},
      {"a snapshot of six values", "[1,\"" + kDevice + "\",5,[],[],0]", Result::Json, "trailing characters"},
      {"a glossary record of five values", doc("", R"([["global"],"a","b",true,1])"), Result::Json,
       "invalid length 5, expected struct SyncGlossary with 6 elements"},
  });
}

TEST(SyncSnapshotReaderTest, TracksReadTheirOptionalFieldsAndSkipUnknownKeys) {
  struct TrackCase {
    std::string name;
    std::string json;
    std::optional<st::TrackPreference> expected;  // none: a JSON failure
    std::string message = {};
  };
  const std::vector<TrackCase> cases = {
      {"only a title", R"({"title":"T"})", st::TrackPreference{std::nullopt, "T", std::nullopt, std::nullopt}},
      {"nulls read as none", R"({"language":null,"title":"T","codec":null,"stream_index":null})",
       st::TrackPreference{std::nullopt, "T", std::nullopt, std::nullopt}},
      {"any order with unknown keys", R"({"stream_index":4,"x":[{}],"codec":"ac3","title":"T","language":"de"})",
       st::TrackPreference{"de", "T", "ac3", 4}},
      {"a capital T", R"({"Title":"T"})", std::nullopt, "missing field `title`"},
      {"a title twice", R"({"title":"T","title":"U"})", std::nullopt, "duplicate field `title`"},
      {"a stream index as text", R"({"title":"T","stream_index":"1"})", std::nullopt,
       "invalid type: string, expected an integer"},
      {"a track as text", R"("T")", std::nullopt, "invalid type: string, expected struct TrackPreference"},
  };
  for (const TrackCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = read(with_progress(progress_obj().set("audio_track", c.json)));
    if (!c.expected) {
      ASSERT_EQ(o.result, Result::Json) << o.text;
      EXPECT_EQ(o.text.substr(0, c.message.size()), c.message);
      continue;
    }
    ASSERT_EQ(o.result, Result::Read) << o.text;
    EXPECT_EQ(o.snapshot->progress[0].audio_track, c.expected);
  }
}

TEST(SyncSnapshotReaderTest, ReencodingDropsUnknownKeysAndWritesAbsentValuesByTheirRule) {
  const std::string in = doc(progress_obj()
                                 .set("zz", R"({"deep":[1,2,{"a":null}]})")
                                 .drop("duration_ms")
                                 .set("audio_track", R"({"title":"T","x":1})")
                                 .str(),
                             glossary_obj().drop("deleted_ms").set("more", "[]").str());
  const Outcome o = read(in);
  ASSERT_EQ(o.result, Result::Read) << o.text;
  const std::string out = st::encode_sync_snapshot(*o.snapshot);
  EXPECT_EQ(out.find("zz"), std::string::npos);
  EXPECT_EQ(out.find("more"), std::string::npos);
  EXPECT_NE(out.find(R"("duration_ms":null,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("audio_track":{"language":null,"title":"T"},)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("deleted_ms":null})"), std::string::npos) << out;
  EXPECT_EQ(st::parse_sync_snapshot(out), *o.snapshot);
}

// ---- the writer ---------------------------------------------------------------------------------

TEST(SyncSnapshotWriterTest, WritesTheHandWrittenDocumentByteForByte) {
  st::SyncSnapshot s = snapshot({});
  s.exported_ms = 1700000000000;
  st::SyncProgress p = progress(server("jellyfin", "srv-1", "item_2"), 2000, 1500, true);
  p.audio_track = st::TrackPreference{"ja", "\xE5\xAD\x97\xE5\xB9\x95 \"a\\b\" /x", "ass", 3};
  p.subtitle_track = st::TrackPreference{std::nullopt, "t", std::nullopt, std::nullopt};
  p.sub_delay_ms = -60000;
  p.audio_delay_ms = 2000;
  s.progress.push_back(p);
  st::SyncGlossary g = term(st::EpisodeScope{local()}, "\xE6\x9D\xB1\xE4\xBA\xAC/Tokyo", "\xE3\x81\xA8", 5, 9);
  g.enabled = false;
  s.glossary.push_back(g);
  s.glossary.push_back(term(st::SeriesScope{"plex", "a", "b"}, "x", "y", 0));
  const std::string expected =
      R"({"schema_version":1,"device_id":"device-0123456789","exported_ms":1700000000000,"progress":[)"
      R"({"media":{"type":"server","kind":"jellyfin","server_id":"srv-1","item_id":"item_2"},"updated_ms":2000,)"
      R"("position_ms":1500,"duration_ms":null,"finished":true,)"
      "\"audio_track\":{\"language\":\"ja\",\"title\":\"\xE5\xAD\x97\xE5\xB9\x95 \\\"a\\\\b\\\" /x\",\"codec\":\"ass\","
      "\"stream_index\":3},"
      R"("subtitle_track":{"language":null,"title":"t"},"sub_delay_ms":-60000,"audio_delay_ms":2000}],"glossary":[)"
      R"({"scope":{"type":"episode","media":{"type":"local","fingerprint":")" +
      kFp + R"(","verification":")" + kVer +
      "\"}},\"source\":\"\xE6\x9D\xB1\xE4\xBA\xAC/Tokyo\",\"target\":\"\xE3\x81\xA8\",\"enabled\":false,"
      "\"updated_ms\":5,\"deleted_ms\":9},"
      R"({"scope":{"type":"series","kind":"plex","server_id":"a","series_id":"b"},"source":"x","target":"y",)"
      R"("enabled":true,"updated_ms":0,"deleted_ms":null}]})";
  EXPECT_EQ(st::encode_sync_snapshot(s), expected);
  EXPECT_EQ(st::parse_sync_snapshot(expected), s);
}

// Every text of a valid document refuses control characters, so their escapes show in the
// record writers, which the comparison rules use on any record.
TEST(SyncSnapshotWriterTest, EscapesOnlyWhatJsonRequiresInLowerCase) {
  st::SyncGlossary g =
      term(st::GlobalScope{}, std::string("\b\t\n\f\r\x1f\x00\x0b\x7f/", 10) + "\xE8\xAA\x9E\"\\", "\xC2\x85", 1);
  std::string out;
  st::write_sync_glossary(out, g);
  EXPECT_EQ(
      out,
      "{\"scope\":{\"type\":\"global\"},\"source\":\"\\b\\t\\n\\f\\r\\u001f\\u0000\\u000b\x7f/\xE8\xAA\x9E\\\"\\\\\","
      "\"target\":\"\xC2\x85\",\"enabled\":true,\"updated_ms\":1,\"deleted_ms\":null}");
  // The document writer refuses them, as its reader would.
  const auto failure = failure_of([&] { st::encode_sync_snapshot(snapshot({}, {g})); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), st::StoreFailure::Kind::Io);
  EXPECT_STREQ(failure->what(), kInvalid);
}

TEST(SyncSnapshotWriterTest, RefusesEverySnapshotItsReaderWouldRefuse) {
  struct Refused {
    std::string name;
    std::function<void(st::SyncSnapshot&)> change;
  };
  const std::vector<Refused> cases = {
      {"a language of 33 bytes",
       [](auto& s) {
         s.progress[0].audio_track = st::TrackPreference{std::string(33, 'l'), "T", {}, {}};
       }},
      {"a title of 301 bytes",
       [](auto& s) {
         s.progress[0].subtitle_track = st::TrackPreference{{}, std::string(301, 't'), {}, {}};
       }},
      {"a subtitle delay of 60001", [](auto& s) { s.progress[0].sub_delay_ms = 60001; }},
      {"a bad device id", [](auto& s) { s.device_id = "short"; }},
      {"schema version 2", [](auto& s) { s.schema_version = 2; }},
      {"16385 records", [](auto& s) { s.progress.resize(16385, s.progress[0]); }},
      {"a text that is not UTF-8", [](auto& s) { s.glossary[0].target = "\xFF"; }},
      {"an upper-case server kind", [](auto& s) { s.progress[0].media = server("Plex", "s", "i"); }},
      {"a document over 4 MiB",
       [](auto& s) {
         s.glossary.assign(16000, term(st::GlobalScope{}, std::string(150, 's'), std::string(150, 't'), 1));
       }},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    st::SyncSnapshot s = snapshot({progress(local(), 1, 2)}, {term(st::GlobalScope{}, "a", "b", 1)});
    ASSERT_NO_THROW(st::encode_sync_snapshot(s));
    c.change(s);
    const auto failure = failure_of([&] { st::encode_sync_snapshot(s); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), st::StoreFailure::Kind::Io);
    EXPECT_STREQ(failure->what(), kInvalid);
  }
}

// ---- match keys ---------------------------------------------------------------------------------

TEST(SyncMatchKeyTest, ReadsEveryFormTheRulesAllow) {
  const std::string fp = R"("fingerprint":")" + kFp + "\"", ver = R"("verification":")" + kVer + "\"";
  struct MediaCase {
    std::string name;
    std::string json;
    st::MediaMatch expected;
  };
  for (const MediaCase& c : std::vector<MediaCase>{
           {"members in another order", "{" + ver + R"(,"type":"local",)" + fp + "}", local()},
           {"an extra member holding an array",
            R"({"type":"server","kind":"emby","extra":[1,[2],{"kind":3}],"server_id":"s","item_id":"i"})",
            server("emby", "s", "i")},
           {"fields of the other variant skipped", "{" + fp + R"(,"kind":[],"type":"local","item_id":7,)" + ver + "}",
            local()},
           {"an escaped field", R"({"type":"server","kind":"ple\u0078","server_id":"s","item_id":"i"})",
            server("plex", "s", "i")},
           {"positional", R"(["server","jellyfin","s","i"])", server("jellyfin", "s", "i")},
       }) {
    SCOPED_TRACE(c.name);
    const Outcome o = read(with_media(c.json));
    ASSERT_EQ(o.result, Result::Read) << o.text;
    EXPECT_EQ(o.snapshot->progress[0].media, c.expected);
  }

  struct ScopeCase {
    std::string name;
    std::string json;
    st::GlossaryMatch expected;
  };
  const std::string media = local_json();
  for (const ScopeCase& c : std::vector<ScopeCase>{
           {"global", R"({"type":"global"})", st::GlobalScope{}},
           {"global with further members", R"({"kind":"plex","type":"global","media":[1],"series_id":{}})",
            st::GlobalScope{}},
           {"positional global", R"(["global"])", st::GlobalScope{}},
           {"episode", R"({"type":"episode","media":)" + media + "}", st::EpisodeScope{local()}},
           {"episode with its media before its type", R"({"media":)" + media + R"(,"type":"episode"})",
            st::EpisodeScope{local()}},
           {"a media read before its type skipping its unknown members",
            R"({"media":{"x":[[{"type":1}]],"type":"server","kind":"plex","server_id":"s","item_id":"i"},)"
            R"("type":"episode"})",
            st::EpisodeScope{server("plex", "s", "i")}},
           {"a broken media of a series skipped",
            R"({"media":{"type":"nothing"},"type":"series","kind":"plex","server_id":"s","series_id":"x"})",
            st::SeriesScope{"plex", "s", "x"}},
           {"positional episode", R"(["episode",["local",")" + kFp + "\",\"" + kVer + "\"]]",
            st::EpisodeScope{local()}},
           {"positional series", R"(["series","emby","s","x"])", st::SeriesScope{"emby", "s", "x"}},
       }) {
    SCOPED_TRACE(c.name);
    const Outcome o = read(with_scope(c.json));
    ASSERT_EQ(o.result, Result::Read) << o.text;
    EXPECT_EQ(o.snapshot->glossary[0].scope, c.expected);
  }
}

TEST(SyncMatchKeyTest, RefusesMalformedMatchesWithTheirMessages) {
  const std::string fp = R"("fingerprint":")" + kFp + "\"", ver = R"("verification":")" + kVer + "\"";
  run_cases({
      {"no type", with_media("{" + fp + "," + ver + "}"), Result::Json, "missing field `type`"},
      {"an empty positional media", with_media("[]"), Result::Json, "missing field `type`"},
      {"type twice", with_media(R"({"type":"local","type":"local",)" + fp + "," + ver + "}"), Result::Json,
       "duplicate field `type`"},
      {"a field twice", with_media(R"({"type":"local",)" + fp + "," + fp + "," + ver + "}"), Result::Json,
       "duplicate field `fingerprint`"},
      {"a field twice before the type", with_media("{" + fp + "," + fp + R"(,"type":"local",)" + ver + "}"),
       Result::Json, "duplicate field `fingerprint`"},
      {"a field of the other variant twice", with_media(R"({"kind":1,"kind":2,"type":"local",)" + fp + "," + ver + "}"),
       Result::Read},
      {"the tag Local", with_media(R"({"type":"Local"})"), Result::Json,
       "unknown variant `Local`, expected `local` or `server`"},
      {"the tag episodes", with_scope(R"({"type":"episodes"})"), Result::Json,
       "unknown variant `episodes`, expected one of `global`, `episode`, `series`"},
      {"an integer tag", with_media(R"({"type":0,)" + fp + "," + ver + "}"), Result::Json,
       "invalid type: number, expected a variant tag"},
      {"an integer tag of an episode's media",
       with_scope(R"({"type":"episode","media":{"type":0,)" + fp + "," + ver + "}}"), Result::Json,
       "invalid type: number, expected a variant tag"},
      {"an integer tag of a media read before its type",
       with_scope(R"({"media":{"type":1,)" + fp + "," + ver + R"(},"type":"episode"})"), Result::Json,
       "invalid type: number, expected a variant tag"},
      {"an integer positional tag", with_media("[0,\"" + kFp + "\",\"" + kVer + "\"]"), Result::Json,
       "invalid type: number, expected a variant tag"},
      {"a null tag", with_scope(R"({"type":null})"), Result::Json, "invalid type: null, expected a variant tag"},
      {"an episode whose media lacks its verification",
       with_scope(R"({"type":"episode","media":{"type":"local",)" + fp + "}}"), Result::Json,
       "missing field `verification`"},
      {"the same, read before its type", with_scope(R"({"media":{"type":"local",)" + fp + R"(},"type":"episode"})"),
       Result::Json, "missing field `verification`"},
      {"an episode without media", with_scope(R"({"type":"episode"})"), Result::Json, "missing field `media`"},
      {"an episode's media twice", with_scope(R"({"media":1,"media":2,"type":"episode"})"), Result::Json,
       "duplicate field `media`"},
      {"a media as text", with_media("\"local\""), Result::Json,
       "invalid type: string, expected internally tagged enum MediaMatch"},
      {"a scope as a number", with_scope("5"), Result::Json,
       "invalid type: number, expected internally tagged enum GlossaryMatch"},
      {"a field as null", with_media(R"({"type":"local","fingerprint":null,)" + ver + "}"), Result::Json,
       "invalid type: null, expected a string"},
      {"a field as a number before the type",
       with_scope(R"({"series_id":7,"type":"series","kind":"plex","server_id":"s"})"), Result::Json,
       "invalid type: number, expected a string"},
      {"a field as an array", with_media(R"({"type":"server","kind":["plex"],"server_id":"s","item_id":"i"})"),
       Result::Json, "invalid type: array, expected a string"},
      {"a local of one field", with_media(R"(["local","a"])"), Result::Json,
       "invalid length 1, expected struct variant MediaMatch::Local with 2 elements"},
      {"a server of two fields", with_media(R"(["server","plex","s"])"), Result::Json,
       "invalid length 2, expected struct variant MediaMatch::Server with 3 elements"},
      {"an episode of no field", with_scope(R"(["episode"])"), Result::Json,
       "invalid length 0, expected struct variant GlossaryMatch::Episode with 1 element"},
      {"a series of one field", with_scope(R"(["series","plex"])"), Result::Json,
       "invalid length 1, expected struct variant GlossaryMatch::Series with 3 elements"},
      {"a local of three fields", with_media("[\"local\",\"" + kFp + "\",\"" + kVer + "\",[1]]"), Result::Json,
       "invalid length 3, expected 2 elements in sequence"},
      {"an episode of two fields", with_scope("[\"episode\"," + local_json() + ",0]"), Result::Json,
       "invalid length 2, expected 1 element in sequence"},
      {"a global of one field", with_scope(R"(["global",{}])"), Result::Json,
       "invalid length 1, expected 0 elements in sequence"},
  });
}

TEST(SyncMatchKeyTest, ValidityFollowsTheCharacterAndLengthRules) {
  const std::string id128(128, 'i');
  struct Validity {
    std::string name;
    st::MediaMatch media;
    bool valid;
  };
  for (const Validity& c : std::vector<Validity>{
           {"local", local(), true},
           {"63 digits", local(std::string(63, 'a')), false},
           {"65 digits", local(std::string(65, 'a')), false},
           {"a g", local(std::string(63, 'a') + "g"), false},
           {"upper case", local(std::string(64, 'F'), "0123456789ABCDEFabcdef" + std::string(42, '0')), true},
           {"a short verification", local(kFp, std::string(63, 'b')), false},
           {"jellyfin", server("jellyfin", "s", "i"), true},
           {"emby", server("emby", "s", "i"), true},
           {"plex", server("plex", "s", "i"), true},
           {"Jellyfin", server("Jellyfin", "s", "i"), false},
           {"webdav", server("webdav", "s", "i"), false},
           {"jellyfin and a space", server("jellyfin ", "s", "i"), false},
           {"ids of 128", server("plex", id128, "A-z_09" + std::string(122, 'x')), true},
           {"a server id of 129", server("plex", id128 + "i", "i"), false},
           {"an item id of 129", server("plex", "s", id128 + "i"), false},
           {"an empty server id", server("plex", "", "i"), false},
           {"an empty item id", server("plex", "s", ""), false},
           {"a dot", server("plex", "s.1", "i"), false},
           {"a space", server("plex", "s", "i 1"), false},
           {"a slash", server("plex", "s/1", "i"), false},
           {"a non-ASCII letter", server("plex", "s", "\xC3\xA9"), false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(st::media_match_is_valid(c.media), c.valid);
    EXPECT_EQ(st::glossary_match_is_valid(st::EpisodeScope{c.media}), c.valid);
  }
  struct SeriesValidity {
    st::SeriesScope series;
    bool valid;
  };
  for (const SeriesValidity& c : std::vector<SeriesValidity>{{{"emby", "s", id128}, true},
                                                             {{"emby", "s", id128 + "x"}, false},
                                                             {{"emby", "s", ""}, false},
                                                             {{"emby", "s", "a.b"}, false},
                                                             {{"emby", "s ", "x"}, false},
                                                             {{"EMBY", "s", "x"}, false},
                                                             {{"plex", id128 + "s", "x"}, false}}) {
    SCOPED_TRACE(c.series.kind + "/" + c.series.server_id + "/" + c.series.series_id);
    EXPECT_EQ(st::glossary_match_is_valid(c.series), c.valid);
  }
  EXPECT_TRUE(st::glossary_match_is_valid(st::GlobalScope{}));
}

TEST(SyncMatchKeyTest, OrdersByVariantThenFieldsAsUnsignedBytes) {
  const std::vector<std::pair<st::MediaMatch, st::MediaMatch>> media = {
      {local("f", "z"), server("emby", "a", "a")},
      {local(std::string(64, 'f'), "zz"), server("", "", "")},
      {local("f", "a"), local("f", "b")},
      {local("ab", "z"), local("abc", "a")},
      {local("abc", "z"), local("b", "a")},
      {local("z", ""), local("\x80", "")},
      {server("emby", "z", "z"), server("plex", "a", "a")},
      {server("plex", "a", "z"), server("plex", "b", "a")},
      {server("plex", "a", "a"), server("plex", "a", "\xC3\xA9")},
  };
  for (const auto& [a, b] : media) {
    EXPECT_LT(a, b);
    EXPECT_FALSE(b < a);
    EXPECT_NE(a, b);
  }
  const std::vector<std::pair<st::GlossaryMatch, st::GlossaryMatch>> scopes = {
      {st::GlobalScope{}, st::EpisodeScope{local()}},
      {st::EpisodeScope{server("plex", "z", "z")}, st::SeriesScope{"", "", ""}},
      {st::EpisodeScope{local("z", "z")}, st::EpisodeScope{server("emby", "a", "a")}},
      {st::SeriesScope{"emby", "s", "b"}, st::SeriesScope{"emby", "s", "ba"}},
  };
  for (const auto& [a, b] : scopes) {
    EXPECT_LT(a, b);
    EXPECT_FALSE(b < a);
  }
  EXPECT_EQ(st::GlossaryMatch{st::GlobalScope{}}, st::GlossaryMatch{st::GlobalScope{}});
}

TEST(SyncMatchKeyTest, WritesTypeFirstInCompactForm) {
  std::string out;
  st::write_media_match(out, local());
  EXPECT_EQ(out, local_json());
  out.clear();
  st::write_glossary_match(out, st::EpisodeScope{server("plex", "s\"", "i")});
  EXPECT_EQ(out, R"({"type":"episode","media":{"type":"server","kind":"plex","server_id":"s\"","item_id":"i"}})");
  out.clear();
  st::write_glossary_match(out, st::GlobalScope{});
  EXPECT_EQ(out, R"({"type":"global"})");
}

// ---- merging ------------------------------------------------------------------------------------

TEST(SyncComparisonTest, ProgressRecordsAreOrderedByTimeThenFinishThenPositionThenBytes) {
  st::SyncProgress delayed = progress(local(), 1000, 10000);
  delayed.sub_delay_ms = 500;
  st::SyncProgress tracked = progress(local(), 1000, 10000);
  tracked.audio_track = st::TrackPreference{"\xC3\xA9", "T", {}, {}};
  st::SyncProgress ascii_track = progress(local(), 1000, 10000);
  ascii_track.audio_track = st::TrackPreference{"z", "T", {}, {}};
  struct Row {
    std::string name;
    st::SyncProgress candidate, held;
    bool newer;
  };
  const std::vector<Row> rows = {
      {"a later update over a finished one", progress(local(), 2000, 0), progress(local(), 1000, 90000, true), true},
      {"an earlier update", progress(local(), 999, 90000, true), progress(local(), 1000, 0), false},
      {"negative times compare signed", progress(local(), -1, 0), progress(local(), 0, 0), false},
      {"finished over a larger position", progress(local(), 1000, 10, true), progress(local(), 1000, 20000), true},
      {"unfinished under finished", progress(local(), 1000, 20000), progress(local(), 1000, 10, true), false},
      {"the larger position", progress(local(), 1000, 20000), progress(local(), 1000, 10000), true},
      {"the smaller position", progress(local(), 1000, 10000), progress(local(), 1000, 20000), false},
      {"a greater encoding (sub delay 500 over 0)", delayed, progress(local(), 1000, 10000), true},
      {"a smaller encoding", progress(local(), 1000, 10000), delayed, false},
      {"a track over none (\"{\" above \"n\")", tracked, progress(local(), 1000, 10000), true},
      {"bytes compare unsigned", tracked, ascii_track, true},
      {"itself", delayed, delayed, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(st::progress_record_is_newer(r.candidate, r.held), r.newer);
    if (!(r.candidate == r.held)) {
      EXPECT_NE(st::progress_record_is_newer(r.held, r.candidate), r.newer);
    }
  }
}

TEST(SyncComparisonTest, GlossaryRecordsAreOrderedByTheirTimeThenTombstoneThenBytes) {
  const st::GlossaryMatch g = st::GlobalScope{};
  struct Row {
    std::string name;
    st::SyncGlossary candidate, held;
    bool newer;
  };
  const std::vector<Row> rows = {
      {"a tombstone at the live term's time", term(g, "a", "", 100, 100), term(g, "a", "x", 100), true},
      {"a live term at the tombstone's time", term(g, "a", "x", 100), term(g, "a", "", 100, 100), false},
      {"a tombstone deleted before the live update", term(g, "a", "", 10, 99), term(g, "a", "x", 100), false},
      {"the tombstone's deletion time, not its update", term(g, "a", "", 10, 101), term(g, "a", "x", 100), true},
      {"a later live term", term(g, "a", "x", 101), term(g, "a", "", 100, 100), true},
      {"two live terms by bytes", term(g, "a", "y", 100), term(g, "a", "x", 100), true},
      {"two tombstones by bytes", term(g, "a", "", 5, 100), term(g, "a", "", 7, 100), false},
      {"itself", term(g, "a", "x", 100), term(g, "a", "x", 100), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(st::glossary_record_is_newer(r.candidate, r.held), r.newer);
    if (!(r.candidate == r.held)) {
      EXPECT_NE(st::glossary_record_is_newer(r.held, r.candidate), r.newer);
    }
  }
}

TEST(SyncMergeTest, KeepsTheNewerRecordPerKeyInKeyOrder) {
  st::SyncProgress finished_early = progress(server("plex", "s", "a"), 1000, 50, true);
  st::SyncProgress later = progress(server("plex", "s", "a"), 2000, 10);
  st::SyncProgress emby = progress(server("emby", "s", "z"), 1, 1);
  st::SyncProgress local_z = progress(local(std::string(64, 'f')), 1, 1);
  const st::GlossaryMatch series = st::SeriesScope{"plex", "s", "x"};
  const int64_t before = st::wall_clock_ms();
  st::SyncSnapshot merged = st::merge_sync_snapshots(
      kDevice, {snapshot({later, emby}, {term(series, "Tokyo", "a", 1), term(st::GlobalScope{}, " tokyo\t", "b", 5)}),
                snapshot({finished_early, local_z},
                         {term(st::GlobalScope{}, "TOKYO", "c", 4), term(st::GlobalScope{}, "Osaka", "d", 1)})});
  const int64_t after = st::wall_clock_ms();
  EXPECT_EQ(merged.schema_version, 1u);
  EXPECT_EQ(merged.device_id, kDevice);
  EXPECT_GE(merged.exported_ms, before);
  EXPECT_LE(merged.exported_ms, after);
  EXPECT_EQ(merged.progress, (std::vector<st::SyncProgress>{local_z, emby, later}));
  // " tokyo\t" and "TOKYO" are one term, kept with its own text; the series term stays apart.
  EXPECT_EQ(merged.glossary, (std::vector<st::SyncGlossary>{term(st::GlobalScope{}, "Osaka", "d", 1),
                                                            term(st::GlobalScope{}, " tokyo\t", "b", 5),
                                                            term(series, "Tokyo", "a", 1)}));

  // A snapshot merged with itself: one copy of each record, sorted.
  const st::SyncSnapshot s = snapshot({later, emby, local_z}, {term(series, "b", "x", 1), term(series, "a", "x", 1)});
  const st::SyncSnapshot twice = st::merge_sync_snapshots(kDevice, {s, s});
  EXPECT_EQ(twice.progress, (std::vector<st::SyncProgress>{local_z, emby, later}));
  EXPECT_EQ(twice.glossary, (std::vector<st::SyncGlossary>{term(series, "a", "x", 1), term(series, "b", "x", 1)}));
}

TEST(SyncMergeTest, StartsFromAValidDeviceIdAndAnEmptySnapshot) {
  const int64_t before = st::wall_clock_ms();
  const st::SyncSnapshot empty = st::merge_sync_snapshots(kDevice, {});
  EXPECT_TRUE(empty.progress.empty() && empty.glossary.empty());
  EXPECT_GE(empty.exported_ms, before);
  EXPECT_EQ(st::new_sync_snapshot(kDevice).device_id, kDevice);
  for (const std::string& id : {std::string(15, 'a'), std::string("device.0123456789"), std::string(129, 'a')}) {
    SCOPED_TRACE(id);
    for (const auto& f : std::vector<std::function<void()>>{
             [&] { st::new_sync_snapshot(id); }, [&] { st::merge_sync_snapshots(id, {}); },
             [&] { st::merge_sync_snapshots(id, {snapshot({progress(local(), 1, 1)})}); }}) {
      const auto failure = failure_of(f);
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->kind(), st::StoreFailure::Kind::Io);
      EXPECT_STREQ(failure->what(), kInvalid);
    }
  }
}

TEST(SyncMergeTest, BoundsTheDistinctKeysAfterEverySnapshot) {
  const auto items = [](size_t from, size_t n) {
    std::vector<st::SyncProgress> out;
    // Keys that differ in their first text: the merge does not validate them, and they compare fast.
    for (size_t i = from; i < from + n; ++i) out.push_back(progress(local(std::to_string(i), ""), 1, 1));
    return out;
  };
  const auto terms = [](size_t n) {
    std::vector<st::SyncGlossary> out;
    for (size_t i = 0; i < n; ++i) out.push_back(term(st::GlobalScope{}, "t" + std::to_string(i), "x", 1));
    return out;
  };
  // Moved in, not copied: the inputs are large.
  const auto merge = [](auto... inputs) {
    std::vector<st::SyncSnapshot> list;
    (list.push_back(std::move(inputs)), ...);
    return st::merge_sync_snapshots(kDevice, std::move(list));
  };
  // 16384 keys merge, also when duplicates collapse onto them.
  const st::SyncSnapshot full = merge(snapshot(items(0, 10000)), snapshot(items(5000, 5000), terms(6384)));
  EXPECT_EQ(full.progress.size(), 10000u);
  EXPECT_EQ(full.glossary.size(), 6384u);
  for (const auto& f : std::vector<std::function<void()>>{
           [&] { merge(snapshot(items(0, 16385))); },
           // The surplus from the last snapshot: one duplicate and one new key.
           [&] { merge(snapshot(items(0, 10000), terms(6384)), snapshot(items(9999, 2))); }}) {
    const auto failure = failure_of(f);
    ASSERT_TRUE(failure);
    EXPECT_STREQ(failure->what(), kInvalid);
  }
}

// Ties at every step of both rules, spread over five snapshots: every order gives one result.
TEST(SyncMergeTest, EveryOrderOfTheSnapshotsGivesTheSameRecords) {
  const st::MediaMatch a = local(), b = server("plex", "s", "b"), c = server("emby", "s", "c");
  const st::GlossaryMatch global = st::GlobalScope{}, episode = st::EpisodeScope{a};
  const auto with_delay = [](st::SyncProgress p, int64_t delay) {
    p.sub_delay_ms = delay;
    return p;
  };
  const std::vector<st::SyncSnapshot> snapshots = {
      snapshot({progress(a, 1000, 10), with_delay(progress(b, 5, 5), 3)},
               {term(global, "Tokyo", "x", 100), term(episode, "a", "1", 7)}),
      snapshot({progress(a, 1000, 5, true), with_delay(progress(b, 5, 5), -3), progress(c, 1, 1)},
               {term(global, "tokyo ", "", 10, 100), term(episode, "A", "2", 7)}),
      snapshot({progress(a, 999, 99999, true), with_delay(progress(b, 5, 5), 30)},
               {term(global, "TOKYO", "y", 100), term(episode, "a", "3", 7)}),
      snapshot({progress(c, 1, 2), progress(a, 1000, 20)},
               {term(global, " Tokyo", "", 50, 100), term(global, "Osaka", "o", 1)}),
      snapshot({with_delay(progress(b, 5, 5), 4), progress(c, 1, 2)},
               {term(episode, "a", "3", 7, 7), term(global, "Osaka", "p", 1)}),
  };
  std::array<size_t, 5> order = {0, 1, 2, 3, 4};
  std::optional<st::SyncSnapshot> first;
  int permutations = 0;
  do {
    std::vector<st::SyncSnapshot> inputs;
    for (size_t i : order) inputs.push_back(snapshots[i]);
    st::SyncSnapshot merged = st::merge_sync_snapshots(kDevice, std::move(inputs));
    if (!first) {
      first = std::move(merged);
    } else {
      ASSERT_EQ(merged.progress, first->progress);
      ASSERT_EQ(merged.glossary, first->glossary);
    }
    ++permutations;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(permutations, 120);
  // The winners: finished at 1000; the greatest encoding of the tie on b ("sub_delay_ms":4 over
  // 30, -3 and 3 byte for byte); position 2 on c.
  EXPECT_EQ(first->progress, (std::vector<st::SyncProgress>{progress(a, 1000, 5, true), progress(c, 1, 2),
                                                            with_delay(progress(b, 5, 5), 4)}));
  EXPECT_EQ(first->glossary,
            (std::vector<st::SyncGlossary>{term(global, "Osaka", "p", 1), term(global, "tokyo ", "", 10, 100),
                                           term(episode, "a", "3", 7, 7)}));
  EXPECT_NO_THROW(st::encode_sync_snapshot(*first));
}

}  // namespace sync_document_test
