// Temporary source shares of pulled copies, against the service stand-in over loopback: a real
// catalogue authorizing real files in a temp folder, the publishing calls of the sharing API and
// the withdrawal of the record. What is served, published, withdrawn and forgotten, and when.
#include "application/remote_files/outbound_file_sources.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "core/async.h"
#include "data/sharing/assistant_api_sharing.h"
#include "data/sharing/local_folder_catalog.h"
#include "data/sharing/shared_folder_bookmark_store.h"
#include "data/storage/preferences_store.h"
#include "files/remote_files_failure.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/no_share_picker.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using stand_in::ScriptedReply;
using testing_support::awaitTask;
using testing_support::spinUntil;
using testing_support::TempDir;
using testing_support::writeFile;

// Grants as the catalogue records and forgets them; a hook runs at each record.
class GrantKeyBookmarks final : public SharedFolderBookmarkStore {
 public:
  std::vector<QString> recorded;
  std::vector<QString> forgotten;
  std::function<void()> onRecord;
  QCoro::Task<void> record(QString grantKey, QString) override {
    recorded.push_back(grantKey);
    if (onRecord) onRecord();
    co_return;
  }
  QCoro::Task<void> forget(QString grantKey) override {
    forgotten.push_back(grantKey);
    co_return;
  }
};

// A copy's transfer held open until the test ends it.
struct HeldCopy {
  std::vector<std::int64_t> folderIds;
  Completer<void> gate;
  bool done = false;
  std::optional<QString> result;
  std::exception_ptr failure;
  std::string message() const {
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      return error.what();
    }
    return {};
  }
};

class OutboundFileSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    sharing = std::make_unique<SharingApi>(api->httpClientProvider());
    prefs = PreferencesStore::open(QString::fromStdString((dir / "prefs.json").string()));
    catalog = std::make_unique<LocalFolderCatalog>(*prefs, bookmarks, picker,
                                                   SharedFileResolver(SensitiveLocations{"/nonexistent-home", "/x"}));
    sources = std::make_unique<RuntimeOutboundFileSources>(
        *catalog, [this](const QString& localId) { removed.push_back(localId); }, publisher,
        [this](QString deviceId, QString localId) { return sharing->deleteFolder(deviceId, localId); },
        [this] { return scope; });
    writeFile(dir / "photo.jpg", "jpeg bytes");
    fs::create_directories(dir / "album");
    writeFile(dir / "album" / "a.txt", "a");
  }

  QString path(const char* name) const { return QString::fromStdString((dir / name).string()); }
  // A copy through a file source whose transfer waits for the test.
  std::shared_ptr<HeldCopy> copyFile(const char* name, RemoteFileToken token = nullptr) {
    auto held = std::make_shared<HeldCopy>();
    if (!token) token = std::make_shared<RemoteFileCancellation>();
    std::function<QCoro::Task<QString>(std::int64_t)> body = [held](std::int64_t id) -> QCoro::Task<QString> {
      return [](std::shared_ptr<HeldCopy> into, std::int64_t folderId) -> QCoro::Task<QString> {
        into->folderIds.push_back(folderId);
        co_await into->gate;
        co_return QStringLiteral("stored.jpg");
      }(held, id);
    };
    detach([](QCoro::Task<QString> running, std::shared_ptr<HeldCopy> into) -> QCoro::Task<void> {
      try {
        into->result = co_await running;
      } catch (...) {
        into->failure = std::current_exception();
      }
      into->done = true;
    }(sources->withFile(path(name), 5, token, body), held));
    return held;
  }
  std::vector<stand_in::RecordedRequest> deletes() const {
    std::vector<stand_in::RecordedRequest> found;
    for (const auto& request : standIn.requests())
      if (request.method == "DELETE" && request.path.contains("/warehouse/computers/folders/"))
        found.push_back(request);
    return found;
  }
  int publications() const { return static_cast<int>(standIn.requestsTo("/warehouse/computers/folders").size()); }

  stand_in::ServiceStandIn standIn;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<SharingApi> sharing;
  TempDir dir;
  std::unique_ptr<PreferencesStore> prefs;
  GrantKeyBookmarks bookmarks;
  test_support::NoSharePicker picker;
  std::unique_ptr<LocalFolderCatalog> catalog;
  RuntimeFilePublisher publisher{[this]() -> SharingApi& { return *sharing; }};
  std::optional<AssistantScope> scope = AssistantScope("prod", "7", "dev-a");
  std::vector<QString> removed;
  std::unique_ptr<RuntimeOutboundFileSources> sources;
};

