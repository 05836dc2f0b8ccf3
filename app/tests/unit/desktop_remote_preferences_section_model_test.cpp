// The settings' remote-control preferences section model over the real controller and a real
// preferences file: the rows it offers, what each save stores, and a store that refuses.
#include "presentation/remote_desktop/desktop_remote_preferences_section_model.h"

#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>

#include <QSignalSpy>

#include "application/remote_desktop/desktop_remote_preferences_controller.h"
#include "common/temp_dir.h"
#include "data/remote_desktop/desktop_remote_preferences_store.h"
#include "data/storage/preferences_store.h"

namespace velmora::remote_preferences_section_model {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

class SectionModelTest : public ::testing::Test {
 protected:
  SectionModelTest()
      : storePath(dir.path() / "prefs" / "shared_preferences.json"),
        prefs(PreferencesStore::open(QString::fromStdString(storePath.string()))),
        store(*prefs),
        controller(store.read(),
                   [this](const DesktopRemotePreferences& p) {
                     if (duringWrite) duringWrite();
                     return store.write(p);
                   }),
        model(controller) {}

  std::string stored() const { return prefs->getString(DesktopRemotePreferences::kPreferenceKey).value_or(""); }
  // Later writes fail: a file stands where the store's folder was.
  void breakStore() {
    fs::remove_all(storePath.parent_path());
    testing_support::writeFile(storePath.parent_path(), "blocker");
  }
  void mendStore() { fs::remove(storePath.parent_path()); }

