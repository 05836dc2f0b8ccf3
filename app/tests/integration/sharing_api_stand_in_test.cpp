// The shared-pool publishing calls over HTTPS against the stand-in: a folder of a few thousand
// files published with its manifest in batches of 200, re-synced unchanged and after a change,
// file records, and withdrawal.
#include <filesystem>
#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "data/sharing/assistant_api_sharing.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "sync/sharing/computer_manifest_sync_coordinator.h"
#include "tests/support/signed_in_api.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using stand_in::ScriptedReply;
using stand_in::ServiceStandIn;
using testing_support::awaitTask;
using testing_support::TempDir;
using testing_support::writeFile;

class SharingApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api = test_api::signedInApi(standIn);
    ASSERT_TRUE(api);
    sharing = std::make_unique<SharingApi>(api->httpClientProvider(), SharedFileResolver(SensitiveLocations{}));
  }
  SharedFolder share(const fs::path& path, SharedEntryKind kind = SharedEntryKind::folder) {
    SharedFolder f;
    f.entryKind = kind;
    f.localId = "a b/c";  // needs encoding in a path
    f.name = QString::fromStdString(path.filename().string());
    f.path = QString::fromStdString(path.string());
    return f;
  }
  std::size_t requestsTo(const char* path) { return standIn.requestsTo(path).size(); }

  ServiceStandIn standIn;
  TempDir dir;
  std::unique_ptr<AssistantApi> api;
  std::unique_ptr<SharingApi> sharing;
};

TEST_F(SharingApiTest, FolderOfThousandsIsPublishedInBatchesAndResyncedAfterChanges) {
  for (int i = 0; i < 3000; ++i) {
    writeFile(dir / "pool" / ("dir" + std::to_string(i % 40)) / ("file" + std::to_string(i) + ".txt"), "x");
  }
  SharedFolder folder = share(dir / "pool");
  awaitTask(sharing->upsertFolder("dev", folder));
  ComputerManifestScanner scanner;
  int generation = 0;
  ComputerManifestSyncCoordinator coordinator(scanner, *sharing, [&] { return QString("g%1").arg(++generation); });
  std::vector<ComputerSyncProgress> reports;
  ComputerManifestSyncCoordinator::ProgressHandler onProgress = [&](const ComputerSyncProgress& p) {
    reports.push_back(p);
  };
  awaitTask(coordinator.sync(folder, "dev", folder.localId, onProgress));

  auto manifest = standIn.committedManifest(folder.localId);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->files.size(), 3040u);
  EXPECT_EQ(manifest->batches, 16);  // 15 of 200 and one of 40
  EXPECT_EQ(manifest->files[0]["relative_path"], "dir0");
  EXPECT_EQ(manifest->files[1]["relative_path"], "dir0/file0.txt");
  EXPECT_EQ(manifest->files[1]["mime_type"], "text/plain");
  auto batches = standIn.requestsTo("/warehouse/computers/files/manifests/batch");
  ASSERT_EQ(batches.size(), 16u);
  ordered_json firstBatch = batches[0].json();
  std::vector<std::string> keys;
  for (auto it = firstBatch.begin(); it != firstBatch.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "local_id", "generation", "files"}));
  EXPECT_EQ(firstBatch["files"].size(), 200u);
  ordered_json begin = standIn.requestsTo("/warehouse/computers/files/manifests/begin")[0].json();
  EXPECT_EQ(begin["item_count"], 3040);
  EXPECT_EQ(begin["total_bytes"], 3000);
  EXPECT_EQ(reports.back().status, ComputerSyncStatus::ready);
  EXPECT_EQ(standIn.sharedFolders().size(), 1u);

  // Re-sync of the unchanged folder: the begin request alone.
  standIn.clearRequests();
  awaitTask(coordinator.sync(folder, "dev", folder.localId, onProgress));
  EXPECT_EQ(requestsTo("/warehouse/computers/files/manifests/begin"), 1u);
  EXPECT_EQ(requestsTo("/warehouse/computers/files/manifests/batch"), 0u);
  EXPECT_EQ(reports.back().status, ComputerSyncStatus::unchanged);

  // After a change the whole manifest goes again under a new generation.
  writeFile(dir / "pool/new.pdf", "pdf");
  awaitTask(coordinator.sync(folder, "dev", folder.localId, onProgress));
  manifest = standIn.committedManifest(folder.localId);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->files.size(), 3041u);
  EXPECT_EQ(manifest->generation, "g3");

  // Withdrawal removes the record and its manifest; the id is encoded in the path.
  standIn.clearRequests();
  awaitTask(sharing->deleteFolder("dev", folder.localId));
  auto deleted = standIn.requestsTo("/warehouse/computers/folders/a%20b%2Fc");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].query, "device_id=dev");
  EXPECT_TRUE(standIn.sharedFolders().empty());
  EXPECT_FALSE(standIn.committedManifest(folder.localId));
}

