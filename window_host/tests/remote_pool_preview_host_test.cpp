// Another device's files previewed through the window host's real channels, under a private X
// server: a picture in a format the host decodes, and media from the app's loopback proxy
// playing in the host's preview window (no player program), with the window's failure showing
// the app's text for a file that changed. The stream's address reaches no log.
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QThreadPool>

#include "application/remote_files/remote_media_stream_proxy.h"
#include "application/remote_files/remote_pool_preview.h"
#include "channels/binary_messenger.h"
#include "common/ffmpeg_tool.h"
#include "common/temp_dir.h"
#include "core/app_log.h"
#include "files/remote_files_failure.h"
#include "gui_test_main.h"
#include "qt_test_support.h"
#include "tests/support/local_media_source.h"
#include "win_file_thumbnail.h"
#include "win_media_preview.h"

namespace velmora::host {
namespace {

namespace fs = std::filesystem;
using testing_support::awaitTask;
using testing_support::spinUntil;
using testing_support::TempDir;

// No sound server: the preview plays its pictures without one. GStreamer's own debug log,
// when a developer asks for it, names every address it opens.
const testing_support::GuiSetUpStep quietSound([] {
  return ::setenv("PULSE_SERVER", "unix:/nonexistent/velmora-no-sound-server", 1) == 0 && ::unsetenv("GST_DEBUG") == 0;
});

// What this process writes to its standard error while it lives, written there again at its end.
class StderrCapture {
 public:
  explicit StderrCapture(const fs::path& file) : path_(file) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { text(); }
  // Ends the capture (once) and answers what was written.
  std::string text() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
      captured_ = testing_support::readFile(path_);
      std::fputs(captured_.c_str(), stderr);
    }
    return captured_;
  }

 private:
  fs::path path_;
  int saved_ = -1;
  std::string captured_;
};

class RemotePreviewHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media = new TempDir("velmora-remote-preview");
    // Red pictures with a tone, the index first so that plain reading plays it.
    ASSERT_EQ(
        testing_support::runFfmpeg({"-f", "lavfi", "-i", "color=c=red:s=320x240:r=25:d=3", "-f", "lavfi", "-i",
                                    "sine=f=440:d=3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                    "-c:a", "aac", "-movflags", "+faststart", (*media / "clip.mp4").string()}),
        "");
    QImage picture(QSize(300, 200), QImage::Format_RGB32);
    picture.fill(QColor(30, 120, 200));
    ASSERT_TRUE(QImageWriter(QString::fromStdString((*media / "photo.TIF").string()), "tiff").write(picture));
  }
  static void TearDownTestSuite() {
    delete media;
    media = nullptr;
  }

  void SetUp() override {
    previousSink = AppLog::setSink([this](const LogRecord& record) { logs.push_back(record); });
    RemotePoolPreview::Options options;
    options.cache.base = fs::path(cacheDir.path());
    // No player program: media play in the host's own window.
    options.startPlayer = WindowsPlayerSidecar::startPlayer(QString::fromStdString((cacheDir / "no-player").string()));
    auto fetch = [](SharedPoolItem pooled, QString target,
                    std::shared_ptr<RemoteFileCancellation> cancel) -> QCoro::Task<std::optional<QString>> {
      cancel->throwIfCancelled();
      fs::copy_file(*media / pooled.name().toStdString(), target.toStdString());
      std::optional<QString> written = target;
      co_return written;
    };
    auto sources = [this](std::shared_ptr<RemoteFilesGateway>, RemoteWebRtcDownload*, RemoteComputerFileDevice,
                          RemoteComputerFileEntry entry, std::function<bool()>) -> std::unique_ptr<RemoteMediaSource> {
      return std::make_unique<test_support::LocalMediaSource>(*media / entry.relativePath.toStdString(), sourcesLog,
                                                              sourceFailure);
    };
    preview = std::make_unique<RemotePoolPreview>(
        fetch, [] { return std::shared_ptr<RemoteFilesGateway>(); }, nullptr,
        [] { return QStringLiteral("account-1"); }, sources, messengers.appSide(), options);
  }

  void TearDown() override {
    if (preview) awaitTask(preview->stop());
    preview.reset();
    mediaPreview.reset();
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(testing_support::kWaitBoundMs));
    AppLog::setSink(previousSink);
  }

  static SharedPoolItem item(const std::string& name) {
    SharedPoolItem made;
    made.device.deviceId = QStringLiteral("dev-b");
    made.device.computerId = 2;
    made.folder.localId = QStringLiteral("share-1");
    made.folder.entryKind = SharedEntryKind::folder;
    RemoteComputerFileEntry entry;
    entry.name = QString::fromStdString(name);
    entry.relativePath = entry.name;
    entry.size = static_cast<std::int64_t>(fs::file_size(*media / name));
    entry.modifiedAt = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    made.entry = entry;
    return made;
  }

  static std::vector<QWidget*> windows() {
    std::vector<QWidget*> shown;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == kPreviewWindowName && w->isVisible()) shown.push_back(w);
    }
    return shown;
  }
  // The colour the X server shows at a point of the window.
  static QColor shownAt(QWidget* w, QPoint at) {
    const QImage image = w->screen()->grabWindow(w->winId(), at.x(), at.y(), 1, 1).toImage();
    return image.isNull() ? QColor() : image.pixelColor(0, 0);
  }
  bool logged(const std::string& secret) const {
    for (const LogRecord& record : logs) {
      if ((record.message + " " + record.error).find(secret) != std::string::npos) return true;
    }
    return false;
  }

  static inline TempDir* media = nullptr;
  TempDir cacheDir{"velmora-remote-preview-cache"};
  channels::InProcessMessenger messengers;
  WinFileThumbnail thumbnails{messengers.hostSide()};
  std::unique_ptr<WinMediaPreview> mediaPreview = std::make_unique<WinMediaPreview>(messengers.hostSide());
  std::unique_ptr<RemotePoolPreview> preview;
  std::exception_ptr sourceFailure;
  // What the playbacks' sources saw, all of them together.
  std::shared_ptr<test_support::LocalMediaLog> sourcesLog = std::make_shared<test_support::LocalMediaLog>();
  std::vector<LogRecord> logs;
  AppLog::Sink previousSink;
};

