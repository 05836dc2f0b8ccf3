// Library folders, scans and episodes through the media store's C exports, as a host program
// uses them: folder ids and bookmarks (an empty one stored as empty bytes, not NULL), scanned
// items keyed as media_identity keys the same files, a failing folder as a StoreError beside
// the others' results, and the next and previous episode beside a file.
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "store_host.h"

using namespace store_host;
namespace zs = zandrel::store;
namespace fs = std::filesystem;

namespace {

class MediaStoreLibraryAbiTest : public StoreFixture {
 protected:
  int64_t add(const std::string& path, const std::optional<Bytes>& bookmark) {
    Status st;
    const int64_t id =
        api().hostbind_player_fn_method_mediastore_add_library_folder(call(), to_buf(path), value_buf(bookmark), &st);
    EXPECT_EQ(st.code(), 0);
    return id;
  }
  std::vector<zs::LibraryFolder> folders() {
    Status st;
    auto out = take_value<std::vector<zs::LibraryFolder>>(
        api().hostbind_player_fn_method_mediastore_library_folders(call(), &st));
    EXPECT_EQ(st.code(), 0);
    return out;
  }
  std::vector<zs::LibraryItem> items(std::optional<int64_t> folder) {
    Status st;
    auto out = take_value<std::vector<zs::LibraryItem>>(
        api().hostbind_player_fn_method_mediastore_list_library_items(call(), value_buf(folder), &st));
    EXPECT_EQ(st.code(), 0);
    return out;
  }
  // "" when the scan succeeded, else its StoreError message.
  std::string scan() {
    Status st;
    api().hostbind_player_fn_method_mediastore_scan_library(call(), &st);
    return st.code() == 0 ? "" : st.store_error();
  }
  std::string identity(const fs::path& p) {
    Status st;
    auto key = take_text(api().hostbind_player_fn_method_mediastore_media_identity(
        call(), to_buf(p.string()), value_buf(std::optional<std::string>()), &st));
    EXPECT_EQ(st.code(), 0);
    return key;
  }
  // The neighbour, or "none", or "error: " and the StoreError message.
  std::string episode(const std::string& path, bool forward) {
    Status st;
    HostbindBuffer b =
        forward ? api().hostbind_player_fn_method_mediastore_find_next_episode(call(), to_buf(path), &st)
                : api().hostbind_player_fn_method_mediastore_find_previous_episode(call(), to_buf(path), &st);
    if (st.code() != 0) return "error: " + st.store_error();
    auto v = take_value<std::optional<std::string>>(b);
    return v ? *v : "none";
  }
  std::string raw(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    std::string out;
    while (sqlite3_step(s) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const auto* t = sqlite3_column_text(s, i);
        out += (i ? "," : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out += ";";
    }
    sqlite3_finalize(s);
    sqlite3_close_v2(db);
    return out;
  }
};

TEST_F(MediaStoreLibraryAbiTest, FolderIdsAndBookmarksFollowThePathText) {
  const int64_t m = add("/m", Bytes{7, 0, 9});
  EXPECT_EQ(add("/m", std::nullopt), m);  // absent: the bookmark is kept
  const int64_t slash = add("/m/", std::nullopt);
  EXPECT_NE(slash, m);
  EXPECT_EQ(folders(), (std::vector<zs::LibraryFolder>{{m, "/m", Bytes{7, 0, 9}}, {slash, "/m/", std::nullopt}}));
  EXPECT_EQ(add("/m", Bytes{}), m);  // present but empty: replaces it with empty bytes
  EXPECT_EQ(raw("SELECT typeof(bookmark),length(bookmark) FROM library_folder ORDER BY id"), "blob,0;null,NULL;");
  EXPECT_EQ(folders().front().bookmark, Bytes{});
  Status st;
  api().hostbind_player_fn_method_mediastore_remove_library_folder(call(), 424242, &st);
  EXPECT_EQ(st.code(), 0);
  api().hostbind_player_fn_method_mediastore_remove_library_folder(call(), slash, &st);
  EXPECT_EQ(st.code(), 0);
  EXPECT_EQ(folders().size(), 1u);
}

TEST_F(MediaStoreLibraryAbiTest, ScannedItemsCarryTheMediaIdentityAndAFailingFolderIsAStoreError) {
  const fs::path a = dir_ / "a", b = dir_ / "b";
  testing_support::writeFile(a / "one.mkv", "one");
  testing_support::writeFile(a / "sub" / "two.AVI", "two");
  testing_support::writeFile(a / "three.txt", "three");
  testing_support::writeFile(b / "four.webm", "four");
  const int64_t ida = add(a.string(), std::nullopt);
  const int64_t missing = add((dir_ / "missing").string(), std::nullopt);
  const int64_t idb = add(b.string(), std::nullopt);
  EXPECT_EQ(scan(), "No such file or directory (os error 2)");
  const auto all = items(std::nullopt);
  ASSERT_EQ(all.size(), 3u);
  // Ordered by path text.
  EXPECT_EQ(all[0], (zs::LibraryItem{identity(a / "one.mkv"), (a / "one.mkv").string(), ida}));
  EXPECT_EQ(all[1], (zs::LibraryItem{identity(a / "sub" / "two.AVI"), (a / "sub" / "two.AVI").string(), ida}));
  EXPECT_EQ(all[2], (zs::LibraryItem{identity(b / "four.webm"), (b / "four.webm").string(), idb}));
  EXPECT_EQ(items(idb).size(), 1u);
  EXPECT_TRUE(items(missing).empty());
  EXPECT_TRUE(items(999).empty());
  Status st;
  api().hostbind_player_fn_method_mediastore_remove_library_folder(call(), missing, &st);
  EXPECT_EQ(scan(), "");
}

TEST_F(MediaStoreLibraryAbiTest, NextAndPreviousEpisodeBesideAFile) {
  const fs::path d = dir_ / "show";
  for (const char* n :
       {"Show.S01E09.mkv", "Show.S01E10.mkv", "Show.S02E01.mkv", "Other.S01E11.mkv", "Show.S01E11.srt"}) {
    testing_support::writeFile(d / n, n);
  }
  const auto at = [&](const char* n) { return (d / n).string(); };
  EXPECT_EQ(episode(at("Show.S01E10.mkv"), true), at("Show.S02E01.mkv"));
  EXPECT_EQ(episode(at("Show.S01E10.mkv"), false), at("Show.S01E09.mkv"));
  EXPECT_EQ(episode(at("Show.S01E09.mkv"), false), "none");
  EXPECT_EQ(episode(at("Show.S02E01.mkv"), true), "none");
  EXPECT_EQ(episode((dir_ / "gone" / "Show.S01E01.mkv").string(), true),
            "error: No such file or directory (os error 2)");
  // No database is touched: the store's file has no library rows afterwards either.
  EXPECT_EQ(raw("SELECT count(*) FROM library_item"), "0;");
}

}  // namespace
