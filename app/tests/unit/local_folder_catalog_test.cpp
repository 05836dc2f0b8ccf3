// The stored share list of each account and the making of share records, with the messages of
// refused picks.
#include "data/sharing/local_folder_catalog.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "core/app_log.h"
#include "data/sharing/shared_folder_bookmark_store.h"
#include "data/storage/preferences_store.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::awaitTask;
using testing_support::TempDir;
using testing_support::writeFile;

class ScriptedPicker : public SharePicker {
 public:
  std::optional<QString> next;
  QStringList titles;
  QCoro::Task<std::optional<QString>> pickFolder(QString title) override {
    titles << title;
    co_return next;
  }
  QCoro::Task<std::optional<QString>> pickFile(QString title) override {
    titles << title;
    co_return next;
  }
};

class LocalFolderCatalogTest : public ::testing::Test {
 protected:
  LocalFolderCatalogTest() {
    fs::create_directories(dir / "share/sub");
    fs::create_directories(dir / "other");
    fs::create_directories(dir / ".hidden");
    writeFile(dir / "share/file.txt", "12345");
    writeFile(dir / "empty.bin", "");
    fs::create_symlink(dir / "share", dir / "link");
    fs::create_symlink(dir / "gone", dir / "broken");
  }
  QString p(const std::string& name) const { return QString::fromStdString((dir / name).string()); }
  QString authorizeError(const QString& path, std::optional<SharedFolder> replacing = std::nullopt) {
    try {
      awaitTask(catalog.authorize(scope, path, replacing));
    } catch (const ShareAuthorizationError& e) {
      return e.message();
    }
    return {};
  }

  TempDir dir;
  std::unique_ptr<PreferencesStore> prefs =
      PreferencesStore::open(QString::fromStdString((dir / "prefs.json").string()));
  SharedFolderBookmarkStore bookmarks;
  ScriptedPicker picker;
  LocalFolderCatalog catalog{*prefs, bookmarks, picker, SharedFileResolver(SensitiveLocations{})};
  AssistantScope scope{"prod", "7", "dev-1"};
};

TEST_F(LocalFolderCatalogTest, EachAccountHasItsOwnListAndTheOldListIsDropped) {
  prefs->setString(LocalFolderCatalog::kLegacyKey, "[{\"path\":\"/x\"}]");
  EXPECT_TRUE(awaitTask(catalog.load(scope)).empty());
  EXPECT_FALSE(prefs->contains(LocalFolderCatalog::kLegacyKey));
  awaitTask(catalog.save(scope, {}));
  EXPECT_EQ(prefs->getString(LocalFolderCatalog::listKey(scope)), "[]");

  SharedFolder share = awaitTask(catalog.authorize(scope, p("share"), std::nullopt));
  awaitTask(catalog.save(scope, {share}));
  AssistantScope other{"prod", "8", "dev-1"};
  EXPECT_TRUE(awaitTask(catalog.load(other)).empty());
  auto loaded = awaitTask(catalog.load(scope));
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].localId, share.localId);
  EXPECT_EQ(loaded[0].path, p("share"));
}

