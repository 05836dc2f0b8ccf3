// Glossaries through the media store's C exports, as a host program uses them: entries and
// their records, the validation text as a StoreError, the documents in both forms, the effective
// glossary, and boolean arguments that are not 0 or 1 refused before the store is touched.
#include <filesystem>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "store_host.h"

using namespace store_host;
namespace zs = zandrel::store;

namespace {

constexpr const char* kInvalid = "Invalid glossary term, scope, or document size.";

class MediaStoreGlossaryAbiTest : public StoreFixture {
 protected:
  // Everything the glossary tables hold.
  std::string tables() {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(db_.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::string out;
    for (const char* sql : {"SELECT id,scope_key,source_key,source,target,enabled,updated_ms FROM ai_glossary",
                            "SELECT scope_key,source_key,source,deleted_ms FROM sync_glossary_deleted"}) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(raw, sql, -1, &s, nullptr);
      while (sqlite3_step(s) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
          const auto* t = sqlite3_column_text(s, i);
          out += t ? reinterpret_cast<const char*>(t) : "NULL";
          out += ',';
        }
        out += '\n';
      }
      sqlite3_finalize(s);
      out += "#";
    }
    sqlite3_close_v2(raw);
    return out;
  }

  std::string save(const zs::GlossaryEntry& e) {
    Status st;
    api().hostbind_player_fn_method_mediastore_save_glossary_entry(call(), value_buf(e), &st);
    return st.code() == 0 ? "" : st.store_error();
  }
  std::vector<zs::GlossaryEntry> entries(const std::string& scope) {
    Status st;
    auto out = take_value<std::vector<zs::GlossaryEntry>>(
        api().hostbind_player_fn_method_mediastore_glossary_entries(call(), to_buf(scope), &st));
    EXPECT_EQ(st.code(), 0);
    return out;
  }
  std::string import(const std::string& scope, const std::string& document, int8_t json) {
    Status st;
    api().hostbind_player_fn_method_mediastore_import_glossary(call(), to_buf(scope), to_buf(document), json, &st);
    return st.code() == 0 ? "" : st.store_error();
  }
  std::string export_text(const std::string& scope, int8_t json) {
    Status st;
    std::string out =
        take_text(api().hostbind_player_fn_method_mediastore_export_glossary(call(), to_buf(scope), json, &st));
    EXPECT_EQ(st.code(), 0);
    return out;
  }
};

TEST_F(MediaStoreGlossaryAbiTest, EntriesCrossTheBoundaryAndRefusalsAreStoreErrors) {
  // The id and time passed in are ignored for a new term; the store assigns both.
  ASSERT_EQ(save({0, "show", "  Tokyo ", " T ", true, 42}), "");
  ASSERT_EQ(save({0, "show", "kyoto", "K", false, 0}), "");
  auto list = entries("show");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].source, "kyoto");
  EXPECT_FALSE(list[0].enabled);
  EXPECT_EQ(list[1].scope_key, "show");
  EXPECT_EQ(list[1].source, "Tokyo");
  EXPECT_EQ(list[1].target, "T");
  EXPECT_NE(list[1].updated_ms, 42);

  const std::string before = tables();
  for (const zs::GlossaryEntry& bad : std::vector<zs::GlossaryEntry>{{0, "show", "\t", "x", true, 0},
                                                                     {0, "", "a", "b", true, 0},
                                                                     {0, "show", "a", std::string(193, 'b'), true, 0},
                                                                     {999, "show", "a", "b", true, 0},
                                                                     {list[0].id, "other", "a", "b", true, 0}}) {
    SCOPED_TRACE(bad.source);
    EXPECT_EQ(save(bad), kInvalid);
    EXPECT_EQ(tables(), before);
  }

  Status st;
  api().hostbind_player_fn_method_mediastore_remove_glossary_entry(call(), to_buf(std::string("show")), list[0].id,
                                                                   &st);
  EXPECT_EQ(st.code(), 0);
  list = entries("show");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].source, "Tokyo");
  EXPECT_TRUE(entries("unknown").empty());
}