TEST_F(OutboundFileSourcesTest, AFileIsServedBeforeItIsPublishedForItsTargetAndWithdrawnAfterTheCopy) {
  // Registration comes first: the publication finds the source already served.
  std::size_t servedAtPublication = 0;
  standIn.clearRequests();
  auto held = copyFile("photo.jpg");
  ASSERT_TRUE(spinUntil([&] { return !held->folderIds.empty(); }));
  servedAtPublication = sources->active().size();
  EXPECT_EQ(servedAtPublication, 1u);
  const SharedFolder source = sources->active().front();
  EXPECT_EQ(source.path, path("photo.jpg"));
  EXPECT_TRUE(source.isFile());
  const ordered_json published = standIn.requestsTo("/warehouse/computers/folders").at(0).json();
  EXPECT_EQ(published["transfer_target_id"], 5);
  EXPECT_EQ(published["local_id"], source.localId.toStdString());
  EXPECT_EQ(published["device_id"], "dev-a");
  EXPECT_GE(held->folderIds[0], 1);

  held->gate.complete();
  ASSERT_TRUE(spinUntil([&] { return held->done; }));
  EXPECT_EQ(held->result, QStringLiteral("stored.jpg"));
  EXPECT_TRUE(sources->active().empty());
  EXPECT_EQ(removed, std::vector<QString>{source.localId});
  ASSERT_EQ(deletes().size(), 1u);
  EXPECT_TRUE(deletes()[0].path.endsWith(source.localId));
  EXPECT_EQ(bookmarks.forgotten.size(), 1u);
  // Never part of the catalogue's saved list.
  EXPECT_TRUE(awaitTask(catalog->load(*scope)).empty());
}

TEST_F(OutboundFileSourcesTest, AFolderIdBelowOneLeavesNoSourceAndWithdrawsTheRecord) {
  standIn.script("POST", "/warehouse/computers/folders",
                 ScriptedReply::json(200, {{"data", {{"folder", {{"id", 0}}}}}}));
  auto held = copyFile("photo.jpg");
  ASSERT_TRUE(spinUntil([&] { return held->done; }));
  EXPECT_EQ(held->message(), "无法登记这次复制的来源");
  EXPECT_TRUE(held->folderIds.empty());
  EXPECT_TRUE(sources->active().empty());
  EXPECT_EQ(removed.size(), 1u);
  EXPECT_EQ(deletes().size(), 1u);
  EXPECT_EQ(bookmarks.forgotten.size(), 1u);
}

TEST_F(OutboundFileSourcesTest, SigningOutStopsServingAtOnceAndDeletesNothingForTheGoneAccount) {
  auto held = copyFile("photo.jpg");
  ASSERT_TRUE(spinUntil([&] { return !held->folderIds.empty(); }));
  const QString localId = sources->active().front().localId;
  scope.reset();
  sources->reset();
  EXPECT_TRUE(sources->active().empty());
  EXPECT_EQ(removed, std::vector<QString>{localId});

  held->gate.complete();
  ASSERT_TRUE(spinUntil([&] { return held->done; }));
  EXPECT_EQ(held->result, QStringLiteral("stored.jpg"));
  // Removed once, withdrawn never, forgotten still.
  EXPECT_EQ(removed.size(), 1u);
  EXPECT_TRUE(deletes().empty());
  EXPECT_EQ(bookmarks.forgotten.size(), 1u);
}

TEST_F(OutboundFileSourcesTest, ACancelBeforePublicationPublishesNothingButStillRunsEveryRemovalStep) {
  auto token = std::make_shared<RemoteFileCancellation>();
  // The cancel lands while the catalogue authorizes the path; the delete that follows fails.
  bookmarks.onRecord = [this, token] {
    const QString localId = bookmarks.recorded.back().section(':', -1);
    standIn.script("DELETE", "/warehouse/computers/folders/" + localId, ScriptedReply::json(500, {{"message", "x"}}));
    token->cancel();
  };
  standIn.clearRequests();
  auto held = copyFile("photo.jpg", token);
  ASSERT_TRUE(spinUntil([&] { return held->done; }));
  EXPECT_THROW(std::rethrow_exception(held->failure), RemoteFileCancelled);
  EXPECT_EQ(publications(), 0);
  EXPECT_TRUE(held->folderIds.empty());
  // The delete goes out for the record that was never made; its answer does not matter.
  EXPECT_EQ(deletes().size(), 1u);
  EXPECT_EQ(bookmarks.forgotten.size(), 1u);
  EXPECT_TRUE(removed.empty());
}

