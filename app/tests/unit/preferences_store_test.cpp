#include "data/storage/preferences_store.h"

#include <gtest/gtest.h>

#include <QFile>

#include "common/temp_dir.h"
#include "tests/support/path_text.h"

namespace velmora {
namespace {

using test_support::q;

TEST(PreferencesStore, ValuesPersistAcrossReopen) {
  testing_support::TempDir dir;
  auto path = dir / "nested/prefs.json";
  {
    auto store = PreferencesStore::open(q(path));
    EXPECT_TRUE(store->setString("assistant.theme_mode", "dark"));
    EXPECT_TRUE(store->setBool("desktopAutomaticUpdates", false));
    EXPECT_TRUE(store->setInt("count", int64_t{1} << 40));
    EXPECT_TRUE(store->remove("missing"));
  }
  auto store = PreferencesStore::open(q(path));
  EXPECT_EQ(store->getString("assistant.theme_mode"), std::optional<std::string>("dark"));
  EXPECT_EQ(store->getBool("desktopAutomaticUpdates"), std::optional<bool>(false));
  EXPECT_EQ(store->getInt("count"), std::optional<int64_t>(int64_t{1} << 40));
  // A value of another type reads as absent.
  EXPECT_FALSE(store->getBool("assistant.theme_mode").has_value());
  EXPECT_TRUE(store->remove("count"));
  EXPECT_FALSE(PreferencesStore::open(q(path))->getInt("count").has_value());
}

TEST(PreferencesStore, UnreadableFileIsKeptAsideNotLost) {
  testing_support::TempDir dir;
  auto path = dir / "prefs.json";
  testing_support::writeFile(path, "{ \"assistant.theme_mode\": \"da");
  auto store = PreferencesStore::open(q(path));
  EXPECT_FALSE(store->getString("assistant.theme_mode").has_value());
  EXPECT_EQ(testing_support::readFile(dir / "prefs.json.corrupt"), "{ \"assistant.theme_mode\": \"da");
  EXPECT_TRUE(store->setString("k", "v"));
  EXPECT_EQ(PreferencesStore::open(q(path))->getString("k"), std::optional<std::string>("v"));
}

TEST(PreferencesStore, FailedWriteReportsFalseAndKeepsTheOldValue) {
  testing_support::TempDir dir;
  // A file where the folder should be: no write can succeed, even as root.
  testing_support::writeFile(dir / "blocked", "x");
  auto store = PreferencesStore::open(q(dir / "blocked/prefs.json"));
  EXPECT_FALSE(store->setString("k", "v"));
  EXPECT_FALSE(store->getString("k").has_value());
}

TEST(PreferencesStore, ATextThatIsNotUtf8IsRefusedAndChangesNothing) {
  testing_support::TempDir dir;
  const auto path = dir / "prefs.json";
  auto store = PreferencesStore::open(q(path));
  ASSERT_TRUE(store->setString("k", "v"));
  const std::string before = testing_support::readFile(path);
  // JSON cannot hold it; the write used to throw out of setString.
  EXPECT_FALSE(store->setString("k", "\x8c\x82"));
  EXPECT_FALSE(store->setString("other", "a\xff"));
  EXPECT_EQ(store->getString("k"), std::optional<std::string>("v"));
  EXPECT_FALSE(store->contains("other"));
  EXPECT_EQ(testing_support::readFile(path), before);
  EXPECT_TRUE(store->setString("k", "w"));
}

}  // namespace
}  // namespace velmora
