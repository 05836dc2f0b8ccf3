// The pool's actions as the page starts them, on A's real pool controller over A's real pool
// copy, transfer coordinator and queue: B's files come down through the service stand-in's
// relay (no LAN road, no peer-to-peer), A's own are copied on disk. The desktop's side (save
// dialog, folder picker, starting a program, the file manager) is scripted, and so is the
// remote preview, which this build does not have.
#include <filesystem>
#include <gtest/gtest.h>

#include "application/pool/pool_previews.h"
#include "application/pool/shared_export_source.h"
#include "application/pool/shared_pool_controller.h"
#include "application/pool/shared_pool_copy.h"
#include "application/pool/shared_pool_export.h"
#include "application/remote_files/remote_file_download.h"
#include "application/remote_files/remote_file_platform.h"
#include "application/remote_files/remote_file_transfer_coordinator.h"
#include "application/remote_files/remote_transfer_queue.h"
#include "application/transfers/transfer_observer.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "qt_test_support.h"
#include "tests/support/background_task.h"
#include "tests/support/pool_computers.h"
#include "tests/support/pool_copy_stack.h"
#include "tests/support/pool_export.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test_support::inBackground;
using testing_support::awaitTask;
using testing_support::readFile;
using testing_support::spinUntil;
using testing_support::writeFile;
using Relay = stand_in::StandInRelayFile;

using test_pool::text;

// An action as a task with a value, for running it in the background.
QCoro::Task<bool> ended(QCoro::Task<void> action) {
  co_await action;
  co_return true;
}

class ScriptedPicker : public SharePicker {
 public:
  QCoro::Task<std::optional<QString>> pickFolder(QString) override {
    ++asked;
    std::optional<QString> chosen = folder;
    co_return chosen;
  }
  QCoro::Task<std::optional<QString>> pickFile(QString) override { co_return std::nullopt; }
  std::optional<QString> folder;
  int asked = 0;
};

// Playback and documents as a preview would answer; it keeps the preview window's callbacks.
class ScriptedPreview : public PoolPreviews {
 public:
  QCoro::Task<std::optional<bool>> play(SharedPoolItem item, std::function<QCoro::Task<void>()> download,
                                        std::function<QCoro::Task<void>()> save) override {
    played.push_back(item.name());
    downloadRequest = std::move(download);
    saveRequest = std::move(save);
    if (failPlay) throw RemoteFilesFailure("预览窗口打不开");
    std::optional<bool> answer = playAnswer;
    co_return answer;
  }
  QCoro::Task<std::optional<QString>> document(SharedPoolItem item) override {
    documents.push_back(item.name());
    std::optional<QString> copy = documentCopy;
    co_return copy;
  }
  std::optional<bool> playAnswer;
  bool failPlay = false;
  std::optional<QString> documentCopy;
  std::vector<QString> played;
  std::vector<QString> documents;
  std::function<QCoro::Task<void>()> downloadRequest;
  std::function<QCoro::Task<void>()> saveRequest;
};

