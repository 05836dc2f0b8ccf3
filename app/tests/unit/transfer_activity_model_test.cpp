// The transfer activity panel's view model: the rows' texts as tables, the filters over a real
// observer, retry and clear, the queue strip over a real queue, and the reveal notice on a
// hand-moved clock.
#include "presentation/transfers/transfer_activity_model.h"

#include <gtest/gtest.h>

#include "application/remote_files/remote_transfer_queue.h"
#include "core/clock.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing_support::spinUntil;

TransferObservation observation(std::function<void(TransferObservation&)> change) {
  TransferObservation t;
  t.id = QStringLiteral("t");
  t.fileName = QStringLiteral("album");
  t.phase = TransferPhase::transferring;
  change(t);
  return t;
}

TEST(TransferActivityRowTest, RunningRowsShowProgressSizeAndRate) {
  struct Case {
    const char* what;
    TransferObservation transfer;
    std::optional<TransferPath> route;
    QString status;
    QString size;
    QString rate;
    double fraction;  // -1: none
  };
  const std::vector<Case> cases = {
      {"folder with all bytes, not yet committed", observation([](TransferObservation& t) {
         t.totalBytes = 2048;
         t.transferredBytes = 2048;
         t.totalFiles = 3;
         t.files = 3;
         t.role = TransferRole::download;
         t.bytesPerSecond = 1536;
       }),
       TransferPath::p2p, "主动下载 · P2P 直连 · 传输中", "2.0 KB / 2.0 KB · 3/3 个文件 · 99%", "1.5 KB/s", 0.99},
      {"size not known yet, files counted", observation([](TransferObservation& t) {
         t.totalFiles = 4;
         t.files = 1;
         t.direction = TransferDirection::incoming;
       }),
       TransferPath::lan, "接收上传 · 局域网直连 · 传输中", "0 B / 等待文件大小 · 1/4 个文件 · 25%", "", 0.25},
      {"road not known yet, no rate, no name", observation([](TransferObservation& t) {
         t.fileName.clear();
         t.phase = TransferPhase::connecting;
         t.role = TransferRole::upload;
       }),
       std::nullopt, "主动发送 · 连接中 · 连接中", "0 B / 等待文件大小", "", -1},
      {"halves round away from zero; peer and LAN address shown", observation([](TransferObservation& t) {
         t.totalBytes = 8;
         t.transferredBytes = 1;
         t.files = 2;
         t.peerName = QStringLiteral("书房电脑");
         t.lanEndpoint = QStringLiteral("192.168.1.9");
         t.role = TransferRole::provide;
       }),
       TransferPath::lan, "提供文件 · 局域网直连 · 书房电脑 · 192.168.1.9 · 传输中", "1 B / 8 B · 2 个文件 · 13%", "",
       0.125},
      {"more bytes than the total are clamped", observation([](TransferObservation& t) {
         t.totalBytes = 10;
         t.transferredBytes = 15;
         t.lanEndpoint = QStringLiteral("10.0.0.2");
       }),
       TransferPath::cloud, "提供文件 · 云中转 · 传输中", "15 B / 10 B · 100%", "", 1.0},
  };
  for (const Case& c : cases) {
    const TransferActivityRow row = transferActivityRow(c.transfer, c.route, true);
    EXPECT_EQ(row.statusLine, c.status) << c.what;
    EXPECT_EQ(row.sizeLine, c.size) << c.what;
    EXPECT_EQ(row.rateLine, c.rate) << c.what;
    EXPECT_EQ(row.fraction.value_or(-1), c.fraction) << c.what;
    EXPECT_EQ(row.statusColor, QStringLiteral("onSurfaceVariant")) << c.what;
  }
  const TransferActivityRow unnamed = transferActivityRow(cases[2].transfer, std::nullopt, true);
  EXPECT_EQ(unnamed.title, QStringLiteral("电脑文件"));
  EXPECT_EQ(unnamed.statusAccessible, QStringLiteral("传输状态：连接中，连接中"));
}

TEST(TransferActivityRowTest, FinishedRowsShowTheirOutcome) {
  const auto finished = [](TransferPhase phase, QString message, bool retry, std::optional<QString> path) {
    return observation([=](TransferObservation& t) {
      t.phase = phase;
      t.message = message;
      t.canRetry = retry;
      t.localPath = path;
      t.transferredBytes = 3 * 1024 * 1024;
      t.lanEndpoint = QStringLiteral("192.168.1.9");
      t.lanFallback = QStringLiteral("局域网目录流已中断");
      t.finishedAt = QDateTime::fromSecsSinceEpoch(1);
    });
  };
  struct Case {
    TransferObservation transfer;
    QString outcome, icon, color;
    bool retry, reveal;
  };
  const std::vector<Case> cases = {
      {finished(TransferPhase::ready, {}, false, QStringLiteral("/d/album")), "3.0 MB", "success", "success", false,
       true},
      {finished(TransferPhase::ready, {}, false, std::nullopt), "3.0 MB", "success", "success", false, false},
      {finished(TransferPhase::failed, QStringLiteral("文件夹未完整下载"), true, std::nullopt), "文件夹未完整下载",
       "error", "error", true, false},
      {finished(TransferPhase::cancelled, {}, true, QStringLiteral("/d/x")), "3.0 MB", "removeCircle",
       "onSurfaceVariant", true, false},
  };
  for (const Case& c : cases) {
    const TransferActivityRow row = transferActivityRow(c.transfer, TransferPath::p2p, false);
    EXPECT_EQ(row.outcomeLine, c.outcome);
    EXPECT_EQ(row.statusIcon, c.icon);
    EXPECT_EQ(row.statusColor, c.color);
    EXPECT_EQ(row.canRetry, c.retry);
    EXPECT_EQ(row.canReveal, c.reveal);
    EXPECT_EQ(row.fallbackLine, QStringLiteral("局域网 192.168.1.9 · 局域网目录流已中断"));
    EXPECT_TRUE(row.sizeLine.isEmpty());
  }
}

