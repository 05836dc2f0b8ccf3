// The screen-picture controller over a real store on a temporary tree: which computers get
// pictures, the 32-picture bound, clearing with its 6-s status line on a manual clock, late
// results after a rebind, loads behind a running clearing, and teardown with work pending (the
// thread pool held so that reads and deletions stay in flight).
#include "application/remote_desktop/desktop_preview_controller.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "core/clock.h"
#include "data/remote_desktop/desktop_preview_thumbnail_store.h"
#include "data/storage/user_cache_folder.h"
#include "qt_test_support.h"
#include "tests/support/background_task.h"
#include "tests/support/busy_pool.h"
#include "tests/support/png_chunks.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::BusyPool;
using test_support::inBackground;
using testing_support::awaitTask;
using testing_support::pngPicture;
using testing_support::spinUntil;
using testing_support::TempDir;
using testing_support::writeFile;

const QString kBoundAccount = QStringLiteral("prod:user-1:device-1");
const QString kNextAccount = QStringLiteral("prod:user-2:device-1");

DesktopRemoteComputer computer(std::int64_t id, bool ready = true, bool offline = false, bool waiting = false) {
  DesktopRemoteComputer c;
  c.id = id;
  c.name = "computer " + std::to_string(id);
  c.remoteReady = ready;
  c.offline = offline;
  c.waitingForLogin = waiting;
  return c;
}

std::vector<DesktopRemoteComputer> computers(std::int64_t from, std::int64_t to) {
  std::vector<DesktopRemoteComputer> list;
  for (std::int64_t id = from; id <= to; ++id) list.push_back(computer(id));
  return list;
}

// A task left running while the test moves the other side; `done` once it ended.
std::shared_ptr<test_support::Running<bool>> inFlight(QCoro::Task<void> task) {
  return inBackground([](QCoro::Task<void> t) -> QCoro::Task<bool> {
    co_await t;
    co_return true;
  }(std::move(task)));
}

// The real store, counting the reads and those begun while a clearing was running.
class WatchedStore : public DesktopPreviewThumbnailStore {
 public:
  using DesktopPreviewThumbnailStore::DesktopPreviewThumbnailStore;
  QCoro::Task<std::optional<QByteArray>> read(QString scopeKey, std::int64_t computerId) const override {
    ++reads;
    if (clearing > 0) ++readsWhileClearing;
    return DesktopPreviewThumbnailStore::read(std::move(scopeKey), computerId);
  }
  QCoro::Task<void> clear(QString scopeKey, std::optional<std::int64_t> computerId) const override {
    ++clearing;
    struct Ended {
      int& count;
      ~Ended() { --count; }
    } ended{clearing};
    co_await DesktopPreviewThumbnailStore::clear(std::move(scopeKey), computerId);
  }
  mutable int reads = 0;
  mutable int clearing = 0;
  mutable int readsWhileClearing = 0;
};

// A viewer window that is never asked for anything.
class StillWindow : public DesktopRemoteWindow {
 public:
  QCoro::Task<void> firstFrame() override { co_return; }
  QCoro::Task<std::optional<DesktopRemoteFailure>> exited() override { co_return std::nullopt; }
  QCoro::Task<void> close() override { co_return; }
  DesktopRemoteFailure onHostEncoderFailure() const override { return DesktopRemoteFailure("none"); }
};

class DesktopPreviewControllerTest : public ::testing::Test {
 protected:
  DesktopPreviewControllerTest() {
    controller->bind(kBoundAccount);
    QObject::connect(controller.get(), &DesktopPreviewController::changed, [this] { ++changes; });
  }
  fs::path file(std::int64_t id, const QString& scope = kBoundAccount) const {
    return store->base() / accountFolderName(scope) / (std::to_string(id) + ".png");
  }
  QByteArray put(std::int64_t id, const QString& scope = kBoundAccount) const {
    const std::string bytes = pngPicture(8 + static_cast<int>(id % 600), 8, static_cast<int>(id));
    writeFile(file(id, scope), bytes);
    return QByteArray::fromStdString(bytes);
  }
  std::string message() const { return controller->message().toStdString(); }

