// The player job behind WinMediaPreview's "attachPlayerJob": what the channel takes, real player
// processes (copies under the player's name, and the app's own sidecar starting the fake player)
// and their end with the component.
#include "win_player_job.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "application/remote_files/native_media_preview.h"
#include "application/remote_files/windows_player_sidecar.h"
#include "channels/binary_messenger.h"
#include "channels/method_channel.h"
#include "common/child_process.h"
#include "common/temp_dir.h"
#include "qt_test_support.h"
#include "win_media_preview.h"

namespace {

namespace fs = std::filesystem;
using testing_support::awaitTask;
using testing_support::ChildProcess;
using testing_support::spinUntil;
using velmora::NativeMediaPreview;
using velmora::WindowsPlayerSidecar;
using velmora::WindowsPlayerStart;
using velmora::channels::EncodableValue;
using velmora::channels::MethodResponse;
using velmora::host::WinMediaPreview;

bool gone(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray text = stat.readAll();
  return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
}

// The window host's real media_preview handler, and the app's end of its channel.
struct Host {
  velmora::channels::InProcessMessenger messenger;
  std::unique_ptr<WinMediaPreview> component = std::make_unique<WinMediaPreview>(messenger.hostSide());
  velmora::channels::MethodChannel app{messenger.appSide(), NativeMediaPreview::kChannel};

  MethodResponse attach(const EncodableValue& argument) {
    std::optional<MethodResponse> response;
    app.invokeMethod("attachPlayerJob", argument, [&](MethodResponse r) { response = std::move(r); });
    EXPECT_TRUE(spinUntil([&] { return response.has_value(); }));
    return response.value_or(MethodResponse{});
  }
};

// The fake player under a name of the test's choice, in a folder of its own.
QString installPlayer(const QTemporaryDir& dir, const QString& name) {
  const QString path = dir.filePath(name);
  EXPECT_TRUE(QFile::copy(QStringLiteral(FAKE_MEDIA_PLAYER), path));
  QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

TEST(WinPlayerJob, TheAppsSidecarAttachesOnlyThePlayerAndTheComponentEndsIt) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  Host host;
  NativeMediaPreview preview(host.messenger.appSide());
  const QString record = dir.filePath("record");
  velmora::ManualClock clock;
  auto sidecarFor = [&](const QString& name, const QString& mode) {
    return std::make_unique<WindowsPlayerSidecar>(
        preview.attachFunction(),
        WindowsPlayerSidecar::startPlayer(installPlayer(dir, name),
                                          {{"FAKE_MEDIA_PLAYER_MODE", mode}, {"FAKE_MEDIA_PLAYER_RECORD", record}}),
        clock);
  };
  auto other = sidecarFor("other_player", "ready");
  EXPECT_EQ(awaitTask(other->open("id", "t", QUrl("http://127.0.0.1:1/x/media"))), WindowsPlayerStart::unavailable);
  EXPECT_EQ(host.component->attachedPlayers(), 0u);
  QFile::remove(record);

  auto player = sidecarFor("orvane_player", "fork-sleeper-stay");
  EXPECT_EQ(awaitTask(player->open("id", "t", QUrl("http://127.0.0.1:1/x/media"))), WindowsPlayerStart::opened);
  EXPECT_EQ(host.component->attachedPlayers(), 1u);
  auto recorded = [&](const QByteArray& word) -> qint64 {
    QFile file(record);
    if (!file.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : file.readAll().split('\n')) {
      if (line.startsWith(word + ' ')) return line.split(' ')[1].toLongLong();
    }
    return 0;
  };
  ASSERT_TRUE(spinUntil([&] { return recorded("sleeper") != 0; }));
  const qint64 pid = recorded("pid");
  const qint64 sleeper = recorded("sleeper");
  // The player ignores its closed input, its child holds its pipes, and its sidecar still runs:
  // the component's end ends both.
  host.component.reset();
  EXPECT_TRUE(spinUntil([&] { return gone(pid) && gone(sleeper); }));
}

TEST(WinPlayerJob, PlayersAttachedByNameEndWithTheComponent) {
  testing_support::TempDir dir("velmora-player");
  for (const char* folder : {"a", "b"}) {
    fs::create_directories(dir / folder);
    fs::copy_file("/bin/sleep", dir / folder / "orvane_player");
  }
  for (const char* name : {"ORVANE_Player", "orvane_player.exe"}) fs::copy_file("/bin/sleep", dir / name);
  ChildProcess::Options leading;
  leading.ownProcessGroup = true;
  ChildProcess first({(dir / "a" / "orvane_player").string(), "300"}, leading);
  ChildProcess second({(dir / "b" / "orvane_player").string(), "300"}, leading);
  ChildProcess follower({(dir / "a" / "orvane_player").string(), "300"});
  ChildProcess otherCase({(dir / "ORVANE_Player").string(), "300"}, leading);
  ChildProcess suffixed({(dir / "orvane_player.exe").string(), "300"}, leading);
  Host host;
  struct Case {
    const char* name;
    EncodableValue argument;
    bool attached;
  };
  const std::vector<Case> cases = {
      {"the player", EncodableValue(std::int32_t{first.pid()}), true},
      {"a second player", EncodableValue(std::int32_t{second.pid()}), true},
      {"the player again", EncodableValue(std::int32_t{first.pid()}), true},
      {"the player's name in other letters", EncodableValue(std::int32_t{otherCase.pid()}), false},
      {"another program", EncodableValue(std::int32_t{suffixed.pid()}), false},
      {"a player not leading its group", EncodableValue(std::int32_t{follower.pid()}), false},
      {"zero", EncodableValue(std::int32_t{0}), false},
      {"negative", EncodableValue(std::int32_t{-1}), false},
      {"a text", EncodableValue(std::to_string(first.pid())), false},
      {"nothing", EncodableValue(), false},
      {"a 64-bit integer", EncodableValue(std::int64_t{first.pid()}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MethodResponse r = host.attach(c.argument);
    ASSERT_EQ(r.kind, MethodResponse::Kind::kSuccess);
    ASSERT_TRUE(r.value.is<bool>());
    EXPECT_EQ(r.value.as<bool>(), c.attached);
  }
  // Both players share the component's one job.
  EXPECT_EQ(host.component->attachedPlayers(), 2u);
  host.component.reset();
  EXPECT_EQ(first.wait(std::chrono::seconds(10)), 128 + SIGKILL);
  EXPECT_EQ(second.wait(std::chrono::seconds(10)), 128 + SIGKILL);
  for (ChildProcess* untouched : {&follower, &otherCase, &suffixed}) {
    EXPECT_EQ(untouched->wait(std::chrono::milliseconds(0)), std::nullopt);
  }
}

TEST(WinPlayerJob, NoHandlerMeansNotAttached) {
  velmora::channels::InProcessMessenger messenger;
  NativeMediaPreview preview(messenger.appSide());
  EXPECT_FALSE(awaitTask(preview.attachJob(::getpid())));
}

}  // namespace
