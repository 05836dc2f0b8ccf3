// The subtitle cache through the C exports: cue lists and documents in their wire forms, the
// quota's bounds, and real documents as large as the smallest quota.
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "store_host.h"

using namespace store_host;
namespace zs = zandrel::store;
namespace pl = zandrel::player;

namespace {

constexpr uint64_t kMinQuota = 134217728;
constexpr uint64_t kMaxQuota = 1073741824;

class MediaStoreSubtitlesAbiTest : public StoreFixture {
 protected:
  // Empty on success, else the store error's message.
  std::string save_document(const std::string& key, const Bytes& body) {
    Status st;
    api().hostbind_player_fn_method_mediastore_save_downloaded_subtitle(call(), to_buf(key), to_buf(std::string("srt")),
                                                                        value_buf(body), &st.st);
    return st.code() == 0 ? "" : st.store_error();
  }
  void save_cues(const std::string& key, const std::vector<pl::SubtitleCue>& cues) {
    Status st;
    api().hostbind_player_fn_method_mediastore_save_cached_subtitles(call(), to_buf(key), to_buf(std::string("en")),
                                                                     value_buf(cues), &st.st);
    EXPECT_EQ(st.code(), 0) << st.message();
  }
  std::optional<Bytes> load_document(const std::string& key) {
    Status st;
    auto got = take_value<std::optional<Bytes>>(api().hostbind_player_fn_method_mediastore_load_downloaded_subtitle(
        call(), to_buf(key), to_buf(std::string("srt")), &st.st));
    EXPECT_EQ(st.code(), 0);
    return got;
  }
  zs::SubtitleCacheStats stats() {
    Status st;
    auto s = take_value<zs::SubtitleCacheStats>(
        api().hostbind_player_fn_method_mediastore_subtitle_cache_stats(call(), &st.st));
    EXPECT_EQ(st.code(), 0);
    return s;
  }
  zs::SubtitleCacheStats set_quota(uint64_t bytes) {
    Status st;
    auto s = take_value<zs::SubtitleCacheStats>(
        api().hostbind_player_fn_method_mediastore_set_subtitle_cache_quota(call(), bytes, &st.st));
    EXPECT_EQ(st.code(), 0);
    return s;
  }
  // "key" of every stored document and cue list, oldest use first.
  std::string entries() {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(db_.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw, "SELECT cache_key FROM subtitle_lru ORDER BY last_accessed_ms", -1, &s, nullptr);
    std::string out;
    while (sqlite3_step(s) == SQLITE_ROW) {
      out += (out.empty() ? "" : "|") + std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    }
    sqlite3_finalize(s);
    sqlite3_close_v2(raw);
    return out;
  }
};

TEST_F(MediaStoreSubtitlesAbiTest, CueListsAndDocumentsCrossTheBoundary) {
  const std::vector<pl::SubtitleCue> cues = {{7, 500, 900, "Hello", std::nullopt, true},
                                             {8, -1, 2000, "\xC3\xA9\n\"", "Bonjour", false}};
  save_cues("external:a", cues);
  save_cues("external:b", {{1, 0, 1, "x", std::nullopt, true}});
  Status st;
  EXPECT_EQ(take_value<std::vector<pl::SubtitleCue>>(api().hostbind_player_fn_method_mediastore_load_cached_subtitles(
                call(), to_buf(std::string("external:a")), to_buf(std::string("en")), &st.st)),
            cues);
  const std::string first =
      R"({"id":7,"start_ms":500,"end_ms":900,"text":"Hello","translated_text":null,"is_final":true})";
  const std::string second =
      "{\"id\":8,\"start_ms\":-1,\"end_ms\":2000,\"text\":\"\xC3\xA9\\n\\\"\",\"translated_text\":\"Bonjour\","
      "\"is_final\":false}";
  const auto other = R"([{"id":1,"start_ms":0,"end_ms":1,"text":"x","translated_text":null,"is_final":true}])";
  EXPECT_EQ(stats(),
            (zs::SubtitleCacheStats{2 + first.size() + 1 + second.size() + std::string(other).size(), 2, kMaxQuota}));

  ASSERT_EQ(save_document("d", Bytes{0, 1, 2}), "");
  ASSERT_EQ(save_document("e", Bytes{}), "");
  EXPECT_EQ(load_document("d"), (Bytes{0, 1, 2}));
  EXPECT_EQ(load_document("e"), Bytes{});
  EXPECT_EQ(load_document("none"), std::nullopt);
  EXPECT_EQ(take_value<std::vector<pl::SubtitleCue>>(api().hostbind_player_fn_method_mediastore_load_cached_subtitles(
                call(), to_buf(std::string("external:a")), to_buf(std::string("de")), &st.st)),
            std::vector<pl::SubtitleCue>{});
  EXPECT_EQ(stats().entries, 4u);

  // A stored list that no longer reads is a store error with its position.
  {
    // Spoiled from outside without its update trigger: only the content changes.
    sqlite3* raw = nullptr;
    sqlite3_open(db_.c_str(), &raw);
    sqlite3_exec(raw,
                 "DROP TRIGGER subtitle_cache_lru_update; UPDATE subtitle_cache SET cues='[{\"id\":1}]' WHERE "
                 "cache_key='external:b'",
                 nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  Status failed;
  take(api().hostbind_player_fn_method_mediastore_load_cached_subtitles(call(), to_buf(std::string("external:b")),
                                                                        to_buf(std::string("en")), &failed.st));
  EXPECT_EQ(failed.store_error(), "missing field `start_ms` at line 1 column 2");
  EXPECT_EQ(entries(), "external:a|d|e|external:b");  // still stored, and now the most recent

  EXPECT_EQ(set_quota(0).quota_bytes, kMinQuota);
  EXPECT_EQ(set_quota(std::numeric_limits<uint64_t>::max()).quota_bytes, kMaxQuota);
  Status cleared;
  api().hostbind_player_fn_method_mediastore_clear_subtitle_cache(call(), &cleared.st);
  EXPECT_EQ(cleared.code(), 0);
  EXPECT_EQ(stats(), (zs::SubtitleCacheStats{0, 0, kMaxQuota}));
}

// Real bodies: the smallest quota is 128 MiB, so this test writes about 260 MiB.
TEST_F(MediaStoreSubtitlesAbiTest, TheQuotaMakesRoomByRecencyAndRefusesOnlyWhatAloneExceedsIt) {
  ASSERT_EQ(set_quota(0).quota_bytes, kMinQuota);
  const Bytes third(44 * 1024 * 1024, 'x');
  for (const char* key : {"A", "B"}) ASSERT_EQ(save_document(key, third), "");
  ASSERT_EQ(load_document("A")->size(), third.size());
  ASSERT_EQ(save_document("C", third), "");  // 132 MiB: B, the least recently used, goes
  EXPECT_EQ(entries(), "A|C");
  EXPECT_EQ(stats(), (zs::SubtitleCacheStats{2 * third.size(), 2, kMinQuota}));

  save_cues("C", {{1, 0, 1, "a cue list of the same key", std::nullopt, true}});
  Bytes exact(kMinQuota, 'q');
  exact.front() = 'F';
  exact.back() = 'L';
  ASSERT_EQ(save_document("big", exact), "");  // evicts every other entry, of both kinds
  EXPECT_EQ(entries(), "big");
  EXPECT_EQ(stats(), (zs::SubtitleCacheStats{kMinQuota, 1, kMinQuota}));

  exact.push_back('!');
  EXPECT_EQ(save_document("big", exact), "Subtitle exceeds cache quota.");
  exact.pop_back();
  EXPECT_TRUE(load_document("big") == exact);  // the older document stays as it was
  EXPECT_EQ(stats(), (zs::SubtitleCacheStats{kMinQuota, 1, kMinQuota}));
}

}  // namespace
