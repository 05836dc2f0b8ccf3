// The pool page's thumbnail controller on a manual clock, with the real source and disk cache
// and a loopback stand-in for the remote loader: the quiet period, retries, the failure table,
// batches per group, clear and reset while work is under way.
#include "application/thumbnails/shared_thumbnail_controller.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "application/thumbnails/shared_thumbnail_source.h"
#include "common/temp_dir.h"
#include "core/async.h"
#include "data/thumbnails/shared_thumbnail_cache.h"
#include "qt_test_support.h"
#include "tests/support/jpeg_segments.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::awaitTask;
using testing_support::spinUntil;
using testing_support::TempDir;
using PoolItemPtr = std::shared_ptr<const ThumbnailPoolItem>;
using std::chrono::milliseconds;

const QByteArray kJpeg = QByteArray::fromStdString(testing_support::jpegBytes({testing_support::jpegFrame(40, 30)}));

// The remote loader of another issue's feature, on loopback: answers from a table, optionally
// held until released, and logs every batch.
class LoopbackRemoteLoader : public RemoteThumbnailLoader {
 public:
  QCoro::Task<std::vector<std::optional<QByteArray>>> load(std::vector<SharedThumbnailRequest> jobs,
                                                           std::shared_ptr<RemoteFileCancellation>) override {
    std::vector<QString> names;
    for (const auto& job : jobs) names.push_back(job.path());
    batches.push_back(names);
    for (const auto& n : names) log->push_back("R:" + n);
    if (gate) {
      Completer<> wait = *gate;
      co_await wait;
    }
    std::vector<std::optional<QByteArray>> out;
    for (const auto& n : names) out.push_back(failing.count(n) ? std::nullopt : std::optional<QByteArray>(kJpeg));
    co_return out;
  }
  void reset() override { ++resets; }

  std::vector<std::vector<QString>> batches;
  std::set<QString> failing;
  std::optional<Completer<>> gate;
  std::shared_ptr<std::vector<QString>> log;
  int resets = 0;
};

class SharedThumbnailControllerTest : public ::testing::Test {
 protected:
  SharedThumbnailControllerTest() {
    fs::create_directories(dir / "share");
    share.localId = "local-1";
    share.path = QString::fromStdString((dir / "share").string());
    remote.log = log;
    SensitiveLocations places;
    places.home = dir / "home";
    SharedThumbnailSource::Probes probes;
    probes.deviceId = [] { return QStringLiteral("this-device"); };
    probes.folders = [this] { return std::vector<SharedFolder>{share}; };
    probes.scopeKey = [this] { return account; };
    SharedThumbnailEncoder encoder = [this](fs::path file) -> QCoro::Task<std::optional<QByteArray>> {
      log->push_back("L:" + QString::fromStdString(file.filename().string()));
      std::optional<QByteArray> bytes = kJpeg;
      co_return bytes;
    };
    source = std::make_unique<SharedThumbnailSource>(cache, probes, encoder, SharedFileResolver(places));
    controller = std::make_unique<SharedThumbnailController>(*source, remote, cache, clock);
    QObject::connect(controller.get(), &SharedThumbnailController::changed, [this] { ++changes; });
  }
  ~SharedThumbnailControllerTest() override {
    if (remote.gate) remote.gate->complete();
    controller.reset();
  }
  PoolItemPtr local(const std::string& name) {
    testing_support::writeFile(dir / "share" / name, "bytes of " + name);
    auto item = std::make_shared<ThumbnailPoolItem>();
    item->key = QString::fromStdString("local:" + name);
    item->name = QString::fromStdString(name);
    item->share = share;
    item->folder = {share.localId, 0};
    ThumbnailPoolItem::File file;
    file.relativePath = QString::fromStdString(name);
    item->file = file;
    return item;
  }
  PoolItemPtr remoteItem(const QString& name, const QString& device = "dev-a", std::int64_t folder = 1) {
    auto item = std::make_shared<ThumbnailPoolItem>();
    item->key = "remote:" + device + ":" + name;
    item->name = name;
    item->device = ThumbnailPoolItem::Device{device, device == "dev-a" ? 11 : 12, "http://10.0.0.2:5000", true};
    item->folder = {"share-" + device, folder};
    ThumbnailPoolItem::File file;
    file.relativePath = name;
    file.modifiedAtMicros = 1'700'000'000'000'000;
    file.fileSize = 99;
    item->file = file;
    return item;
  }
  bool shows(const PoolItemPtr& item) { return controller->image(*item).has_value(); }
  // Lets the quiet period pass and waits until the load has run out of work.
  void settle() {
    clock.advance(milliseconds(150));
    ASSERT_TRUE(spinUntil([&] { return !controller->loading(); }));
  }