class PoolActionsTest : public ::testing::Test, protected test_pool::TwoComputers, protected test_pool::PoolCopyStack {
 protected:
  void SetUp() override {
    start();
    fs::create_directories(downloads);
    fs::create_directories(temporary);
    RemoteFileDownload::Options relayed;
    relayed.clock = &relayClock;
    relayed.relay.caFile = standIn.caPath().toStdString();
    build({.api = api.get(),
           .downloads = downloads,
           .temporary = temporary,
           .download = relayed,
           .isShared = [this](const SharedFolder& asked) {
             for (const SharedFolder& present : a->coordinator->folders())
               if (present.localId == asked.localId && present.path == asked.path) return true;
             return false;
           }});
    platform = std::make_unique<RemoteFilePlatform>(
        nullptr, &picker,
        [this](QString suggested) -> QCoro::Task<std::optional<QString>> {
          suggestions.push_back(suggested);
          std::optional<QString> chosen = saveAnswer;
          co_return chosen;
        },
        [this](const QString&, const QStringList& arguments) {
          launched.push_back(arguments.value(0));
          return programStarts;
        },
        [this](const QString& path) {
          shown.push_back(path);
          return true;
        });
    pool = makePool(copy.get());
    pool->setActionServices({platform.get(), nullptr, &preview});
    QObject::connect(pool.get(), &SharedPoolController::changed, [this] { ++notices; });

    writeFile(dir / "a/Photos/Beach.JPG", "beach");
    writeFile(dir / "a/Photos/trip/Notes.txt", "notes");
    writeFile(dir / "a/todo.txt", "todo");
    writeFile(dir / "b/Media/clip.mp4", "video bytes");
    writeFile(dir / "b/Media/Report.PDF", "report bytes");
    writeFile(dir / "b/Media/photo.jpg", "jpg");
    fs::create_directories(dir / "b/Media/Album");
    a->share(dir / "a/Photos");
    a->share(dir / "a/todo.txt");
    b->share(dir / "b/Media");
    openPool();
  }
  void TearDown() override {
    pool.reset();
    reset();
    realtime->dispose();
  }

  void settle(int calls) {
    ASSERT_TRUE(spinUntil(
        [&] { return gateway->sharedCalls >= calls && !pool->refreshing() && !pool->listing() && !pool->loading(); }));
  }
  void openPool() {
    const int before = gateway->sharedCalls;
    pool->open();
    settle(before + 1);
  }
  SharedPoolItem named(const std::vector<SharedPoolItem>& items, const QString& name) {
    for (const auto& item : items)
      if (item.name() == name) return item;
    ADD_FAILURE() << "no item " << name.toStdString();
    return {};
  }
  const SharedPoolGroup& lane(bool local) {
    static SharedPoolGroup none;
    groups = pool->allGroups();
    for (const auto& g : groups)
      if (g.local == local) return g;
    ADD_FAILURE() << "no lane";
    return none;
  }
  // B's shared folder's entries, and A's, as the page lists them.
  std::vector<SharedPoolItem> mediaOfB() { return entriesOf(named(lane(false).items, "Media")); }
  std::vector<SharedPoolItem> photosOfA() { return entriesOf(named(lane(true).items, "Photos")); }
  std::vector<SharedPoolItem> entriesOf(const SharedPoolItem& folder) {
    awaitTask(pool->goTo(0));
    awaitTask(pool->enter(folder));
    std::vector<SharedPoolItem> entries = pool->children();
    awaitTask(pool->goTo(0));
    return entries;
  }
  // The stand-in's relay serves this file of B, ready when asked (or when the test says).
  void relay(const SharedPoolItem& item, Relay::Readiness readiness = Relay::Readiness::atOnce) {
    Relay file;
    file.answer.body = QByteArray::fromStdString(readFile(dir / "b/Media" / item.entry->relativePath.toStdString()));
    file.readiness = readiness;
    standIn.setRelayFile(item.folder.folderId, item.entry->relativePath, file);
  }
  bool nothingTransferred() const {
    return !standIn.lastFileRequest() && observer.active().empty() && observer.completed().empty() &&
           transfers->queue().batches().empty();
  }

  fs::path downloads = dir / "downloads";
  fs::path temporary = dir / "tmp";
  ManualClock relayClock;
  ScriptedPicker picker;
  ScriptedPreview preview;
  std::optional<QString> saveAnswer;
  std::vector<QString> suggestions;
  std::vector<QString> launched;
  std::vector<QString> shown;
  bool programStarts = true;
  std::unique_ptr<RemoteFilePlatform> platform;
  std::unique_ptr<SharedPoolController> pool;
  std::vector<SharedPoolGroup> groups;
  int notices = 0;
};

