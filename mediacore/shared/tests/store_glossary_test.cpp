// Glossaries on real SQLite files: the term, scope and limit rules, source keys and their
// tombstones, the TSV and JSON documents, and the effective glossary with its fingerprint
// checked against Debian's sha256sum.
#include "zandrel/shared/store_glossary.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <unicode/uloc.h>
#include <vector>

#include "common/temp_dir.h"
#include "store_test_support.h"
#include "zandrel/shared/store.h"
#include "zandrel/shared/unicode_text.h"

namespace st = zandrel::storage;
using store_test::Raw;

namespace {

constexpr const char* kInvalid = "Invalid glossary term, scope, or document size.";
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct Failure {
  std::optional<st::StoreFailure::Kind> kind;
  std::string text;
};

Failure failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const st::StoreFailure& e) {
    return {e.kind(), e.what()};
  }
  return {std::nullopt, "no failure"};
}

st::GlossaryRow term(const std::string& scope, const std::string& source, const std::string& target,
                     bool enabled = true, int64_t id = 0) {
  return st::GlossaryRow{id, scope, source, target, enabled, 0};
}

std::string sha256sum_of(const std::filesystem::path& file, const std::string& bytes) {
  testing_support::writeFile(file, bytes);
  const std::string command = "sha256sum '" + file.string() + "'";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "popen failed";
  char out[65] = {};
  const size_t n = fread(out, 1, 64, p);
  pclose(p);
  return std::string(out, n);
}

class StoreGlossaryTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
  std::filesystem::path db_ = dir_ / "media.db";
  std::shared_ptr<st::Store> store_ = st::Store::open(db_.string());
  Raw raw_{db_};

  st::GlossaryRow save(const st::GlossaryRow& entry) {
    st::save_glossary_entry(*store_, entry);
    for (const auto& row : st::glossary_entries(*store_, entry.scope_key)) {
      if (st::glossary_source_key(zandrel::unicode::trim(row.source)) ==
          st::glossary_source_key(zandrel::unicode::trim(entry.source))) {
        return row;
      }
    }
    ADD_FAILURE() << "saved entry not found: " << entry.source;
    return {};
  }
  // Everything the glossary tables hold, for before/after comparisons.
  std::string state() {
    return raw_.rows("SELECT id,scope_key,source_key,source,target,enabled,updated_ms FROM ai_glossary ORDER BY id") +
           "#" + raw_.rows("SELECT * FROM sync_glossary_deleted ORDER BY scope_key,source_key");
  }
  std::string tombstones(const std::string& scope) {
    return raw_.rows("SELECT source_key,source FROM sync_glossary_deleted WHERE scope_key='" + scope +
                     "' ORDER BY source_key");
  }
  // Fills a scope with n terms "t0".."t<n-1>" straight into the table.
  void fill(const std::string& scope, int n) {
    raw_.exec("BEGIN");
    for (int i = 0; i < n; ++i) {
      raw_.exec("INSERT INTO ai_glossary (scope_key,source_key,source,target,enabled,updated_ms) VALUES ('" + scope +
                "','t" + std::to_string(i) + "','t" + std::to_string(i) + "','x',1,1)");
    }
    raw_.exec("COMMIT");
  }
};

TEST_F(StoreGlossaryTest, TermsAreTrimmedAndOneSourceKeyIsOneTerm) {
  const auto tokyo = save(term("s", "  Tokyo ", " \xE6\x9D\xB1\xE4\xBA\xAC\xE3\x80\x80"));  // U+3000 trimmed too
  EXPECT_NE(tokyo.id, 0);
  EXPECT_EQ(tokyo.source, "Tokyo");
  EXPECT_EQ(tokyo.target, "\xE6\x9D\xB1\xE4\xBA\xAC");
  EXPECT_EQ(raw_.rows("SELECT source_key FROM ai_glossary"), "tokyo");
  EXPECT_GT(tokyo.updated_ms, 0);

  const auto again = save(term("s", "TOKYO", "Edo", false));
  EXPECT_EQ(again.id, tokyo.id);
  EXPECT_EQ(again.source, "TOKYO");
  EXPECT_EQ(again.target, "Edo");
  EXPECT_FALSE(again.enabled);
  EXPECT_GT(again.updated_ms, tokyo.updated_ms);
  EXPECT_EQ(raw_.number("SELECT count(*) FROM ai_glossary"), 1);
  // Scope keys are used as given: leading spaces make another scope.
  save(term(" s", "Tokyo", "x"));
  EXPECT_EQ(raw_.number("SELECT count(*) FROM ai_glossary"), 2);
  EXPECT_EQ(st::glossary_entries(*store_, "s").size(), 1u);
}

