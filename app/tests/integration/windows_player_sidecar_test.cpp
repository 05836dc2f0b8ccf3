// The player hand-off with real processes: the fake player in each of its modes.
#include "application/remote_files/windows_player_sidecar.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/clock.h"
#include "qt_test_support.h"

namespace player_sidecar_test {

using testing_support::awaitTask;
using testing_support::spinUntil;
using velmora::Completer;
using velmora::WindowsPlayerSidecar;
using velmora::WindowsPlayerStart;

const QUrl kUrl(QStringLiteral("http://127.0.0.1:4321/tok=/media.mkv"));

// A process that is gone: no entry, or a zombie nobody reaps.
bool gone(pid_t pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray text = stat.readAll();
  const qsizetype close = text.lastIndexOf(')');
  return close > 0 && text.mid(close + 2, 1) == "Z";
}

// The pipes this process holds open.
int openPipes() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string().rfind("pipe:", 0) == 0) ++count;
  }
  return count;
}

// Runs `task` and raises `done` once it has ended.
QCoro::Task<void> whenDone(QCoro::Task<bool> task, bool& done) {
  co_await task;
  done = true;
}

class SidecarTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }

  std::unique_ptr<WindowsPlayerSidecar> sidecar(const char* mode, WindowsPlayerSidecar::AttachFunction attach = {}) {
    if (!attach) {
      attach = [this](std::int64_t pid) -> QCoro::Task<bool> {
        attached.push_back(pid);
        co_return true;
      };
    }
    std::map<QString, QString> env{{"FAKE_MEDIA_PLAYER_MODE", mode}, {"FAKE_MEDIA_PLAYER_RECORD", record()}};
    auto made = std::make_unique<WindowsPlayerSidecar>(
        attach, WindowsPlayerSidecar::startPlayer(QStringLiteral(FAKE_MEDIA_PLAYER), env), clock);
    made->setEventHandler([this](QString event, QString id) -> QCoro::Task<void> {
      events.push_back(event + " " + id);
      co_return;
    });
    return made;
  }

  QString record() const { return dir.filePath("record"); }
  QStringList recorded() const {
    QFile file(record());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
  }
  bool recordedLine(const QString& prefix) const {
    for (const QString& line : recorded())
      if (line.startsWith(prefix)) return true;
    return false;
  }
  pid_t recordedPid(const QString& word) const {
    for (const QString& line : recorded())
      if (line.startsWith(word + ' ')) return line.split(' ')[1].toInt();
    return 0;
  }
  bool pendingFor(std::chrono::milliseconds delay) const {
    for (auto pending : clock.pendingDelays())
      if (pending == delay) return true;
    return false;
  }
  // Waits until a timer of `delay` runs on the manual clock, then lets it pass.
  void pass(std::chrono::milliseconds delay) {
    ASSERT_TRUE(spinUntil([&] { return pendingFor(delay); }));
    clock.advance(delay);
  }

  QTemporaryDir dir;
  velmora::ManualClock clock;
  std::vector<std::int64_t> attached;
  QStringList events;
};

TEST_F(SidecarTest, HandsThePlayerOneExactLineAndOpensOnReady) {
  auto player = sidecar("ready");
  const auto outcome = awaitTask(player->open("id-1", QStringLiteral("片\"1\""), kUrl));
  EXPECT_EQ(outcome, WindowsPlayerStart::opened);
  const QStringList lines = recorded();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(
      lines[1],
      QStringLiteral(
          R"({"url":"http://127.0.0.1:4321/tok=/media.mkv","headers":{},"title":"片\"1\"","allowDownload":true})"));
  // Started as the leader of its own group, and that process was attached.
  const QStringList pid = lines[0].split(' ');
  EXPECT_EQ(pid[1], pid[2]);
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0], pid[1].toLongLong());
  EXPECT_TRUE(player->hasSession("id-1"));
  // The app's own close reports nothing.
  EXPECT_TRUE(awaitTask(player->close("id-1")));
  EXPECT_FALSE(player->hasSession("id-1"));
  EXPECT_TRUE(gone(pid[1].toInt()));
  EXPECT_TRUE(events.isEmpty());
  EXPECT_FALSE(awaitTask(player->close("id-1")));
}

TEST_F(SidecarTest, PlayersThatGoAwayByThemselvesAreReported) {
  struct Case {
    const char* mode;
    const char* event;
  } cases[] = {
      {"exit-after-ready", "closed"},
      {"download", "download"},
      {"download-early", "closed"},  // asked before it was ready: ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    events.clear();
    auto player = sidecar(c.mode);
    EXPECT_EQ(awaitTask(player->open("id", "t", kUrl)), WindowsPlayerStart::opened);
    ASSERT_TRUE(spinUntil([&] { return !events.isEmpty(); }));
    EXPECT_EQ(events, QStringList{QStringLiteral("%1 id").arg(c.event)});
    EXPECT_FALSE(player->hasSession("id"));
  }
}