  TempDir dir;
  fs::path storePath;
  std::unique_ptr<PreferencesStore> prefs;
  DesktopRemotePreferencesStore store;
  std::function<void()> duringWrite;
  DesktopRemotePreferencesController controller;
  DesktopRemotePreferencesSectionModel model;
};

// A row as one line: its kind, its texts, its field and its options' values and labels.
QString describe(const QVariantMap& row) {
  QStringList parts{row.value("kind").toString()};
  for (const char* key : {"label", "title", "subtitle", "text", "field"}) {
    if (row.contains(key)) parts << row.value(key).toString();
  }
  for (const QVariant& o : row.value("options").toList()) {
    const QVariantMap option = o.toMap();
    parts << option.value("value").toString() + "=" + option.value("label").toString();
  }
  return parts.join(" | ");
}

TEST_F(SectionModelTest, GroupsHoldExactlyTheEditableRowsInOrder) {
  QStringList shown;
  for (const QVariant& g : model.groups()) {
    shown << "# " + g.toMap().value("title").toString();
    for (const QVariant& row : g.toMap().value("rows").toList()) shown << describe(row.toMap());
  }
  EXPECT_THAT(shown,
              ::testing::ElementsAre(
                  "# 色彩与清晰度",
                  "select | 默认画质 | quality | best=超清 · 最高 2160p | balanced=均衡 · 最高 1440p | "
                  "low=流畅 · 最高 720p",
                  "hint | 局域网直连时将自动优先启用画质模式",
                  "select | 色彩深度 | eightBitOnly | false=自动 · 硬件支持时优先 10-bit | true=仅 8-bit",
                  "switch | 画面轻度锐化 (CAS) | 自适应缩放时生效，1:1 原像素模式下暂停。 | cas", "# 远控窗口习惯",
                  "switch | 默认开启远程声音 |  | audio", "switch | 连接后自动显示性能浮窗 |  | hud", "# 本机被控",
                  "fixed | 静态画面智能省流 | 由远控服务管理"));
  // The depth's options are the stored bools themselves, as the select compares them.
  const QVariantMap depth = model.groups()[0].toMap().value("rows").toList()[2].toMap();
  EXPECT_EQ(depth.value("options").toList()[1].toMap().value("value").typeId(), QMetaType::Bool);
}

TEST_F(SectionModelTest, EachRowSavesItsOwnFieldAndNothingElseIsSaved) {
  struct Case {
    const char* field;
    QVariant value;
    bool stored;
    std::function<void(DesktopRemotePreferences&)> change;
  };
  const Case cases[] = {
      {"quality", QStringLiteral("balanced"), true, [](auto& p) { p.quality = RemoteQuality::balanced; }},
      {"eightBitOnly", true, true, [](auto& p) { p.eightBitOnly = true; }},
      {"cas", true, true, [](auto& p) { p.cas = true; }},
      {"audio", false, true, [](auto& p) { p.audio = false; }},
      {"hud", true, true, [](auto& p) { p.hud = true; }},
      // No row edits these, and values of the wrong kind are no change.
      {"habitMapping", true, false, {}},
      {"allowRemoteControl", false, false, {}},
      {"staticSavings", true, false, {}},
      {"quality", QStringLiteral("medium"), false, {}},
      {"quality", 1, false, {}},
      {"cas", QStringLiteral("true"), false, {}},
      {"audio", 0, false, {}},
  };
  DesktopRemotePreferences expected;
  for (const Case& c : cases) {
    int writes = 0;
    duringWrite = [&] { ++writes; };
    EXPECT_EQ(model.save(QString::fromLatin1(c.field), c.value), c.stored) << c.field;
    EXPECT_EQ(writes, c.stored ? 1 : 0) << c.field;
    if (c.change) c.change(expected);
    EXPECT_EQ(controller.value(), expected) << c.field;
    EXPECT_EQ(DesktopRemotePreferencesStore(*PreferencesStore::open(prefs->path())).read(), expected) << c.field;
  }
  EXPECT_EQ(stored(), R"({"allowRemoteControl":true,"quality":"balanced","eightBitOnly":true,"staticSavings":false,)"
                      R"("cas":true,"audio":false,"hud":true,"habitMapping":false})");
  EXPECT_EQ(
      model.values(),
      (QVariantMap{{"quality", "balanced"}, {"eightBitOnly", true}, {"cas", true}, {"audio", false}, {"hud", true}}));
}

TEST_F(SectionModelTest, ARefusedWriteKeepsTheOldValueWithTheNoticeUntilTheNextSaveStarts) {
  QSignalSpy changed(&model, &DesktopRemotePreferencesSectionModel::changed);
  std::vector<std::pair<bool, QString>> duringSave;
  duringWrite = [&] { duringSave.emplace_back(model.saving(), model.notice()); };
  breakStore();
  EXPECT_FALSE(model.save("quality", QStringLiteral("low")));
  EXPECT_EQ(model.values().value("quality"), "best");
  EXPECT_EQ(model.notice(), QStringLiteral("远控偏好保存失败，请重试。"));
  EXPECT_FALSE(model.saving());
  EXPECT_EQ(changed.count(), 2);

  mendStore();
  EXPECT_TRUE(model.save("quality", QStringLiteral("low")));
  EXPECT_EQ(model.values().value("quality"), "low");
  EXPECT_TRUE(model.notice().isEmpty());
  ASSERT_EQ(duringSave.size(), 2u);
  EXPECT_EQ(duringSave[0], std::make_pair(true, QString()));
  EXPECT_EQ(duringSave[1], std::make_pair(true, QString())) << "the notice goes as the next save starts";

  // A pick made while a save runs is dropped without a write.
  duringSave.clear();
  std::optional<bool> nested;
  duringWrite = [&] { nested = model.save("hud", true); };
  EXPECT_TRUE(model.save("cas", true));
  EXPECT_EQ(nested, false);
  EXPECT_FALSE(model.values().value("hud").toBool());
}

TEST(SectionModelAlone, AGoneControllerLeavesTheDefaultsAndSavesNothing) {
  auto controller = std::make_unique<DesktopRemotePreferencesController>(DesktopRemotePreferences{},
                                                                         [](const auto&) { return true; });
  DesktopRemotePreferencesSectionModel model(*controller);
  controller.reset();
  EXPECT_FALSE(model.save("cas", true));
  EXPECT_FALSE(model.saving());
  EXPECT_TRUE(model.notice().isEmpty());
  EXPECT_EQ(model.values().value("quality"), "best");
}

}  // namespace
}  // namespace velmora::remote_preferences_section_model