TEST_F(StoreGlossaryTest, TermAndScopeRulesRefuseWithOneTextAndWriteNothing) {
  save(term("s", "kept", "k"));
  const std::string before = state();
  const std::string t192(192, 'x');
  struct Case {
    std::string scope, source, target;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"s", " \t\xC2\xA0 ", "t", false},  // white space only
      {"s", "a", std::string(193, 'y'), false},
      {"s", "a", " " + t192 + "\xE2\x80\x80", true},  // 192 bytes once trimmed
      {"s", "a\tb", "t", false},
      {"s",
       "a\xC2\x85"
       "b",
       "t", false},  // inner U+0085 is a control character
      {"s", "a\x7F", "t", false},
      {"s", "a", "", false},
      {std::string(2048, 'g'), "a", "t", true},
      {std::string(2049, 'g'), "a", "t", false},
      {"", "a", "t", false},
      {"s\xC2\x85", "a", "t", false},
      {"s\x1F", "a", "t", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    const std::string was = state();
    const Failure f = failure_of([&] { st::save_glossary_entry(*store_, term(c.scope, c.source, c.target)); });
    if (c.accepted) {
      EXPECT_EQ(f.text, "no failure");
      EXPECT_NE(state(), was);
    } else {
      EXPECT_EQ(f.kind, st::StoreFailure::Kind::Io);
      EXPECT_EQ(f.text, kInvalid);
      EXPECT_EQ(state(), was);
    }
  }
  EXPECT_EQ(raw_.rows("SELECT length(target) FROM ai_glossary WHERE scope_key='s' AND source='a'"), "192");
  EXPECT_NE(state(), before);
}

TEST_F(StoreGlossaryTest, AScopeHoldsAtMost512Terms) {
  fill("full", 511);
  save(term("full", "last", "x"));
  EXPECT_EQ(raw_.number("SELECT count(*) FROM ai_glossary WHERE scope_key='full'"), 512);
  const std::string before = state();
  EXPECT_EQ(failure_of([&] { st::save_glossary_entry(*store_, term("full", "one more", "x")); }).text, kInvalid);
  EXPECT_EQ(state(), before);
  // Updates of a full scope, by key or by id, still go through.
  const auto by_key = save(term("full", "T0", "changed"));
  EXPECT_EQ(by_key.target, "changed");
  const auto by_id = save(term("full", "renamed", "y", true, by_key.id));
  EXPECT_EQ(by_id.id, by_key.id);
  EXPECT_EQ(raw_.number("SELECT count(*) FROM ai_glossary WHERE scope_key='full'"), 512);
}

// The edited row takes the other row's key: only its own old key is left with a tombstone, so
// a sync export (tombstones win ties) keeps the edited term alive.
TEST_F(StoreGlossaryTest, EditOntoAnotherTermsKeyKeepsTheEditedRowAndOnlyItsOldKeysTombstone) {
  const auto apple = save(term("s", "apple", "A"));
  const auto banana = save(term("s", "Banana", "B"));
  // Both last changed long ago: the edit's time is the clock's, as is the removed row's tombstone.
  raw_.exec("UPDATE ai_glossary SET updated_ms=1000");
  const auto edited = save(term("s", "BANANA", "AB", true, apple.id));
  EXPECT_EQ(edited.id, apple.id);
  EXPECT_EQ(edited.source, "BANANA");
  EXPECT_EQ(edited.target, "AB");
  ASSERT_EQ(st::glossary_entries(*store_, "s").size(), 1u);
  EXPECT_EQ(raw_.number("SELECT count(*) FROM ai_glossary WHERE id=" + std::to_string(banana.id)), 0);
  EXPECT_EQ(tombstones("s"), "apple,apple");
  EXPECT_EQ(raw_.number("SELECT deleted_ms FROM sync_glossary_deleted WHERE source_key='apple'"), edited.updated_ms);
  // No tombstone of the live key may be as new as the live row.
  EXPECT_EQ(raw_.number("SELECT count(*) FROM sync_glossary_deleted WHERE source_key='banana' AND deleted_ms>=" +
                        std::to_string(edited.updated_ms)),
            0);
  EXPECT_GT(edited.updated_ms, 1000);
}

