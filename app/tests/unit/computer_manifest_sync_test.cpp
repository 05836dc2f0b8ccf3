// Manifests of real folders: what the scan takes and skips, the order and hash, batches of 200,
// cancellation and the failure texts.
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/temp_dir.h"
#include "qt_test_support.h"
#include "sync/sharing/computer_manifest_sync_coordinator.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::awaitTask;
using testing_support::spinUntil;
using testing_support::TempDir;
using testing_support::writeFile;

struct RecordingGateway : ComputerManifestSyncGateway {
  std::vector<std::string> calls;
  std::vector<std::size_t> batchSizes;
  bool unchanged = false;
  std::function<void()> onBatch;
  QCoro::Task<bool> beginManifestSync(QString, QString generation, std::int64_t count, QString, QString hash,
                                      std::int64_t bytes) override {
    calls.push_back("begin:" + std::to_string(count) + ":" + std::to_string(bytes));
    lastHash = hash.toStdString();
    lastGeneration = generation.toStdString();
    co_return unchanged;
  }
  QCoro::Task<void> uploadManifestBatch(QString, std::vector<ComputerFilePayload> entries, QString, QString) override {
    calls.push_back("batch");
    batchSizes.push_back(entries.size());
    if (onBatch) onBatch();
    co_return;
  }
  QCoro::Task<void> commitManifestSync(QString, QString, QString) override {
    calls.push_back("commit");
    co_return;
  }
  QCoro::Task<void> abortManifestSync(QString, QString generation, QString) override {
    calls.push_back("abort:" + generation.toStdString());
    co_return;
  }
  std::string lastHash;
  std::string lastGeneration;
};

class ManifestSyncTest : public ::testing::Test {
 protected:
  SharedFolder folderAt(const fs::path& path) {
    SharedFolder f;
    f.localId = "share-1";
    f.path = QString::fromStdString(path.string());
    return f;
  }
  void sync(const fs::path& path) {
    awaitTask(coordinator.sync(folderAt(path), "dev", "share-1",
                               [this](const ComputerSyncProgress& p) { reports.push_back(p); }));
  }
  ComputerManifest scan(const fs::path& path) {
    ComputerManifestScanner s;
    return awaitTask(s.scan(QString::fromStdString(path.string()), {}));
  }

  TempDir dir;
  RecordingGateway gateway;
  ComputerManifestScanner scanner;
  int generations = 0;
  ComputerManifestSyncCoordinator coordinator{scanner, gateway,
                                              [this] { return QString("gen-%1").arg(++generations); }};
  std::vector<ComputerSyncProgress> reports;
};

TEST_F(ManifestSyncTest, EmptyFolderSendsBeginAndCommit) {
  fs::create_directories(dir / "empty");
  sync(dir / "empty");
  EXPECT_EQ(gateway.calls, (std::vector<std::string>{"begin:0:0", "commit"}));
  EXPECT_EQ(gateway.lastHash, "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");  // "[]"
  EXPECT_EQ(reports.back().status, ComputerSyncStatus::ready);
  EXPECT_FALSE(coordinator.running());
}

