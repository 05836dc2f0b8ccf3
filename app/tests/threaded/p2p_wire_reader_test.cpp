// The receiving end of file and folder sessions against a scripted answering side on the
// connection seam, on a hand-moved clock; the file receiver writes and hashes in its background
// worker. And the connection's frame intake on its own.
#include "application/p2p/p2p_wire_reader.h"

#include <gtest/gtest.h>

#include "application/transfers/transfer_observer.h"
#include "common/temp_dir.h"
#include "core/clock.h"
#include "files/lan_sha256.h"
#include "files/remote_download_targets.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::awaitTask;
using testing_support::spinUntil;

std::string sha256(const std::string& bytes) {
  LanSha256 sha;
  sha.add(bytes);
  return sha.finish();
}

std::string failureText(const std::exception_ptr& failure) {
  if (!failure) return "none";
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteFileCancelled&) {
    return "cancelled";
  } catch (const RemoteFileIntegrityFailure& e) {
    return std::string("integrity: ") + e.what();
  } catch (const RemoteP2PUnavailable& e) {
    return std::string("unavailable: ") + e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The answering side as a script: frames the test queues, the messages this side sends, the
// statuses it finishes with.
class ScriptedChannel : public RemoteP2PChannel {
 public:
  explicit ScriptedChannel(Clock& clock) : clock_(clock) {}

  void text(const P2PJson& message) { push(false, encodeP2PControl(message)); }
  void bytes(const std::string& payload) { push(true, payload); }
  void push(bool binary, const std::string& data) {
    frames_.push_back(RemoteP2PFrame{binary, QByteArray(data.data(), static_cast<qsizetype>(data.size()))});
    if (waiter_) waiter_->complete();
  }
  std::size_t queued() const { return frames_.size(); }
  bool waiting() const { return waiter_.has_value(); }
  std::vector<std::int64_t> acks() const {
    std::vector<std::int64_t> out;
    for (const auto& m : sent)
      if (p2pControlType(m) == "ack") out.push_back(m["bytes"].get<std::int64_t>());
    return out;
  }

  QCoro::Task<std::optional<RemoteP2PFrameEvent>> nextFrame(std::optional<std::chrono::milliseconds> limit,
                                                            std::shared_ptr<RemoteFileCancellation> stop) override {
    if (frames_.empty() && !(stop && stop->isCancelled())) {
      Completer<> wake;
      waiter_ = wake;
      auto remove = stop->listen([wake]() mutable { wake.complete(); });
      std::unique_ptr<ClockTimer> timer;
      if (limit) {
        timer = clock_.createTimer([wake]() mutable { wake.complete(); });
        timer->start(*limit, false);
      }
      co_await wake;
      if (timer) timer->stop();
      remove();
      waiter_.reset();
    }
    if (frames_.empty()) co_return std::nullopt;
    RemoteP2PFrameEvent event;
    event.frame = frames_.front();
    frames_.pop_front();
    co_return event;
  }
  void send(const P2PJson& message) override {
    sent.push_back(message);
    if (onSend) onSend(message);
  }
  QCoro::Task<void> finish(QString status, QString message) override {
    finished.emplace_back(status.toStdString(), message.toStdString());
    co_return;
  }

  std::vector<P2PJson> sent;
  std::vector<std::pair<std::string, std::string>> finished;
  std::function<void(const P2PJson&)> onSend;

 private:
  Clock& clock_;
  std::deque<RemoteP2PFrame> frames_;
  std::optional<Completer<>> waiter_;
};

class ScriptedConnector : public RemoteP2PConnector {
 public:
  explicit ScriptedConnector(std::shared_ptr<ScriptedChannel> channel) : channel_(std::move(channel)) {}
  QCoro::Task<std::shared_ptr<RemoteP2PChannel>> connect(std::shared_ptr<RemoteP2PSignaling>, RemoteP2PTarget,
                                                         std::shared_ptr<RemoteFileCancellation>) override {
    std::shared_ptr<RemoteP2PChannel> channel = channel_;
    co_return channel;
  }
  QCoro::Task<std::shared_ptr<RemoteP2PChannel>> connectArchive(std::shared_ptr<RemoteP2PSignaling>, RemoteP2PTarget,
                                                                std::shared_ptr<RemoteFileCancellation>) override {
    std::shared_ptr<RemoteP2PChannel> channel = channel_;
    co_return channel;
  }

 private:
  std::shared_ptr<ScriptedChannel> channel_;
};

P2PJson meta(std::int64_t size, bool flow2 = true) {
  P2PJson m{{"type", "meta"}, {"name", "f.bin"}, {"size", size}};
  if (flow2) m["flow"] = 2;
  return m;
}

class P2PWireReaderTest : public ::testing::Test {
 public:
  void SetUp() override { fs::create_directories(dir / "downloads"); }

  // Starts a whole-file receive of `size` listed bytes; the outcome lands in `outcome`.
  void start(std::int64_t size) {
    target = targets.reserve(dir / "downloads" / "f.bin", false, "p2p:f");
    detach([](P2PWireReaderTest& t, std::int64_t listed) -> QCoro::Task<void> {
      RemoteP2PReceive receive(t.connector, &t.observer, t.clock);
      RemoteP2PFileEntry entry{RemoteP2PTarget{1, 2, "f.bin"}, listed};
      try {
        QString id = QStringLiteral("t-1");
        t.stored = co_await receive.run(id, nullptr, entry, t.target, t.token);
      } catch (...) {
        t.failure = std::current_exception();
      }
      t.ended = true;
    }(*this, size));
  }
  bool settle() {
    return spinUntil([&] { return ended; }, 20000);
  }
  std::vector<std::string> staging() const {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir / "downloads"))
      if (entry.path().filename().string().rfind(".download-", 0) == 0) left.push_back(entry.path().string());
    return left;
  }
  // Feeds one frame and waits until the receiver took it.
  void feed(const std::string& payload) {
    channel->bytes(payload);
    ASSERT_TRUE(spinUntil([&] { return channel->queued() == 0; }));
  }

  testing_support::TempDir dir;
  ManualClock clock;
  TransferObserver observer;
  std::shared_ptr<ScriptedChannel> channel = std::make_shared<ScriptedChannel>(clock);
  ScriptedConnector connector{channel};
  RemoteDownloadTargets targets;
  RemoteDownloadTarget target;
  std::shared_ptr<RemoteFileCancellation> token = std::make_shared<RemoteFileCancellation>();
  std::optional<fs::path> stored;
  std::exception_ptr failure;
  bool ended = false;
};