TEST_F(StoreGlossaryTest, AnEditOfARowOfAnotherScopeFailsAndUndoesItsDuplicateRemoval) {
  const auto other = save(term("one", "alpha", "a"));
  save(term("two", "beta", "b"));
  const std::string before = state();
  for (int64_t id : {other.id, int64_t{999}}) {
    SCOPED_TRACE(id);
    const Failure f = failure_of([&] { st::save_glossary_entry(*store_, term("two", "BETA", "c", true, id)); });
    EXPECT_EQ(f.kind, st::StoreFailure::Kind::Io);
    EXPECT_EQ(f.text, kInvalid);
    EXPECT_EQ(state(), before);
  }
}

// Raw statements here never delete glossary rows: the deletion trigger needs the store's own
// clock function, which a raw connection lacks.
TEST_F(StoreGlossaryTest, WritesAreStampedAfterTombstonesAndEarlierVersions) {
  const int64_t future = st::wall_clock_ms() + 86400000;
  const std::string later = std::to_string(future);
  struct Case {
    std::string scope;
    bool remove_first;   // the first version is removed before the raw change
    std::string change;  // raw statement, "?" standing for the scope
    int64_t expected;    // 0: anything from now on
  };
  const std::vector<Case> cases = {
      {"clock behind the row", false, "UPDATE ai_glossary SET updated_ms=" + later + " WHERE scope_key=?", future + 1},
      {"row at the largest time", false,
       "UPDATE ai_glossary SET updated_ms=" + std::to_string(kMax) + " WHERE scope_key=?", kMax},
      {"clock behind a tombstone", true, "UPDATE sync_glossary_deleted SET deleted_ms=" + later + " WHERE scope_key=?",
       future + 1},
      {"removed a moment ago", true, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    const auto first = save(term(c.scope, "term", "a"));
    if (c.remove_first) st::remove_glossary_entry(*store_, c.scope, first.id);
    std::string change = c.change;
    if (const size_t at = change.find('?'); at != std::string::npos) change.replace(at, 1, "'" + c.scope + "'");
    if (!change.empty()) raw_.exec(change);
    const int64_t before = st::wall_clock_ms();
    const auto second = save(term(c.scope, "Term", "b"));
    if (c.expected != 0) {
      EXPECT_EQ(second.updated_ms, c.expected);
    } else {
      EXPECT_GE(second.updated_ms, before);
    }
    if (!c.remove_first) {
      EXPECT_EQ(second.id, first.id);
    }
    // The write cleared the tombstone of its key.
    EXPECT_EQ(tombstones(c.scope), "");
  }
}

TEST_F(StoreGlossaryTest, RemovingLeavesATombstoneAndTouchesOnlyItsScope) {
  const auto a = save(term("s", "Alpha", "a"));
  raw_.exec("INSERT INTO ai_glossary (id,scope_key,source_key,source,target,enabled,updated_ms) VALUES (" +
            std::to_string(a.id + 100) + ",'t','alpha','alpha','x',1,1)");
  st::remove_glossary_entry(*store_, "t", a.id);  // another scope's id: nothing happens
  st::remove_glossary_entry(*store_, "s", 12345);
  EXPECT_EQ(raw_.number("SELECT count(*) FROM ai_glossary"), 2);
  EXPECT_EQ(raw_.number("SELECT count(*) FROM sync_glossary_deleted"), 0);
  st::remove_glossary_entry(*store_, "s", a.id);
  EXPECT_TRUE(st::glossary_entries(*store_, "s").empty());
  EXPECT_EQ(tombstones("s"), "alpha,Alpha");
  EXPECT_GE(raw_.number("SELECT deleted_ms FROM sync_glossary_deleted"), a.updated_ms);
  EXPECT_EQ(st::glossary_entries(*store_, "t").size(), 1u);
}

TEST_F(StoreGlossaryTest, EntriesListDisabledTermsTooInSourceKeyOrder) {
  save(term("s", "cherry", "c"));
  save(term("s", "Banana", "b", false));
  save(term("s", "apple", "a"));
  save(term("global", "aardvark", "g"));
  std::vector<std::string> sources;
  for (const auto& row : st::glossary_entries(*store_, "s")) {
    sources.push_back(row.source);
    EXPECT_EQ(row.scope_key, "s");
  }
  EXPECT_EQ(sources, (std::vector<std::string>{"apple", "Banana", "cherry"}));
  EXPECT_TRUE(st::glossary_entries(*store_, "unknown").empty());
}

// Lower-casing is the root locale's full mapping, whatever the process's locale says.
TEST_F(StoreGlossaryTest, SourceKeysAreRootLocaleFullLowerCase) {
  const char* old_lang = std::getenv("LANG");
  const std::string restore = old_lang ? old_lang : "";
  const std::string old_icu = uloc_getDefault();
  setenv("LANG", "tr_TR.UTF-8", 1);
  setenv("LC_ALL", "tr_TR.UTF-8", 1);
  std::setlocale(LC_ALL, "");
  UErrorCode status = U_ZERO_ERROR;
  uloc_setDefault("tr_TR", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  ASSERT_STREQ(uloc_getDefault(), "tr_TR");
  struct Case {
    std::string source, key;
  };
  const std::vector<Case> cases = {
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ → οδος
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                  // ΣΑ → σα
      {"\xC4\xB0", "i\xCC\x87"},                                                 // İ → i̇
      {"ISTANBUL", "istanbul"},                                                  // no dotless ı
      {"E\xCC\x81", "e\xCC\x81"},                                                // not normalised
      {"\xC3\x89", "\xC3\xA9"},
  };
  // A new thread sets its case mapping up under the Turkish default too.
  std::thread([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.source);
      EXPECT_EQ(st::glossary_source_key(c.source), c.key);
      save(term("s", " " + c.source + " ", "t"));
      EXPECT_EQ(raw_.rows("SELECT source_key FROM ai_glossary ORDER BY id DESC LIMIT 1"), c.key);
    }
  }).join();
  status = U_ZERO_ERROR;
  uloc_setDefault(old_icu.c_str(), &status);
  unsetenv("LC_ALL");
  if (old_lang) {
    setenv("LANG", restore.c_str(), 1);
  } else {
    unsetenv("LANG");
  }
  std::setlocale(LC_ALL, "C");
}