  TempDir dir;
  ManualClock clock;
  SharedThumbnailCache cache{dir / "cache"};
  SharedFolder share;
  QString account = QStringLiteral("prod:7:this-device");
  std::shared_ptr<std::vector<QString>> log = std::make_shared<std::vector<QString>>();
  LoopbackRemoteLoader remote;
  std::unique_ptr<SharedThumbnailSource> source;
  std::unique_ptr<SharedThumbnailController> controller;
  int changes = 0;
};

TEST_F(SharedThumbnailControllerTest, LoadsAfterTheVisibleSetStaysQuietFor150Ms) {
  const PoolItemPtr a = local("a.jpg");
  const PoolItemPtr b = local("b.jpg");
  controller->show({a});
  EXPECT_EQ(clock.pendingDelays(), std::vector<milliseconds>{milliseconds(150)});
  clock.advance(milliseconds(100));
  controller->show({a});  // the same set: nothing restarts
  EXPECT_EQ(clock.pendingDelays(), std::vector<milliseconds>{milliseconds(50)});
  clock.advance(milliseconds(49));
  EXPECT_FALSE(controller->loading());
  clock.advance(milliseconds(1));
  ASSERT_TRUE(spinUntil([&] { return shows(a); }));
  controller->show({b, a});
  EXPECT_EQ(clock.pendingDelays(), std::vector<milliseconds>{milliseconds(150)});
  settle();
  EXPECT_TRUE(shows(b));
  EXPECT_EQ(*log, (std::vector<QString>{"L:a.jpg", "L:b.jpg"}));
}

TEST_F(SharedThumbnailControllerTest, ANewSetCancelsTheRunningLoadAndStartsAgain) {
  remote.gate = Completer<>();
  const PoolItemPtr one = remoteItem("one.jpg");
  const PoolItemPtr two = remoteItem("two.jpg");
  controller->show({one});
  clock.advance(milliseconds(150));
  ASSERT_TRUE(spinUntil([&] { return remote.batches.size() == 1; }));
  controller->show({two});
  remote.gate->complete();
  remote.gate.reset();
  ASSERT_TRUE(spinUntil([&] { return !controller->loading(); }));
  EXPECT_FALSE(shows(one));  // the cancelled batch lands nowhere
  EXPECT_EQ(clock.pendingDelays(), std::vector<milliseconds>{milliseconds(150)});
  settle();
  EXPECT_TRUE(shows(two));
  EXPECT_EQ(remote.batches, (std::vector<std::vector<QString>>{{"one.jpg"}, {"two.jpg"}}));
}

TEST_F(SharedThumbnailControllerTest, AFailureWaits30SecondsAcrossBatches) {
  remote.failing = {"bad.jpg"};
  const PoolItemPtr bad = remoteItem("bad.jpg");
  const PoolItemPtr good = remoteItem("good.jpg");
  controller->show({bad});
  settle();
  EXPECT_EQ(controller->retryEntries(), 1u);
  controller->show({bad, good});
  settle();
  clock.advance(std::chrono::seconds(29));
  controller->show({good});
  controller->show({bad, good});
  settle();
  EXPECT_EQ(remote.batches, (std::vector<std::vector<QString>>{{"bad.jpg"}, {"good.jpg"}}));
  clock.advance(std::chrono::seconds(1));
  controller->show({bad});
  settle();
  EXPECT_EQ(remote.batches.back(), std::vector<QString>{"bad.jpg"});
  EXPECT_EQ(remote.batches.size(), 3u);
}

TEST_F(SharedThumbnailControllerTest, TheFailureTableKeepsThe1024Newest) {
  std::vector<PoolItemPtr> items;
  for (int i = 0; i < 1025; ++i) {
    const QString name = QStringLiteral("f%1.jpg").arg(i);
    remote.failing.insert(name);
    items.push_back(remoteItem(name));
  }
  controller->show(items);
  clock.advance(milliseconds(150));
  ASSERT_TRUE(spinUntil([&] { return !controller->loading(); }, 30000));
  EXPECT_EQ(remote.batches.size(), 257u);  // batches of four, one folder
  EXPECT_EQ(controller->retryEntries(), 1024u);
  // The oldest record is gone: f0 is tried again, and its new record pushes out f1's, which is
  // tried next; each only once in this load.
  controller->show({items[0], items[1]});
  settle();
  EXPECT_EQ(remote.batches.size(), 259u);
  EXPECT_EQ(remote.batches[257], std::vector<QString>{"f0.jpg"});
  EXPECT_EQ(remote.batches[258], std::vector<QString>{"f1.jpg"});
  EXPECT_EQ(controller->retryEntries(), 1024u);
}