TEST_F(OutboundFileSourcesTest, AFailingWithdrawalIsIgnored) {
  auto held = copyFile("photo.jpg");
  ASSERT_TRUE(spinUntil([&] { return !held->folderIds.empty(); }));
  const QString localId = sources->active().front().localId;
  standIn.script("DELETE", "/warehouse/computers/folders/" + localId, ScriptedReply::json(503, {{"message", "busy"}}));
  held->gate.complete();
  ASSERT_TRUE(spinUntil([&] { return held->done; }));
  EXPECT_EQ(held->result, QStringLiteral("stored.jpg"));
  EXPECT_EQ(deletes().size(), 1u);
  EXPECT_EQ(bookmarks.forgotten.size(), 1u);
}

TEST_F(OutboundFileSourcesTest, TwoCopiesOfOneFileAreTwoSourcesInRegistrationOrderEachRemovedOnItsOwn) {
  auto first = copyFile("photo.jpg");
  ASSERT_TRUE(spinUntil([&] { return !first->folderIds.empty(); }));
  auto second = copyFile("photo.jpg");
  ASSERT_TRUE(spinUntil([&] { return !second->folderIds.empty(); }));
  ASSERT_EQ(sources->active().size(), 2u);
  const QString firstId = sources->active()[0].localId;
  const QString secondId = sources->active()[1].localId;
  EXPECT_NE(firstId, secondId);
  EXPECT_NE(first->folderIds[0], second->folderIds[0]);

  first->gate.complete();
  ASSERT_TRUE(spinUntil([&] { return first->done; }));
  ASSERT_EQ(sources->active().size(), 1u);
  EXPECT_EQ(sources->active()[0].localId, secondId);
  second->gate.complete();
  ASSERT_TRUE(spinUntil([&] { return second->done; }));
  EXPECT_EQ(removed, (std::vector<QString>{firstId, secondId}));
}

TEST_F(OutboundFileSourcesTest, TheWrongKindOrNoAccountFailsWithoutPublishing) {
  auto token = std::make_shared<RemoteFileCancellation>();
  std::function<QCoro::Task<QString>(std::int64_t)> fileBody = [](std::int64_t) -> QCoro::Task<QString> {
    return []() -> QCoro::Task<QString> { co_return QString(); }();
  };
  OutboundFileSources::ArchiveBody folderBody = [](std::int64_t) -> QCoro::Task<std::optional<QString>> {
    return []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }();
  };
  auto messageOf = [](auto task) -> std::string {
    try {
      awaitTask(std::move(task));
    } catch (const std::exception& error) {
      return error.what();
    }
    return {};
  };
  EXPECT_EQ(messageOf(sources->withFile(path("album"), 5, token, fileBody)), "源文件不可读取");
  EXPECT_EQ(messageOf(sources->withArchive(path("photo.jpg"), 5, 1, 1, token, folderBody)), "源目录不可读取");
  EXPECT_EQ(publications(), 0);
  EXPECT_EQ(bookmarks.forgotten.size(), 2u);

  scope.reset();
  EXPECT_THROW(awaitTask(sources->withFile(path("photo.jpg"), 5, token, fileBody)), RemoteFileCancelled);
  EXPECT_EQ(bookmarks.recorded.size(), 2u);  // not even authorized
}

TEST_F(OutboundFileSourcesTest, AFolderIsPublishedWithItsCountsForItsTarget) {
  auto token = std::make_shared<RemoteFileCancellation>();
  std::vector<std::size_t> served;
  OutboundFileSources::ArchiveBody body = [this, &served](std::int64_t) -> QCoro::Task<std::optional<QString>> {
    served.push_back(sources->active().size());
    return []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("album (1)"); }();
  };
  EXPECT_EQ(awaitTask(sources->withArchive(path("album"), 9, 12, 3400, token, body)), QStringLiteral("album (1)"));
  EXPECT_EQ(served, std::vector<std::size_t>{1});
  const ordered_json published = standIn.requestsTo("/warehouse/computers/folders").at(0).json();
  EXPECT_EQ(published["transfer_target_id"], 9);
  EXPECT_EQ(published["file_count"], 12);
  EXPECT_EQ(published["total_bytes"], 3400);
  EXPECT_EQ(published["entry_kind"], "folder");
  EXPECT_TRUE(sources->active().empty());
}

}  // namespace
}  // namespace velmora