// ---- Documents ----

TEST_F(StoreGlossaryTest, ExportsTsvOfEnabledTermsAndPrettyJsonOfAll) {
  EXPECT_EQ(st::export_glossary(*store_, "s", false), "");
  EXPECT_EQ(st::export_glossary(*store_, "s", true), "[]");
  const auto b = save(term("s", "b", "B \"quoted\" \\ / \xC3\xA9"));
  const auto a = save(term("s", "a", "A", false));
  const auto c = save(term("s", "c", "C"));
  EXPECT_EQ(st::export_glossary(*store_, "s", false), "b\tB \"quoted\" \\ / \xC3\xA9\nc\tC\n");
  const auto entry = [](const st::GlossaryRow& r, const std::string& target, const char* enabled) {
    return "  {\n    \"id\": " + std::to_string(r.id) + ",\n    \"scope_key\": \"s\",\n    \"source\": \"" + r.source +
           "\",\n    \"target\": " + target + ",\n    \"enabled\": " + enabled +
           ",\n    \"updated_ms\": " + std::to_string(r.updated_ms) + "\n  }";
  };
  EXPECT_EQ(st::export_glossary(*store_, "s", true), "[\n" + entry(a, "\"A\"", "false") + ",\n" +
                                                         entry(b, "\"B \\\"quoted\\\" \\\\ / \xC3\xA9\"", "true") +
                                                         ",\n" + entry(c, "\"C\"", "true") + "\n]");
}