TEST_F(PoolActionsTest, TheRunnerTurnsEveryOutcomeIntoTheMessageLine) {
  struct Case {
    const char* what;
    std::function<QCoro::Task<QString>()> operation;
    QString message;
  };
  const std::vector<Case> cases = {
      {"a text", []() -> QCoro::Task<QString> { co_return QStringLiteral("已复制「a」"); }, "已复制「a」"},
      {"an empty text clears it", []() -> QCoro::Task<QString> { co_return QString(); }, ""},
      {"a transfer failure",
       []() -> QCoro::Task<QString> {
         throw RemoteApiFailure("无法访问远程电脑", 503);
         co_return QString();
       },
       "无法访问远程电脑"},
      {"cancelled",
       []() -> QCoro::Task<QString> {
         throw RemoteFileCancelled();
         co_return QString();
       },
       SharedPoolController::kCancelled},
      {"anything else",
       []() -> QCoro::Task<QString> {
         throw std::system_error(EACCES, std::generic_category());
         co_return QString();
       },
       SharedPoolController::kUnfinished},
      {"a failure before the operation starts", []() -> QCoro::Task<QString> { throw std::bad_alloc(); },
       SharedPoolController::kUnfinished},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    awaitTask(pool->action([]() -> QCoro::Task<QString> { co_return QStringLiteral("before"); }));
    const int before = notices;
    awaitTask(pool->action(c.operation));
    EXPECT_EQ(pool->message(), c.message);
    EXPECT_EQ(notices, before + 1);
  }
}

TEST_F(PoolActionsTest, SavingDownloadsWhereTheUserSaidAndACancelledDialogStartsNothing) {
  const auto media = mediaOfB();
  const SharedPoolItem report = named(media, "Report.PDF");
  const SharedPoolItem album = named(media, "Album");
  awaitTask(pool->action([]() -> QCoro::Task<QString> { co_return QStringLiteral("earlier"); }));

  // Cancelled dialogs: the file's save dialog with its name, the folder's picker.
  awaitTask(pool->save(report, true));
  EXPECT_EQ(pool->message(), "");
  EXPECT_EQ(suggestions, std::vector<QString>{"Report.PDF"});
  awaitTask(pool->save(album, true));
  EXPECT_EQ(picker.asked, 1);
  EXPECT_EQ(suggestions.size(), 1u);
  EXPECT_EQ(pool->message(), "");
  EXPECT_TRUE(nothingTransferred());
  // This computer's items are not downloaded.
  awaitTask(pool->save(named(photosOfA(), "Beach.JPG")));
  EXPECT_EQ(pool->message(), "");
  EXPECT_TRUE(nothingTransferred());

  // To exactly the chosen path, and into the download folder.
  relay(report);
  fs::create_directories(dir / "chosen");
  saveAnswer = text(dir / "chosen/报告.pdf");
  awaitTask(pool->save(report, true));
  EXPECT_EQ(pool->message(), "已下载「Report.PDF」");
  EXPECT_EQ(readFile(dir / "chosen/报告.pdf"), "report bytes");
  awaitTask(pool->save(report));
  EXPECT_EQ(pool->message(), "已下载「Report.PDF」");
  EXPECT_EQ(readFile(downloads / "Report.PDF"), "report bytes");
  EXPECT_TRUE(launched.empty());
}