TEST_F(ManifestSyncTest, TakesVisibleEntriesInUtf16OrderAndSkipsLinksAndHiddenTrees) {
  writeFile(dir / "f/B.txt", "bb");
  writeFile(dir / "f/a.txt", "a");
  writeFile(dir / "f/a-b/x.json", "{}");
  writeFile(dir / "f/a/y", "yyy");
  writeFile(dir / "f/.git/config", "x");
  writeFile(dir / "f/node_modules/m.js", "x");
  writeFile(dir / "f/sub/.hidden", "x");
  fs::create_symlink(dir / "f/a", dir / "f/link");
  fs::create_symlink(dir / "f/a.txt", dir / "f/filelink.txt");
  ComputerManifest m = scan(dir / "f");
  std::vector<std::string> paths;
  for (const auto& e : m.files) paths.push_back(e.relativePath);
  EXPECT_EQ(paths, (std::vector<std::string>{"B.txt", "a", "a-b", "a-b/x.json", "a.txt", "a/y", "sub"}));
  EXPECT_EQ(m.totalBytes, 2 + 2 + 1 + 3);
  const auto& y = m.files[5];
  EXPECT_EQ(y.parentPath, "a");
  EXPECT_EQ(y.name, "y");
  EXPECT_FALSE(y.isDirectory);
  EXPECT_EQ(y.mimeType, "");
  EXPECT_EQ(m.files[3].mimeType, "application/json");
  EXPECT_TRUE(m.files[1].isDirectory);
  EXPECT_EQ(m.files[1].fileSize, 0);
  // The entry's JSON: keys in order, UTC time ending in Z.
  std::string text;
  m.files[4].appendCompactJson(text);
  const std::string prefix = R"({"relative_path":"a.txt","parent_path":"","name":"a.txt","is_directory":false,)"
                             R"("file_size":1,"mime_type":"text/plain","modified_at":")";
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 3), R"(Z"})");
  EXPECT_EQ(nlohmann::ordered_json::parse(text), m.files[4].toJson());
}

