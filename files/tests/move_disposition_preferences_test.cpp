#include "files/move_disposition_preferences.h"

#include <gtest/gtest.h>
#include <map>
#include <stdexcept>

namespace velmora {
namespace {

// An in-memory store whose writes can be made to fail or to throw.
class MemoryStorage : public MoveDispositionStorage {
 public:
  std::optional<bool> readBool(const std::string& key) override {
    auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional<bool>(it->second);
  }
  bool writeBool(const std::string& key, bool value) override {
    ++writes;
    if (duringWrite) duringWrite();
    if (throwOnWrite) throw std::runtime_error("disk gone");
    if (failWrites) return false;
    values[key] = value;
    return true;
  }
  std::map<std::string, bool> values;
  int writes = 0;
  bool failWrites = false;
  bool throwOnWrite = false;
  std::function<void()> duringWrite;
};

TEST(MoveDispositionPreferences, ReadsTheStoredChoice) {
  MemoryStorage storage;
  EXPECT_EQ(MoveDispositionPreferences(storage).disposition(), MoveDisposition::trash);  // absent
  storage.values[MoveDispositionPreferences::kKey] = true;
  EXPECT_EQ(MoveDispositionPreferences(storage).disposition(), MoveDisposition::permanent);
  storage.values[MoveDispositionPreferences::kKey] = false;
  EXPECT_EQ(MoveDispositionPreferences(storage).disposition(), MoveDisposition::trash);
  EXPECT_EQ(moveDispositionName(MoveDisposition::permanent), "permanent");
  EXPECT_EQ(moveDispositionLabel(MoveDisposition::trash), "移入系统回收站");
  EXPECT_EQ(moveDispositionFromName("trash"), MoveDisposition::trash);
  EXPECT_FALSE(moveDispositionFromName("Trash"));
}

TEST(MoveDispositionPreferences, SelectSavesAndNotifiesAroundTheSave) {
  MemoryStorage storage;
  MoveDispositionPreferences preferences(storage);
  std::vector<bool> savingSeen;
  preferences.addListener([&] { savingSeen.push_back(preferences.saving()); });
  preferences.select(MoveDisposition::trash);  // the current value: no write, no notice
  EXPECT_EQ(storage.writes, 0);
  EXPECT_TRUE(savingSeen.empty());
  preferences.select(MoveDisposition::permanent);
  EXPECT_EQ(storage.values[MoveDispositionPreferences::kKey], true);
  EXPECT_EQ(preferences.disposition(), MoveDisposition::permanent);
  EXPECT_EQ(savingSeen, (std::vector<bool>{true, false}));
}

TEST(MoveDispositionPreferences, FailedSaveKeepsTheOldValueUntilALaterSuccess) {
  MemoryStorage storage;
  MoveDispositionPreferences preferences(storage);
  storage.failWrites = true;
  preferences.select(MoveDisposition::permanent);
  EXPECT_EQ(preferences.disposition(), MoveDisposition::trash);
  EXPECT_TRUE(preferences.saveFailed());
  storage.failWrites = false;
  storage.throwOnWrite = true;
  preferences.select(MoveDisposition::permanent);
  EXPECT_TRUE(preferences.saveFailed());
  storage.throwOnWrite = false;
  preferences.select(MoveDisposition::permanent);
  EXPECT_FALSE(preferences.saveFailed());
  EXPECT_EQ(preferences.disposition(), MoveDisposition::permanent);
}

TEST(MoveDispositionPreferences, NoNoticeAfterDisposeAndNoSecondSaveWhileSaving) {
  MemoryStorage storage;
  MoveDispositionPreferences preferences(storage);
  int notices = 0;
  preferences.addListener([&] { ++notices; });
  storage.duringWrite = [&] {
    preferences.select(MoveDisposition::trash);  // ignored: a save is in progress
    preferences.dispose();
  };
  preferences.select(MoveDisposition::permanent);
  EXPECT_EQ(storage.writes, 1);
  EXPECT_EQ(notices, 1);  // only the one before the save
  preferences.select(MoveDisposition::trash);
  EXPECT_EQ(storage.writes, 1);
}

}  // namespace
}  // namespace velmora