TEST_F(PoolActionsTest, ADownloadThatNoProgramOpensStaysAndSaysSo) {
  const SharedPoolItem report = named(mediaOfB(), "Report.PDF");
  relay(report);
  programStarts = false;
  awaitTask(pool->downloadAndOpen(report));
  EXPECT_EQ(pool->message(), SharedPoolController::kDownloadedOpenLocally);
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], text(downloads / "Report.PDF"));
  EXPECT_EQ(readFile(downloads / "Report.PDF"), "report bytes");

  programStarts = true;
  awaitTask(pool->downloadAndOpen(report));
  EXPECT_EQ(pool->message(), "已下载并打开「Report.PDF」");
  ASSERT_EQ(launched.size(), 2u);
  EXPECT_NE(launched[1], launched[0]);  // a second copy beside the first
  EXPECT_EQ(readFile(launched[1].toStdString()), "report bytes");
  EXPECT_EQ(readFile(downloads / "Report.PDF"), "report bytes");

  // A download that fails says why, and nothing is opened.
  Relay broken;
  broken.answer = stand_in::ScriptedReply::plain(500, "boom");
  broken.readiness = Relay::Readiness::atOnce;
  standIn.setRelayFile(report.folder.folderId, report.entry->relativePath, broken);
  awaitTask(pool->downloadAndOpen(report));
  EXPECT_EQ(pool->message(), "文件复制未完成，请查看传输活动");
  EXPECT_EQ(launched.size(), 2u);
}

TEST_F(PoolActionsTest, AnotherDevicesFileOpensThroughThePreviewByItsKind) {
  const auto media = mediaOfB();
  const fs::path cached = dir / "preview/Report.PDF";
  writeFile(cached, "cached");
  struct Case {
    const char* what;
    const char* item;
    bool withPreview;
    std::optional<bool> play;
    bool playFails;
    std::optional<QString> document;
    bool programStarts;
    QString message;
  };
  const std::vector<Case> cases = {
      {"video without a preview", "clip.mp4", false, std::nullopt, false, std::nullopt, true,
       SharedPoolController::kNoPlayer},
      {"video, the preview gives nothing", "clip.mp4", true, std::nullopt, false, std::nullopt, true,
       SharedPoolController::kNoPlayer},
      {"video, the preview refuses", "clip.mp4", true, false, false, std::nullopt, true,
       SharedPoolController::kNoPlayer},
      {"video, the preview fails", "clip.mp4", true, std::nullopt, true, std::nullopt, true, "预览窗口打不开"},
      {"video plays", "clip.mp4", true, true, false, std::nullopt, true, ""},
      {"document without a preview", "Report.PDF", false, std::nullopt, false, std::nullopt, true,
       SharedPoolController::kNoDocumentCopy},
      {"document without a copy", "Report.PDF", true, std::nullopt, false, std::nullopt, true,
       SharedPoolController::kNoDocumentCopy},
      {"document that no program opens", "Report.PDF", true, std::nullopt, false, text(cached), false,
       SharedPoolController::kNoApplication},
      {"document opened", "Report.PDF", true, std::nullopt, false, text(cached), true, ""},
      // The page shows another device's images itself, or offers their download: here, the
      // runner says where to go.
      {"image without the page's viewer", "photo.jpg", true, true, false, text(cached), true,
       SharedPoolController::kNoImagePreview},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pool->setActionServices({platform.get(), nullptr, c.withPreview ? &preview : nullptr});
    preview.playAnswer = c.play;
    preview.failPlay = c.playFails;
    preview.documentCopy = c.document;
    programStarts = c.programStarts;
    preview.played.clear();
    preview.documents.clear();
    launched.clear();
    awaitTask(pool->action([]() -> QCoro::Task<QString> { co_return QStringLiteral("before"); }));
    awaitTask(pool->enter(named(media, c.item)));
    EXPECT_EQ(pool->message(), c.message);
    const bool playback = QString::fromUtf8(c.item).endsWith(".mp4");
    const bool document = QString::fromUtf8(c.item).endsWith(".PDF");
    EXPECT_EQ(preview.played.size(), c.withPreview && playback ? 1u : 0u);
    EXPECT_EQ(preview.documents.size(), c.withPreview && document ? 1u : 0u);
    EXPECT_EQ(launched, (c.document && document ? std::vector<QString>{*c.document} : std::vector<QString>{}));
    EXPECT_TRUE(pool->path().empty());  // a file is not walked into
  }

  // The preview window's download request runs the pool's download and open.
  const SharedPoolItem clip = named(media, "clip.mp4");
  relay(clip);
  pool->setActionServices({platform.get(), nullptr, &preview});
  preview.playAnswer = true;
  EXPECT_TRUE(awaitTask(pool->playRemote(clip)));
  ASSERT_TRUE(preview.downloadRequest);
  awaitTask(preview.downloadRequest());
  EXPECT_EQ(pool->message(), "已下载并打开「clip.mp4」");
  EXPECT_EQ(readFile(downloads / "clip.mp4"), "video bytes");
  // Once the pool is gone, the window's requests do nothing.
  pool.reset();
  awaitTask(preview.downloadRequest());
  awaitTask(preview.saveRequest());
  EXPECT_FALSE(fs::exists(downloads / "clip (1).mp4"));
}

