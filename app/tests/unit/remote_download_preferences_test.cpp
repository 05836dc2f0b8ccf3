// The download and receive folder settings over a real preferences file, and the desktop
// helpers (open, reveal, recycle over the in-process channel, default folders).
#include "application/remote_files/remote_download_preferences.h"

#include <filesystem>
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "application/remote_files/remote_file_platform.h"
#include "channels/binary_messenger.h"
#include "channels/method_channel.h"
#include "common/temp_dir.h"
#include "core/async.h"
#include "data/storage/preferences_store.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::awaitTask;
using testing_support::TempDir;

class RemoteDownloadPreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storePath = dir / "prefs/store.json";
    store = PreferencesStore::open(QString::fromStdString(storePath.string()));
    store->setString("seed", "x");  // the folder exists from here on
    preferences = std::make_unique<RemoteDownloadPreferences>(
        *store,
        [this]() -> QCoro::Task<std::optional<QString>> {
          ++pickerCalls;
          if (pickerGate) {
            Completer<> gate = *pickerGate;
            co_await gate;
          }
          std::optional<QString> answer = picked;
          co_return answer;
        },
        [this]() -> QCoro::Task<QString> {
          ++defaultCalls;
          QString value = systemDefault;
          co_return value;
        });
  }
  // Later writes of the store fail: a file stands where its folder was.
  void breakStore() {
    fs::remove_all(storePath.parent_path());
    testing_support::writeFile(storePath.parent_path(), "blocker");
  }

  TempDir dir;
  fs::path storePath;
  std::unique_ptr<PreferencesStore> store;
  std::unique_ptr<RemoteDownloadPreferences> preferences;
  std::optional<QString> picked;
  std::optional<Completer<>> pickerGate;
  QString systemDefault = QStringLiteral("/home/u/Downloads");
  int pickerCalls = 0;
  int defaultCalls = 0;
};

TEST_F(RemoteDownloadPreferencesTest, ARelativeStoredValueIsIgnoredButKept) {
  store->setString(RemoteDownloadPreferences::kDownloadKey, "Downloads");
  EXPECT_FALSE(preferences->isCustom());
  EXPECT_FALSE(preferences->path()) << "no default before initialize";
  EXPECT_EQ(awaitTask(preferences->resolve()), systemDefault);
  EXPECT_EQ(awaitTask(preferences->resolve()), systemDefault);
  EXPECT_EQ(defaultCalls, 2) << "asked every time before initialize";
  awaitTask(preferences->initialize());
  EXPECT_EQ(preferences->path(), systemDefault);
  EXPECT_EQ(store->getString(RemoteDownloadPreferences::kDownloadKey), "Downloads");
}

// No default folder (no home folder): no path, and the screen says to choose one until a
// folder is chosen; a reset brings the request back.
TEST_F(RemoteDownloadPreferencesTest, WithoutADefaultAFolderMustBeChosen) {
  systemDefault.clear();
  awaitTask(preferences->initialize());
  EXPECT_FALSE(preferences->path());
  EXPECT_EQ(preferences->pathText(), QString());
  EXPECT_EQ(preferences->errorText(), QString::fromUtf8(RemoteDownloadPreferences::kNoDefault));
  picked = QStringLiteral("/data/in");
  awaitTask(preferences->choose());
  EXPECT_EQ(preferences->path(), QStringLiteral("/data/in"));
  EXPECT_EQ(preferences->errorText(), QString());
  awaitTask(preferences->reset());
  EXPECT_FALSE(preferences->path());
  EXPECT_EQ(preferences->errorText(), QString::fromUtf8(RemoteDownloadPreferences::kNoDefault));
}