TEST_F(SharingApiTest, FolderRecordCutsLongNames) {
  SharedFolder folder = share(dir / "x");
  folder.name = QString(130, QChar(0x6587));
  folder.fileCount = 4;
  folder.totalBytes = 9;
  awaitTask(sharing->upsertFolder("dev", folder));
  ordered_json body = standIn.requestsTo("/warehouse/computers/folders")[0].json();
  EXPECT_EQ(QString::fromStdString(body["name"].get<std::string>()), QString(120, QChar(0x6587)));
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "local_id", "name", "file_count", "total_bytes"}));
  // A character outside the basic plane at position 120 is kept whole.
  QString name = QString(119, 'a') + QString::fromUcs4(U"\U0001F600") + "tail";
  EXPECT_EQ(cutName(name), QString(119, 'a') + QString::fromUcs4(U"\U0001F600"));
}

TEST_F(SharingApiTest, FileRecordsAndUnreadableFiles) {
  writeFile(dir / "notes.unknownext", "12345");
  SharedFolder file = share(dir / "notes.unknownext", SharedEntryKind::file);
  std::int64_t id = awaitTask(sharing->publishFile("dev", file));
  EXPECT_GT(id, 0);
  ordered_json body = standIn.requestsTo("/warehouse/computers/folders")[0].json();
  EXPECT_EQ(body["entry_kind"], "file");
  EXPECT_FALSE(body.contains("transfer_target_id"));
  EXPECT_EQ(body["file"]["mime_type"], "application/octet-stream");
  EXPECT_EQ(body["file"]["file_size"], 5);
  EXPECT_EQ(body["file"]["relative_path"], "notes.unknownext");
  EXPECT_EQ(body["file"]["modified_at"].get<std::string>().back(), 'Z');

  fs::remove(dir / "notes.unknownext");
  standIn.clearRequests();
  try {
    awaitTask(sharing->publishFile("dev", file));
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "共享文件不可读");
  }
  EXPECT_TRUE(standIn.requests().empty());
}

TEST_F(SharingApiTest, RepliesOfTheWrongShape) {
  struct Case {
    ordered_json reply;
    std::optional<bool> unchanged;  // none: the call fails
  };
  const std::vector<Case> cases = {
      {{{"data", ordered_json::object()}}, false},       {{{"data", {{"unchanged", nullptr}}}}, false},
      {{{"data", {{"unchanged", true}}}}, true},         {{{"data", {{"unchanged", "true"}}}}, std::nullopt},
      {{{"data", ordered_json::array()}}, std::nullopt}, {ordered_json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    standIn.script("POST", "/warehouse/computers/files/manifests/begin", ScriptedReply::json(200, c.reply));
    if (c.unchanged) {
      EXPECT_EQ(awaitTask(sharing->beginManifestSync("d", "g", 0, "l", "h", 0)), *c.unchanged) << c.reply.dump();
    } else {
      EXPECT_THROW(awaitTask(sharing->beginManifestSync("d", "g", 0, "l", "h", 0)), AssistantHttpFailure)
          << c.reply.dump();
    }
  }
  standIn.script("POST", "/warehouse/computers/folders",
                 ScriptedReply::json(200, {{"data", {{"folder", {{"id", "42"}}}}}}));
  EXPECT_EQ(awaitTask(sharing->publishArchive("d", share(dir / "x"), 9)), 42);
  ordered_json body = standIn.requestsTo("/warehouse/computers/folders").back().json();
  EXPECT_EQ(body["transfer_target_id"], 9);
  standIn.script("POST", "/warehouse/computers/folders", ScriptedReply::json(200, {{"data", ordered_json::object()}}));
  EXPECT_THROW(awaitTask(sharing->publishArchive("d", share(dir / "x"), 9)), AssistantHttpFailure);
}

}  // namespace
}  // namespace velmora
