// The remote-desktop preferences: their stored JSON over a real preferences file, and the
// controller that saves one change at a time.
#include <filesystem>
#include <gtest/gtest.h>

#include "application/remote_desktop/desktop_remote_preferences_controller.h"
#include "common/temp_dir.h"
#include "data/remote_desktop/desktop_remote_preferences_store.h"
#include "data/storage/preferences_store.h"

namespace velmora {
namespace {

using testing_support::TempDir;

struct ReadCase {
  const char* stored;
  DesktopRemotePreferences expected;
};

DesktopRemotePreferences with(std::function<void(DesktopRemotePreferences&)> change) {
  DesktopRemotePreferences p;
  change(p);
  return p;
}

TEST(DesktopRemotePreferencesTest, StoredTextReadsOnlyExactValuesAndFallsBackToDefaults) {
  const DesktopRemotePreferences defaults;
  const ReadCase cases[] = {
      {R"({"quality":"medium"})", defaults},
      {R"({"quality":5})", defaults},
      {R"({"audio":null})", defaults},
      {R"({"audio":0})", defaults},
      {R"({"allowRemoteControl":"false"})", defaults},
      {R"({"hud":1,"cas":"true"})", defaults},
      {"[1,2]", defaults},
      {"\"text\"", defaults},
      {"{not json", defaults},
      {"", defaults},
      {R"({"audio":false,"allowRemoteControl":false})", with([](auto& p) {
         p.audio = false;
         p.allowRemoteControl = false;
       })},
      {R"({"quality":"low","eightBitOnly":true,"staticSavings":true,"cas":true,"hud":true,"habitMapping":true})",
       with([](auto& p) {
         p.quality = RemoteQuality::low;
         p.eightBitOnly = p.staticSavings = p.cas = p.hud = p.habitMapping = true;
       })},
      {R"({"quality":"balanced"})", with([](auto& p) { p.quality = RemoteQuality::balanced; })},
  };
  for (const ReadCase& c : cases) {
    EXPECT_EQ(readDesktopRemotePreferences(std::string(c.stored)), c.expected) << c.stored;
  }
  EXPECT_EQ(readDesktopRemotePreferences(std::nullopt), defaults);
}

TEST(DesktopRemotePreferencesTest, StoreWritesTheMembersInOrderAndReadsThemBack) {
  TempDir dir;
  auto prefs = PreferencesStore::open(QString::fromStdString((dir.path() / "prefs.json").string()));
  DesktopRemotePreferencesStore store(*prefs);
  EXPECT_EQ(store.read(), DesktopRemotePreferences());
  const DesktopRemotePreferences value = with([](auto& p) {
    p.quality = RemoteQuality::balanced;
    p.audio = false;
    p.habitMapping = true;
  });
  ASSERT_TRUE(store.write(value));
  EXPECT_EQ(prefs->getString("assistant.desktop_remote_preferences").value_or(""),
            R"({"allowRemoteControl":true,"quality":"balanced","eightBitOnly":false,"staticSavings":false,)"
            R"("cas":false,"audio":false,"hud":false,"habitMapping":true})");
  auto reopened = PreferencesStore::open(prefs->path());
  EXPECT_EQ(DesktopRemotePreferencesStore(*reopened).read(), value);
}

class PreferencesControllerTest : public ::testing::Test {
 protected:
  DesktopRemotePreferencesController controller{DesktopRemotePreferences(), [this](const DesktopRemotePreferences&) {
                                                  ++writes;
                                                  if (throwing) throw std::runtime_error("disk gone");
                                                  if (duringWrite) duringWrite();
                                                  return accept;
                                                }};
  int writes = 0;
  bool accept = true;
  bool throwing = false;
  std::function<void()> duringWrite;
};

TEST_F(PreferencesControllerTest, ASavedValueIsTakenAndAnEqualOneStillNotifies) {
  int notices = 0;
  QObject::connect(&controller, &DesktopRemoteQualitySetting::changed, [&] { ++notices; });
  const DesktopRemotePreferences next = with([](auto& p) { p.quality = RemoteQuality::low; });
  EXPECT_TRUE(controller.save(next));
  EXPECT_EQ(controller.value(), next);
  EXPECT_EQ(controller.quality(), RemoteQuality::low);
  EXPECT_FALSE(controller.saving());
  EXPECT_FALSE(controller.saveFailed());
  EXPECT_EQ(notices, 2);  // saving, then the new value
  EXPECT_TRUE(controller.save(next));
  EXPECT_EQ(notices, 4);
}

TEST_F(PreferencesControllerTest, ARefusedOrFailingStoreKeepsTheValueAndAnswersFalse) {
  for (bool throws : {false, true}) {
    accept = false;
    throwing = throws;
    EXPECT_FALSE(controller.save(with([](auto& p) { p.hud = true; })));
    EXPECT_EQ(controller.value(), DesktopRemotePreferences());
    EXPECT_TRUE(controller.saveFailed());
    EXPECT_FALSE(controller.saving());
  }
  throwing = false;
  accept = true;
  controller.saveQuality(RemoteQuality::balanced);
  EXPECT_FALSE(controller.saveFailed());
  EXPECT_EQ(controller.quality(), RemoteQuality::balanced);
}

TEST_F(PreferencesControllerTest, AChangeAskedForWhileASaveRunsIsDroppedAndSaysSo) {
  std::optional<bool> nested;
  bool sawSaving = false;
  duringWrite = [&] {
    sawSaving = controller.saving();
    nested = controller.save(with([](auto& p) { p.cas = true; }));
  };
  EXPECT_TRUE(controller.save(with([](auto& p) { p.audio = false; })));
  EXPECT_TRUE(sawSaving);
  ASSERT_TRUE(nested.has_value());
  EXPECT_FALSE(*nested);
  EXPECT_EQ(writes, 1);
  EXPECT_FALSE(controller.value().cas);
  EXPECT_FALSE(controller.value().audio);
}

TEST_F(PreferencesControllerTest, NothingIsSavedAfterDispose) {
  controller.dispose();
  EXPECT_FALSE(controller.save(with([](auto& p) { p.hud = true; })));
  EXPECT_EQ(writes, 0);
}

}  // namespace
}  // namespace velmora
