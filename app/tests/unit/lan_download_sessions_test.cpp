// Download sessions: up to four ranges of one file shown as one transfer that ends once, the
// rules for joining, the idle failure, and a session table that ended sessions cannot fill.
#include "application/lan/lan_download_sessions.h"

#include <chrono>
#include <gtest/gtest.h>
#include <list>

#include "files/remote_files_failure.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

struct FakeResponse : LanSessionResponse {
  bool closeAfter = false;
  std::optional<std::chrono::milliseconds> deadline;
  bool aborted = false;
  void closeAfterResponse() override { closeAfter = true; }
  void setDeadline(std::chrono::milliseconds d) override { deadline = d; }
  void clearDeadline() override { deadline.reset(); }
  void abort() override { aborted = true; }
  QString peerAddress() const override { return "192.168.1.20"; }
};

constexpr std::int64_t kSize = 40000;
const QString kTicket = "cGF5bG9hZA.c2ln";
const QString kSession = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

LanFileStatus fileStatus(std::int64_t size = kSize, std::int64_t modified = 1000) {
  LanFileStatus s;
  s.stamp.size = size;
  s.stamp.modified = modified;
  s.stamp.changed = modified;
  return s;
}

class LanDownloadSessionsTest : public ::testing::Test {
 protected:
  ManualClock clock;
  TransferObserver observer{&clock};
  LanDownloadSessions sessions{observer, clock};
  std::list<FakeResponse> responses;

  LanSessionRequest request(std::optional<LanByteRange> range, std::optional<QString> offset = std::nullopt,
                            QString session = kSession, QString ticket = kTicket) {
    LanSessionRequest r;
    r.ticket = ticket;
    r.sessionId = session;
    r.offsetHeader = offset;
    r.range = range;
    r.ticketExpiresAt = clock.now().addSecs(600);
    r.transferId = QString("lan-%1").arg(responses.size() + 1);
    r.stat = fileStatus();
    r.fileName = "movie.mp4";
    r.response = &responses.emplace_back();
    return r;
  }
};

TEST_F(LanDownloadSessionsTest, FourRangesAreOneTransferWithThrottledProgress) {
  int notified = 0;
  auto subscription = observer.listen([&] { ++notified; });
  std::vector<std::shared_ptr<LanDownloadSession>> joined;
  for (std::int64_t i = 0; i < 4; ++i) {
    auto j = sessions.join(request(LanByteRange{i * 10000, i * 10000 + 9999}));
    ASSERT_EQ(j.status, 200) << i;
    joined.push_back(j.session);
  }
  EXPECT_EQ(joined[0], joined[3]);
  ASSERT_EQ(observer.active().size(), 1u);
  EXPECT_EQ(observer.active()[0].id, "lan-1");
  EXPECT_EQ(observer.active()[0].lanEndpoint, "192.168.1.20");
  EXPECT_EQ(observer.active()[0].phase, TransferPhase::transferring);
  EXPECT_EQ(observer.active()[0].totalBytes, kSize);
  for (auto& r : responses) {
    EXPECT_TRUE(r.closeAfter);
    EXPECT_EQ(r.deadline, 30000ms);
  }

  // Blocks from all four responses every 50 ms: one notification per 200 ms.
  notified = 0;
  std::vector<FakeResponse*> rs;
  for (auto& r : responses) rs.push_back(&r);
  for (int step = 0; step < 16; ++step) {
    clock.advance(50ms);
    for (int i = 0; i < 4; ++i) joined[0]->progress(rs[i], 100);
  }
  EXPECT_EQ(notified, 1 + 4);  // the first byte mark, then one per 200 ms over 800 ms
  EXPECT_EQ(observer.active()[0].transferredBytes, 6400);

  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(observer.completed().empty());
    joined[0]->complete(rs[i], joined[0]->ranges()[i]);
  }
  ASSERT_EQ(observer.completed().size(), 1u);
  EXPECT_EQ(observer.completed()[0].phase, TransferPhase::ready);
  // A fifth range is refused even after the first four completed.
  EXPECT_EQ(sessions.join(request(LanByteRange{0, 9})).status, 409);
}

