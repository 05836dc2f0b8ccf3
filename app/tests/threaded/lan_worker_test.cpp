// Background workers: the message protocol between a worker thread and the UI thread (results,
// failures, cancellation at every stage, reads and writes, throttled progress), the cancellable
// pause, and a folder sent through the archive jobs into another folder.
#include "application/lan/lan_worker.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QThread>

#include "common/temp_dir.h"
#include "core/async.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing_support::awaitTask;
using testing_support::spinUntil;
namespace fs = std::filesystem;

using Progress = std::function<void(std::int64_t)>;
using SimpleBody = std::function<std::string(const RemoteFileCancellation&, const Progress&)>;

// Drives the task to its end and hands back its failure (null when it succeeded).
template <typename T>
std::exception_ptr failureOf(QCoro::Task<T> task) {
  try {
    awaitTask(std::move(task));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The failure's kind and message, for comparisons.
struct Outcome {
  std::string kind;
  std::string message;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << outcome.kind << ": " << outcome.message;
}

Outcome describe(const std::exception_ptr& failure) {
  if (!failure) return {"none", ""};
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteFileCancelled& error) {
    return {"cancelled", error.what()};
  } catch (const LanConnectionFailure& error) {
    return {"lan connection", error.what()};
  } catch (const SharedArchiveLimit& error) {
    return {"archive limit", error.what()};
  } catch (const SharedArchiveFailure& error) {
    return {"archive", error.what()};
  } catch (const RemoteApiFailure& error) {
    return {"api " + std::to_string(error.statusCode().value_or(0)), error.what()};
  } catch (const RemoteFileIntegrityFailure& error) {
    return {"integrity", error.what()};
  } catch (const RemoteFilesFailure& error) {
    return {"remote files", error.what()};
  } catch (const std::exception& error) {
    return {"other", error.what()};
  }
}

// Blocks a worker until its token is cancelled (or a generous time passed, so a broken
// cancellation fails the test instead of hanging it).
bool waitForCancel(const RemoteFileCancellation& token) {
  std::mutex mutex;
  std::condition_variable changed;
  CancellationListenerScope scope(token, [&] {
    std::lock_guard lock(mutex);
    changed.notify_all();
  });
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, 10s, [&] { return token.isCancelled(); });
}

// A stopwatch the test moves by hand; the worker reads it.
struct FakeStopwatch {
  std::shared_ptr<std::atomic<std::int64_t>> micros = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  std::function<std::chrono::microseconds()> now() const {
    return [m = micros] { return std::chrono::microseconds(m->load()); };
  }
  void set(std::chrono::microseconds at) const { micros->store(1'000'000 + at.count()); }
};

class LanWorkerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every worker a test started ends on its own.
    EXPECT_TRUE(spinUntil([] { return lanWorkersRunning() == 0; }));
  }
  std::shared_ptr<RemoteFileCancellation> token = std::make_shared<RemoteFileCancellation>();
};

TEST_F(LanWorkerTest, ACancelledJobFailsAtOnceAndStartsNoWorker) {
  token->cancel();
  std::atomic<bool> ran{false};
  SimpleBody body = [&](const RemoteFileCancellation&, const Progress&) {
    ran = true;
    return std::string("ran");
  };
  auto task = runLanWorker<std::string>(body, token);
  EXPECT_EQ(lanWorkersRunning(), 0);
  EXPECT_EQ(describe(failureOf(std::move(task))).kind, "cancelled");
  EXPECT_FALSE(ran);
}

TEST_F(LanWorkerTest, TheResultAndThrottledByteProgressReachTheUiThread) {
  FakeStopwatch stopwatch;
  std::vector<std::int64_t> received;
  std::vector<bool> onUiThread;
  LanWorkerOptions options;
  options.workerNow = stopwatch.now();
  options.onBytes = [&](std::int64_t bytes) {
    received.push_back(bytes);
    onUiThread.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
  };
  SimpleBody body = [stopwatch](const RemoteFileCancellation&, const Progress& progress) {
    progress(1);  // the first always goes
    stopwatch.set(100ms);
    progress(2);  // 100 ms after the last sent one
    stopwatch.set(150ms);
    progress(3);  // 150 ms after
    stopwatch.set(299ms);
    progress(4);
    stopwatch.set(300ms);
    progress(5);
    return std::string("done");
  };
  EXPECT_EQ(awaitTask(runLanWorker<std::string>(body, token, options)), "done");
  EXPECT_EQ(received, (std::vector<std::int64_t>{1, 3, 5}));
  EXPECT_EQ(onUiThread, (std::vector<bool>{true, true, true}));
}

