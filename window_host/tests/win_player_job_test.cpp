// The app's sidecar attaching a real player through the media preview channel to the window
// host's job: only the player's program is taken, and ending the job ends the player.
#include "win_player_job.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "application/remote_files/native_media_preview.h"
#include "application/remote_files/windows_player_sidecar.h"
#include "channels/binary_messenger.h"
#include "channels/method_channel.h"
#include "qt_test_support.h"

namespace {

using testing_support::awaitTask;
using testing_support::spinUntil;
using velmora::NativeMediaPreview;
using velmora::WindowsPlayerSidecar;
using velmora::WindowsPlayerStart;
using velmora::host::WinPlayerJob;

bool gone(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray text = stat.readAll();
  return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
}

struct Host {
  velmora::channels::InProcessMessenger messenger;
  velmora::channels::MethodChannel channel{messenger.hostSide(), NativeMediaPreview::kChannel};
  WinPlayerJob job;
  Host() {
    channel.setMethodCallHandler([this](const velmora::channels::MethodCall& call, auto result) {
      if (call.method == "attachPlayerJob") {
        result->success(velmora::channels::EncodableValue(job.attachPlayerJob(call.arguments)));
      } else {
        result->notImplemented();
      }
    });
  }
};

// The fake player under a name of the test's choice, in a folder of its own.
QString installPlayer(const QTemporaryDir& dir, const QString& name) {
  const QString path = dir.filePath(name);
  EXPECT_TRUE(QFile::copy(QStringLiteral(FAKE_MEDIA_PLAYER), path));
  QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

TEST(WinPlayerJob, AttachesOnlyThePlayerAndEndsItWithTheJob) {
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
  EXPECT_EQ(host.job.size(), 0u);
  QFile::remove(record);

  auto player = sidecarFor("orvane_player", "ignore-stdin");
  EXPECT_EQ(awaitTask(player->open("id", "t", QUrl("http://127.0.0.1:1/x/media"))), WindowsPlayerStart::opened);
  EXPECT_EQ(host.job.size(), 1u);
  QFile file(record);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const qint64 pid = file.readLine().split(' ')[1].toLongLong();
  // The player ignores its closed input and its sidecar still runs: the job ends it.
  host.job.endAll();
  EXPECT_TRUE(spinUntil([&] { return gone(pid); }));
  EXPECT_EQ(host.job.size(), 0u);
}

TEST(WinPlayerJob, RefusesArgumentsThatAreNoProcessId) {
  WinPlayerJob job;
  using velmora::channels::EncodableValue;
  for (const EncodableValue& argument :
       {EncodableValue(), EncodableValue(std::string("1")), EncodableValue(0), EncodableValue(std::int64_t{-5}),
        EncodableValue(std::int64_t{1} << 40), EncodableValue(static_cast<std::int32_t>(::getpid()))}) {
    EXPECT_FALSE(job.attachPlayerJob(argument));
  }
}

TEST(WinPlayerJob, NoHandlerMeansNotAttached) {
  velmora::channels::InProcessMessenger messenger;
  NativeMediaPreview preview(messenger.appSide());
  EXPECT_FALSE(awaitTask(preview.attachJob(::getpid())));
}

}  // namespace