TEST_F(StoreGlossaryTest, JsonWriterEscapesControlCharactersAsTheFormSays) {
  const std::vector<st::GlossaryRow> rows = {{-1, "k\x01\x1F", "\b\t\n\f\r", "\x7F\xC2\x85", false, kMax}};
  EXPECT_EQ(st::write_glossary_json(rows),
            "[\n  {\n    \"id\": -1,\n    \"scope_key\": \"k\\u0001\\u001f\",\n    \"source\": \"\\b\\t\\n\\f\\r\",\n"
            "    \"target\": \"\x7F\xC2\x85\",\n    \"enabled\": false,\n    \"updated_ms\": 9223372036854775807\n"
            "  }\n]");
  EXPECT_EQ(st::parse_glossary_json(st::write_glossary_json(rows)), rows);
}

TEST_F(StoreGlossaryTest, TsvReaderCutsLinesAtLfAndFieldsAtTheFirstTab) {
  struct Case {
    std::string document;
    std::vector<std::pair<std::string, std::string>> terms;  // empty with `fails`
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"\n \n\t\r\n\xE3\x80\x80", {}},  // blank lines only (a lone TAB is white space)
      {"a\tb\nc\td", {{"a", "b"}, {"c", "d"}}},
      {"a\tb\r\nc\td\r\n", {{"a", "b"}, {"c", "d"}}},
      {"a\tb\tc\n", {{"a", "b\tc"}}},
      {"a\rb\tc\r\r\n", {{"a\rb", "c\r"}}},  // only the CR before the LF goes
      {"Source\tTarget\n", {{"Source", "Target"}}},
      {" a \t b \t\n", {{" a ", " b \t"}}},
      {"a\tb\nno tab here\n", {}, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    std::vector<st::GlossaryRow> rows;
    const Failure f = failure_of([&] { rows = st::parse_glossary_tsv(c.document); });
    if (c.fails) {
      EXPECT_EQ(f.kind, st::StoreFailure::Kind::Io);
      EXPECT_EQ(f.text, kInvalid);
      continue;
    }
    ASSERT_EQ(f.text, "no failure");
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& r : rows) {
      got.emplace_back(r.source, r.target);
      EXPECT_TRUE(r.enabled);
      EXPECT_EQ(r.id, 0);
    }
    EXPECT_EQ(got, c.terms);
  }
}

TEST_F(StoreGlossaryTest, TsvImportIgnoresLineEndsMarksAndBlankLinesAndFailsWhole) {
  st::import_glossary(*store_, "lf", "alpha\tA\nbeta\tB\n", false);
  st::import_glossary(*store_, "crlf", "\xEF\xBB\xBF\xEF\xBB\xBF\r\n  \r\nalpha\tA\r\n\r\nbeta\tB\t\r\n", false);
  const auto pairs = [&](const std::string& scope) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : st::glossary_entries(*store_, scope)) out.emplace_back(r.source, r.target);
    return out;
  };
  EXPECT_EQ(pairs("crlf"), pairs("lf"));
  EXPECT_EQ(pairs("lf").size(), 2u);

  const std::string before = state();
  for (const char* bad :
       {"gamma\tG\nalpha\tA\tmore\n", "gamma\tG\nalpha\t  \n", "gamma\tG\nalpha\n", "gamma\tG\na\rb\tc\n"}) {
    SCOPED_TRACE(bad);
    const Failure f = failure_of([&] { st::import_glossary(*store_, "lf", bad, false); });
    EXPECT_EQ(f.kind, st::StoreFailure::Kind::Io);
    EXPECT_EQ(f.text, kInvalid);
    EXPECT_EQ(state(), before);
  }
  // Nothing to import needs no valid scope.
  for (const auto& empty : std::vector<std::pair<std::string, bool>>{{"", false}, {"\n\n", false}, {"[]", true}}) {
    EXPECT_EQ(failure_of([&] { st::import_glossary(*store_, "", empty.first, empty.second); }).text, "no failure");
  }
  EXPECT_EQ(failure_of([&] { st::import_glossary(*store_, "", "a\tb", false); }).text, kInvalid);
  EXPECT_EQ(state(), before);
}