TEST(LanWorkerThrottleTest, FirstCallPassesThenOnePer150Ms) {
  using Resolution = LanProgressThrottle::Resolution;
  struct Case {
    const char* name;
    Resolution resolution;
    std::vector<std::int64_t> callsAtMicros;
    std::vector<bool> admitted;
  };
  const std::vector<Case> cases = {
      {"µs: 100 ms apart drops the second", Resolution::microseconds, {0, 100'000, 150'000}, {true, false, true}},
      {"µs: 149.999 ms is too early", Resolution::microseconds, {0, 149'999, 150'000}, {true, false, true}},
      {"µs: counted from the last sent one",
       Resolution::microseconds,
       {0, 140'000, 200'000, 349'000, 350'001},
       {true, false, true, false, true}},
      {"µs: fractions count", Resolution::microseconds, {5'400, 155'900, 200'000, 305'000}, {true, true, false, false}},
      {"ms: a fraction below 150 ms is too early",
       Resolution::milliseconds,
       {0, 149'999, 150'000},
       {true, false, true}},
      {"ms: whole milliseconds count",
       Resolution::milliseconds,
       {5'400, 155'900, 200'000, 305'000},
       {true, true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t now = 0;
    LanProgressThrottle throttle([&] { return std::chrono::microseconds(now); }, c.resolution);
    std::vector<bool> admitted;
    for (auto at : c.callsAtMicros) {
      now = at;
      admitted.push_back(throttle.admit());
    }
    EXPECT_EQ(admitted, c.admitted);
  }
}

TEST_F(LanWorkerTest, ACancelBeforeTheControlAddressArrivesIsDeliveredWithIt) {
  std::atomic<bool> sawCancel{false};
  SimpleBody body = [&](const RemoteFileCancellation& cancellation, const Progress&) {
    sawCancel = waitForCancel(cancellation);
    return std::string("stopped");
  };
  auto task = runLanWorker<std::string>(body, token);
  token->cancel();  // the worker's address can only arrive through the event loop, later
  EXPECT_EQ(describe(failureOf(std::move(task))).kind, "cancelled");
  EXPECT_TRUE(sawCancel);
}

TEST_F(LanWorkerTest, AResultAfterCancellationCountsOnlyWhenAskedFor) {
  for (bool check : {true, false}) {
    SCOPED_TRACE(check ? "checked" : "not checked");
    auto cancellation = std::make_shared<RemoteFileCancellation>();
    std::atomic<bool> started{false};
    SimpleBody body = [&](const RemoteFileCancellation& worker, const Progress&) {
      started = true;
      waitForCancel(worker);
      return std::string("stored as Photos (2)");
    };
    LanWorkerOptions options;
    options.checkCancellationAfterResult = check;
    auto task = runLanWorker<std::string>(body, cancellation, options);
    ASSERT_TRUE(spinUntil([&] { return started.load(); }));
    cancellation->cancel();
    if (check) {
      EXPECT_EQ(describe(failureOf(std::move(task))).kind, "cancelled");
    } else {
      EXPECT_EQ(awaitTask(std::move(task)), "stored as Photos (2)");
    }
  }
}

TEST_F(LanWorkerTest, FailuresComeBackUnlessCancellationWon) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    bool cancel;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"expected failure",
       [] { throw RemoteApiFailure("对端返回 HTTP 409", 409); },
       false,
       {"api 409", "对端返回 HTTP 409"}},
      {"I/O error", [] { throw std::runtime_error("disk gone"); }, false, {"other", "disk gone"}},
      {"programming error",
       [] { throw std::logic_error("bug"); },
       false,
       {"remote files", "局域网传输进程已退出，请重试"}},
      {"not an exception", [] { throw 42; }, false, {"remote files", "局域网传输进程已退出，请重试"}},
      {"expected failure, cancelled",
       [] { throw RemoteFileIntegrityFailure("文件在传输中发生变化"); },
       true,
       {"cancelled", "已取消"}},
      {"programming error, cancelled", [] { throw std::out_of_range("bug"); }, true, {"cancelled", "已取消"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cancellation = std::make_shared<RemoteFileCancellation>();
    std::atomic<bool> started{false};
    const bool cancel = c.cancel;
    auto raise = c.raise;
    SimpleBody body = [&started, cancel, raise](const RemoteFileCancellation& worker, const Progress&) {
      started = true;
      if (cancel) waitForCancel(worker);
      raise();
      return std::string();
    };
    auto task = runLanWorker<std::string>(body, cancellation);
    if (c.cancel) {
      ASSERT_TRUE(spinUntil([&] { return started.load(); }));
      cancellation->cancel();
    }
    EXPECT_EQ(describe(failureOf(std::move(task))), c.expected);
  }
}

TEST_F(LanWorkerTest, AFailingProgressCallbackEndsTheJobAndStopsTheWorker) {
  std::atomic<bool> workerCancelled{false};
  LanWorkerOptions options;
  options.onBytes = [](std::int64_t) { throw RemoteFilesFailure("progress view gone"); };
  SimpleBody body = [&](const RemoteFileCancellation& worker, const Progress& progress) {
    progress(10);
    workerCancelled = waitForCancel(worker);
    return std::string("late");
  };
  EXPECT_EQ(describe(failureOf(runLanWorker<std::string>(body, token, options))),
            (Outcome{"remote files", "progress view gone"}));
  EXPECT_TRUE(spinUntil([&] { return workerCancelled.load(); }));
}

using StreamBody = std::function<std::string(ArchiveWorker&)>;

TEST_F(LanWorkerTest, AStreamingJobWithoutInputSeesAnEmptyStream) {
  StreamBody body = [](ArchiveWorker& worker) {
    std::string seen;
    seen += worker.nextInput() ? "chunk " : "end ";
    seen += worker.nextInput() ? "chunk " : "end ";
    std::span<const std::uint8_t> chunk;
    seen += worker.inputSource().next(chunk, worker.cancellation()) ? "chunk" : "end";
    return seen;
  };
  EXPECT_EQ(awaitTask(runArchiveWorkerJob<std::string>(body, token)), "end end end");
}

TEST_F(LanWorkerTest, InputChunksArriveInOrderAndInputFailuresReachTheWorker) {
  struct Case {
    const char* name;
    std::function<void()> failAtThirdPull;  // empty: the input ends there
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"clean end", {}, {"none", ""}},
      {"transfer failure passes unchanged",
       [] { throw RemoteFileIntegrityFailure("下载内容超过声明大小"); },
       {"integrity", "下载内容超过声明大小"}},
      {"a cancelled input stays a cancellation", [] { throw RemoteFileCancelled(); }, {"cancelled", "已取消"}},
      {"any other failure breaks the stream", [] { throw std::runtime_error("socket"); }, {"archive", "目录流已中断"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pulls = 0;
    LanWorkerOptions options;
    auto fail = c.failAtThirdPull;
    options.input = [&pulls, fail]() -> QCoro::Task<std::optional<QByteArray>> {
      ++pulls;
      if (pulls == 1) co_return QByteArray("ab");
      if (pulls == 2) co_return QByteArray("cde");
      if (fail) fail();
      co_return std::nullopt;
    };
    StreamBody body = [](ArchiveWorker& worker) {
      std::string all;
      while (auto chunk = worker.nextInput()) all.append(chunk->begin(), chunk->end());
      all += "|";
      if (worker.nextInput()) all += "more";  // the end stays the end
      return all;
    };
    auto task = runArchiveWorkerJob<std::string>(body, token, options);
    std::exception_ptr failure;
    std::string result;
    try {
      result = awaitTask(std::move(task));
    } catch (...) {
      failure = std::current_exception();
    }
    EXPECT_EQ(describe(failure), c.expected);
    if (!failure) {
      EXPECT_EQ(result, "abcde|");
    }
    EXPECT_EQ(pulls, 3) << "the input is not pulled again after its end or a failure";
  }
}

TEST_F(LanWorkerTest, WritesAreConsumedOneAtATimeOrBreakTheStream) {
  struct Case {
    const char* name;
    bool withOutput;
    bool outputFails;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"consumed", true, false, {"none", ""}},
      {"no output given", false, false, {"lan connection", "目录流已中断"}},
      {"output fails", true, true, {"lan connection", "目录流已中断"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<QByteArray> consumed;
    int inFlight = 0;
    int mostInFlight = 0;
    LanWorkerOptions options;
    if (c.withOutput) {
      const bool fails = c.outputFails;
      options.output = [&, fails](QByteArray bytes) -> QCoro::Task<void> {
        ++inFlight;
        mostInFlight = std::max(mostInFlight, inFlight);
        const RemoteFileCancellation never;
        co_await waitCancellable(never, 1ms);
        --inFlight;
        if (fails) throw RemoteFilesFailure("socket closed");
        consumed.push_back(bytes);
      };
    }
    StreamBody body = [](ArchiveWorker& worker) {
      for (std::uint8_t i = 0; i < 4; ++i) worker.output({i, i});
      return std::string("written");
    };
    std::exception_ptr failure;
    try {
      EXPECT_EQ(awaitTask(runArchiveWorkerJob<std::string>(body, token, options)), "written");
    } catch (...) {
      failure = std::current_exception();
    }
    EXPECT_EQ(describe(failure), c.expected);
    if (!failure) {
      EXPECT_EQ(consumed, (std::vector<QByteArray>{QByteArray("\0\0", 2), QByteArray("\1\1", 2), QByteArray("\2\2", 2),
                                                   QByteArray("\3\3", 2)}));
    }
    EXPECT_LE(mostInFlight, 1);
  }
}

TEST_F(LanWorkerTest, ACancelledWorkerWaitingOnReadEndsQuietlyAndOnWriteFailsCancelled) {
  for (bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "read" : "write");
    auto cancellation = std::make_shared<RemoteFileCancellation>();
    Completer<void> release;  // holds the app side's input or output until the test lets go
    bool appSideWaiting = false;
    LanWorkerOptions options;
    options.input = [&, release]() -> QCoro::Task<std::optional<QByteArray>> {
      appSideWaiting = true;
      co_await release;
      co_return QByteArray("late");
    };
    options.output = [&, release](QByteArray) -> QCoro::Task<void> {
      appSideWaiting = true;
      co_await release;
    };
    std::mutex mutex;
    std::string workerSaw;
    StreamBody body = [&, reading](ArchiveWorker& worker) {
      std::string saw;
      if (reading) {
        saw = worker.nextInput() ? "a chunk" : "a quiet end";
      } else {
        try {
          worker.output({1});
          saw = "consumed";
        } catch (const RemoteFileCancelled&) {
          saw = "cancelled";
        }
      }
      std::lock_guard lock(mutex);
      workerSaw = saw;
      return saw;
    };
    auto task = runArchiveWorkerJob<std::string>(body, cancellation, options);
    ASSERT_TRUE(spinUntil([&] { return appSideWaiting; }));
    cancellation->cancel();
    // The worker is released while the app side still waits for its input or output.
    EXPECT_TRUE(spinUntil([&] {
      std::lock_guard lock(mutex);
      return !workerSaw.empty();
    }));
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(workerSaw, reading ? "a quiet end" : "cancelled");
    }
    release.complete();
    EXPECT_EQ(describe(failureOf(std::move(task))).kind, "cancelled");
  }
}

TEST_F(LanWorkerTest, TotalsAndProgressReachTheirCallbacksUntilCancelled) {
  FakeStopwatch stopwatch;
  std::vector<std::pair<std::int64_t, std::int64_t>> totals, progress;
  LanWorkerOptions options;
  options.workerNow = stopwatch.now();
  options.onArchiveTotals = [&](std::int64_t files, std::int64_t bytes) { totals.emplace_back(files, bytes); };
  options.onArchiveProgress = [&](std::int64_t files, std::int64_t bytes) {
    progress.emplace_back(files, bytes);
    if (files == 3) token->cancel();
  };
  options.checkCancellationAfterResult = false;
  StreamBody body = [stopwatch](ArchiveWorker& worker) {
    worker.totals(4, 4000);
    worker.progress(1, 1000);
    worker.progress(2, 2000);  // dropped: no time passed
    stopwatch.set(150ms);
    worker.progress(3, 3000);  // the app side cancels here
    worker.totals(5, 5000);    // after cancellation: not passed on
    stopwatch.set(300ms);
    worker.progress(4, 4000);
    return std::string("done");
  };
  EXPECT_EQ(awaitTask(runArchiveWorkerJob<std::string>(body, token, options)), "done");
  using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;
  EXPECT_EQ(totals, (Pairs{{4, 4000}}));
  EXPECT_EQ(progress, (Pairs{{1, 1000}, {3, 3000}}));
}

TEST(LanWorkerWaitTest, EndsAtTheTimerOrAtCancellation) {
  ManualClock clock;
  {
    RemoteFileCancellation alive;
    bool ended = false;
    auto wait = [&]() -> QCoro::Task<void> {  // a named closure: the coroutine uses its captures
      co_await waitCancellable(alive, 500ms, clock);
      ended = true;
    };
    auto task = wait();
    clock.advance(499ms);
    QCoreApplication::processEvents();
    EXPECT_FALSE(ended);
    clock.advance(1ms);
    EXPECT_TRUE(spinUntil([&] { return ended; }));
    EXPECT_TRUE(clock.pendingDelays().empty());
    alive.cancel();  // the listener is gone with the wait
  }
  {
    RemoteFileCancellation token;
    auto task = waitCancellable(token, 500ms, clock);
    clock.advance(100ms);
    token.cancel();
    EXPECT_EQ(describe(failureOf(std::move(task))).kind, "cancelled");
    EXPECT_TRUE(clock.pendingDelays().empty());
  }
  {
    RemoteFileCancellation cancelled;
    cancelled.cancel();
    auto task = waitCancellable(cancelled, 500ms, clock);
    EXPECT_TRUE(clock.pendingDelays().empty()) << "no timer for an already cancelled token";
    EXPECT_EQ(describe(failureOf(std::move(task))).kind, "cancelled");
  }
}

// A generated folder: nested folders, an empty file, one file over several blocks, small ones.
void makeTree(const fs::path& root) {
  testing_support::writeFile(root / "a.txt", "alpha");
  testing_support::writeFile(root / "empty.bin", "");
  std::string big(700'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  testing_support::writeFile(root / "sub" / "big.bin", big);
  for (int i = 0; i < 20; ++i) testing_support::writeFile(root / "sub" / "deep" / ("n" + std::to_string(i)), "x");
  fs::create_directories(root / "hollow");
}

std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto name = entry.path().lexically_relative(root).string();
    out[name] = entry.is_directory() ? "<dir>" : testing_support::readFile(entry.path());
  }
  return out;
}