TEST_F(P2PWireReaderTest, ASenderWithoutTheWideWindowIsAcknowledgedEvery192KiBAndAtTheEnd) {
  const std::string payload(10 * 49152, 'v');
  start(static_cast<std::int64_t>(payload.size()));
  channel->text(meta(static_cast<std::int64_t>(payload.size()), false));
  for (std::size_t at = 0; at < payload.size(); at += 49152) feed(payload.substr(at, 49152));
  channel->text({{"type", "done"}, {"sha256", sha256(payload)}});
  ASSERT_TRUE(settle());
  EXPECT_EQ(failureText(failure), "none");
  EXPECT_EQ(channel->acks(), (std::vector<std::int64_t>{196608, 393216, 491520}));
  for (const auto& m : channel->sent)
    if (p2pControlType(m) == "ack") {
      EXPECT_FALSE(m.contains("flow"));
    }
  ASSERT_TRUE(stored);
  EXPECT_EQ(testing_support::readFile(*stored), payload);
  EXPECT_EQ(channel->finished, (std::vector<std::pair<std::string, std::string>>{{"ready", ""}}));
  EXPECT_EQ(p2pControlType(channel->sent.back()), "received");
}

TEST_F(P2PWireReaderTest, WithTheWideWindowFramesSixtyMillisecondsApartAreEachAcknowledged) {
  const std::string payload(5 * 1000, 'w');
  start(static_cast<std::int64_t>(payload.size()));
  channel->text(meta(static_cast<std::int64_t>(payload.size())));
  ASSERT_TRUE(spinUntil([&] { return channel->acks().size() == 1; }));
  for (int i = 0; i < 5; ++i) {
    clock.advance(std::chrono::milliseconds(60));
    feed(payload.substr(i * 1000, 1000));
    ASSERT_TRUE(spinUntil([&] { return channel->acks().size() == static_cast<std::size_t>(i + 2); })) << i;
  }
  channel->text({{"type", "done"}, {"sha256", sha256(payload)}});
  ASSERT_TRUE(settle());
  EXPECT_EQ(failureText(failure), "none");
  EXPECT_EQ(channel->acks(), (std::vector<std::int64_t>{0, 1000, 2000, 3000, 4000, 5000}));
  EXPECT_EQ(channel->sent.front()["flow"], 2);
}

// What the answering side sends after a valid "meta" of 1,000 bytes, and how the receive ends.
struct EndingCase {
  const char* name;
  std::function<void(ScriptedChannel&)> script;
  std::string failure;
  std::string reported;
};