  TempDir dir;
  std::shared_ptr<WatchedStore> store = std::make_shared<WatchedStore>(dir / "OrvaneAssistant/device-previews");
  ManualClock clock;
  std::vector<QByteArray> forgotten;
  std::unique_ptr<DesktopPreviewController> controller = std::make_unique<DesktopPreviewController>(
      store, clock, [this](const QByteArray& bytes) { forgotten.push_back(bytes); });
  int changes = 0;
};

TEST_F(DesktopPreviewControllerTest, LoadsThePicturesOfControllableComputersOnly) {
  const QByteArray one = put(1);
  for (std::int64_t id : {2, 3, 4}) put(id);
  awaitTask(controller->load(
      {computer(1), computer(2, true, true), computer(3, true, false, true), computer(4, false), computer(5)}));
  EXPECT_EQ(controller->pictureFor(1), one);
  for (std::int64_t id : {2, 3, 4, 5}) EXPECT_FALSE(controller->pictureFor(id)) << id;
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(controller->loading(1) || controller->loading(5));
  EXPECT_EQ(store->reads, 2);  // 1 and 5; the others are not controllable
  // A held picture is not read again: its file may go without the screen losing it.
  fs::remove(file(1));
  awaitTask(controller->load({computer(1)}));
  EXPECT_EQ(controller->pictureFor(1), one);
  EXPECT_EQ(store->reads, 2);

  // Signed out, or without a store, nothing is read.
  controller->bind(QString());
  EXPECT_EQ(controller->pictureCount(), 0u);
  EXPECT_EQ(forgotten, std::vector<QByteArray>{one});
  awaitTask(controller->load({computer(2)}));
  DesktopPreviewController storeless(nullptr, clock);
  storeless.bind(kBoundAccount);
  awaitTask(storeless.load({computer(2)}));
  EXPECT_EQ(controller->pictureCount() + storeless.pictureCount(), 0u);
}

TEST_F(DesktopPreviewControllerTest, TheThirtyThirdPictureEvictsTheFirstLoaded) {
  std::vector<QByteArray> bytes(34);
  for (std::int64_t id = 1; id <= 33; ++id) bytes[id] = put(id);
  awaitTask(controller->load(computers(1, 33)));
  EXPECT_EQ(controller->pictureCount(), DesktopPreviewController::kMaxPictures);
  EXPECT_FALSE(controller->pictureFor(1));
  EXPECT_EQ(controller->pictureFor(2), bytes[2]);
  EXPECT_EQ(controller->pictureFor(33), bytes[33]);
  EXPECT_EQ(forgotten, std::vector<QByteArray>{bytes[1]});
}

TEST_F(DesktopPreviewControllerTest, ClearingReleasesDeletesAndShowsItsResultForSixSeconds) {
  const QByteArray seven = put(7);
  const QByteArray twelve = put(12);
  awaitTask(controller->load({computer(7), computer(12)}));
  ASSERT_EQ(controller->pictureCount(), 2u);

  // One computer's picture: the other stays, on screen and on disk.
  awaitTask(controller->clear(7));
  EXPECT_FALSE(fs::exists(file(7)));
  EXPECT_TRUE(fs::exists(file(12)));
  EXPECT_FALSE(controller->pictureFor(7));
  EXPECT_EQ(controller->pictureFor(12), twelve);
  EXPECT_EQ(forgotten, std::vector<QByteArray>{seven});
  EXPECT_EQ(message(), DesktopPreviewController::kClearedMessage);

  // From the settings: everything; the line lives 6 s, and a new clearing starts it again.
  clock.advance(3s);
  awaitTask(controller->clear());
  EXPECT_FALSE(fs::exists(file(12)));
  EXPECT_EQ(controller->pictureCount(), 0u);
  EXPECT_EQ(forgotten, (std::vector<QByteArray>{seven, twelve}));
  clock.advance(5999ms);
  EXPECT_EQ(message(), DesktopPreviewController::kClearedMessage);
  const int before = changes;
  clock.advance(1ms);
  EXPECT_EQ(message(), "");
  EXPECT_EQ(changes, before + 1);

  // Dismissed early, the timer goes with it; without a store a clearing succeeds at once.
  awaitTask(controller->clear());
  controller->dismissMessage();
  EXPECT_EQ(message(), "");
  EXPECT_TRUE(clock.pendingDelays().empty());
  DesktopPreviewController storeless(nullptr, clock);
  auto cleared = storeless.clear();
  EXPECT_EQ(storeless.message().toStdString(), DesktopPreviewController::kClearedMessage);
  awaitTask(std::move(cleared));
}