TEST_F(RemoteDownloadPreferencesTest, ChooseStoresAnAbsolutePickAndReportsEachChange) {
  QSignalSpy changes(preferences.get(), &RemoteDownloadPreferences::changed);
  picked = QStringLiteral("/data/in");
  awaitTask(preferences->choose());
  EXPECT_EQ(preferences->path(), QStringLiteral("/data/in"));
  EXPECT_TRUE(preferences->isCustom());
  EXPECT_EQ(changes.count(), 2) << "start and end";

  // Cancelled: no change, an earlier error cleared, two notifications.
  picked = QStringLiteral("relative/in");
  awaitTask(preferences->choose());
  EXPECT_EQ(preferences->error(), QString::fromUtf8(RemoteDownloadPreferences::kDownloadError));
  EXPECT_EQ(preferences->path(), QStringLiteral("/data/in"));
  changes.clear();
  picked.reset();
  awaitTask(preferences->choose());
  EXPECT_FALSE(preferences->error());
  EXPECT_EQ(changes.count(), 2);
  EXPECT_EQ(preferences->path(), QStringLiteral("/data/in"));
}

TEST_F(RemoteDownloadPreferencesTest, OneChangeAtATime) {
  pickerGate.emplace();
  picked = QStringLiteral("/data/first");
  auto first = preferences->choose();
  EXPECT_TRUE(preferences->saving());
  awaitTask(preferences->choose());
  awaitTask(preferences->reset());
  EXPECT_EQ(pickerCalls, 1) << "no second dialog";
  pickerGate->complete();
  awaitTask(std::move(first));
  EXPECT_FALSE(preferences->saving());
  EXPECT_EQ(preferences->path(), QStringLiteral("/data/first"));
}

TEST_F(RemoteDownloadPreferencesTest, StoreFailuresShowTheInstancesErrorAndKeepTheOldValue) {
  RemoteDownloadPreferences inbox(
      *store, []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("/data/new"); },
      []() -> QCoro::Task<QString> { co_return QString(); }, QString::fromUtf8(RemoteDownloadPreferences::kInboxError),
      QString::fromUtf8(RemoteDownloadPreferences::kInboxKey));
  store->setString(RemoteDownloadPreferences::kInboxKey, "/data/old");
  breakStore();
  awaitTask(inbox.choose());
  EXPECT_EQ(inbox.error(), QString::fromUtf8("无法修改默认接收目录，请重试"));
  awaitTask(inbox.reset());
  EXPECT_EQ(inbox.error(), QString::fromUtf8("无法修改默认接收目录，请重试"));
  EXPECT_EQ(inbox.path(), QStringLiteral("/data/old"));
}

TEST_F(RemoteDownloadPreferencesTest, AfterDisposeNothingChangesOrNotifies) {
  QSignalSpy changes(preferences.get(), &RemoteDownloadPreferences::changed);
  pickerGate.emplace();
  picked = QStringLiteral("/data/late");
  auto running = preferences->choose();
  preferences->dispose();
  pickerGate->complete();
  awaitTask(std::move(running));
  EXPECT_FALSE(preferences->isCustom()) << "a pick after dispose is not stored";
  awaitTask(preferences->choose());
  EXPECT_EQ(pickerCalls, 1);
}