class TransferActivityModelTest : public ::testing::Test {
 protected:
  std::vector<QString> ids() const {
    std::vector<QString> list;
    for (const auto& row : model.rows()) list.push_back(row.id);
    return list;
  }

  ManualClock clock;
  TransferObserver observer{&clock};
  RemoteTransferQueue queue;
  std::vector<QString> revealed;
  bool revealWorks = true;
  TransferActivityModel model{&observer, &queue,
                              [this](const TransferObservation& transfer) {
                                revealed.push_back(transfer.localPath.value_or(QString()));
                                return revealWorks;
                              },
                              &clock};
};

TEST_F(TransferActivityModelTest, NothingYetShowsTheHeaderAloneWithAHiddenQueue) {
  EXPECT_TRUE(model.rows().empty());
  EXPECT_FALSE(model.canClear());
  EXPECT_FALSE(model.strip().visible);
  EXPECT_EQ(model.filter(), QStringLiteral("all"));
  EXPECT_EQ(model.filters().size(), 4);
  EXPECT_EQ(model.revealLabel(), QStringLiteral("在文件管理器中显示"));
}

TEST_F(TransferActivityModelTest, FiltersPickRowsAndRetryBringsAFinishedTransferBack) {
  int restarted = 0;
  std::function<void()> restart;
  restart = [&] {
    ++restarted;
    observer.start("c.bin", [] {}, TransferPath::lan, "c", {.onRetry = restart});
  };
  observer.start(
      "a.bin", [] {}, TransferPath::lan, "a");
  observer.start(
      "b.bin", [] {}, TransferPath::lan, "b");
  observer.start("c.bin", [] {}, TransferPath::lan, "c", {.onRetry = restart});
  observer.start(
      "d.bin", [] {}, TransferPath::lan, "d");
  observer.finish("b");
  observer.fail("c", QStringLiteral("局域网连接中断"));
  observer.cancel("d", QStringLiteral("已取消"));
  EXPECT_EQ(ids(), (std::vector<QString>{"a", "d", "c", "b"}));  // running, then newest first
  model.setFilter("active");
  EXPECT_EQ(ids(), std::vector<QString>{"a"});
  EXPECT_TRUE(model.canClear());  // the history is not empty, though it is not shown
  model.setFilter("completed");
  EXPECT_EQ(ids(), std::vector<QString>{"b"});
  model.setFilter("unusual");
  EXPECT_EQ(ids(), (std::vector<QString>{"d", "c"}));
  ASSERT_TRUE(model.rows()[1].canRetry);

  model.retry("c");
  EXPECT_EQ(restarted, 1);
  EXPECT_EQ(ids(), std::vector<QString>{"d"});
  model.setFilter("active");
  EXPECT_EQ(ids(), (std::vector<QString>{"a", "c"}));

  model.setFilter("all");
  model.clearHistory();
  EXPECT_EQ(ids(), (std::vector<QString>{"a", "c"}));
  EXPECT_FALSE(model.canClear());
}

TEST_F(TransferActivityModelTest, TheQueueStripCountsWhatWaitsAndNamesItsBatches) {
  Completer<void> gate;
  std::function<QCoro::Task<int>(std::shared_ptr<RemoteFileCancellation>, RemoteTransferQueue::ItemRunner)> body =
      [gate](std::shared_ptr<RemoteFileCancellation>, RemoteTransferQueue::ItemRunner) -> QCoro::Task<int> {
    Completer<void> wait = gate;
    co_await wait;
    co_return 0;
  };
  int changes = 0;
  QObject::connect(&model, &TransferActivityModel::changed, [&] { ++changes; });
  auto running = queue.batch<int>(QStringLiteral("假期照片"), body);
  EXPECT_GT(changes, 0);
  const TransferQueueStrip strip = model.strip();
  EXPECT_TRUE(strip.visible);
  EXPECT_EQ(strip.header, QStringLiteral("传输队列 · 0 个等待"));
  EXPECT_EQ(strip.batches, std::vector<QString>{QStringLiteral("假期照片 · 正在准备")});
  model.cancelBatch(0);
  gate.complete();
  ASSERT_TRUE(spinUntil([&] { return !model.strip().visible; }));
}

TEST_F(TransferActivityModelTest, AFileThatCannotBeShownLeavesANoticeForFourSeconds) {
  observer.start(
      "a.bin", [] {}, TransferPath::lan, "a");
  observer.finish("a", std::nullopt, QStringLiteral("/downloads/a.bin"));
  model.reveal("a");
  EXPECT_EQ(revealed, std::vector<QString>{"/downloads/a.bin"});
  EXPECT_TRUE(model.notice().isEmpty());

  revealWorks = false;
  model.reveal("a");
  EXPECT_EQ(model.notice(), QStringLiteral("无法定位下载文件，文件可能已移动或删除"));
  clock.advance(3'999ms);
  EXPECT_FALSE(model.notice().isEmpty());
  clock.advance(1ms);
  EXPECT_TRUE(model.notice().isEmpty());
  model.reveal("gone");  // no such transfer: nothing to show either
  EXPECT_FALSE(model.notice().isEmpty());
  EXPECT_EQ(revealed.size(), 2u);
}

}  // namespace
}  // namespace velmora