TEST_F(LanDownloadSessionsTest, ResumedSessionAndJoinRules) {
  auto first = sessions.join(request(LanByteRange{4096, 9999}, "4096"));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(observer.active()[0].transferredBytes, 4096);
  // Other offset, overlap, a range before the offset, a changed file: 409, nothing changes.
  EXPECT_EQ(sessions.join(request(LanByteRange{0, 99}, "0")).status, 409);
  EXPECT_EQ(sessions.join(request(LanByteRange{9000, 12000}, "4096")).status, 409);
  auto changed = request(LanByteRange{10000, kSize - 1}, "4096");
  changed.stat = fileStatus(kSize, 2000);
  EXPECT_EQ(sessions.join(changed).status, 409);
  EXPECT_EQ(first.session->ranges().size(), 1u);
  // Bad session ids and offsets: 400.
  EXPECT_EQ(sessions.join(request(LanByteRange{10000, 10001}, "4096", kSession.toUpper())).status, 400);
  EXPECT_EQ(sessions.join(request(LanByteRange{10000, 10001}, "10002")).status, 400);
  EXPECT_EQ(sessions.join(request(LanByteRange{10000, 10001}, "x")).status, 400);
  EXPECT_EQ(sessions.join(request(LanByteRange{10000, 10001}, "-1")).status, 400);
  EXPECT_EQ(sessions.join(request(LanByteRange{10000, 10001}, "4096", "0f8e2a4c-1b3d-3e5f-8a9b-0c1d2e3f4a5b")).status,
            400);
  // The same session id under another ticket is another session.
  EXPECT_EQ(sessions.join(request(LanByteRange{0, 99}, "0", kSession, "b3RoZXI.c2ln")).status, 200);
  EXPECT_EQ(sessions.size(), 2u);

  auto rest = sessions.join(request(LanByteRange{10000, kSize - 1}, "4096"));
  ASSERT_EQ(rest.status, 200);
  auto r = responses.begin();
  first.session->complete(&*r, LanByteRange{4096, 9999});
  EXPECT_EQ(observer.completed().size(), 0u);
  first.session->complete(&*std::prev(responses.end()), LanByteRange{10000, kSize - 1});
  ASSERT_EQ(observer.completed().size(), 1u);
  EXPECT_EQ(observer.completed()[0].phase, TransferPhase::ready);
  EXPECT_EQ(sessions.join(request(LanByteRange{0, 99}, "0")).status, 409);
}

TEST_F(LanDownloadSessionsTest, QuietClientFailsTheSessionAfter30Seconds) {
  auto j = sessions.join(request(LanByteRange{0, 9999}));
  ASSERT_EQ(j.status, 200);
  j.session->complete(&responses.front(), LanByteRange{0, 9999});
  EXPECT_EQ(clock.pendingDelays(), std::vector<std::chrono::milliseconds>{30000ms});
  clock.advance(29999ms);
  EXPECT_TRUE(observer.completed().empty());
  clock.advance(1ms);
  ASSERT_EQ(observer.completed().size(), 1u);
  EXPECT_EQ(observer.completed()[0].phase, TransferPhase::failed);
  EXPECT_EQ(observer.completed()[0].message, "局域网连接已中断");
}

TEST_F(LanDownloadSessionsTest, FailingOrCancellingCutsEveryResponseOnce) {
  auto a = sessions.join(request(LanByteRange{0, 9999}));
  auto b = sessions.join(request(LanByteRange{10000, 19999}));
  ASSERT_EQ(b.status, 200);
  a.session->fail();
  for (auto& r : responses) EXPECT_TRUE(r.aborted);
  a.session->cancel();
  ASSERT_EQ(observer.completed().size(), 1u);
  EXPECT_EQ(observer.completed()[0].phase, TransferPhase::failed);

  // The user's cancel from the activity screen reaches the session.
  auto c = sessions.join(request(LanByteRange{0, 99}, "0", "1f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b"));
  ASSERT_EQ(c.status, 200);
  observer.requestCancel(c.session->id());
  EXPECT_TRUE(c.session->stopped());
  EXPECT_TRUE(responses.back().aborted);
  EXPECT_EQ(observer.completed().back().phase, TransferPhase::cancelled);
}

TEST_F(LanDownloadSessionsTest, FullTableEvictsTheOldestEndedSession) {
  auto sessionId = [](int i) { return QString("%1-0000-4000-8000-000000000000").arg(i, 8, 16, QChar('0')); };
  std::vector<std::shared_ptr<LanDownloadSession>> all;
  for (int i = 0; i < 1024; ++i) {
    auto j = sessions.join(request(LanByteRange{0, 9}, "0", sessionId(i)));
    ASSERT_EQ(j.status, 200);
    all.push_back(j.session);
  }
  EXPECT_EQ(sessions.join(request(LanByteRange{0, 9}, "0", sessionId(5000))).status, 429);
  // Two sessions end (tickets still valid); the oldest ended one makes room.
  all[7]->fail();
  all[3]->cancel();
  EXPECT_EQ(sessions.join(request(LanByteRange{0, 9}, "0", sessionId(5000))).status, 200);
  EXPECT_EQ(sessions.size(), 1024u);
  // Session 7 still refuses ranges; a new session under id 3 evicts it in turn.
  EXPECT_EQ(sessions.join(request(LanByteRange{0, 9}, "0", sessionId(7))).status, 409);
  EXPECT_EQ(sessions.join(request(LanByteRange{0, 9}, "0", sessionId(3))).status, 200);
  EXPECT_EQ(sessions.join(request(LanByteRange{0, 9}, "0", sessionId(6000))).status, 429);
  // Once its ticket expired, an ended session is swept out before counting.
  all[10]->fail();
  clock.advance(601s);
  EXPECT_EQ(sessions.size(), 1024u);
  EXPECT_EQ(sessions.join(request(LanByteRange{0, 9}, "0", sessionId(6000))).status, 200);
  EXPECT_EQ(sessions.size(), 1024u);
  sessions.cancelAll();
  EXPECT_EQ(observer.activeCount().value(), 0);
}