TEST_F(RemotePreviewHostTest, APictureInAFormatTheHostDecodesShowsAsItsPng) {
  const QByteArray png =
      awaitTask(preview->image(item("photo.TIF"), std::make_shared<RemoteFileCancellation>()), 60'000);
  ASSERT_TRUE(png.startsWith("\x89PNG"));
  QBuffer buffer;
  buffer.setData(png);
  buffer.open(QIODevice::ReadOnly);
  const QImage shown = QImageReader(&buffer).read();
  EXPECT_EQ(shown.size(), QSize(300, 200));
  EXPECT_EQ(shown.pixelColor(150, 100), QColor(30, 120, 200));
}

TEST_F(RemotePreviewHostTest, AVideoPlaysInTheHostsWindowFromTheProxy) {
  StderrCapture errors(cacheDir / "stderr");
  ASSERT_TRUE(awaitTask(preview->play(item("clip.mp4"), {}), 60'000));
  ASSERT_TRUE(spinUntil([] { return windows().size() == 1; }));
  QWidget* w = windows().front();
  EXPECT_EQ(w->windowTitle(), "clip.mp4");
  QPushButton* playPause = w->findChild<QPushButton*>("playPause");
  ASSERT_TRUE(playPause);
  ASSERT_TRUE(spinUntil([&] { return playPause->isEnabled(); }, 60'000));
  // The frames, read through the proxy from the other device's file, are painted in the window.
  ASSERT_TRUE(spinUntil([&] {
    const QColor c = shownAt(w, QPoint(450, 273));
    return c.red() > 200 && c.green() < 60 && c.blue() < 60;
  })) << shownAt(w, QPoint(450, 273)).name().toStdString();
  EXPECT_GT(sourcesLog->reads, 0);
  // Its close box ends the playback and its proxy.
  w->close();
  ASSERT_TRUE(spinUntil([&] { return preview->playbacks() == 0 && sourcesLog->closed; }));
  EXPECT_TRUE(windows().empty());
  const std::string written = errors.text();
  for (const char* secret : {"127.0.0.1:", "/media.mp4"}) {
    EXPECT_FALSE(logged(secret)) << secret;
    EXPECT_EQ(written.find(secret), std::string::npos) << secret;
  }
}

TEST_F(RemotePreviewHostTest, AChangedFileFailsInTheWindowWithTheAppsTextAndOffersTheDownload) {
  StderrCapture errors(cacheDir / "stderr");
  sourceFailure = std::make_exception_ptr(RemoteFileIntegrityFailure(RemoteMediaStreamProxy::kChangedMessage));
  bool downloaded = false;
  auto download = [&]() -> QCoro::Task<void> {
    downloaded = true;
    co_return;
  };
  ASSERT_TRUE(awaitTask(preview->play(item("clip.mp4"), download), 60'000));
  ASSERT_TRUE(spinUntil([] { return windows().size() == 1; }));
  QWidget* w = windows().front();
  QLabel* message = w->findChild<QLabel*>("message");
  QPushButton* downloadButton = w->findChild<QPushButton*>("download");
  ASSERT_TRUE(message && downloadButton);
  // The window's own text for an unreadable stream gives way to the app's word on the file.
  ASSERT_TRUE(spinUntil([&] { return message->text() == QString::fromUtf8(RemoteMediaStreamProxy::kChangedMessage); }))
      << message->text().toStdString();
  EXPECT_TRUE(message->isVisible());
  EXPECT_TRUE(downloadButton->isVisible());
  EXPECT_TRUE(spinUntil([&] { return sourcesLog->closed; }));
  // The window stays until the user acts; the download closes it and starts the download.
  EXPECT_EQ(preview->playbacks(), 1u);
  downloadButton->click();
  ASSERT_TRUE(spinUntil([&] { return downloaded && preview->playbacks() == 0; }));
  EXPECT_TRUE(windows().empty());
  const std::string written = errors.text();
  for (const char* secret : {"127.0.0.1:", "/media.mp4"}) {
    EXPECT_FALSE(logged(secret)) << secret;
    EXPECT_EQ(written.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace velmora::host