class P2PWireReaderEndingTest : public P2PWireReaderTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(P2PWireReaderEndingTest, FailsWithItsTextReportsItAndLeavesNoStaging) {
  start(1000);
  channel->text(meta(1000));
  GetParam().script(*channel);
  ASSERT_TRUE(settle());
  EXPECT_EQ(failureText(failure), GetParam().failure);
  EXPECT_EQ(channel->finished, (std::vector<std::pair<std::string, std::string>>{{"failed", GetParam().reported}}));
  EXPECT_TRUE(staging().empty());
  EXPECT_FALSE(fs::exists(dir / "downloads" / "f.bin"));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, P2PWireReaderEndingTest,
    ::testing::Values(
        EndingCase{"DoneTenBytesShort",
                   [](ScriptedChannel& c) {
                     c.bytes(std::string(990, 'a'));
                     c.text({{"type", "done"}, {"sha256", sha256(std::string(990, 'a'))}});
                   },
                   "integrity: P2P 文件大小或 SHA-256 校验失败", "P2P 文件大小或 SHA-256 校验失败"},
        EndingCase{"PastTheListedSize", [](ScriptedChannel& c) { c.bytes(std::string(1001, 'a')); },
                   "integrity: P2P 传输超过声明大小", "P2P 传输超过声明大小"},
        EndingCase{"WrongDigest",
                   [](ScriptedChannel& c) {
                     c.bytes(std::string(1000, 'a'));
                     c.text({{"type", "done"}, {"sha256", sha256("other")}});
                   },
                   "integrity: P2P 文件大小或 SHA-256 校验失败", "P2P 文件大小或 SHA-256 校验失败"},
        EndingCase{"ChangedFileError",
                   [](ScriptedChannel& c) {
                     c.bytes(std::string(10, 'a'));
                     c.text({{"type", "error"}, {"message", "文件在传输中发生变化"}, {"code", "source_changed"}});
                   },
                   "integrity: 远程文件已变化，请刷新目录后重试", "远程文件已变化，请刷新目录后重试"},
        EndingCase{"OtherError",
                   [](ScriptedChannel& c) {
                     c.text({{"type", "error"}, {"message", "磁盘错误"}});
                   },
                   "unavailable: 对方未能完成 P2P 传输", "对方未能完成 P2P 传输"},
        EndingCase{"AnotherControlMessage",
                   [](ScriptedChannel& c) {
                     c.text({{"type", "meta"}});
                   },
                   "integrity: P2P 结束帧无效", "P2P 结束帧无效"},
        EndingCase{"NotJson", [](ScriptedChannel& c) { c.push(false, "{nope"); }, "integrity: P2P 控制帧无效",
                   "P2P 控制帧无效"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(P2PWireReaderTest, NothingOfAFramePastTheListedSizeIsWritten) {
  fs::path file = dir / "downloads" / "staged";
  testing_support::writeFile(file, "");
  channel->text(meta(100));
  channel->bytes(std::string(60, 'a'));
  channel->bytes(std::string(41, 'b'));
  auto reader = std::make_shared<P2PWireReader>(channel, token, std::chrono::seconds(25), 100, clock);
  std::exception_ptr failed;
  try {
    awaitTask(reader->metadata("meta"));
    // The first frame fits and is written; the second would pass the listed size.
    std::function<QCoro::Task<std::optional<QByteArray>>()> input = [reader] { return reader->next(); };
    awaitTask(receiveP2PFile(file, input, token), 20000);
  } catch (...) {
    failed = std::current_exception();
  }
  EXPECT_EQ(failureText(failed), "integrity: P2P 传输超过声明大小");
  EXPECT_EQ(testing_support::readFile(file), std::string(60, 'a'));
}

TEST_F(P2PWireReaderTest, TheStagingFileIsNeverWrittenThroughALink) {
  testing_support::writeFile(dir / "elsewhere", "keep");
  fs::create_symlink(dir / "elsewhere", dir / "downloads" / "link");
  std::function<QCoro::Task<std::optional<QByteArray>>()> input = []() -> QCoro::Task<std::optional<QByteArray>> {
    co_return QByteArray("overwrite");
  };
  std::exception_ptr failed;
  try {
    awaitTask(receiveP2PFile(dir / "downloads" / "link", input, token), 20000);
  } catch (...) {
    failed = std::current_exception();
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(testing_support::readFile(dir / "elsewhere"), "keep");
}

TEST_F(P2PWireReaderTest, CancellingMidPayloadReportsCancelledAndRemovesTheStaging) {
  start(100000);
  channel->text(meta(100000));
  feed(std::string(30000, 'c'));
  ASSERT_EQ(staging().size(), 1u);
  token->cancel();
  ASSERT_TRUE(settle());
  EXPECT_EQ(failureText(failure), "cancelled");
  EXPECT_EQ(channel->finished, (std::vector<std::pair<std::string, std::string>>{{"cancelled", "P2P 下载未完成"}}));
  EXPECT_TRUE(staging().empty());
}

TEST_F(P2PWireReaderTest, NoFrameWithinTheIdleLimitIsAStall) {
  start(1000);
  channel->text(meta(1000));
  ASSERT_TRUE(spinUntil([&] { return channel->waiting(); }));
  clock.advance(std::chrono::seconds(24));
  EXPECT_FALSE(ended);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(settle());
  EXPECT_EQ(failureText(failure), "unavailable: P2P 传输长时间无进度");
}

// Folder totals that "archive_meta" may not declare.
TEST_F(P2PWireReaderTest, ArchiveTotalsOutsideTheLimitsAreRefusedBeforeAnythingIsAcknowledged) {
  for (const P2PJson& bad :
       {P2PJson{{"type", "archive_meta"}, {"version", 1}, {"files", 10001}, {"dirs", 0}, {"bytes", 0}},
        P2PJson{{"type", "archive_meta"}, {"version", 2}, {"files", 1}, {"dirs", 0}, {"bytes", 0}},
        P2PJson{{"type", "archive_meta"}, {"version", 1}, {"files", 1}, {"dirs", 10001}, {"bytes", 0}},
        P2PJson{{"type", "archive_meta"}, {"version", 1}, {"files", 1}, {"dirs", 0}, {"bytes", -1}}}) {
    auto scripted = std::make_shared<ScriptedChannel>(clock);
    ScriptedConnector folders(scripted);
    scripted->text(bad);
    RemoteP2PArchive archive(folders, clock);
    std::exception_ptr failed;
    try {
      awaitTask(
          archive.receive(token, nullptr, RemoteP2PTarget{1, 2, "d"}, std::nullopt, dir / "downloads", {}, {}, {}),
          20000);
    } catch (...) {
      failed = std::current_exception();
    }
    EXPECT_EQ(failureText(failed), "integrity: P2P 目录声明的总量无效") << bad.dump();
    EXPECT_TRUE(scripted->acks().empty());
    EXPECT_EQ(scripted->finished,
              (std::vector<std::pair<std::string, std::string>>{{"failed", "P2P 目录声明的总量无效"}}));
  }
}

// ---- intake ----

TEST(P2PFrameIntakeTest, EachMessageIsHeldToItsLimit) {
  struct Case {
    const char* name;
    std::string data;
    bool binary;
    bool accepted;
  };
  std::string han;
  for (int i = 0; i < 8192; ++i) han += "中";
  std::string astral;
  for (int i = 0; i < 4097; ++i) astral += "\xF0\x9F\x98\x80";
  const std::vector<Case> cases = {
      {"frame of 49,152 bytes", std::string(49152, 'a'), true, true},
      {"frame of 49,153 bytes", std::string(49153, 'a'), true, false},
      {"empty frame", "", true, false},
      {"text of 8,192 units", std::string(8192, 'a'), false, true},
      {"text of 8,193 units", std::string(8193, 'a'), false, false},
      {"8,192 three-byte characters", han, false, true},
      {"4,097 characters of two units", astral, false, false},
  };
  for (const auto& c : cases) {
    P2PFrameIntake intake(true);
    EXPECT_EQ(intake.push(reinterpret_cast<const std::uint8_t*>(c.data.data()), c.data.size(), c.binary), c.accepted)
        << c.name;
  }
}

TEST(P2PFrameIntakeTest, SmallPayloadFramesWaitingForASlowDiskAreMergedWithinSixMiB) {
  const std::string small(1024, 's');
  auto push = [&](P2PFrameIntake& intake, const std::string& data, bool binary) {
    return intake.push(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), binary);
  };
  P2PFrameIntake file(true);
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(push(file, small, true)) << i;
  EXPECT_EQ(file.frames(), 1u);
  ASSERT_TRUE(push(file, R"({"type":"done"})", false));
  ASSERT_TRUE(push(file, small, true));
  EXPECT_EQ(file.frames(), 3u);  // a text frame keeps its place between payload bytes
  auto first = file.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes.size(), 2000 * 1024);
  EXPECT_EQ(file.bytes(), 1024);

  P2PFrameIntake full(true);
  const std::string frame(49152, 'f');
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(push(full, frame, true));
  EXPECT_EQ(full.bytes(), P2PFrameIntake::kMaxBytes);
  EXPECT_FALSE(push(full, "x", true));

  // Range frames carry their read's id: they stay separate, and the 513th breaks.
  P2PFrameIntake range(false);
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(push(range, small, true));
  EXPECT_FALSE(push(range, small, true));
}

}  // namespace
}  // namespace velmora
