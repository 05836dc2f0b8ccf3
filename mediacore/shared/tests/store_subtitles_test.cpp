// The subtitle cache on real files: the stored cue-list text and its sizes, the lenient reader,
// the access clock, eviction order and quota changes. Eviction is driven with accounting rows
// whose sizes are raised from outside, so no test writes the hundreds of MiB a real quota needs
// (the exports' test does that once).
#include "zandrel/shared/store_subtitles.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <sqlite3.h>
#include <string>
#include <time.h>
#include <vector>

#include "common/temp_dir.h"
#include "store_test_support.h"

namespace st = zandrel::storage;
using store_test::failure_of;
using store_test::Raw;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kMinQuota = 134217728;
constexpr uint64_t kMaxQuota = 1073741824;

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

st::StoredCue cue(uint64_t id, std::string text, std::optional<std::string> translated = std::nullopt,
                  bool final = true) {
  return st::StoredCue{id,
                       static_cast<int64_t>(id) * 1000,
                       static_cast<int64_t>(id) * 1000 + 900,
                       std::move(text),
                       std::move(translated),
                       final};
}

// The raw connection's triggers need unixepoch('subsec'), which this SQLite answers with NULL:
// seconds with milliseconds, as the store's own connection has it.
void wall_clock_seconds(sqlite3_context* ctx, int, sqlite3_value**) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  sqlite3_result_double(ctx, static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec / 1000000) / 1000.0);
}

class StoreSubtitlesTest : public ::testing::Test {
 protected:
  StoreSubtitlesTest() {
    sqlite3_create_function_v2(raw_.db(), "unixepoch", 1, SQLITE_UTF8, nullptr, wall_clock_seconds, nullptr, nullptr,
                               nullptr);
  }

  testing_support::TempDir dir_;
  std::filesystem::path db_ = dir_ / "media.db";
  std::shared_ptr<st::Store> store_ = st::Store::open(db_.string());
  Raw raw_{db_};

  // "kind,key,language" of the accounting rows, in eviction order.
  std::string entries() {
    return raw_.rows(
        "SELECT kind||','||cache_key||','||language FROM subtitle_lru ORDER BY last_accessed_ms,kind,cache_key,"
        "language");
  }
  int64_t stamp(int kind, const std::string& key, const std::string& language) {
    return raw_.number("SELECT last_accessed_ms FROM subtitle_lru WHERE kind=" + std::to_string(kind) +
                       " AND cache_key='" + key + "' AND language='" + language + "'");
  }
  int64_t clock() { return raw_.number("SELECT accessed_ms FROM subtitle_quota"); }
  void fake_size(int kind, const std::string& key, uint64_t size) {
    raw_.exec("UPDATE subtitle_lru SET size_bytes=" + std::to_string(size) + " WHERE kind=" + std::to_string(kind) +
              " AND cache_key='" + key + "'");
  }
  void document(const std::string& key, const std::string& body = "1\n00:00:01,000 --> 00:00:02,000\nHi\n") {
    st::save_downloaded_subtitle(*store_, key, "srt", bytes(body));
  }
};