// The file and archive routes refuse these, so the manifest must not offer them.
TEST_F(ManifestSyncTest, LeavesOutWhatTheFileLayerDoesNotServe) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"second name outside the share",
       [&](const fs::path& f) { writeFile(f / "sub/h.bin", "hh"), fs::create_hard_link(f / "sub/h.bin", dir / "h"); }},
      {"hard link pair inside",
       [&](const fs::path& f) { writeFile(f / "sub/h.bin", "hh"), fs::create_hard_link(f / "sub/h.bin", f / "h2"); }},
      {"fifo", [&](const fs::path& f) { ASSERT_EQ(::mkfifo((f / "sub/pipe").c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    const fs::path f = dir / "f";
    fs::remove_all(f);
    fs::remove(dir / "h");
    writeFile(f / "kept.txt", "kept");
    writeFile(f / "sub/also.txt", "also");
    c.make(f);
    const ComputerManifest m = scan(f);
    std::vector<std::string> paths;
    for (const auto& e : m.files) paths.push_back(e.relativePath);
    EXPECT_EQ(paths, (std::vector<std::string>{"kept.txt", "sub", "sub/also.txt"})) << c.name;
    EXPECT_EQ(m.totalBytes, 8) << c.name;
  }
}

TEST_F(ManifestSyncTest, HashFollowsContentTimes) {
  writeFile(dir / "f/one.txt", "1");
  writeFile(dir / "f/two.txt", "2");
  const std::string first = scan(dir / "f").hash();
  EXPECT_EQ(scan(dir / "f").hash(), first);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f/one.txt").c_str(), times, 0), 0);
  ComputerManifest touched = scan(dir / "f");
  EXPECT_NE(touched.hash(), first);
  EXPECT_EQ(touched.files[0].modifiedAtText(), "2023-11-14T22:13:20.123456Z");
}

TEST_F(ManifestSyncTest, FourHundredFiftyEntriesGoInBatchesOf200) {
  for (int i = 0; i < 450; ++i) writeFile(dir / "f" / ("n" + std::to_string(i)), "x");
  sync(dir / "f");
  EXPECT_EQ(gateway.batchSizes, (std::vector<std::size_t>{200, 200, 50}));
  std::vector<std::int64_t> uploaded;
  for (const auto& r : reports) {
    if (r.status == ComputerSyncStatus::uploading) uploaded.push_back(r.uploaded);
  }
  EXPECT_EQ(uploaded, (std::vector<std::int64_t>{200, 400, 450}));
  int scanning = 0;
  for (const auto& r : reports) scanning += r.status == ComputerSyncStatus::scanning && r.scanned > 0;
  EXPECT_GE(scanning, 4);  // one report per 100 entries, then the completed scan
  EXPECT_EQ(gateway.calls.back(), "commit");
}

TEST_F(ManifestSyncTest, UnchangedManifestIsTheBeginAlone) {
  writeFile(dir / "f/a", "a");
  gateway.unchanged = true;
  sync(dir / "f");
  EXPECT_EQ(gateway.calls, (std::vector<std::string>{"begin:1:1"}));
  EXPECT_EQ(reports.back().status, ComputerSyncStatus::unchanged);
}

TEST_F(ManifestSyncTest, CancellingBetweenBatchesAbortsOnceAndASecondSyncIsRefused) {
  for (int i = 0; i < 450; ++i) writeFile(dir / "f" / ("n" + std::to_string(i)), "x");
  std::optional<QString> secondError;
  gateway.onBatch = [&] {
    coordinator.cancel("share-1");
    try {
      awaitTask(coordinator.sync(folderAt(dir / "f"), "dev", "other", {}));
    } catch (const ComputerManifestSyncException& e) {
      secondError = e.message();
    }
  };
  EXPECT_THROW(sync(dir / "f"), ComputerManifestSyncCancelled);
  EXPECT_EQ(secondError, QStringLiteral("该文件夹正在同步"));
  EXPECT_EQ(gateway.calls, (std::vector<std::string>{"begin:450:450", "batch", "abort:gen-1"}));
  EXPECT_FALSE(coordinator.running());
}

TEST_F(ManifestSyncTest, CancellingDuringTheScanSendsNothing) {
  for (int i = 0; i < 3000; ++i) writeFile(dir / "f" / ("d" + std::to_string(i % 30)) / std::to_string(i), "x");
  auto running = coordinator.sync(folderAt(dir / "f"), "dev", "share-1", {});
  coordinator.cancel("share-1");
  EXPECT_THROW(awaitTask(std::move(running)), ComputerManifestSyncCancelled);
  EXPECT_TRUE(gateway.calls.empty());
  EXPECT_FALSE(scanner.scanning());
}

TEST_F(ManifestSyncTest, FailuresBecomeTheirStatusAndMessage) {
  struct Case {
    const char* text;
    ComputerSyncStatus status;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"cannot read /x: Permission denied", ComputerSyncStatus::unavailable, "文件夹授权已失效，请重新选择目录"},
      {"Not Authorized", ComputerSyncStatus::unavailable, "文件夹授权已失效，请重新选择目录"},
      {"HTTP connectionError: Connection refused", ComputerSyncStatus::failed, "同步网络中断，请稍后重试"},
      {"HTTP receiveTimeout", ComputerSyncStatus::failed, "同步网络中断，请稍后重试"},
      {"cannot open /x: No such file or directory", ComputerSyncStatus::unavailable,
       "磁盘或文件夹不可用，请检查磁盘是否已连接"},
      {"Input/output error", ComputerSyncStatus::unavailable, "目录同步失败，请稍后重试"},
      {"Access is denied", ComputerSyncStatus::failed, "目录同步失败，请稍后重试"},
      {"已有目录正在扫描", ComputerSyncStatus::failed, "目录同步失败，请稍后重试"},
  };
  for (const auto& c : cases) {
    auto e = ComputerManifestSyncCoordinator::classify(QString::fromUtf8(c.text));
    EXPECT_EQ(e.status(), c.status) << c.text;
    EXPECT_EQ(e.message(), QString::fromUtf8(c.message)) << c.text;
  }
  // A folder that vanished fails the whole sync before anything is sent.
  try {
    sync(dir / "gone");
    ADD_FAILURE() << "no failure";
  } catch (const ComputerManifestSyncException& e) {
    EXPECT_EQ(e.status(), ComputerSyncStatus::unavailable);
    EXPECT_EQ(e.message(), QStringLiteral("磁盘或文件夹不可用，请检查磁盘是否已连接"));
  }
  EXPECT_TRUE(gateway.calls.empty());
  EXPECT_EQ(reports.back().status, ComputerSyncStatus::failed);
}

}  // namespace
}  // namespace velmora