class EnvironmentOverride {
 public:
  EnvironmentOverride(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvironmentOverride() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Both default to the user's own download folder, made when missing; never one that other
// accounts may write to (the temporary folder), and without a home folder none at all.
TEST(RemoteFilePlatformTest, DefaultFoldersFollowTheHomeFolder) {
  TempDir home;
  EnvironmentOverride homeVar("HOME", home.path().string());
  EnvironmentOverride config("XDG_CONFIG_HOME", (home / "config").string());
  const QString downloads = QString::fromStdString((home / "Downloads").string());
  ASSERT_FALSE(fs::exists(home / "Downloads"));
  EXPECT_EQ(RemoteFilePlatform::systemDownloads(), downloads) << "a fresh home: made";
  EXPECT_TRUE(fs::is_directory(home / "Downloads"));
  EXPECT_EQ(RemoteFilePlatform::systemInbox(), downloads);
  // A configured download folder wins, and is made too.
  testing_support::writeFile(home / "config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
  EXPECT_EQ(RemoteFilePlatform::systemDownloads(), QString::fromStdString((home / "Incoming").string()));
  EXPECT_TRUE(fs::is_directory(home / "Incoming"));
  EXPECT_EQ(RemoteFilePlatform::systemInbox(), QString::fromStdString((home / "Incoming").string()));
  // A configured folder that every account may write to is passed over.
  const fs::path shared = home / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  testing_support::writeFile(home / "config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + shared.string() + "\"\n");
  EXPECT_EQ(RemoteFilePlatform::systemDownloads(), downloads);
  testing_support::writeFile(home / "config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/tmp\"\n");
  EXPECT_EQ(RemoteFilePlatform::systemDownloads(), downloads);
  // ~/Downloads itself open to everyone: no default.
  fs::permissions(home / "Downloads", fs::perms::all);
  EXPECT_EQ(RemoteFilePlatform::systemDownloads(), QString());
  EXPECT_EQ(RemoteFilePlatform::systemInbox(), QString());
  fs::permissions(home / "Downloads", fs::perms::owner_all);

  EnvironmentOverride noHome("HOME", std::nullopt);
  EXPECT_EQ(RemoteFilePlatform::systemInbox(), QString());
  EXPECT_EQ(RemoteFilePlatform::systemDownloads(), QString());
}

TEST(RemoteFilePlatformTest, OpenRevealAndRecycleCheckTheirPathsFirst) {
  TempDir dir;
  testing_support::writeFile(dir / "a.txt", "a");
  std::vector<QStringList> launched;
  std::vector<QString> revealed;
  channels::InProcessMessenger messenger;
  std::vector<channels::EncodableValue> hostCalls;
  channels::MethodChannel host(messenger.hostSide(), RemoteFilePlatform::kChannel);
  host.setMethodCallHandler([&](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
    hostCalls.push_back(call.arguments);
    result->success(channels::EncodableValue(call.method == "recycle"));
  });
  RemoteFilePlatform platform(
      &messenger.appSide(), nullptr, {},
      [&](const QString& program, const QStringList& arguments) {
        launched.push_back(QStringList{program} + arguments);
        return true;
      },
      [&](const QString& path) {
        revealed.push_back(path);
        return true;
      });
  const QString file = QString::fromStdString((dir / "a.txt").string());
  const QString folder = QString::fromStdString(dir.path().string());
  EXPECT_TRUE(platform.open(file));
  EXPECT_FALSE(platform.open(folder));
  EXPECT_FALSE(platform.open(QStringLiteral("a.txt")));
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], (QStringList{QStringLiteral("xdg-open"), file}));
  EXPECT_TRUE(platform.reveal(folder));
  EXPECT_FALSE(platform.reveal(folder + "/missing"));
  EXPECT_EQ(revealed, std::vector<QString>{folder});

  EXPECT_FALSE(awaitTask(platform.recycle(QStringLiteral("a.txt"), false, {})));
  EXPECT_TRUE(hostCalls.empty()) << "a relative path never reaches the host";
  FileIdentityStamp stamp;
  stamp.volume = 8;
  stamp.inode = 99;
  stamp.size = 1;
  stamp.modified = 0;
  EXPECT_TRUE(awaitTask(platform.recycle(file, false, stamp)));
  ASSERT_EQ(hostCalls.size(), 1u);
  const auto* map = std::get_if<channels::EncodableMap>(&hostCalls[0]);
  ASSERT_TRUE(map);
  std::vector<std::string> keys;
  for (const auto& [key, value] : *map) keys.push_back(key.as<std::string>());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"path", "directory", "volume", "inode", "size", "modified", "modifiedFraction"}));
  EXPECT_EQ((*map)[5].second.as<std::int64_t>(), 116'444'736'000'000'000LL) << "the Unix epoch in 1601 ticks";
  host.clearHandler();
  EXPECT_FALSE(awaitTask(platform.recycle(file, false, stamp))) << "a host without the handler";
}

}  // namespace
}  // namespace velmora