TEST_F(StoreSubtitlesTest, CueListsAreStoredAsCompactTextSizedInUtf8Bytes) {
  constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
  constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
  struct Case {
    std::vector<st::StoredCue> cues;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {{{7, 500, 900, "Hello", std::nullopt, true}},
       R"([{"id":7,"start_ms":500,"end_ms":900,"text":"Hello","translated_text":null,"is_final":true}])"},
      {{}, "[]"},
      // One two-byte character: 89 bytes, not 88.
      {{{7, 500, 900, "\xC3\xA9", std::nullopt, true}},
       "[{\"id\":7,\"start_ms\":500,\"end_ms\":900,\"text\":\"\xC3\xA9\",\"translated_text\":null,\"is_final\":true}]"},
      // Only the quotation mark, the reverse solidus and C0 controls are escaped.
      {{{kU64Max, kI64Min, -1, std::string("\"\\/\x01\x7F\b\t\n\f\r\x1F\0", 12), "\xE4\xB8\xAD/", false},
        {0, 0, 0, "", "", true}},
       std::string(R"([{"id":18446744073709551615,"start_ms":-9223372036854775808,"end_ms":-1,"text":)") +
           R"("\"\\/\u0001)" + "\x7F" + R"(\b\t\n\f\r\u001f\u0000","translated_text":")" + "\xE4\xB8\xAD" +
           R"(/","is_final":false},{"id":0,"start_ms":0,"end_ms":0,"text":"","translated_text":"","is_final":true}])"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string key = "external:" + std::to_string(i);
    st::save_cached_subtitles(*store_, key, "en", cases[i].cues);
    EXPECT_EQ(raw_.rows("SELECT cues FROM subtitle_cache WHERE cache_key='" + key + "'"), cases[i].stored);
    EXPECT_EQ(st::write_cue_list_json(cases[i].cues), cases[i].stored);
    EXPECT_EQ(raw_.number("SELECT size_bytes FROM subtitle_lru WHERE kind=0 AND cache_key='" + key + "'"),
              static_cast<int64_t>(cases[i].stored.size()));
    EXPECT_EQ(st::load_cached_subtitles(*store_, key, "en"), cases[i].cues);
  }
  EXPECT_EQ(cases[0].stored.size(), 92u);
  EXPECT_EQ(cases[2].stored.size(), 89u);
  const auto usage = st::subtitle_cache_stats(*store_);
  EXPECT_EQ(usage.entries, cases.size());  // the empty list is an entry too
  EXPECT_EQ(usage.size_bytes, static_cast<uint64_t>(raw_.number("SELECT sum(length(CAST(cues AS BLOB))) FROM "
                                                                "subtitle_cache")));
  EXPECT_EQ(usage.quota_bytes, kMaxQuota);
}