TEST_F(SidecarTest, PlayersThatCannotBeUsedAreUnavailable) {
  {
    SCOPED_TRACE("not ready: a ready line with blanks is no ready line");
    auto player = sidecar("ready-spaced");
    auto opening = player->open("id", "t", kUrl);
    pass(WindowsPlayerSidecar::kStartWait);
    EXPECT_EQ(awaitTask(std::move(opening)), WindowsPlayerStart::unavailable);
    EXPECT_TRUE(recordedLine("{\"url\""));
  }
  struct Case {
    const char* what;
    const char* mode;
    bool attaches;
  } cases[] = {{"exits at once", "exit-at-once", true}, {"the host does not attach it", "ready", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QFile::remove(record());
    auto refuse = [](std::int64_t) -> QCoro::Task<bool> { co_return false; };
    auto player = c.attaches ? sidecar(c.mode) : sidecar(c.mode, refuse);
    EXPECT_EQ(awaitTask(player->open("id", "t", kUrl)), WindowsPlayerStart::unavailable);
    EXPECT_FALSE(player->hasSession("id"));
    EXPECT_FALSE(recordedLine("{\"url\""));  // a player not tied to the app is never handed the stream
  }
  {
    SCOPED_TRACE("no player program");
    WindowsPlayerSidecar player([](std::int64_t) -> QCoro::Task<bool> { co_return true; },
                                WindowsPlayerSidecar::startPlayer(), clock);
    EXPECT_EQ(awaitTask(player.open("id", "t", kUrl)), WindowsPlayerStart::unavailable);
  }
}

TEST_F(SidecarTest, CloseWhileAttachingIsCancelled) {
  Completer<bool> never;
  auto player = sidecar("ready", [never](std::int64_t) -> QCoro::Task<bool> {
    Completer<bool> wait = never;
    const bool answer = co_await wait;
    co_return answer;
  });
  auto opening = player->open("id", "t", kUrl);
  ASSERT_TRUE(spinUntil([&] { return recordedLine("pid "); }));
  EXPECT_TRUE(awaitTask(player->close("id")));
  EXPECT_EQ(awaitTask(std::move(opening)), WindowsPlayerStart::cancelled);
  EXPECT_TRUE(gone(recordedPid("pid")));
  never.complete(true);
}

TEST_F(SidecarTest, APlayerIgnoringItsClosedInputIsKilledTwoSecondsLater) {
  auto player = sidecar("ignore-stdin");
  EXPECT_EQ(awaitTask(player->open("id", "t", kUrl)), WindowsPlayerStart::opened);
  const pid_t pid = recordedPid("pid");
  bool closed = false;
  auto closing = whenDone(player->close("id"), closed);
  // Its input is closed and it is left to quit by itself for two seconds, not a moment less.
  ASSERT_TRUE(spinUntil([&] { return pendingFor(WindowsPlayerSidecar::kExitWait); }));
  clock.advance(WindowsPlayerSidecar::kExitWait - std::chrono::milliseconds(1));
  EXPECT_TRUE(pendingFor(std::chrono::milliseconds(1)));
  EXPECT_FALSE(closed);
  EXPECT_FALSE(gone(pid));
  clock.advance(std::chrono::milliseconds(1));
  awaitTask(std::move(closing));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(events.isEmpty());
}

// What the player starts holds its pipes after it quit, or after it was killed: the shutdown
// ends the player's whole group, waits at most the two seconds a player is given to quit, and
// closes the app's ends of the pipes, also when something outside the group still holds them.
TEST_F(SidecarTest, AForkingPlayerIsEndedWithWhatItStarted) {
  struct Case {
    const char* mode;
    bool quitsOnItsOwn;   // when its input ends
    bool sleeperInGroup;  // the child stays in the player's process group
  } cases[] = {
      {"fork-sleeper", true, true},
      {"fork-sleeper-stay", false, true},
      {"fork-escaper", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    QFile::remove(record());
    const int pipesBefore = openPipes();
    auto player = sidecar(c.mode);
    EXPECT_EQ(awaitTask(player->open("id", "t", kUrl)), WindowsPlayerStart::opened);
    ASSERT_TRUE(spinUntil([&] { return recordedLine("sleeper "); }));
    const pid_t pid = recordedPid("pid");
    const pid_t sleeper = recordedPid("sleeper");
    ASSERT_FALSE(gone(sleeper));
    bool closed = false;
    auto closing = whenDone(player->close("id"), closed);
    if (!c.quitsOnItsOwn) {
      ASSERT_TRUE(spinUntil([&] { return pendingFor(WindowsPlayerSidecar::kExitWait); }));
      clock.advance(WindowsPlayerSidecar::kExitWait);
    }
    // No more time passes on the clock: nothing waits for the pipes that the child holds.
    awaitTask(std::move(closing));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(gone(pid));
    if (c.sleeperInGroup) {
      EXPECT_TRUE(spinUntil([&] { return gone(sleeper); }));
    } else {
      // Out of the app's reach; this test started it, so it ends it.
      EXPECT_FALSE(gone(sleeper));
      ::kill(sleeper, SIGKILL);
    }
    EXPECT_TRUE(spinUntil([&] { return openPipes() == pipesBefore; })) << openPipes() << " vs " << pipesBefore;
    EXPECT_TRUE(events.isEmpty());
  }
}

TEST_F(SidecarTest, DestroyingTheSidecarEndsItsPlayers) {
  auto player = sidecar("ignore-stdin");
  EXPECT_EQ(awaitTask(player->open("a", "t", kUrl)), WindowsPlayerStart::opened);
  const pid_t first = recordedPid("pid");
  QFile::remove(record());
  auto opening = player->open("b", "t", kUrl);  // still waiting to be ready
  ASSERT_TRUE(spinUntil([&] { return recordedLine("pid "); }));
  const pid_t second = recordedPid("pid");
  EXPECT_EQ(awaitTask(player->open("a", "t", kUrl)), WindowsPlayerStart::unavailable);  // one player per id
  player.reset();
  EXPECT_TRUE(spinUntil([&] { return gone(first) && gone(second); }));
  EXPECT_TRUE(events.isEmpty());
}

}  // namespace player_sidecar_test