TEST_F(LocalFolderCatalogTest, UnreadableRecordsAreLeftOutLoggedOnceAndKeptStored) {
  const std::string good1 = R"({"entry_kind":"folder","local_id":"g1","name":"one","path":"/srv/one"})";
  const std::string good2 = R"({"entry_kind":"file","local_id":"g2","name":"two","path":"/srv/two"})";
  const std::string wrongType = R"({"local_id":"bad","name":3})";
  struct Case {
    const char* name;
    std::string stored;
    std::vector<QString> loaded;  // local ids
    int logged;
    std::string kept;  // left in the list after a save, or moved aside when the list is none
  };
  const std::vector<Case> cases = {
      {"a wrongly typed key among good records",
       "[" + good1 + "," + wrongType + "," + good2 + "]",
       {"g1", "g2"},
       1,
       wrongType},
      {"an element that is no object", "[" + good1 + ",1]", {"g1"}, 1, "1"},
      {"a list that is not JSON", "not json", {}, 1, "not json"},
      {"an object instead of a list", "{}", {}, 1, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalFolderCatalog fresh{*prefs, bookmarks, picker, SharedFileResolver(SensitiveLocations{})};
    std::vector<LogRecord> logged;
    auto previous = AppLog::setSink([&](const LogRecord& r) {
      if (r.category == log_category::kSharing) logged.push_back(r);
    });
    prefs->remove(LocalFolderCatalog::unreadableKey(scope));
    prefs->setString(LocalFolderCatalog::listKey(scope), c.stored);
    std::vector<SharedFolder> loaded = awaitTask(fresh.load(scope));
    awaitTask(fresh.load(scope));  // every sign-in loads again; the log says it once
    AppLog::setSink(previous);
    std::vector<QString> ids;
    for (const auto& share : loaded) ids.push_back(share.localId);
    EXPECT_EQ(ids, c.loaded);
    EXPECT_EQ(static_cast<int>(logged.size()), c.logged);
    EXPECT_EQ(prefs->getString(LocalFolderCatalog::listKey(scope)), c.stored);  // loading changes nothing

    // Saving the readable ones (one of them changed) keeps what could not be read.
    if (!loaded.empty()) loaded[0].syncStatus = "ready";
    awaitTask(fresh.save(scope, loaded));
    auto stored = ordered_json::parse(*prefs->getString(LocalFolderCatalog::listKey(scope)));
    ASSERT_TRUE(stored.is_array());
    const bool isList = ordered_json::parse(c.stored, nullptr, false).is_array();
    ASSERT_EQ(stored.size(), loaded.size() + (isList ? 1 : 0));
    for (std::size_t i = 0; i < loaded.size(); ++i) EXPECT_EQ(stored[i], loaded[i].toJson());
    if (isList) {
      EXPECT_EQ(stored.back(), ordered_json::parse(c.kept));
      EXPECT_FALSE(prefs->contains(LocalFolderCatalog::unreadableKey(scope)));
    } else {
      EXPECT_EQ(prefs->getString(LocalFolderCatalog::unreadableKey(scope)), c.kept);
    }
    // A second save keeps it once.
    awaitTask(fresh.save(scope, loaded));
    EXPECT_EQ(ordered_json::parse(*prefs->getString(LocalFolderCatalog::listKey(scope))), stored);
    if (!isList) {
      EXPECT_EQ(prefs->getString(LocalFolderCatalog::unreadableKey(scope)), c.kept);
    }
  }
}

TEST_F(LocalFolderCatalogTest, RefusedPicksCarryTheirMessages) {
  const QString notPlain = QStringLiteral("请选择普通文件或文件夹");
  const QString notShareable = QStringLiteral("所选位置不可共享");
  EXPECT_EQ(authorizeError(p("missing")), notPlain);
  EXPECT_EQ(authorizeError(p("broken")), notPlain);
  EXPECT_EQ(authorizeError("/dev/null"), notPlain);
  EXPECT_EQ(authorizeError(p("link")), notShareable);
  EXPECT_EQ(authorizeError(p(".hidden")), notShareable);
  EXPECT_EQ(authorizeError("/etc"), notShareable);
  EXPECT_EQ(authorizeError("/"), notShareable);
}

TEST_F(LocalFolderCatalogTest, ReauthorizingKeepsTheIdAndRefusesAnotherItem) {
  SharedFolder folder = awaitTask(catalog.authorize(scope, p("share"), std::nullopt));
  EXPECT_EQ(folder.localId.size(), 36);
  EXPECT_EQ(folder.localId[14], '4');
  EXPECT_EQ(folder.name, "share");
  EXPECT_EQ(folder.syncStatus, "idle");
  SharedFolder again = awaitTask(catalog.authorize(scope, p("share/sub/.."), folder));
  EXPECT_EQ(again.localId, folder.localId);
  EXPECT_EQ(authorizeError(p("other"), folder), QStringLiteral("请选择原共享项"));
  EXPECT_EQ(authorizeError(p("share/file.txt"), folder), QStringLiteral("请选择原共享项"));

  SharedFolder file = awaitTask(catalog.authorize(scope, p("empty.bin"), std::nullopt));
  EXPECT_EQ(file.entryKind, SharedEntryKind::file);
  EXPECT_EQ(file.fileCount, 1);
  EXPECT_EQ(file.totalBytes, 0);
  EXPECT_NE(file.localId, folder.localId);
  EXPECT_EQ(authorizeError(p("share"), file), QStringLiteral("请选择原共享项"));
}

TEST_F(LocalFolderCatalogTest, PickersUseTheirTitles) {
  picker.next = std::nullopt;
  EXPECT_FALSE(awaitTask(catalog.select(scope, std::nullopt)));
  picker.next = p("share/file.txt");
  auto file = awaitTask(catalog.pickFile(scope, std::nullopt));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->totalBytes, 5);
  EXPECT_EQ(picker.titles, (QStringList{QStringLiteral("选择只读共享文件夹"), QStringLiteral("选择要共享的文件")}));
}

}  // namespace
}  // namespace velmora