TEST_F(StoreSubtitlesTest, TheReaderTakesOtherFormsAndRefusesFaultsWithTheirPosition) {
  const std::vector<st::StoredCue> one = {{3, 1, 2, "t", std::nullopt, false}};
  struct Good {
    std::string text;
    std::vector<st::StoredCue> cues;
  };
  const std::vector<Good> good = {
      {R"([{"x":{"a":[1,{"b":2}]},"is_final":false,"text":"t","end_ms":2,"start_ms":1,"id":3,"y":null}])", one},
      {R"([{"id":3,"start_ms":1,"end_ms":2,"text":"t","is_final":false}])", one},
      {R"([{"id":3,"start_ms":1,"end_ms":2,"text":"t","translated_text":null,"is_final":false}])", one},
      {" \n[ [3, 1, 2, \"t\", null, false] ]\r\n\t", one},
      {R"([[4,-5,6,"\u00e9\ud83d\ude00","v\/",true],{"id":0,"start_ms":0,"end_ms":0,"text":"","is_final":true}])",
       {{4, -5, 6, "\xC3\xA9\xF0\x9F\x98\x80", "v/", true}, {0, 0, 0, "", std::nullopt, true}}},
      {"[]", {}},
      {R"([{"x":{"a":1,"a":2},"id":3,"start_ms":1,"end_ms":2,"text":"t","is_final":false}])", one},
  };
  for (size_t i = 0; i < good.size(); ++i) {
    SCOPED_TRACE(good[i].text);
    EXPECT_EQ(st::read_cue_list_json(good[i].text), good[i].cues);
  }
  const std::string rest = R"("start_ms":1,"end_ms":2,"text":"t","is_final":false})";
  struct Bad {
    std::string text;
    std::string message;
  };
  const std::vector<Bad> bad = {
      {R"([{"id":3,"start_ms":1,"end_ms":2,"text":"t"}])", "missing field `is_final` at line 1 column 2"},
      {R"([{"start_ms":1,"end_ms":2,"text":"t","is_final":true}])", "missing field `id` at line 1 column 2"},
      {R"([{"id":3,"id":3,)" + rest + "]", "duplicate key `id` at line 1 column 15"},
      {R"([{"x":1,"x":2,"id":3,)" + rest + "]", "duplicate key `x` at line 1 column 13"},
      {"[\n {\"id\":-1," + rest + "]",
       "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615 at line 2 column 8"},
      {R"([{"id":1.5,)" + rest + "]", "invalid type: number, expected an integer at line 1 column 8"},
      {R"([{"id":1e2,)" + rest + "]", "invalid type: number, expected an integer at line 1 column 8"},
      {R"([{"id":"3",)" + rest + "]", "invalid type: string, expected an integer at line 1 column 8"},
      {R"([{"id":18446744073709551616,)" + rest + "]", "invalid value: integer `18446744073709551616`"},
      {R"([[3,9223372036854775808,2,"t",null,true]])", "invalid value: integer `9223372036854775808`"},
      {R"([[3,1,2,"t",null]])", "invalid length 5, expected an array of 6 values at line 1 column 2"},
      {R"([[3,1,2,"t",null,true,7]])", "invalid length 7, expected an array of 6 values at line 1 column 23"},
      {R"([[3,1,2,["t"],null,true]])", "invalid type: array, expected a string at line 1 column 9"},
      {R"([{"id":3,"start_ms":1,"end_ms":2,"text":{},"is_final":true}])",
       "invalid type: object, expected a string at line 1 column 41"},
      {R"([{"id":3,"start_ms":1,"end_ms":2,"text":"t","translated_text":5,"is_final":true}])",
       "invalid type: number, expected a string or null at line 1 column 63"},
      {R"([{"id":3,"start_ms":1,"end_ms":2,"text":"t","is_final":"true"}])",
       "invalid type: string, expected a boolean at line 1 column 56"},
      {R"({"id":3})", "invalid type: object, expected a list of cues at line 1 column 1"},
      {"null", "invalid type: null, expected a list of cues at line 1 column 1"},
      {"[1]", "invalid type: number, expected a cue object or array at line 1 column 2"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[", "EOF while parsing a value at line 1 column 2"},
      {"[{\"id\":3,\"text\":\"\xFF\"}]", "invalid UTF-8 in string at line 1 column 18"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    try {
      st::read_cue_list_json(b.text);
      ADD_FAILURE() << "accepted";
    } catch (const st::StoreFailure& e) {
      EXPECT_EQ(e.kind(), st::StoreFailure::Kind::Json);
      EXPECT_EQ(std::string(e.what()).substr(0, b.message.size()), b.message);
      EXPECT_NE(std::string(e.what()).find(" at line "), std::string::npos);
    }
  }
}

TEST_F(StoreSubtitlesTest, AListThatNoLongerReadsFailsButStaysStoredAndCountsAsUsed) {
  st::save_cached_subtitles(*store_, "a", "en", {cue(1, "one")});
  raw_.exec(R"(UPDATE subtitle_cache SET cues='[{"id":1.5,"start_ms":0,"end_ms":1,"text":"x","is_final":true}]')");
  st::save_cached_subtitles(*store_, "b", "en", {cue(2, "two")});
  ASSERT_EQ(entries(), "0,a,en|0,b,en");
  EXPECT_EQ(failure_of([&] { st::load_cached_subtitles(*store_, "a", "en"); }),
            "invalid type: number, expected an integer at line 1 column 8");
  EXPECT_EQ(entries(), "0,b,en|0,a,en");
  EXPECT_EQ(stamp(0, "a", "en"), clock());
  EXPECT_EQ(raw_.number("SELECT count(*) FROM subtitle_cache"), 2);

  // A value of the wrong storage type fails inside the transaction: nothing moves.
  raw_.exec("UPDATE subtitle_cache SET cues=X'5B5D' WHERE cache_key='b'");
  const int64_t before = clock();
  const std::string order = entries();
  EXPECT_EQ(failure_of([&] { st::load_cached_subtitles(*store_, "b", "en"); }),
            "Invalid column type Blob at index: 0, name: cues (expected Text)");
  EXPECT_EQ(clock(), before);
  EXPECT_EQ(entries(), order);
  document("d");
  raw_.exec("UPDATE subtitle_payload SET body='text'");
  EXPECT_EQ(failure_of([&] { st::load_downloaded_subtitle(*store_, "d", "srt"); }),
            "Invalid column type Text at index: 0, name: body (expected Blob)");
}

// A load's stamp is committed without waiting for the disk; whatever way the load ends, the
// connection is back at its own level, so that saves and every other write stay synced.
TEST_F(StoreSubtitlesTest, LoadsLeaveTheConnectionAtItsSyncLevel) {
  const auto level = [&] {
    return store_->locked([](st::Connection& c) {
      st::Statement q = c.prepare("PRAGMA synchronous");
      EXPECT_TRUE(q.step());
      return q.i64(0);
    });
  };
  const int64_t own = level();
  ASSERT_GT(own, 1) << "the store's connection is expected to sync its commits";
  st::save_cached_subtitles(*store_, "a", "en", {cue(1, "one")});
  st::save_cached_subtitles(*store_, "bad", "en", {cue(1, "one")});
  st::save_cached_subtitles(*store_, "blob", "en", {cue(1, "one")});
  raw_.exec(R"(UPDATE subtitle_cache SET cues='[{"id":1.5}]' WHERE cache_key='bad')");
  raw_.exec("UPDATE subtitle_cache SET cues=X'5B5D' WHERE cache_key='blob'");
  document("d");
  const struct {
    const char* what;
    std::function<void()> load;
    bool stamps;
  } cases[] = {
      {"a cue list", [&] { st::load_cached_subtitles(*store_, "a", "en"); }, true},
      {"a document", [&] { EXPECT_TRUE(st::load_downloaded_subtitle(*store_, "d", "srt")); }, true},
      {"a miss", [&] { st::load_cached_subtitles(*store_, "none", "en"); }, false},
      {"a list that no longer reads",
       [&] { EXPECT_FALSE(failure_of([&] { st::load_cached_subtitles(*store_, "bad", "en"); }).empty()); }, true},
      {"a failure inside the transaction",
       [&] { EXPECT_FALSE(failure_of([&] { st::load_cached_subtitles(*store_, "blob", "en"); }).empty()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t before = clock();
    c.load();
    EXPECT_EQ(level(), own);
    EXPECT_EQ(clock() > before, c.stamps);  // committed and seen by another connection
  }
}

TEST_F(StoreSubtitlesTest, DocumentsAreBytesAndSeparateFromCueListsOfTheSameKey) {
  const std::string body("\0\xFF\r\nWEBVTT", 10);
  st::save_downloaded_subtitle(*store_, "k", "en", bytes(body));
  st::save_downloaded_subtitle(*store_, "", "", {});
  st::save_cached_subtitles(*store_, "k", "en", {cue(1, "x")});
  EXPECT_EQ(st::load_downloaded_subtitle(*store_, "k", "en"), bytes(body));
  EXPECT_EQ(st::load_downloaded_subtitle(*store_, "", ""), std::vector<uint8_t>{});  // empty, not absent
  EXPECT_EQ(raw_.rows("SELECT typeof(body)||length(body) FROM subtitle_payload ORDER BY cache_key"), "blob0|blob10");
  EXPECT_EQ(st::load_downloaded_subtitle(*store_, "k", "EN"), std::nullopt);  // formats compare exactly
  EXPECT_EQ(st::load_downloaded_subtitle(*store_, "K", "en"), std::nullopt);
  EXPECT_EQ(st::load_cached_subtitles(*store_, "k", "en"), std::vector<st::StoredCue>{cue(1, "x")});
  const auto usage = st::subtitle_cache_stats(*store_);
  EXPECT_EQ(usage.entries, 3u);
  EXPECT_EQ(usage.size_bytes, 10u + st::write_cue_list_json({cue(1, "x")}).size());

  // A later save of the same entry replaces it with its new size.
  st::save_downloaded_subtitle(*store_, "k", "en", bytes("abc"));
  EXPECT_EQ(st::load_downloaded_subtitle(*store_, "k", "en"), bytes("abc"));
  EXPECT_EQ(raw_.number("SELECT size_bytes FROM subtitle_lru WHERE kind=1 AND cache_key='k'"), 3);
  EXPECT_EQ(st::subtitle_cache_stats(*store_).entries, 3u);
}

TEST_F(StoreSubtitlesTest, EveryAccessGetsAStrictlyLaterStampAndMissesDoNotMoveTheClock) {
  // A clock far ahead of the wall clock stands for two accesses within one millisecond and
  // for a wall clock set back.
  const int64_t ahead = raw_.number("SELECT CAST(unixepoch('subsec')*1000 AS INTEGER)") + 86400000;
  raw_.exec("UPDATE subtitle_quota SET accessed_ms=" + std::to_string(ahead));
  st::save_cached_subtitles(*store_, "a", "en", {});
  document("b");
  EXPECT_EQ(stamp(0, "a", "en"), ahead + 1);
  EXPECT_EQ(stamp(1, "b", "srt"), ahead + 2);
  EXPECT_EQ(st::load_cached_subtitles(*store_, "a", "en"), std::vector<st::StoredCue>{});
  EXPECT_EQ(stamp(0, "a", "en"), ahead + 3);
  EXPECT_TRUE(st::load_downloaded_subtitle(*store_, "b", "srt"));
  EXPECT_EQ(stamp(1, "b", "srt"), ahead + 4);
  EXPECT_EQ(clock(), ahead + 4);

  EXPECT_EQ(st::load_cached_subtitles(*store_, "missing", "en"), std::vector<st::StoredCue>{});
  EXPECT_EQ(st::load_downloaded_subtitle(*store_, "a", "en"), std::nullopt);  // a cue list, not a document
  EXPECT_EQ(clock(), ahead + 4);

  // Behind the wall clock, the clock jumps to it.
  raw_.exec("UPDATE subtitle_quota SET accessed_ms=5");
  document("b");
  EXPECT_GT(stamp(1, "b", "srt"), ahead - 86400000);
}

TEST_F(StoreSubtitlesTest, EvictionTakesTheLeastRecentlyUsedOfEitherKindAndKeepsTheNewEntry) {
  st::set_subtitle_cache_quota(*store_, 0);
  st::save_cached_subtitles(*store_, "A", "en", {cue(1, "a")});
  document("B");
  fake_size(0, "A", kMinQuota / 2);
  fake_size(1, "B", kMinQuota / 2 - 10);
  ASSERT_EQ(st::load_cached_subtitles(*store_, "A", "en").size(), 1u);
  document("C", std::string(20, 'c'));  // 10 bytes too many: B, the older, goes
  EXPECT_EQ(entries(), "0,A,en|1,C,srt");
  EXPECT_EQ(raw_.number("SELECT count(*) FROM subtitle_payload WHERE cache_key='B'"), 0);
  EXPECT_EQ(st::subtitle_cache_stats(*store_), (st::SubtitleCacheUsage{kMinQuota / 2 + 20, 2, kMinQuota}));

  // The entry being saved is never a victim, even when it is the oldest row of equal stamp.
  st::clear_subtitle_cache(*store_);
  document("X");
  st::save_cached_subtitles(*store_, "Y", "en", {});
  fake_size(0, "Y", kMinQuota);
  raw_.exec("UPDATE subtitle_lru SET last_accessed_ms=0");
  document("X", "new");
  EXPECT_EQ(entries(), "1,X,srt");
}

TEST_F(StoreSubtitlesTest, EntriesOfEqualStampGoByKindThenKeyAndLanguageInByteOrder) {
  st::set_subtitle_cache_quota(*store_, 0);
  for (const auto& [key, language] : {std::pair{"a", "en"}, {"a", "de"}, {"B", "en"}}) {
    st::save_cached_subtitles(*store_, key, language, {});
  }
  st::save_downloaded_subtitle(*store_, "A", "srt", bytes("x"));
  // As the accounting migration leaves the lists of an older file: stamped 0.
  raw_.exec("UPDATE subtitle_lru SET last_accessed_ms=0, size_bytes=" + std::to_string(kMinQuota / 3));
  ASSERT_EQ(entries(), "0,B,en|0,a,de|0,a,en|1,A,srt");
  document("new");
  EXPECT_EQ(entries(), "0,a,en|1,A,srt|1,new,srt");
}

TEST_F(StoreSubtitlesTest, AnEvictionThatRunsOutOfRowsFailsAndChangesNothing) {
  st::set_subtitle_cache_quota(*store_, 0);
  document("old");
  // Accounting that disagrees with the content: the new entry is booked larger than the quota.
  raw_.exec(
      "CREATE TRIGGER inflate AFTER INSERT ON subtitle_lru WHEN NEW.cache_key='huge' BEGIN UPDATE subtitle_lru "
      "SET size_bytes=" +
      std::to_string(kMinQuota + 1) + " WHERE cache_key='huge'; END");
  const int64_t before = clock();
  EXPECT_EQ(failure_of([&] { document("huge"); }), "Query returned no rows");
  EXPECT_EQ(entries(), "1,old,srt");
  EXPECT_EQ(raw_.rows("SELECT cache_key FROM subtitle_payload"), "old");
  EXPECT_EQ(clock(), before);
}

TEST_F(StoreSubtitlesTest, QuotaChangesAreClampedAndOnlyALowerQuotaEvicts) {
  struct Case {
    uint64_t requested;
    uint64_t stored;
  };
  for (const Case& c : std::vector<Case>{{0, kMinQuota},
                                         {kMinQuota - 1, kMinQuota},
                                         {kMinQuota + 1, kMinQuota + 1},
                                         {kMaxQuota, kMaxQuota},
                                         {kMaxQuota + 1, kMaxQuota},
                                         {uint64_t{1} << 63, kMaxQuota},
                                         {std::numeric_limits<uint64_t>::max(), kMaxQuota}}) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(st::set_subtitle_cache_quota(*store_, c.requested).quota_bytes, c.stored);
    EXPECT_EQ(raw_.number("SELECT quota_bytes FROM subtitle_quota"), static_cast<int64_t>(c.stored));
  }

  st::set_subtitle_cache_quota(*store_, 300 * kMiB);
  for (const char* key : {"e1", "e2", "e3"}) document(key);
  for (const char* key : {"e1", "e2", "e3"}) fake_size(1, key, 100 * kMiB);
  ASSERT_TRUE(st::load_downloaded_subtitle(*store_, "e1", "srt"));
  EXPECT_EQ(st::set_subtitle_cache_quota(*store_, 300 * kMiB), (st::SubtitleCacheUsage{300 * kMiB, 3, 300 * kMiB}));
  EXPECT_EQ(st::set_subtitle_cache_quota(*store_, 250 * kMiB), (st::SubtitleCacheUsage{200 * kMiB, 2, 250 * kMiB}));
  EXPECT_EQ(entries(), "1,e3,srt|1,e1,srt");

  // Raising never evicts, even a total already over the new quota.
  fake_size(1, "e3", 500 * kMiB);
  EXPECT_EQ(st::set_subtitle_cache_quota(*store_, 260 * kMiB), (st::SubtitleCacheUsage{600 * kMiB, 2, 260 * kMiB}));
  EXPECT_EQ(entries(), "1,e3,srt|1,e1,srt");
  EXPECT_EQ(st::set_subtitle_cache_quota(*store_, 0), (st::SubtitleCacheUsage{100 * kMiB, 1, kMinQuota}));
  EXPECT_EQ(entries(), "1,e1,srt");
}

TEST_F(StoreSubtitlesTest, TheStoredQuotaIsReadThroughItsBounds) {
  struct Case {
    int64_t stored;
    std::string result;
  };
  const std::vector<Case> cases = {
      {0, "134217728"},
      {134217729, "134217729"},
      {std::numeric_limits<int64_t>::max(), "1073741824"},
      {-1, "Integer -1 out of range at index: 0, name: quota_bytes (expected a non-negative integer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    raw_.exec("UPDATE subtitle_quota SET quota_bytes=" + std::to_string(c.stored));
    std::string got;
    try {
      got = std::to_string(st::subtitle_cache_stats(*store_).quota_bytes);
    } catch (const st::StoreFailure& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result);
  }
  // The same check stops a save before it writes anything.
  EXPECT_NE(failure_of([&] { document("x"); }).find("out of range"), std::string::npos);
  EXPECT_EQ(raw_.number("SELECT count(*) FROM subtitle_payload"), 0);
  raw_.exec("UPDATE subtitle_quota SET quota_bytes=0");
  document("x");
  raw_.exec("PRAGMA ignore_check_constraints=1; UPDATE subtitle_lru SET size_bytes=-5");
  EXPECT_EQ(failure_of([&] { st::subtitle_cache_stats(*store_); }),
            "Integer -5 out of range at index: 0, name: coalesce(sum(size_bytes),0) (expected a non-negative integer)");
}

TEST_F(StoreSubtitlesTest, ClearingEmptiesBothCachesAndNothingElse) {
  st::set_subtitle_cache_quota(*store_, 200 * kMiB);
  st::save_cached_subtitles(*store_, "a", "en", {cue(1, "x")});
  document("b");
  raw_.exec(
      "INSERT INTO ai_glossary (scope_key,source_key,source,target,enabled,updated_ms) "
      "VALUES ('global','hi','Hi','Salut',1,1)");
  const int64_t before = clock();
  st::clear_subtitle_cache(*store_);
  EXPECT_EQ(st::subtitle_cache_stats(*store_), (st::SubtitleCacheUsage{0, 0, 200 * kMiB}));
  EXPECT_EQ(raw_.number("SELECT (SELECT count(*) FROM subtitle_cache)+(SELECT count(*) FROM subtitle_payload)"), 0);
  EXPECT_EQ(raw_.number("SELECT count(*) FROM ai_glossary"), 1);
  EXPECT_EQ(clock(), before);
  EXPECT_EQ(st::load_cached_subtitles(*store_, "a", "en"), std::vector<st::StoredCue>{});
}

}  // namespace