TEST_F(PoolActionsTest, ThisComputersItemsOpenAndShowOnlyWhileTheirShareExists) {
  const auto photos = photosOfA();
  const SharedPoolItem beach = named(photos, "Beach.JPG");
  const SharedPoolItem trip = named(photos, "trip");
  const SharedPoolItem todo = named(lane(true).items, "todo.txt");
  const SharedPoolItem photosRoot = named(lane(true).items, "Photos");
  const std::string real = fs::canonical(dir / "a").string();

  awaitTask(pool->action([]() -> QCoro::Task<QString> { co_return QStringLiteral("kept"); }));
  awaitTask(pool->enter(beach));
  awaitTask(pool->enter(todo));
  EXPECT_EQ(launched, (std::vector<QString>{QString::fromStdString(real + "/Photos/Beach.JPG"), todo.share->path}));
  EXPECT_EQ(pool->message(), "kept");  // no runner for this computer's files

  awaitTask(pool->revealLocal(beach));
  awaitTask(pool->revealLocal(trip));
  awaitTask(pool->revealLocal(todo));
  EXPECT_EQ(shown, (std::vector<QString>{QString::fromStdString(real + "/Photos/Beach.JPG"),
                                         QString::fromStdString(real + "/Photos/trip"), todo.share->path}));
  awaitTask(pool->revealLocal(photosRoot));
  EXPECT_EQ(a->revealed, std::vector<QString>{photosRoot.share->path});  // the catalogue opens it

  // Another device's item, a file that is gone, a share that was removed: nothing.
  shown.clear();
  launched.clear();
  a->revealed.clear();
  awaitTask(pool->revealLocal(named(mediaOfB(), "Report.PDF")));
  // No program takes the file: it says so.
  programStarts = false;
  awaitTask(pool->enter(todo));
  EXPECT_EQ(pool->message(), SharedPoolController::kNoApplication);
  launched.clear();
  programStarts = true;
  fs::remove(dir / "a/Photos/Beach.JPG");
  awaitTask(pool->enter(beach));
  EXPECT_EQ(pool->message(), SharedPoolController::kLocalFileGone) << "a file that is gone says so";
  awaitTask(pool->revealLocal(beach));
  awaitTask(a->coordinator->removeFolder(a->named("Photos")));
  writeFile(dir / "a/Photos/Beach.JPG", "back");
  for (const SharedPoolItem& item : {beach, trip, photosRoot}) awaitTask(pool->revealLocal(item));
  EXPECT_TRUE(shown.empty());
  EXPECT_TRUE(launched.empty());
  EXPECT_TRUE(a->revealed.empty());
}