TEST_F(MediaStoreGlossaryAbiTest, DocumentsRoundTripAndNameTheirFaults) {
  EXPECT_EQ(export_text("show", 0), "");
  EXPECT_EQ(export_text("show", 1), "[]");
  EXPECT_EQ(import("show",
                   "\xEF\xBB\xBF"
                   "b\tB\r\na\tA\n",
                   0),
            "");
  ASSERT_EQ(save({0, "show", "c", "C", false, 0}), "");
  EXPECT_EQ(export_text("show", 0), "a\tA\nb\tB\n");
  const auto list = entries("show");
  ASSERT_EQ(list.size(), 3u);
  std::string expected = "[\n";
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& e = list[i];
    expected +=
        "  {\n    \"id\": " + std::to_string(e.id) + ",\n    \"scope_key\": \"show\",\n    \"source\": \"" + e.source +
        "\",\n    \"target\": \"" + e.target + "\",\n    \"enabled\": " + (e.enabled ? "true" : "false") +
        ",\n    \"updated_ms\": " + std::to_string(e.updated_ms) + "\n  }" + (i + 1 < list.size() ? ",\n" : "\n");
  }
  expected += "]";
  const std::string json = export_text("show", 1);
  EXPECT_EQ(json, expected);

  EXPECT_EQ(import("copy", json, 1), "");
  const auto copy = entries("copy");
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_FALSE(copy[2].enabled);
  EXPECT_EQ(copy[2].scope_key, "copy");

  const std::string before = tables();
  struct Case {
    std::string document;
    int8_t json;
    std::string error;
  };
  std::string many;
  for (int i = 0; i < 513; ++i) many += "t" + std::to_string(i) + "\tx\n";
  for (const Case& c : std::vector<Case>{
           {"[{\"target\":\"x\"}]", 1, "missing field `source` at line 1 column 15"},
           {"[{\"source\":\"a\",\"target\":\"b\",\"target\":\"c\"}]", 1,
            "duplicate field `target` at line 1 column 38"},
           {"[]\n]", 1, "trailing characters at line 2 column 1"},
           {"[[1,\"s\"]]", 1, "invalid length 2, expected struct GlossaryEntry with 6 elements at line 1 column 8"},
           {"{}", 1, "invalid type: object, expected a sequence at line 1 column 1"},
           {"[\"a\"]", 1, "invalid type: string, expected struct GlossaryEntry at line 1 column 2"},
           {"no tab", 0, kInvalid},
           {many, 0, kInvalid},
           {std::string(1048577, '\n'), 0, kInvalid},
       }) {
    SCOPED_TRACE(c.document.substr(0, 40));
    EXPECT_EQ(import("show", c.document, c.json), c.error);
    EXPECT_EQ(tables(), before);
  }
}

// A boolean byte other than 0 and 1 is a malformed argument: status 2 naming it, and neither
// the export nor the import runs.
TEST_F(MediaStoreGlossaryAbiTest, BooleanBytesOtherThanZeroAndOneAreRefusedBeforeTheStore) {
  ASSERT_EQ(save({0, "show", "a", "A", true, 0}), "");
  const std::string before = tables();
  for (int8_t byte : {int8_t{2}, int8_t{-1}}) {
    SCOPED_TRACE(static_cast<int>(byte));
    Status out;
    HostbindBuffer text =
        api().hostbind_player_fn_method_mediastore_export_glossary(call(), to_buf(std::string("show")), byte, &out);
    EXPECT_EQ(out.code(), 2);
    EXPECT_EQ(text.len, 0);
    const std::string message = out.message();
    EXPECT_NE(message.find("'json'"), std::string::npos) << message;
    EXPECT_NE(message.find("unexpected byte for Boolean"), std::string::npos) << message;

    Status in;
    api().hostbind_player_fn_method_mediastore_import_glossary(call(), to_buf(std::string("show")),
                                                               to_buf(std::string("b\tB\n")), byte, &in);
    EXPECT_EQ(in.code(), 2);
    EXPECT_NE(in.message().find("'json'"), std::string::npos);
    EXPECT_EQ(tables(), before);
  }
}

TEST_F(MediaStoreGlossaryAbiTest, EffectiveGlossaryMergesScopesWithAStableFingerprint) {
  Status st;
  const auto effective = [&](const std::string& scope) {
    return take_value<zs::EffectiveGlossary>(
        api().hostbind_player_fn_method_mediastore_effective_glossary(call(), to_buf(scope), &st));
  };
  EXPECT_EQ(effective("show"), (zs::EffectiveGlossary{{}, ""}));
  ASSERT_EQ(save({0, "global", "Tokyo", "A", true, 0}), "");
  ASSERT_EQ(save({0, "global", "kyoto", "K", true, 0}), "");
  ASSERT_EQ(save({0, "show", "TOKYO", "B", true, 0}), "");
  const auto show = effective("show");
  ASSERT_EQ(show.entries.size(), 2u);
  EXPECT_EQ(show.entries[0].scope_key, "global");
  EXPECT_EQ(show.entries[1].scope_key, "show");
  EXPECT_EQ(show.entries[1].target, "B");
  // sha256sum of [["kyoto","K"],["tokyo","B"]].
  EXPECT_EQ(show.fingerprint, "cd322fc0fe3a27065c07dec64edcaed87a83969cbfc694a23142f22f2e7e8371");
  ASSERT_EQ(save({0, "show", "tokyo", "B", false, 0}), "");
  const auto hidden = effective("show");
  ASSERT_EQ(hidden.entries.size(), 1u);
  EXPECT_EQ(hidden.entries[0].source, "kyoto");
  EXPECT_EQ(st.code(), 0);
}

}  // namespace
