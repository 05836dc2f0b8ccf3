// The receive folder against shares on a real temporary tree: overlap by path and by the file
// system's identity (a link to an ancestor), availability, the heartbeat word, refresh inputs,
// arrivals and auto-share acceptance.
#include "application/inbox/device_inbox.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "data/storage/preferences_store.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::awaitTask;
using testing_support::TempDir;

class DeviceInboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = PreferencesStore::open(QString::fromStdString((dir / "prefs.json").string()));
    user = dir / "A";
    receive = user / "Downloads/Inbox";
    fs::create_directories(receive / "Photos");
    fs::create_directories(dir / "B");
    auto preferences = std::make_unique<RemoteDownloadPreferences>(
        *store, []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; },
        [this]() -> QCoro::Task<QString> {
          QString value = q(receive);
          co_return value;
        },
        QString::fromUtf8(RemoteDownloadPreferences::kInboxError),
        QString::fromUtf8(RemoteDownloadPreferences::kInboxKey));
    inbox = std::make_unique<DeviceInbox>(
        std::move(preferences), [this] { return shares; },
        SharedFileResolver(SensitiveLocations{"/nonexistent-home", "/nonexistent"}));
    awaitTask(inbox->preferences().initialize());
  }
  static QString q(const fs::path& path) { return QString::fromStdString(path.string()); }
  static SharedFolder share(const fs::path& path, SharedEntryKind kind = SharedEntryKind::folder) {
    SharedFolder folder;
    folder.localId = q(path);
    folder.path = q(path);
    folder.entryKind = kind;
    return folder;
  }
  std::optional<QString> word() { return awaitTask(inbox->checkCapability()); }

  TempDir dir;
  std::unique_ptr<PreferencesStore> store;
  fs::path user;
  fs::path receive;
  std::vector<SharedFolder> shares;
  std::unique_ptr<DeviceInbox> inbox;
};

TEST_F(DeviceInboxTest, SharesThatCoverTheReceiveFolderOverlapIt) {
  fs::create_directory_symlink(user, dir / "B/link-to-A");
  struct Case {
    const char* name;
    std::vector<SharedFolder> shares;
    InboxAvailability expected;
  } cases[] = {
      {"no shares", {}, InboxAvailability::available},
      {"an ancestor", {share(user)}, InboxAvailability::overlap},
      {"the folder itself with a trailing slash", {share(q(receive).toStdString() + "/")}, InboxAvailability::overlap},
      {"a share inside it", {share(receive / "Photos")}, InboxAvailability::available},
      {"an unrelated folder", {share(dir / "B")}, InboxAvailability::available},
      {"a link to an ancestor", {share(dir / "B/link-to-A")}, InboxAvailability::overlap},
      {"a file share never overlaps", {share(user, SharedEntryKind::file)}, InboxAvailability::available},
      {"a share without a path", {share(fs::path())}, InboxAvailability::available},
  };
  for (const Case& c : cases) {
    shares = c.shares;
    const std::optional<QString> capability = word();
    EXPECT_EQ(inbox->availability(), c.expected) << c.name;
    if (c.expected == InboxAvailability::overlap) {
      EXPECT_EQ(capability, QStringLiteral("device_inbox_overlap_v1")) << c.name;
    } else {
      EXPECT_EQ(capability, QStringLiteral("device_inbox_v1")) << c.name;
    }
  }
  shares = {share(user)};
  EXPECT_FALSE(inbox->permitsPublicShare(q(user), SharedEntryKind::folder));
  EXPECT_TRUE(inbox->permitsPublicShare(q(receive / "Photos"), SharedEntryKind::folder));
  EXPECT_FALSE(awaitTask(inbox->resolve())) << "an overlapped folder is not handed out";
}

TEST_F(DeviceInboxTest, AMissingReceiveFolderIsInaccessibleAndBlocksNothing) {
  fs::remove_all(receive);
  EXPECT_FALSE(word());
  EXPECT_EQ(inbox->availability(), InboxAvailability::inaccessible);
  EXPECT_TRUE(inbox->permitsPublicShare(q(user), SharedEntryKind::folder));
  EXPECT_FALSE(awaitTask(inbox->resolve()));
  // A link on the way is not a usable receive folder either.
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", receive);
  EXPECT_FALSE(word());
}

TEST_F(DeviceInboxTest, RefreshInspectsOnlyWhenItsInputsChange) {
  inbox->refresh();
  const int first = inbox->generation();
  EXPECT_EQ(inbox->availability(), InboxAvailability::available);
  inbox->refresh();
  shares = {share(receive / "Photos")};  // inside the receive folder: not an input
  inbox->refresh();
  EXPECT_EQ(inbox->generation(), first);
  shares.push_back(share(user));
  inbox->refresh();
  EXPECT_EQ(inbox->generation(), first + 1);
  EXPECT_EQ(inbox->availability(), InboxAvailability::overlap);
}

TEST_F(DeviceInboxTest, ArrivalsAreAnnouncedAndAcceptedOnlyDirectlyInTheFolder) {
  std::vector<InboxArrival> seen;
  auto subscription = inbox->listenArrivals([&](const InboxArrival& arrival) { seen.push_back(arrival); });
  testing_support::writeFile(receive / "a.txt", "a");
  testing_support::writeFile(receive / "Photos/b.jpg", "b");
  const QString account = QStringLiteral("prod:1:d");
  EXPECT_TRUE(inbox->acceptsArrival({account, SharedEntryKind::file, q(receive / "a.txt"), q(receive)}));
  EXPECT_FALSE(inbox->acceptsArrival({account, SharedEntryKind::file, q(receive / "Photos/b.jpg"), q(receive)}));
  EXPECT_TRUE(inbox->acceptsArrival({account, SharedEntryKind::folder, q(receive / "Photos"), q(receive)}));
  EXPECT_FALSE(inbox->acceptsArrival({account, SharedEntryKind::file, "a.txt", q(receive)}));
  inbox->received(q(receive / "a.txt"), QStringLiteral("Phone"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, QStringLiteral("a.txt"));
  EXPECT_EQ(seen[0].sender, QStringLiteral("Phone"));
  inbox->dispose();
  inbox->received(q(receive / "a.txt"), QStringLiteral("Phone"));
  EXPECT_EQ(seen.size(), 1u);
  shares = {share(user)};
  word();
  EXPECT_EQ(inbox->availability(), InboxAvailability::available) << "nothing is published after dispose";
}

}  // namespace
}  // namespace velmora