TEST_F(LanWorkerTest, AFolderTravelsThroughTheArchiveJobsIntoAnotherFolder) {
  testing_support::TempDir source("velmora-lan-worker-src");
  testing_support::TempDir target("velmora-lan-worker-dst");
  makeTree(source.path());

  const auto plan = awaitTask(scanArchive(source.path().string(), SharedArchiveLimits::standard(), token));
  EXPECT_EQ(plan.fileCount, 23);
  EXPECT_EQ(plan.byteCount, 5 + 700'000 + 20);

  std::vector<QByteArray> chunks;
  std::vector<std::pair<std::int64_t, std::int64_t>> sent;
  std::function<QCoro::Task<void>(QByteArray)> output = [&](QByteArray chunk) -> QCoro::Task<void> {
    chunks.push_back(chunk);
    co_return;
  };
  const auto sentSummary = awaitTask(sendArchiveBody(
      plan, token, [&](std::int64_t files, std::int64_t bytes) { sent.emplace_back(files, bytes); }, output));
  EXPECT_EQ(sentSummary.files, 23);
  EXPECT_EQ(sentSummary.bytes, plan.byteCount);
  EXPECT_EQ(sentSummary.digest.size(), 64u);
  EXPECT_FALSE(sent.empty());
  ASSERT_GE(chunks.size(), 2u);
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    EXPECT_GE(chunks[i].size(), static_cast<qsizetype>(kArchiveChunkBytes)) << "chunk " << i;
    EXPECT_LE(chunks[i].size(), static_cast<qsizetype>(kArchiveChunkBytes + 2 * 65536)) << "chunk " << i;
  }

  struct Case {
    const char* name;
    std::optional<std::int64_t> declared;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"no declared total", std::nullopt, {"none", ""}},
      {"the declared total", plan.byteCount, {"none", ""}},
      {"a smaller declared total", plan.byteCount - 1, {"archive", "目录数据不完整或完整性校验失败"}},
      {"a larger declared total", plan.byteCount + 1, {"archive", "目录字节数校验失败"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path into = target / c.name;
    fs::create_directories(into);
    std::size_t next = 0;
    std::function<QCoro::Task<std::optional<QByteArray>>()> input = [&]() -> QCoro::Task<std::optional<QByteArray>> {
      if (next == chunks.size()) co_return std::nullopt;
      // A copy: QCoro moves from an lvalue of another type given to co_return.
      co_return std::optional<QByteArray>(chunks[next++]);
    };
    std::int64_t lastFiles = -1;
    std::exception_ptr failure;
    ArchiveSummary received;
    try {
      received = awaitTask(receiveArchiveBody(input, into.string(), SharedArchiveLimits::standard(), c.declared, token,
                                              [&](std::int64_t files, std::int64_t) { lastFiles = files; }));
    } catch (...) {
      failure = std::current_exception();
    }
    EXPECT_EQ(describe(failure), c.expected);
    if (!failure) {
      EXPECT_EQ(received, sentSummary);
      EXPECT_EQ(contents(into), contents(source.path()));
      EXPECT_GE(lastFiles, 0);
    }
  }
}

TEST_F(LanWorkerTest, AReceiverThatStopsTakingBytesBreaksTheSentArchive) {
  testing_support::TempDir source("velmora-lan-worker-broken");
  makeTree(source.path());
  const auto plan = awaitTask(scanArchive(source.path().string(), SharedArchiveLimits::standard(), token));
  int taken = 0;
  std::function<QCoro::Task<void>(QByteArray)> output = [&](QByteArray) -> QCoro::Task<void> {
    if (++taken == 2) throw LanConnectionFailure("连接中断");
    co_return;
  };
  EXPECT_EQ(describe(failureOf(sendArchiveBody(plan, token, {}, output))), (Outcome{"lan connection", "目录流已中断"}));
  EXPECT_EQ(taken, 2) << "nothing is offered after the refused chunk";
}

TEST_F(LanWorkerTest, AFolderOverItsLimitsIsRefusedByTheScan) {
  testing_support::TempDir source("velmora-lan-worker-limit");
  makeTree(source.path());
  struct Case {
    const char* name;
    SharedArchiveLimits limits;
  };
  const std::vector<Case> cases = {
      {"files", {22, 32, 1'000'000}},
      {"depth", {100, 2, 1'000'000}},
      {"bytes", {100, 32, 700'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(failureOf(scanArchive(source.path().string(), c.limits, token))),
              (Outcome{"archive limit", SharedArchiveLimit::kMessage}));
  }
  EXPECT_EQ(
      describe(failureOf(scanArchive((source / "missing").string(), SharedArchiveLimits::standard(), token))).kind,
      "archive");
}

}  // namespace
}  // namespace velmora