TEST_F(SharedThumbnailControllerTest, BatchesOfFourPerGroupInScreenOrder) {
  controller->show({remoteItem("a1.jpg"), remoteItem("a2.jpg"), local("l1.jpg"), remoteItem("b1.jpg", "dev-b"),
                    local("l2.jpg"), local("l3.jpg"), local("l4.jpg"), local("l5.jpg"), remoteItem("a3.jpg"),
                    remoteItem("a4.jpg"), remoteItem("a5.jpg"), remoteItem("c1.jpg", "dev-a", 2)});
  settle();
  EXPECT_EQ(remote.batches, (std::vector<std::vector<QString>>{
                                {"a1.jpg", "a2.jpg", "a3.jpg", "a4.jpg"}, {"b1.jpg"}, {"a5.jpg"}, {"c1.jpg"}}));
  // Between the remote batches, the local files in two batches: four, then one.
  std::vector<QString> kinds;
  for (const QString& entry : *log) kinds.push_back(entry.left(1));
  EXPECT_EQ(kinds, (std::vector<QString>{"R", "R", "R", "R", "L", "L", "L", "L", "R", "L", "R", "R"}));
}

TEST_F(SharedThumbnailControllerTest, ScrollingOutDropsFromMemoryAndBackReadsTheDisk) {
  const PoolItemPtr item = remoteItem("a.jpg");
  controller->show({item});
  settle();
  ASSERT_TRUE(shows(item));
  const int before = changes;
  controller->show({});
  EXPECT_FALSE(shows(item));
  EXPECT_EQ(changes, before + 1);
  controller->show({item});
  settle();
  EXPECT_TRUE(shows(item));
  EXPECT_EQ(remote.batches.size(), 1u);  // from the disk cache
}

TEST_F(SharedThumbnailControllerTest, ClearDuringALoadEmptiesMemoryAndDiskAndLoadsAgain) {
  const PoolItemPtr done = local("done.jpg");
  controller->show({done});
  settle();
  ASSERT_TRUE(shows(done));
  const fs::path folder = dir / "cache" / SharedThumbnailCache::accountFolderName(account);
  ASSERT_TRUE(fs::exists(folder));
  remote.gate = Completer<>();
  const PoolItemPtr waiting = remoteItem("w.jpg");
  controller->show({done, waiting});
  clock.advance(milliseconds(150));
  ASSERT_TRUE(spinUntil([&] { return remote.batches.size() == 1; }));
  auto clearing = controller->clear();
  // The disk work runs on a worker thread: on a loaded machine it can be done before the clear
  // looks at it, and the clear then ends at once.
  EXPECT_TRUE(controller->clearing() || clearing.isReady());
  EXPECT_FALSE(shows(done));
  remote.gate->complete();
  remote.gate.reset();
  awaitTask(std::move(clearing));
  EXPECT_FALSE(controller->clearing());
  EXPECT_EQ(controller->message(), "已清除文件缩略图缓存");
  EXPECT_FALSE(fs::exists(folder));
  settle();
  EXPECT_TRUE(shows(done));
  EXPECT_TRUE(shows(waiting));
  EXPECT_EQ(remote.batches.size(), 2u);
}

TEST_F(SharedThumbnailControllerTest, ClearWithoutACacheFolderStillSaysCleared) {
  awaitTask(controller->clear());
  EXPECT_EQ(controller->message(), "已清除文件缩略图缓存");
}

TEST_F(SharedThumbnailControllerTest, AResetDropsABatchThatArrivesLate) {
  remote.gate = Completer<>();
  const PoolItemPtr item = remoteItem("late.jpg");
  controller->show({item});
  clock.advance(milliseconds(150));
  ASSERT_TRUE(spinUntil([&] { return remote.batches.size() == 1; }));
  controller->reset();
  EXPECT_EQ(remote.resets, 1);
  remote.gate->complete();
  remote.gate.reset();
  ASSERT_TRUE(spinUntil([&] { return !controller->loading(); }));
  EXPECT_FALSE(shows(item));
  EXPECT_TRUE(clock.pendingDelays().empty());
}

TEST_F(SharedThumbnailControllerTest, SignedOutNothingLoadsAndClearDoesNothing) {
  account.clear();
  controller->show({remoteItem("a.jpg"), local("b.jpg")});
  settle();
  EXPECT_TRUE(remote.batches.empty());
  EXPECT_TRUE(log->empty());
  awaitTask(controller->clear());
  EXPECT_TRUE(controller->message().isEmpty());
}

TEST_F(SharedThumbnailControllerTest, TeardownWithALoadUnderWayIsSafe) {
  remote.gate = Completer<>();
  controller->show({remoteItem("a.jpg")});
  clock.advance(milliseconds(150));
  ASSERT_TRUE(spinUntil([&] { return remote.batches.size() == 1; }));
  controller.reset();
  remote.gate->complete();
  remote.gate.reset();
  QCoreApplication::processEvents();
  EXPECT_TRUE(remote.batches.size() == 1);
}

}  // namespace
}  // namespace velmora
