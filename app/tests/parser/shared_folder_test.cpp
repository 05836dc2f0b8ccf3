// Share records read back from the stored catalogue: defaults, wrong types and the lenient
// integer reader.
#include "domain/sharing/shared_folder.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using nlohmann::ordered_json;

TEST(SharedFolderJson, EmptyObjectGivesTheDefaults) {
  SharedFolder f = SharedFolder::fromJson(ordered_json::object());
  EXPECT_EQ(f.entryKind, SharedEntryKind::folder);
  EXPECT_EQ(f.localId, "");
  EXPECT_EQ(f.name, QStringLiteral("共享文件夹"));
  EXPECT_EQ(f.path, "");
  EXPECT_FALSE(f.lastSyncedAt.has_value());
  EXPECT_EQ(f.fileCount, 0);
  EXPECT_EQ(f.totalBytes, 0);
  EXPECT_EQ(f.syncStatus, "idle");
  EXPECT_EQ(f.syncError, "");
  EXPECT_FALSE(f.manifestLimited);
}

TEST(SharedFolderJson, WritesTenKeysInOrderAndReadsThemBack) {
  SharedFolder f;
  f.entryKind = SharedEntryKind::file;
  f.localId = "0b9e6d4c-1d47-4c3e-9a51-6f2d2c1a0e11";
  f.name = QStringLiteral("报告.pdf");
  f.path = "/home/u/报告.pdf";
  f.lastSyncedAt = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89));
  f.fileCount = 1;
  f.totalBytes = 5'000'000'000;
  f.syncStatus = "ready";
  f.manifestLimited = true;
  ordered_json json = f.toJson();
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"entry_kind", "local_id", "name", "path", "last_synced_at", "file_count",
                                            "total_bytes", "sync_status", "sync_error", "manifest_limited"}));
  EXPECT_EQ(json["last_synced_at"], "2026-03-04T05:06:07.089");
  SharedFolder back = SharedFolder::fromJson(ordered_json::parse(json.dump()));
  EXPECT_EQ(back.entryKind, f.entryKind);
  EXPECT_EQ(back.localId, f.localId);
  EXPECT_EQ(back.name, f.name);
  EXPECT_EQ(back.path, f.path);
  ASSERT_TRUE(back.lastSyncedAt);
  EXPECT_EQ(*back.lastSyncedAt, *f.lastSyncedAt);
  EXPECT_EQ(back.totalBytes, f.totalBytes);
  EXPECT_EQ(back.syncStatus, f.syncStatus);
  EXPECT_TRUE(back.manifestLimited);
}

TEST(SharedFolderJson, WronglyTypedKeysFailButNumbersNever) {
  for (const char* key : {"local_id", "name", "path", "last_synced_at", "sync_status", "sync_error"}) {
    ordered_json json = {{key, 5}};
    EXPECT_THROW(SharedFolder::fromJson(json), SharedFolderReadError) << key;
  }
  EXPECT_THROW(SharedFolder::fromJson({{"manifest_limited", "yes"}}), SharedFolderReadError);
  EXPECT_THROW(SharedFolder::fromJson(ordered_json::array()), SharedFolderReadError);
  SharedFolder f = SharedFolder::fromJson({{"file_count", "x"},
                                           {"total_bytes", ordered_json::array()},
                                           {"entry_kind", 3},
                                           {"last_synced_at", "not a time"}});
  EXPECT_EQ(f.fileCount, 0);
  EXPECT_EQ(f.totalBytes, 0);
  EXPECT_EQ(f.entryKind, SharedEntryKind::folder);
  EXPECT_FALSE(f.lastSyncedAt);
}

TEST(SharedFolderJson, LenientIntegers) {
  struct Case {
    ordered_json value;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {12, 12},
      {3.9, 3},
      {-3.9, -3},
      {"12", 12},
      {" -7 ", -7},
      {"0x1F", 31},
      {"abc", 0},
      {"99999999999999999999", 0},
      {true, 0},
      {nullptr, 0},
      {ordered_json::array({1}), 0},
      {ordered_json::object(), 0},
      {1e300, 0},
      {"", 0},
      {"+5", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(readJsonInt(c.value), c.expected) << c.value.dump();
}

TEST(SharedFolderJson, CopyWithKeepsIdentityAndUnsetFields) {
  SharedFolder f;
  f.localId = "id";
  f.lastSyncedAt = QDateTime(QDate(2026, 1, 1), QTime(0, 0));
  SharedFolder::Changes changes;
  changes.fileCount = 3;
  changes.syncStatus = QStringLiteral("ready");
  SharedFolder next = f.copyWith(changes);
  EXPECT_EQ(next.localId, "id");
  EXPECT_EQ(next.fileCount, 3);
  EXPECT_EQ(next.syncStatus, "ready");
  EXPECT_EQ(next.lastSyncedAt, f.lastSyncedAt);
}

}  // namespace
}  // namespace velmora