TEST_F(PoolActionsTest, CopiesAndNewSharesRefreshThePoolAndSendsDoNot) {
  const auto photos = photosOfA();
  const ShareCopyTarget intoTrip = *named(photos, "trip").destination();
  const SharedPoolItem beach = named(photos, "Beach.JPG");
  const RemoteComputerFileDevice deviceB = lane(false).device;
  writeFile(dir / "outside/dropped.txt", "dropped");
  const QString dropped = text(dir / "outside/dropped.txt");
  struct Case {
    const char* what;
    std::function<QCoro::Task<void>()> run;
    QString message;
    bool refreshes;
  };
  const std::vector<Case> cases = {
      {"a copy", [&] { return pool->copyTo(beach, intoTrip); }, "已复制「Beach.JPG」到「Photos」", true},
      {"a copy that fails",
       [&] {
         pool->setPolicy(RemoteTransferConflictPolicy::ask);
         return pool->copyTo(beach, intoTrip);
       },
       "目标已有同名文件", true},
      {"dropped paths copied", [&] { return pool->applyPaths({dropped}, intoTrip); }, "已复制 1 项到「Photos」", true},
      {"a send", [&] { return pool->copyToInbox(beach, DeviceInboxTarget{deviceB}); }, "请选择其他电脑的接收目录",
       false},
      {"dropped paths sent", [&] { return pool->pathsToInbox({dropped}, DeviceInboxTarget{deviceB}); },
       "发送未完成，请查看传输活动", false},
      {"dropped paths shared", [&] { return pool->applyPaths({dropped}); }, "before", true},
      {"unshared", [&] { return pool->unshare(a->named("dropped.txt")); }, "before", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    awaitTask(pool->action([]() -> QCoro::Task<QString> { co_return QStringLiteral("before"); }));
    const int calls = gateway->sharedCalls;
    awaitTask(c.run());
    EXPECT_EQ(pool->message(), c.message);
    EXPECT_EQ(gateway->sharedCalls, calls + (c.refreshes ? 1 : 0));
    EXPECT_FALSE(pool->loading());  // silent
  }
  EXPECT_EQ(readFile(dir / "a/Photos/trip/Beach.JPG"), "beach");
  EXPECT_EQ(readFile(dir / "a/Photos/trip/dropped.txt"), "dropped");
  EXPECT_EQ(a->coordinator->folders().size(), 2u);  // shared, then unshared
  EXPECT_TRUE(fs::exists(dir / "outside/dropped.txt"));
}

TEST_F(PoolActionsTest, ExportsEndWrittenCancelledOrFailedAndOnlyThoseFromThisComputerRefresh) {
  const std::unique_ptr<SharedExportSource> source = test_pool::exportSourceOf(*a);
  SharedPoolExport exporter(
      [] { return QStringLiteral("scope-a"); }, *source, []() -> std::shared_ptr<SharedDeleteApi> { return nullptr; },
      exportDownload(),
      [this](SharedFolder share, QString relative) { return a->coordinator->entryMoved(share, relative); });
  pool->setActionServices({platform.get(), &exporter, &preview});
  const SharedPoolItem beach = named(photosOfA(), "Beach.JPG");
  const SharedPoolItem notes = named(entriesOf(named(photosOfA(), "trip")), "Notes.txt");
  const SharedPoolItem report = named(mediaOfB(), "Report.PDF");
  relay(report);
  const fs::path out = dir / "out";
  fs::create_directories(out);
  struct Case {
    const char* what;
    SharedPoolItem item;
    SharedExportAction action;
    bool cancelled;
    SharedExportResult result;
    QString message;
    bool refreshes;
  };
  const std::vector<Case> cases = {
      {"a copy from here", beach, SharedExportAction::copy, false, SharedExportResult::written, "已复制「Beach.JPG」",
       true},
      {"a copy from another computer", report, SharedExportAction::copy, false, SharedExportResult::written,
       "已复制「Report.PDF」", false},
      {"a move from here", notes, SharedExportAction::move, false, SharedExportResult::written, "已移动「Notes.txt」",
       true},
      {"cancelled", beach, SharedExportAction::copy, true, SharedExportResult::cancelled,
       SharedPoolController::kCancelled, false},
      {"the name is taken", beach, SharedExportAction::copy, false, SharedExportResult::failed,
       "目标已有同名文件或文件夹", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    awaitTask(pool->action([]() -> QCoro::Task<QString> { co_return QStringLiteral("before"); }));
    const std::optional<SharedExportTarget> target =
        SharedExportTarget::inspect(text(out / c.item.name().toStdString()));
    ASSERT_TRUE(target);
    auto cancel = std::make_shared<RemoteFileCancellation>();
    if (c.cancelled) cancel->cancel();
    const int calls = gateway->sharedCalls;
    EXPECT_EQ(awaitTask(pool->exportItem(c.item, *target, cancel, MoveDisposition::permanent, c.item.name(), c.action)),
              c.result);
    EXPECT_EQ(pool->message(), c.message);
    EXPECT_EQ(gateway->sharedCalls, calls + (c.refreshes ? 1 : 0));
  }
  EXPECT_EQ(readFile(out / "Beach.JPG"), "beach");
  EXPECT_EQ(readFile(out / "Report.PDF"), "report bytes");
  EXPECT_EQ(readFile(out / "Notes.txt"), "notes");
  EXPECT_FALSE(fs::exists(dir / "a/Photos/trip/Notes.txt"));
  EXPECT_EQ(readFile(dir / "a/Photos/Beach.JPG"), "beach");
  // Without the pool export there is nothing to write with.
  pool->setActionServices({platform.get(), nullptr, &preview});
  const auto target = SharedExportTarget::inspect(text(out / "other.JPG"));
  ASSERT_TRUE(target);
  EXPECT_EQ(
      awaitTask(pool->exportItem(beach, *target, std::make_shared<RemoteFileCancellation>(), MoveDisposition::permanent,
                                 QStringLiteral("other.JPG"), SharedExportAction::copy)),
      SharedExportResult::failed);
  EXPECT_FALSE(fs::exists(out / "other.JPG"));
}

// B's report is copied into A's share through the relay, which the test holds until the page
// was closed and shown again, or until the pool is gone.
TEST_F(PoolActionsTest, ACopyThatEndsAfterThePageClosedOrThePoolWentShowsNothing) {
  const SharedPoolItem report = named(mediaOfB(), "Report.PDF");
  const ShareCopyTarget intoPhotos = *named(lane(true).items, "Photos").destination();
  relay(report, Relay::Readiness::onCommand);
  const auto held = [&](std::int64_t after) {
    EXPECT_TRUE(spinUntil([&] { return standIn.lastFileRequest().value_or(0) > after; }));
    const std::int64_t id = standIn.lastFileRequest().value_or(0);
    // The relay's wait holds its time limit and its first poll.
    EXPECT_TRUE(spinUntil([&] { return relayClock.pendingDelays().size() >= 2; }));
    return id;
  };
  const auto release = [&](std::int64_t id) {
    standIn.readyFileRequest(id, false);
    relayClock.advance(std::chrono::milliseconds(1'000));
  };

  auto copying = inBackground(ended(pool->copyTo(report, intoPhotos)));
  const std::int64_t first = held(0);
  pool->close();
  openPool();
  EXPECT_EQ(transfers->queue().batches().size(), 1u);  // closing the page cancels nothing
  release(first);
  ASSERT_TRUE(spinUntil([&] { return copying->done; }));
  EXPECT_FALSE(copying->failure);
  EXPECT_EQ(pool->message(), "");
  EXPECT_EQ(readFile(dir / "a/Photos/Report.PDF"), "report bytes");

  copying = inBackground(ended(pool->copyTo(report, intoPhotos)));
  const std::int64_t second = held(first);
  pool.reset();
  release(second);
  ASSERT_TRUE(spinUntil([&] { return copying->done; }));
  EXPECT_FALSE(copying->failure);
  EXPECT_EQ(readFile(dir / "a/Photos/Report (1).PDF"), "report bytes");
  EXPECT_TRUE(transfers->queue().batches().empty());
}

}  // namespace
}  // namespace velmora