TEST_F(DesktopPreviewControllerTest, BindingAnotherAccountDropsAReadStillRunning) {
  put(1);
  const QByteArray theirs = put(1, kNextAccount);
  auto running = [&] {
    BusyPool pool;
    auto load = inFlight(controller->load({computer(1)}));
    EXPECT_TRUE(controller->loading(1));
    controller->bind(kNextAccount);
    EXPECT_FALSE(controller->loading(1));
    return load;
  }();
  ASSERT_TRUE(spinUntil([&] { return running->done; }));
  EXPECT_FALSE(controller->pictureFor(1));
  EXPECT_FALSE(controller->loading(1));
  // The new account's own picture loads as usual.
  awaitTask(controller->load({computer(1)}));
  EXPECT_EQ(controller->pictureFor(1), theirs);
}

TEST_F(DesktopPreviewControllerTest, ALoadWaitsForTheClearingBeforeIt) {
  put(7);
  std::shared_ptr<test_support::Running<bool>> load;
  {
    BusyPool pool;
    detach(controller->clear());
    load = inFlight(controller->load({computer(7)}));
    EXPECT_TRUE(controller->loading(7));
    EXPECT_EQ(store->reads, 0);
  }
  ASSERT_TRUE(spinUntil([&] { return load->done; }));
  EXPECT_FALSE(controller->pictureFor(7));
  EXPECT_EQ(store->reads, 1);
  EXPECT_EQ(store->readsWhileClearing, 0);
  EXPECT_FALSE(fs::exists(file(7)));
  EXPECT_EQ(message(), DesktopPreviewController::kClearedMessage);
}

TEST_F(DesktopPreviewControllerTest, DisposeWithAReadAndAClearingInFlightDropsTheirResults) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "controller destroyed" : "controller kept");
    auto victim = std::make_unique<DesktopPreviewController>(store, clock);
    victim->bind(kBoundAccount);
    put(1);
    put(2);
    std::shared_ptr<test_support::Running<bool>> load;
    {
      BusyPool pool;
      load = inFlight(victim->load({computer(1)}));
      detach(victim->clear(2));
      victim->dispose();
      if (destroy) victim.reset();
    }
    ASSERT_TRUE(spinUntil([&] { return load->done; }));
    EXPECT_FALSE(fs::exists(file(2)));  // the deletion itself still ran
    if (victim) {
      EXPECT_EQ(victim->pictureCount(), 0u);
      EXPECT_EQ(victim->message(), QString());
      EXPECT_TRUE(clock.pendingDelays().empty());
      awaitTask(victim->load({computer(1)}));
      EXPECT_EQ(victim->pictureCount(), 0u);
    }
  }
}

TEST_F(DesktopPreviewControllerTest, ASessionFrameMarksTheComputerUntilTheEventLoopTurns) {
  StillWindow window;
  controller->sessionFrame(computer(3, true, true), window);
  controller->sessionFrame(computer(4, false), window);
  EXPECT_FALSE(controller->capturing(3) || controller->capturing(4));
  controller->sessionFrame(computer(1), window);
  EXPECT_TRUE(controller->capturing(1));
  EXPECT_TRUE(spinUntil([&] { return !controller->capturing(1); }));
  // A rebind forgets the slot at once; nothing is stored either way.
  controller->sessionFrame(computer(2), window);
  controller->bind(kNextAccount);
  EXPECT_FALSE(controller->capturing(2));
  EXPECT_FALSE(fs::exists(store->base()));
}

}  // namespace
}  // namespace velmora