// Reads from memory and writes down what happened, in order.
struct MemoryReader : LanFileReader {
  QByteArray bytes;
  std::vector<std::string>* log;
  std::int64_t position = 0;
  MemoryReader(QByteArray b, std::vector<std::string>* l) : bytes(std::move(b)), log(l) {}
  QCoro::Task<void> open(std::int64_t start) override {
    log->push_back("open");
    position = start;
    co_return;
  }
  QCoro::Task<QByteArray> read(std::int64_t n) override {
    QByteArray block = bytes.mid(position, n);
    position += block.size();
    log->push_back("read " + std::to_string(block.size()));
    co_return block;
  }
  void close() override { log->push_back("close"); }
};

struct ReadRun {
  std::vector<std::string> log;
  std::string failure;
};

ReadRun readAll(QByteArray bytes, std::int64_t start, std::int64_t end, std::size_t takeAtMost = 100,
                bool endCheckFails = false) {
  ReadRun run;
  auto reader = std::make_shared<MemoryReader>(std::move(bytes), &run.log);
  LanFileCheck blockCheck = [&run]() -> QCoro::Task<void> {
    run.log.push_back("check");
    co_return;
  };
  LanFileCheck endCheck = [&run, endCheckFails]() -> QCoro::Task<void> {
    run.log.push_back("end check");
    if (endCheckFails) throw RemoteFileIntegrityFailure("changed");
    co_return;
  };
  auto consume = [&]() -> QCoro::Task<void> {
    auto blocks = readLanFile(reader, start, end, blockCheck, endCheck);
    std::size_t taken = 0;
    try {
      for (auto it = co_await blocks.begin(); it != blocks.end(); co_await ++it) {
        run.log.push_back("block " + std::to_string((*it).size()));
        if (++taken == takeAtMost) break;
      }
    } catch (const RemoteFilesFailure& error) {
      run.failure = error.what();
    }
  };
  testing_support::awaitTask(consume());
  return run;
}

TEST(ReadLanFile, BlocksOfOneMebibyteWithTheEndCheckBeforeTheLast) {
  const std::int64_t mib = 1 << 20;
  const QByteArray file(mib * 5 / 2, 'x');
  using Log = std::vector<std::string>;
  EXPECT_EQ(readAll(file, 0, file.size()).log,
            (Log{"open", "check", "read 1048576", "block 1048576", "check", "read 1048576", "block 1048576", "check",
                 "read 524288", "end check", "block 524288", "close"}));
  EXPECT_EQ(readAll(file, 10, 10).log, (Log{"open", "end check", "close"}));
  // The consumer stops listening: no further read, the file is closed.
  EXPECT_EQ(readAll(file, 0, file.size(), 1).log, (Log{"open", "check", "read 1048576", "block 1048576", "close"}));
  // The file shrank: a short read fails the sequence.
  ReadRun shrunk = readAll(QByteArray(100, 'x'), 0, 200);
  EXPECT_EQ(shrunk.failure, "文件在传输过程中发生变化，请重试");
  EXPECT_EQ(shrunk.log.back(), "close");
  // A failing end check withholds the last block.
  ReadRun changed = readAll(QByteArray(100, 'x'), 0, 100, 100, true);
  EXPECT_EQ(changed.failure, "changed");
  EXPECT_EQ(changed.log, (Log{"open", "check", "read 100", "end check", "close"}));
}

TEST(SameLanFile, EveryFieldCounts) {
  const LanFileStatus base = fileStatus();
  EXPECT_TRUE(sameLanFile(base, base));
  LanFileStatus other = base;
  other.stamp.inode = 99;  // not part of the rule
  EXPECT_TRUE(sameLanFile(base, other));
  for (int field = 0; field < 4; ++field) {
    LanFileStatus changed = base;
    if (field == 0) changed.type = std::filesystem::file_type::directory;
    if (field == 1) changed.stamp.size += 1;
    if (field == 2) changed.stamp.modifiedFraction += 1;
    if (field == 3) changed.stamp.changed += 1;
    EXPECT_FALSE(sameLanFile(base, changed)) << field;
  }
}

}  // namespace
}  // namespace velmora