TEST_F(StoreGlossaryTest, JsonReaderTakesObjectsAndArraysAndNamesEachFault) {
  struct Case {
    std::string document;
    std::string error;  // empty when the document reads
    std::vector<st::GlossaryRow> rows = {};
  };
  const std::vector<Case> cases = {
      {"[]", ""},
      {" \r\n\t[{\"source\":\"a\",\"target\":\"b\"}] \n", "", {{0, "", "a", "b", true, 0}}},
      {"[{\"updated_ms\":-3,\"enabled\":false,\"target\":\"b\",\"source\":\"a\",\"scope_key\":\"k\",\"id\":7}]",
       "",
       {{7, "k", "a", "b", false, -3}}},
      {"[{\"x\":{\"source\":1,\"y\":[{}]},\"source\":\"a\",\"target\":\"b\",\"z\":null}]",
       "",
       {{0, "", "a", "b", true, 0}}},
      {"[[5,\"k\",\"a\",\"b\"],[6,\"\",\"c\",\"d\",false,9]]",
       "",
       {{5, "k", "a", "b", true, 0}, {6, "", "c", "d", false, 9}}},
      {"[{\"target\":\"b\"}]", "missing field `source` at line 1 column 15"},
      {"[{\"source\":\"a\"}]", "missing field `target` at line 1 column 15"},
      {"[\n  {\"target\": \"}\\\"]\"\n  }\n]", "missing field `source` at line 3 column 3"},
      {"[{\"source\":\"a\",\"target\":\"b\",\"target\":\"c\"}]", "duplicate field `target` at line 1 column 38"},
      {"[{\"q\":1,\"source\":\"a\",\"target\":\"b\",\"q\":[]}]", "duplicate field `q` at line 1 column 39"},
      {"[[1,\"k\",\"a\"]]", "invalid length 3, expected struct GlossaryEntry with 6 elements at line 1 column 12"},
      {"[[]]", "invalid length 0, expected struct GlossaryEntry with 6 elements at line 1 column 3"},
      {"[[1,\"k\",\"a\",\"b\",true,0,1]]", "trailing characters at line 1 column 24"},
      {"[[1,\"k\",\"a\",\"b\",true,0,[]]]", "trailing characters at line 1 column 24"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"{\"source\":\"a\",\"target\":\"b\"}", "invalid type: object, expected a sequence at line 1 column 1"},
      {"\"a\"", "invalid type: string, expected a sequence at line 1 column 1"},
      {"[1]", "invalid type: number, expected struct GlossaryEntry at line 1 column 2"},
      {"[{\"source\":null,\"target\":\"b\"}]", "invalid type: null, expected a string at line 1 column 12"},
      {"[{\"source\":[\"a\"],\"target\":\"b\"}]", "invalid type: array, expected a string at line 1 column 12"},
      {"[{\"source\":\"a\",\"target\":\"b\",\"enabled\":1}]",
       "invalid type: number, expected a boolean at line 1 column 39"},
      {"[{\"source\":\"a\",\"target\":\"b\",\"id\":9223372036854775808}]",
       "invalid value: integer `9223372036854775808`, expected an integer from -9223372036854775808 to "
       "9223372036854775807 at line 1 column 34"},
      {"[{\"source\":\"a\",\"target\":\"b\",\"id\":1.5}]",
       "invalid type: number, expected an integer at line 1 column 34"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"[{\"source\":\"a\",\"target\":\"b\"},]", "trailing comma at line 1 column 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    std::vector<st::GlossaryRow> rows;
    const Failure f = failure_of([&] { rows = st::parse_glossary_json(c.document); });
    if (c.error.empty()) {
      EXPECT_EQ(f.text, "no failure");
      EXPECT_EQ(rows, c.rows);
    } else {
      EXPECT_EQ(f.kind, st::StoreFailure::Kind::Json);
      EXPECT_EQ(f.text, c.error);
    }
  }
}

TEST_F(StoreGlossaryTest, JsonImportTakesOnlyTermsAndFlagsAndTheLastOccurrenceWins) {
  const auto kept = save(term("s", "untouched", "u"));
  st::import_glossary(*store_, "s",
                      "\xEF\xBB\xBF[{\"id\":" + std::to_string(kept.id) +
                          ",\"scope_key\":\"elsewhere\",\"source\":\"one\",\"target\":\"1\",\"updated_ms\":5},"
                          "[0,\"x\",\" two \",\"2\",false],"
                          "{\"source\":\"ONE\",\"target\":\"uno\",\"enabled\":false}]",
                      true);
  const auto rows = st::glossary_entries(*store_, "s");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (st::GlossaryRow{rows[0].id, "s", "ONE", "uno", false, rows[0].updated_ms}));
  EXPECT_NE(rows[0].id, kept.id);
  EXPECT_GT(rows[0].updated_ms, 5);
  EXPECT_EQ(rows[1].source, "two");
  EXPECT_FALSE(rows[1].enabled);
  EXPECT_EQ(rows[2], kept);
  EXPECT_EQ(raw_.number("SELECT count(*) FROM ai_glossary WHERE scope_key='elsewhere'"), 0);

  // A reader fault or a bad term anywhere leaves the scope as it was.
  const std::string before = state();
  for (const char* bad : {"[{\"source\":\"new\",\"target\":\"n\"},{\"source\":\"\",\"target\":\"x\"}]",
                          "[{\"source\":\"new\",\"target\":\"n\"}] ]", "{}"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(failure_of([&] { st::import_glossary(*store_, "s", bad, true); }).text, "no failure");
    EXPECT_EQ(state(), before);
  }

  // The export of one scope imported into another copies the terms and their flags.
  st::import_glossary(*store_, "copy", st::export_glossary(*store_, "s", true), true);
  const auto copy = st::glossary_entries(*store_, "copy");
  ASSERT_EQ(copy.size(), rows.size());
  for (size_t i = 0; i < copy.size(); ++i) {
    EXPECT_EQ(copy[i].scope_key, "copy");
    EXPECT_EQ(copy[i].source, rows[i].source);
    EXPECT_EQ(copy[i].target, rows[i].target);
    EXPECT_EQ(copy[i].enabled, rows[i].enabled);
    EXPECT_NE(copy[i].id, rows[i].id);
  }
}

TEST_F(StoreGlossaryTest, DocumentSizeAndEntryLimitsBoundAnImport) {
  const std::string body =
      "\xEF\xBB\xBF"
      "a\tb\n";
  const std::string exact = body + std::string(1048576 - body.size(), ' ');
  ASSERT_EQ(exact.size(), 1048576u);
  EXPECT_EQ(failure_of([&] { st::import_glossary(*store_, "size", exact, false); }).text, "no failure");
  EXPECT_EQ(failure_of([&] { st::import_glossary(*store_, "size", exact + " ", false); }).text, kInvalid);
  const std::string json = "[{\"source\":\"j\",\"target\":\"k\"}]";
  EXPECT_EQ(failure_of([&] {
              st::import_glossary(*store_, "size", json + std::string(1048577 - json.size(), '\n'), true);
            }).text,
            kInvalid);
  EXPECT_EQ(st::glossary_entries(*store_, "size").size(), 1u);

  // One element with about 100,000 other keys, each checked for a repeat: read in linear time.
  std::string keys = "[{";
  for (int i = 0; keys.size() < 1048000; ++i) keys += "\"k" + std::to_string(i) + "\":0,";
  keys += "\"source\":\"many\",\"target\":\"keys\"}]";
  ASSERT_LE(keys.size(), 1048576u);
  EXPECT_EQ(failure_of([&] { st::import_glossary(*store_, "keys", keys, true); }).text, "no failure");
  EXPECT_EQ(st::glossary_entries(*store_, "keys").size(), 1u);

  std::string same;
  for (int i = 0; i < 513; ++i) same += "same\tterm\n";
  EXPECT_EQ(failure_of([&] { st::import_glossary(*store_, "n", same, false); }).text, kInvalid);
  std::string many;
  for (int i = 0; i < 512; ++i) many += "term " + std::to_string(i) + "\tx\n";
  save(term("n", "other", "o"));
  const std::string before = state();
  EXPECT_EQ(failure_of([&] { st::import_glossary(*store_, "n", many, false); }).text, kInvalid);
  EXPECT_EQ(state(), before);
  st::import_glossary(*store_, "m", many, false);
  EXPECT_EQ(st::glossary_entries(*store_, "m").size(), 512u);
}

// ---- Effective glossary ----

TEST_F(StoreGlossaryTest, EffectiveGlossaryLetsTheScopeOverrideAndHideGlobalTerms) {
  const auto none = st::effective_glossary(*store_, "s");
  EXPECT_TRUE(none.entries.empty());
  EXPECT_EQ(none.fingerprint, "");
  save(term("global", "off", "x", false));
  EXPECT_EQ(st::effective_glossary(*store_, "s").fingerprint, "");

  const auto global = save(term("global", "Tokyo", "A"));
  const auto osaka = save(term("global", "osaka", "O"));
  const auto scoped = save(term("s", "TOKYO", "B"));
  const auto kyoto = save(term("s", "Kyoto", "K"));
  auto e = st::effective_glossary(*store_, "s");
  EXPECT_EQ(e.entries, (std::vector<st::GlossaryRow>{kyoto, osaka, scoped}));
  EXPECT_EQ(e.fingerprint.size(), 64u);

  // The global scope alone, and any scope without terms, give the same result.
  const auto g = st::effective_glossary(*store_, "global");
  EXPECT_EQ(g.entries, (std::vector<st::GlossaryRow>{osaka, global}));
  EXPECT_EQ(st::effective_glossary(*store_, "empty").fingerprint, g.fingerprint);
  EXPECT_EQ(st::effective_glossary(*store_, "empty").entries, g.entries);

  save(term("s", "tokyo", "B", false));
  e = st::effective_glossary(*store_, "s");
  EXPECT_EQ(e.entries.size(), 2u);
  for (const auto& row : e.entries) EXPECT_NE(row.source, "Tokyo");
}

TEST_F(StoreGlossaryTest, FingerprintIsTheSha256OfTheCompactPairsAndOnlyOfThem) {
  const auto fingerprint = [&] { return st::effective_glossary(*store_, "s").fingerprint; };
  save(term("s", "TOKYO", "T\xC5\x8D\"ky\xC5\x8D"));
  save(term("global", "\xC3\x89t\xC3\xA9", "summer \\ s"));
  const std::string expected_text =
      "[[\"tokyo\",\"T\xC5\x8D\\\"ky\xC5\x8D\"],[\"\xC3\xA9t\xC3\xA9\",\"summer \\\\ s\"]]";
  const std::string first = fingerprint();
  EXPECT_EQ(first, sha256sum_of(dir_ / "pairs.json", expected_text));

  // Spelling, ids, times and the providing scope leave it; targets and keys change it.
  const auto row = save(term("s", "  tokyo", "T\xC5\x8D\"ky\xC5\x8D"));
  EXPECT_EQ(fingerprint(), first);
  st::remove_glossary_entry(*store_, "global", save(term("global", "ÉTÉ", "summer \\ s")).id);
  save(term("s", "\xC3\xA9t\xC3\xA9", "summer \\ s"));
  EXPECT_EQ(fingerprint(), first);
  save(term("s", "tokyo", "Tokio"));
  EXPECT_NE(fingerprint(), first);
  EXPECT_EQ(fingerprint(),
            sha256sum_of(dir_ / "changed.json", "[[\"tokyo\",\"Tokio\"],[\"\xC3\xA9t\xC3\xA9\",\"summer \\\\ s\"]]"));
  save(term("s", "Tokyo-to", "Tokio", true, row.id));
  EXPECT_EQ(fingerprint(), sha256sum_of(dir_ / "renamed.json",
                                        "[[\"tokyo-to\",\"Tokio\"],[\"\xC3\xA9t\xC3\xA9\",\"summer \\\\ s\"]]"));
}

}  // namespace
